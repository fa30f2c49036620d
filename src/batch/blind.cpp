/*
 * Builds the folder a listener is given, with each sample's sounds under neutral names, and fills
 * a separate key that says what each name holds. The order comes from the seed mixed with a hash
 * of the sample's name, so the same seed, name and item count give the same order again.
 * write_listener_set copies the sounds sample by sample while it gathers their checksum lines,
 * hashes those lines into the set's id, and only then adds the page and the other set files. It
 * returns at the first failure and removes nothing it has written. check_mushra_layout works on
 * the scanned layout alone, without a run's results.
 */
#include "batch/blind.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <cerrno>
#include <system_error>

#include "batch/digest.h"
#include "batch/outdir.h"
#include "batch/listen_page.h"
#include "output/anchor.h"

// The state itself only moves by a fixed odd step, so it passes through all 2^64 values before it
// repeats. The shifts and multiplications mix a copy, and the unsigned wrap-around is part of the
// method.
uint64_t splitmix64_next(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t fnv1a64(const std::string& text) {
    uint64_t h = 0xCBF29CE484222325ULL;
    // The bytes must be unsigned: a negative char would be sign-extended into the upper bits of h,
    // and a name with non-ASCII letters would get another order where char is signed. An empty
    // text returns the start value.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ULL;
    }
    return h;
}

uint64_t bounded_draw(uint64_t* state, uint64_t bound) {
    // 2^64 mod bound, in 64-bit arithmetic: the draws below it would favour small values.
    const uint64_t skew = (0 - bound) % bound;
    // With bound 3, 2^64 mod 3 is 1, so only r = 0 is drawn again and the other 2^64 - 1 values
    // fall evenly on 0, 1 and 2. A power of two gives skew 0 and takes the first draw. A bound of
    // 0 would divide by zero.
    for (;;) {
        const uint64_t r = splitmix64_next(state);
        if (r >= skew) return r % bound;
    }
}

std::vector<int32_t> neutral_order(uint64_t seed, const std::string& sample, int32_t count) {
    std::vector<int32_t> order;
    for (int32_t k = 0; k < count; ++k) order.push_back(k);
    uint64_t state = seed ^ fnv1a64(sample);
    // The + 1 lets an item stay where it is, which a fair shuffle needs. For count 3 the draws are
    // below 3 and then below 2, so 3 * 2 = 6 outcomes for 6 orders. A count of 0 or 1 draws
    // nothing.
    for (int32_t i = count - 1; i > 0; --i) {
        const int32_t j = static_cast<int32_t>(bounded_draw(&state, static_cast<uint64_t>(i) + 1));
        std::swap(order[i], order[j]);
    }
    return order;
}

// Holds for i from 0 (A.wav) to 25 (Z.wav); 26 would give the character after Z.
std::string neutral_name(int32_t i) { return std::string(1, static_cast<char>('A' + i)) + ".wav"; }

namespace {

// What the listener reads first, in any text editor.
const char* const LISTENER_README =
    "Open listen.html in a web browser (Chromium, Chrome, Edge or Firefox); it needs no network.\r\n"
    "When it asks, choose this folder (or drop the folder on the page); it checks every file first.\r\n"
    "Listen with headphones, in a quiet place; your answers are kept as you go, so you may stop and come back.\r\n"
    "When you are done, press Save results and send the file it saves back to the organiser.\r\n";

// The rate of a WAV output, from its header (alignex5's 44-byte one).
int32_t wav_rate(const platform_dir* dir, const char* name) {
    bool irregular = false;
    FILE* in = platform_open_input_at(dir, name, &irregular);
    if (in == nullptr) return 0;
    // 28 bytes reach just past the rate field, which stands at offset 24. A file that cannot be
    // opened or is shorter gives 0.
    unsigned char head[28] = {};
    const size_t n = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    if (n < sizeof head) return 0;
    // Little-endian: the bytes 44 AC 00 00 give 0xAC44, which is 44100. The top byte is widened to
    // unsigned first, since shifting a large one by 24 would overflow an int.
    return static_cast<int32_t>(head[24] | (head[25] << 8) | (head[26] << 16) |
                                (static_cast<uint32_t>(head[27]) << 24));
}

}  // namespace

