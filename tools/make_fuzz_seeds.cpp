// Writes the seed corpora of the fuzz harnesses into DIR/wav_header and DIR/whole_run:
// valid and broken headers of every coding, and whole-run inputs in the layout of
// fuzz/whole_run_input.h, some of them long enough (through the fill) to reach the
// analysis and the writer. Generated on each run so that no binary files are kept.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wav_fixture.h"
#include "whole_run_input.h"

namespace {

using namespace whole_run_input;

std::vector<int16_t> ramp16(int32_t frames) {
    std::vector<int16_t> v(static_cast<size_t>(frames) * 2);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int16_t>(static_cast<int32_t>(k * 977) % 20000 - 10000);
    return v;
}

std::vector<double> short_signal(int32_t frames) { return music_signal(frames, 3); }

wav_layout extensible(int32_t bits, uint16_t sub_format, int32_t frames) {
    std::vector<double> s = short_signal(frames);
    wav_layout l = bits == 16 ? stereo16(to_int16(s)) : (sub_format == 3 ? stereo_float(to_float(s)) : stereo32(to_int32(s)));
    l.format_tag = 0xFFFE;
    l.sub_format = sub_format;
    return l;
}

// The headers, each with a little data behind it.
std::vector<std::pair<std::string, std::vector<uint8_t>>> header_seeds() {
    const int32_t frames = 64;
    const std::vector<double> s = short_signal(frames);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const wav_layout& l) { out.emplace_back(name, build_wav(l)); };

    add("pcm16", stereo16(to_int16(s)));
    add("pcm32", stereo32(to_int32(s)));
    add("float", stereo_float(to_float(s)));
    add("pcm16_48k", stereo16(to_int16(s), 48000));
    add("pcm16_96k", stereo16(to_int16(s), 96000));
    add("ext_int32", extensible(32, 1, frames));
    add("ext_int16", extensible(16, 1, frames));
    add("ext_float", extensible(32, 3, frames));

    wav_layout l = stereo_float(to_float(s));
    l.byte_rate = 44100 * 4;  // a float header whose byte rate says 16 bits
    add("float_16bit_rate", l);

    l = stereo16(to_int16(s));
    l.before_fmt.push_back(make_chunk("junk", 7));
    add("odd_chunk_before_fmt", l);

    l = stereo16(to_int16(s));
    extra_chunk unpadded = make_chunk("odd ", 5);
    unpadded.pad = false;
    l.before_fmt.push_back(unpadded);
    add("odd_chunk_unpadded", l);

    l = stereo32(to_int32(s));
    extra_chunk list = make_chunk("LIST", 26);
    const char info[] = "INFOISFT\x0e\x00\x00\x00" "alignex5 seed";
    list.body.assign(info, info + 26);
    l.after_fmt.push_back(list);
    add("list_after_fmt", l);

    l = stereo16(to_int16(s));
    l.fmt_size = 18;
    add("fmt_18", l);

    l = stereo16(to_int16(s));
    l.fmt_size = 17;
    add("fmt_odd", l);

    l = stereo16(to_int16(s));
    l.after_fmt.push_back(make_chunk("fact", 4));
    extra_chunk big = make_chunk("big ", 0);
    big.declared_size = 70000;  // more than the file holds: the walk ends past its end
    l.after_fmt.push_back(big);
    add("huge_chunk_after_fmt", l);

    l = stereo16(to_int16(s));
    for (int k = 0; k < 11; ++k) l.before_fmt.push_back(make_chunk("pad ", 2));
    add("too_many_chunks", l);

    l = stereo16(to_int16(s));
    l.has_data = false;
    l.after_fmt.push_back(make_chunk("LIST", 4));
    add("missing_data", l);

    l = stereo16(to_int16(s));
    l.data_size = static_cast<int64_t>(frames) * 4 + 3;
    add("data_size_not_frames", l);

    l = stereo16(to_int16(s));
    l.riff_id = "RIFX";
    add("not_riff", l);

    l = stereo16(to_int16(s));
    l.wave_id = "AVI ";
    add("not_wave", l);

    l = stereo16(to_int16(s));
    l.cut_at = 30;
    add("cut_in_fmt", l);

    l = stereo16(to_int16(s));
    l.cut_at = 42;
    add("cut_in_data_header", l);

    l = stereo16(to_int16(s));
    l.channels = 1;
    add("mono", l);

    l = stereo16(to_int16(s));
    l.sample_rate = 1000;
    add("rate_too_low", l);

    l = stereo16(to_int16(s));
    l.bits = 24;
    l.data.resize(static_cast<size_t>(frames) * 6);
    add("pcm24", l);

    l = stereo16(to_int16(s));
    l.format_tag = 2;
    add("adpcm_tag", l);
    return out;
}

std::vector<uint8_t> whole_run(uint8_t flags, uint8_t level, const std::vector<uint8_t>& original,
                               const std::vector<uint8_t>& compare) {
    std::vector<uint8_t> out = {flags, static_cast<uint8_t>(original.size() & 0xFF),
                                static_cast<uint8_t>(original.size() >> 8), level};
    out.insert(out.end(), original.begin(), original.end());
    out.insert(out.end(), compare.begin(), compare.end());
    return out;
}

