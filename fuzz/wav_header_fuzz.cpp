// libFuzzer harness of the header reader: the input is a whole file, written to a
// temporary file (the reader opens a path itself), checked on a fresh record, closed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

std::string dir;
std::string path;

void remove_dir() {
    unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader reports on stdout; only sanitizer and fuzzer reports matter here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    dir = make_temp_dir("alignex-fuzz-header-");
    if (dir.empty()) std::abort();
    path = dir + "/in.wav";
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();

    wav_common wc;
    init_wav_common(&wc);
    wc.index = 1;
    wav_validity_check(&wc, path.c_str());
    if (wc.fp != nullptr) std::fclose(wc.fp);
    return 0;
}