int32_t write_listener_set(const std::vector<sample_run>& runs, const platform_dir* outdir, const platform_dir* base,
                           uint64_t seed, const batch_options& o, std::vector<key_entry>* key,
                           std::map<std::string, std::string>* written, std::string* id, std::string* failed) {
    const bool hidden_reference = with_hidden_reference(o);
    held_dir listener;
    int err = make_folder_beneath(base, "listener", &listener.d);
    if (err != 0) {
        *failed = "listener";
        return err;
    }
    nlohmann::json samples = nlohmann::json::array();
    std::string sums;
    for (const sample_run& s : runs) {
        // A failed run leaves no trace in the set: no folder, no key entry and no sample in
        // test.json.
        if (s.exit_code != 0) continue;
        held_dir folder;
        held_dir from;
        err = make_folder_beneath(&listener.d, s.name, &folder.d);
        if (err != 0) {
            *failed = "listener/" + s.name;
            return err;
        }
        // The outputs are read from the folder their run wrote them into.
        err = open_sample_folder(outdir, s, &from.d);
        if (err != 0) {
            *failed = s.name + " (" + folder_failure(s, err) + ")";
            return err;
        }
        // Items: the compare files in their order, then the hidden reference, then the
        // anchors the sample's rate takes.
        struct item {
            std::string label;
            const std::string* output;  // in the sample's folder
            const std::string* sha256;
            const std::string* source;  // the input it comes from: an anchor's is the original
            const sample_anchor* anchor;
        };
        std::vector<item> items;
        // Starts at 1 because files[0] is the original, which serves as the reference and as the
        // source of the anchors.
        for (size_t k = 1; k < s.files.size(); ++k) {
            items.push_back(
                {s.files[k].label, &s.files[k].output, &s.files[k].output_sha256, &s.files[k].input, nullptr});
        }
        if (hidden_reference) {
            items.push_back(
                {"hidden reference", &s.files[0].output, &s.files[0].output_sha256, &s.files[0].input, nullptr});
        }
        for (const sample_anchor& a : s.anchors) {
            // An anchor that was wanted but not made still becomes an item, so that the copying
            // below fails on it instead of handing out a set with one sound fewer.
            if (!a.left_out) items.push_back({a.label, &a.output, &a.output_sha256, &s.files[0].input, &a});
        }
        const int32_t count = static_cast<int32_t>(items.size());
        const std::vector<int32_t> order = neutral_order(seed, s.name, count);
        // In name order: the neutral names (upper case) come before reference.wav.
        std::vector<std::pair<std::string, const item*>> files;
        nlohmann::json names = nlohmann::json::array();
        for (int32_t i = 0; i < count; ++i) {
            // With order {2, 0, 1}, A.wav holds item 2, B.wav item 0 and C.wav item 1. The pointer
            // kept in files goes into items, so items may not grow from here on.
            const item& it = items[static_cast<size_t>(order[i])];
            files.emplace_back(neutral_name(i), &it);
            // The entry is made before the file is copied, so after a failure the key can name
            // files that do not exist.
            key->push_back({s.name, neutral_name(i), it.label, *it.source});
            // The JSON library throws on text that is not UTF-8 when it dumps it; escaping keeps
            // odd folder names writable.
            names.push_back(escaped_name(s.name + "/" + neutral_name(i)));
        }
        // The same output as the hidden reference, so both are copies of one file. It must outlive
        // the loop below, which reaches it through a pointer.
        const item reference = {"", &s.files[0].output, &s.files[0].output_sha256, &s.files[0].input, nullptr};
        files.emplace_back("reference.wav", &reference);
        for (const auto& f : files) {
            const sample_anchor* a = f.second->anchor;
            // The cases are tried in this order. An anchor that was not made has no output to
            // copy, so its own error is reported, or EIO where none was recorded, because 0 would
            // count as success.
            err = full_point("listener")     ? ENOSPC
                  : a != nullptr && !a->made ? (a->err != 0 ? a->err : EIO)
                                             : copy_whole(&from.d, *f.second->output, &folder.d, f.first);
            if (err != 0) {
                *failed = "listener/" + s.name + "/" + f.first +
                          (a != nullptr && !a->made ? " (its anchor " + a->label + " could not be made)" : "");
                return err;
            }
            (*written)["listener/" + s.name + "/" + f.first] = *f.second->sha256;
            // The hash is the one recorded for the run's output, not one taken from the copy.
            // Names here are relative to listener/, so the sums can be checked from inside that
            // folder, while written counts from base.
            sums += sha256sums_line(*f.second->sha256, s.name + "/" + f.first);
            stop_point("listener");
        }
        // The rate is read back from the copied reference.wav, so this has to follow the copying;
        // it is 0 if the header cannot be read.
        samples.push_back({{"name", escaped_name(s.name)},
                           {"reference", escaped_name(s.name + "/reference.wav")},
                           {"files", names},
                           {"rate", wav_rate(&folder.d, "reference.wav")},
                           {"frames", s.result.usable_length}});
    }
    // The set's id ties a listener's results to exactly these sounds.
    *id = sha256_hex(sums);
    // By now the id is fixed from the sound lines alone, so another page or readme text does not
    // change it. The trials are null unless the method is abx.
    nlohmann::json test = {{"format", 2},
                           {"id", *id},
                           {"method", o.method},
                           {"trials", o.method == "abx" ? nlohmann::json(o.abx_trials) : nlohmann::json(nullptr)},
                           {"samples", samples}};
    // What an ABC/HR or ABX set says without these options stays as it was.
    if (mushra(o) || !o.switch_mode.empty()) test["switch"] = switch_of(o);
    if (mushra(o) || o.training) test["training"] = o.training;
    const std::pair<const char*, std::string> last[] = {
        {"listen.html", std::string(reinterpret_cast<const char*>(LISTEN_PAGE), LISTEN_PAGE_SIZE)},
        {"README.txt", LISTENER_README},
        {"test.json", test.dump(2) + "\n"},
        {"SHA256SUMS", ""}};
    // The order of the list matters: each pass adds a line to sums, and SHA256SUMS, whose text in
    // the list is only a placeholder, takes the finished sums at its turn. It has no line for
    // itself, but its hash does go into written.
    for (const auto& f : last) {
        // SHA256SUMS covers the files written before it.
        const bool sums_file = std::string(f.first) == "SHA256SUMS";
        const std::string& text = sums_file ? sums : f.second;
        const std::string hex = sha256_hex(text);
        if (!sums_file) sums += sha256sums_line(hex, f.first);
        err = write_whole(&listener.d, f.first, text);
        if (err != 0) {
            *failed = std::string("listener/") + f.first;
            return err;
        }
        (*written)[std::string("listener/") + f.first] = hex;
        stop_point("listener");
    }
    return 0;
}