uint8_t with_fill(fill f, uint8_t options) { return static_cast<uint8_t>(options | (f << FILL_SHIFT)); }

// A header only, claiming `frames` frames of data that the harness's fill provides;
// `lead` frames of data stand in the part itself before the fill.
std::vector<uint8_t> fill_header(fill f, int32_t frames, int32_t rate = 44100, bool ext = false,
                                 const std::vector<int16_t>& lead = {}) {
    wav_layout l;
    l.sample_rate = rate;
    if (f == FILL_INT16) l = stereo16({}, rate);
    if (f == FILL_INT32) l = stereo32({}, rate);
    if (f == FILL_FLOAT) l = stereo_float({}, rate);
    if (ext) {
        l.sub_format = l.format_tag == 3 ? 3 : 1;
        l.format_tag = 0xFFFE;
    }
    l.data = pcm16(lead);
    l.data_size = static_cast<int64_t>(frames) * (f == FILL_INT16 ? 4 : 8) + static_cast<int64_t>(l.data.size());
    return build_wav(l);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> whole_run_seeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const std::vector<uint8_t>& bytes) { out.emplace_back(name, bytes); };

    // Whole files that are too short: they end in intake.
    const std::vector<uint8_t> small16 = build_wav(stereo16(ramp16(200)));
    const std::vector<uint8_t> small_float = build_wav(stereo_float(to_float(short_signal(200))));
    add("short_pair", whole_run(0, SAME_LEVEL, small16, small16));
    add("short_pair_mixed", whole_run(OPT_WAV, SAME_LEVEL, small16, small_float));

    // Headers with the fill: these run the analysis and write the outputs.
    const int32_t n = FILL_FRAMES;
    add("fill16", whole_run(with_fill(FILL_INT16, 0), SAME_LEVEL, fill_header(FILL_INT16, n), fill_header(FILL_INT16, n)));
    add("fill16_wav_diff", whole_run(with_fill(FILL_INT16, OPT_WAV | OPT_DIFF), 100, fill_header(FILL_INT16, n),
                                     fill_header(FILL_INT16, n)));
    add("fill16_flat_nosse", whole_run(with_fill(FILL_INT16, OPT_FLAT | OPT_NOSSE), 200, fill_header(FILL_INT16, n),
                                       fill_header(FILL_INT16, n)));
    // 123 frames of quiet noise before the compare file's music: offset 123.
    std::vector<int16_t> lead(2 * 123);
    for (size_t k = 0; k < lead.size(); ++k) lead[k] = static_cast<int16_t>((k * 7919) % 61 - 30);
    add("fill16_delayed", whole_run(with_fill(FILL_INT16, OPT_WAV), 150, fill_header(FILL_INT16, n),
                                    fill_header(FILL_INT16, n, 44100, false, lead)));
    add("fill32", whole_run(with_fill(FILL_INT32, OPT_WAV), 90, fill_header(FILL_INT32, n), fill_header(FILL_INT32, n)));
    add("fill32_ext_48k", whole_run(with_fill(FILL_INT32, OPT_DIFF), SAME_LEVEL, fill_header(FILL_INT32, n, 48000, true),
                                    fill_header(FILL_INT32, n, 48000, true)));
    add("fill_float_clip", whole_run(with_fill(FILL_FLOAT, OPT_CLIP | OPT_WAV), 255, fill_header(FILL_FLOAT, n),
                                     fill_header(FILL_FLOAT, n)));
    add("fill_float_ext", whole_run(with_fill(FILL_FLOAT, OPT_NOSSE | OPT_DIFF), 64, fill_header(FILL_FLOAT, n, 44100, true),
                                    fill_header(FILL_FLOAT, n, 44100, true)));
    add("fill16_rates_differ", whole_run(with_fill(FILL_INT16, 0), SAME_LEVEL, fill_header(FILL_INT16, n, 44100),
                                         fill_header(FILL_INT16, n, 48000)));
    add("fill16_silent_compare", whole_run(with_fill(FILL_INT16, 0), 0, fill_header(FILL_INT16, n),
                                           fill_header(FILL_INT16, n)));
    // The same file twice: its output name is taken by the time the second is written.
    add("fill16_same_file", whole_run(with_fill(FILL_INT16, SAME_FILE), SAME_LEVEL, fill_header(FILL_INT16, n), {}));
    return out;
}

bool write_set(const std::string& dir, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds) {
    mkdir(dir.c_str(), 0777);
    bool ok = true;
    for (const auto& seed : seeds) ok = write_bytes(dir + "/" + seed.first, seed.second) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    const auto headers = header_seeds();
    const auto runs = whole_run_seeds();
    if (!write_set(dir + "/wav_header", headers) || !write_set(dir + "/whole_run", runs)) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("fuzz seeds in %s: %zu headers, %zu whole runs\n", dir.c_str(), headers.size(), runs.size());
    return 0;
}
