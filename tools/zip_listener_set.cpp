// Writes the zip of a listener's set as alignex5-batch does (write_set_zip), for the
// comparisons of the native build against the cross builds (tools/compare_batch.sh): the
// same files must give the same bytes from every build.
//   zip_listener_set ZIP ROOT < NAMES
// NAMES: the files below ROOT, one a line, '/' between folders, in the order to store them.
// Exit code 0, or 1 with the failure on stderr.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "batch/set_zip.h"
#include "core/platform.h"

int main(int argc, char** argv) {
    platform_utf8_args(&argc, &argv);
    platform_set_binary_stderr();
    if (argc != 3) {
        std::fprintf(stderr, "usage: zip_listener_set ZIP ROOT < NAMES\n");
        return 2;
    }
    std::vector<std::string> names;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    platform_guard_run_temps(true);
    std::string failed;
    const int32_t err = write_set_zip(argv[1], argv[2], names, &failed);
    platform_guard_run_temps(false);
    if (err != 0) {
        std::fprintf(stderr, "zip_listener_set: %s: %s\n", failed.c_str(), platform_error_text(err));
        return 1;
    }
    return 0;
}
