// Holds a file open as a media player does, for reading and sharing reads only, until a
// second file appears (or a minute has passed): tools/windows_check.sh runs alignex5.exe
// under wine meanwhile, with the held file as one of its outputs.
//
//   windows_hold_open.exe FILE RELEASE
//
// Prints "held" once the file is open.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: windows_hold_open FILE RELEASE\n");
        return 2;
    }
    HANDLE h =
        CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "windows_hold_open: cannot open %s (error %lu)\n", argv[1],
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (int waited = 0; waited < 60000 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; waited += 50) {
        Sleep(50);
    }
    CloseHandle(h);
    return 0;
}