void check_mushra_layout(const test_layout& layout, const batch_options& o, std::vector<std::string>* errors) {
    const int32_t anchors = static_cast<int32_t>(o.anchors.size());
    // The key's labels for what the batch adds: a compare file of one of them would be
    // taken for it, also where case is ignored (their outputs would be one file).
    std::vector<std::string> taken = {"hidden reference"};
    for (int32_t id : o.anchors) taken.push_back(anchor_design_of(id)->label);
    for (const sample_layout& s : layout.samples) {
        const int32_t compares = static_cast<int32_t>(s.compares.size());
        // The 1 is the hidden reference. With 3 anchors, 8 compare files make 12 signals and pass,
        // and a ninth makes 13 and is an error.
        const int32_t signals = 1 + anchors + compares;
        if (signals > MUSHRA_MAX_SIGNALS) {
            errors->push_back("sample " + shown(s.name) + ": " + std::to_string(signals) +
                              " signals on its MUSHRA screen (the hidden reference, " + std::to_string(anchors) +
                              (anchors == 1 ? " anchor" : " anchors") + " and " + std::to_string(compares) +
                              " compare files), at most " + std::to_string(MUSHRA_MAX_SIGNALS));
        }
        // labels and compares run in parallel, so k finds the file name that belongs to a label. A
        // file "Hidden Reference.wav" is caught here, as both sides are folded.
        for (size_t k = 0; k < s.labels.size(); ++k) {
            for (const std::string& t : taken) {
                if (folded_case(s.labels[k]) != folded_case(t)) continue;
                errors->push_back("sample " + shown(s.name) + ": the compare file " + shown(s.compares[k]) +
                                  " has the label the key gives the MUSHRA screen's " + t);
            }
        }
    }
}

uint64_t draw_seed() {
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        // Each call of the device gives 32 bits, one for the upper and one for the lower half. The
        // clock is mixed in as well, so that a device with a fixed sequence still gives differing
        // seeds. If a call throws, the assignment does not happen and seed keeps the clock value.
        seed = (static_cast<uint64_t>(device()) << 32) ^ device() ^ (seed * 0x9E3779B97F4A7C15ULL);
    } catch (...) {
        // No random source: the clock alone.
    }
    return seed;
}
