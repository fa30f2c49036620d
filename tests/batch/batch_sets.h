#ifndef ALIGNEX_TESTS_BATCH_SETS_H
#define ALIGNEX_TESTS_BATCH_SETS_H

// Small generated test folders for alignex5-batch.
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/digest.h"
#include "wav_fixture.h"

constexpr int32_t SET_FRAMES = 20000;

// A compare file of a sample: the original's music delayed and scaled, in one coding.
struct compare_spec {
    std::string name;
    int32_t delay;
    double scale;
    char coding;  // 'i' 16-bit, 'I' 32-bit, 'f' float, 'm' mono (refused by the run)
};

inline bool write_compare(const std::string& path, const std::vector<double>& music, const compare_spec& c,
                          uint32_t seed) {
    const std::vector<double> v = delayed(music, c.delay, c.scale, SET_FRAMES, seed);
    switch (c.coding) {
        case 'I':
            return write_wav(path, stereo32(to_int32(v)));
        case 'f':
            return write_wav(path, stereo_float(to_float(v)));
        case 'm': {
            wav_layout mono = stereo16(to_int16(v));
            mono.channels = 1;
            return write_wav(path, mono);
        }
        default:
            return write_wav(path, stereo16(to_int16(v)));
    }
}

// TESTDIR/sample with its original (16-bit) and compare files.
inline bool write_sample(const std::string& testdir, const std::string& sample, uint32_t seed,
                         const std::vector<compare_spec>& compares, const std::string& original = "original.wav") {
    const std::string dir = testdir + "/" + sample;
    std::filesystem::create_directories(dir);
    const std::vector<double> music = music_signal(SET_FRAMES, seed);
    if (!original.empty() && !write_wav(dir + "/" + original, stereo16(to_int16(music)))) return false;
    uint32_t s = seed * 100;
    for (const compare_spec& c : compares) {
        if (!write_compare(dir + "/" + c.name, music, c, ++s)) return false;
    }
    return true;
}

// Every file below `dir` by its path relative to it, with its bytes.
inline std::map<std::string, std::vector<uint8_t>> tree_of(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            files[it->path().lexically_relative(dir).generic_string()] = read_bytes(it->path().string());
        }
    }
    return files;
}

// Every entry below `dir`, hidden ones, links and folders too, with what it is and the
// SHA-256 of what it holds: for
// the tests that something planted or swapped leaves a tree as it was.
inline std::map<std::string, std::string> state_of(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            state[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(st)) {
            const std::vector<uint8_t> b = read_bytes(it->path().string());
            state[rel] = "file " + sha256_hex(std::string(b.begin(), b.end()));
        } else {
            state[rel] = fs::is_directory(st) ? "folder" : "other";
        }
    }
    return state;
}

// The rows of a CSV file whose fields hold no comma, each split at its commas.
inline std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream l(line);
        std::string f;
        while (std::getline(l, f, ',')) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

inline std::string text_of(const std::string& path) {
    const std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

#endif
