// libFuzzer harness of the whole program, run in-process on an original and one compare
// file made from the input as whole_run_input.h describes.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "wav_fixture.h"
#include "whole_run_input.h"

namespace {

using namespace whole_run_input;

std::string dir;
std::string original_path;
std::string compare_path;
std::vector<double> music;
std::vector<uint8_t> original_fills[4];  // at level 1, made once

// Empties the run's directory: the inputs are written anew for each run, and whatever the
// program wrote next to them, under any name, must not be there for the next one.
void clear_dir() {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void remove_dir() {
    clear_dir();
    rmdir(dir.c_str());
}

std::vector<uint8_t> fill_bytes(int coding, double level) {
    std::vector<double> scaled(music.size());
    for (size_t k = 0; k < music.size(); ++k) scaled[k] = music[k] * level;
    switch (coding) {
        case FILL_INT16:
            return pcm16(to_int16(scaled));
        case FILL_INT32:
            return pcm32(to_int32(scaled));
        case FILL_FLOAT:
            return f32(to_float(scaled));
        default:
            return {};
    }
}

void write_file(const std::string& path, const uint8_t* part, size_t size, const std::vector<uint8_t>& fill) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size != 0 && std::fwrite(part, 1, size, f) != size) std::abort();
    if (!fill.empty() && std::fwrite(fill.data(), 1, fill.size(), f) != fill.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The program's table and reports are not checked here; sanitizers report on stderr.
    // ALIGNEX_FUZZ_STDOUT=1 keeps them, to see how far a reproducer gets.
    const char* keep = std::getenv("ALIGNEX_FUZZ_STDOUT");
    if ((keep == nullptr || std::strcmp(keep, "1") != 0) && std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    dir = make_temp_dir("alignex-fuzz-run-");
    if (dir.empty()) std::abort();
    original_path = dir + "/o.wav";
    compare_path = dir + "/c.wav";
    music = music_signal(FILL_FRAMES, 5);
    for (int coding = 1; coding < 4; ++coding) original_fills[coding] = fill_bytes(coding, 1.0);
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONTROL_BYTES) return 0;
    const uint8_t flags = data[0];
    const size_t rest = size - CONTROL_BYTES;
    size_t split = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    if (split > rest) split = rest;
    const int coding = (flags >> FILL_SHIFT) & 3;
    const bool same_file = (flags & SAME_FILE) != 0;
    const uint8_t* part = data + CONTROL_BYTES;

    write_file(original_path, part, split, original_fills[coding]);
    if (!same_file) {
        std::vector<uint8_t> scaled;
        if (data[3] != SAME_LEVEL) scaled = fill_bytes(coding, data[3] / static_cast<double>(SAME_LEVEL));
        write_file(compare_path, part + split, rest - split, data[3] != SAME_LEVEL ? scaled : original_fills[coding]);
    }

    std::vector<std::string> args = {"alignex5", original_path, same_file ? original_path : compare_path};
    const uint8_t BITS[] = {OPT_WAV, OPT_FLAT, OPT_NOSSE, OPT_CLIP, OPT_DIFF};
    const char* const OPTIONS[] = {"-wav", "-flat", "-nosse", "-clip", "-diff"};
    for (int k = 0; k < 5; ++k) {
        if (flags & BITS[k]) args.push_back(OPTIONS[k]);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Each call is a run of its own and leaves nothing behind; the leak check sees the rest.
    alignex_main(static_cast<int>(args.size()), argv.data());
    clear_dir();
    return 0;
}
