// Writes the seed corpora of the fuzz harnesses into DIR/wav_header, DIR/whole_run and
// DIR/search_diff, DIR/decoder_diff, DIR/writer_diff: valid and broken headers of every
// coding; whole-run inputs in the layout of fuzz/whole_run_input.h, some of them long
// enough (through the fill) to reach the analysis and the writer; and descriptions in the
// layouts of the differential harnesses' input headers. Generated on each run so that no
// binary files are kept.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "decoder_diff_input.h"
#include "search_diff_input.h"
#include "wav_fixture.h"
#include "whole_run_input.h"
#include "writer_diff_input.h"

namespace {

using namespace whole_run_input;

// The values step by 977 and wrap at 20000, so they stay between -10000 and 9999 and fit 16 bits:
// index 20 gives 19540 - 10000 = 9540, index 21 gives 517 - 10000 = -9483. Two values go to a
// frame, left and right taking neighbouring steps. The cast to int32_t comes before the
// subtraction so that it is done on signed numbers.
std::vector<int16_t> ramp16(int32_t frames) {
    std::vector<int16_t> v(static_cast<size_t>(frames) * 2);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int16_t>(static_cast<int32_t>(k * 977) % 20000 - 10000);
    return v;
}

std::vector<double> short_signal(int32_t frames) { return music_signal(frames, 3); }

// `bits` is looked at first: with 16 the data is 16-bit integer whatever `sub_format` says, and
// otherwise 3 selects float and other values 32-bit integer. A caller must therefore pass a pair
// that fits together, such as (32, 3) or (16, 1).
wav_layout extensible(int32_t bits, uint16_t sub_format, int32_t frames) {
    std::vector<double> s = short_signal(frames);
    wav_layout l =
        bits == 16 ? stereo16(to_int16(s)) : (sub_format == 3 ? stereo_float(to_float(s)) : stereo32(to_int32(s)));
    // The tag 0xFFFE marks an extensible header, in which the real coding is named by the
    // sub-format: 1 for integer PCM, 3 for float.
    l.format_tag = 0xFFFE;
    l.sub_format = sub_format;
    return l;
}

// A header harness input: the name's length and bytes, then the file.
std::vector<uint8_t> named_file(const std::string& name, const std::vector<uint8_t>& file) {
    // One byte for the length, then the name, then the file up to the end. For "in.wav" the first
    // byte is 6 and the file starts at index 7.
    std::vector<uint8_t> out(1 + name.size() + file.size());
    // The length has a single byte, so a name may have at most 255 bytes; a longer one would be
    // stored with a wrapped length, and the rest of it would count as file data.
    out[0] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), out.begin() + 1);
    std::copy(file.begin(), file.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(name.size()));
    return out;
}

// The headers, each with a little data behind it, in a file of a plain name; then one
// valid file under names that the tag shortens, cuts before a UTF-8 sequence, takes
// from after a separator, or that are empty or name the folder.
std::vector<std::pair<std::string, std::vector<uint8_t>>> header_seeds() {
    // 64 frames are enough, since these seeds are about the headers: 256 bytes of data in 16-bit
    // stereo, 512 in a 32-bit coding.
    const int32_t frames = 64;
    const std::vector<double> s = short_signal(frames);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    // All header cases share the plain name in.wav, so that what sets one apart from another is
    // the file alone; `name` here is the seed's own file name.
    auto add = [&out](const std::string& name, const wav_layout& l) {
        out.emplace_back(name, named_file("in.wav", build_wav(l)));
    };

    add("pcm16", stereo16(to_int16(s)));
    add("pcm32", stereo32(to_int32(s)));
    add("float", stereo_float(to_float(s)));
    add("pcm16_48k", stereo16(to_int16(s), 48000));
    add("pcm16_96k", stereo16(to_int16(s), 96000));
    add("ext_int32", extensible(32, 1, frames));
    add("ext_int16", extensible(16, 1, frames));
    add("ext_float", extensible(32, 3, frames));

    // The variable is reused, and each case below assigns a whole new layout first. Without that,
    // a change made for one case would carry over into the next.
    wav_layout l = stereo_float(to_float(s));
    // 176400 is 4 bytes a frame at 44100 Hz, where the 8-byte frames of stereo float need 352800.
    l.byte_rate = 44100 * 4;  // a float header whose byte rate says 16 bits
    add("float_16bit_rate", l);

    l = stereo16(to_int16(s));
    // RIFF chunks start at even offsets, so a chunk of 7 bytes is followed by a pad byte that its
    // size does not count. A reader has to step over 8 bytes to find fmt.
    l.before_fmt.push_back(make_chunk("junk", 7));
    add("odd_chunk_before_fmt", l);

    l = stereo16(to_int16(s));
    extra_chunk unpadded = make_chunk("odd ", 5);
    // Without the pad byte the fmt chunk begins right after the fifth byte. A reader that steps
    // over a pad lands one byte inside the id of that chunk.
    unpadded.pad = false;
    l.before_fmt.push_back(unpadded);
    add("odd_chunk_unpadded", l);

    l = stereo32(to_int32(s));
    // 26 bytes are the list type (4), the id ISFT (4), its size field (4) and a text of 14 bytes,
    // which the size field gives as 0x0e.
    extra_chunk list = make_chunk("LIST", 26);
    // The literal is split after the size field because a hex escape takes as many hex digits as
    // follow: joined, \x00 and the "a" of the text would be read as one escape.
    const char info[] =
        "INFOISFT\x0e\x00\x00\x00"
        "alignex5 seed";
    // The 14th byte of the text is the literal's closing NUL, so info + 26 is exactly the end of
    // the array.
    list.body.assign(info, info + 26);
    l.after_fmt.push_back(list);
    add("list_after_fmt", l);

    l = stereo16(to_int16(s));
    // 18 bytes are the basic 16 and a two-byte field for the size of an extension.
    l.fmt_size = 18;
    add("fmt_18", l);

    l = stereo16(to_int16(s));
    // An odd size puts the padding rule to the test on the fmt chunk itself, one byte into the
    // field that the 18-byte form has there.
    l.fmt_size = 17;
    add("fmt_odd", l);

    l = stereo16(to_int16(s));
    // This small chunk is well formed, so the walk has to get past it before it meets the one with
    // the false size.
    l.after_fmt.push_back(make_chunk("fact", 4));
    extra_chunk big = make_chunk("big ", 0);
    // The chunk has no body, but its declared size carries a reader over the data chunk behind it
    // as well: that one holds just 256 bytes.
    big.declared_size = 70000;  // more than the file holds: the walk ends past its end
    l.after_fmt.push_back(big);
    add("huge_chunk_after_fmt", l);

    l = stereo16(to_int16(s));
    // The bodies have an even size, so no padding comes into it: this case depends on the number
    // of chunks ahead of fmt alone.
    for (int k = 0; k < 11; ++k) l.before_fmt.push_back(make_chunk("pad ", 2));
    add("too_many_chunks", l);

    l = stereo16(to_int16(s));
    // The LIST chunk below leaves something to walk over after fmt, so the search for data ends at
    // the end of the file and not right behind fmt.
    l.has_data = false;
    l.after_fmt.push_back(make_chunk("LIST", 4));
    add("missing_data", l);

    l = stereo16(to_int16(s));
    // 64 * 4 + 3 = 259 bytes: 64 whole frames and three quarters of another.
    l.data_size = static_cast<int64_t>(frames) * 4 + 3;
    add("data_size_not_frames", l);

    l = stereo16(to_int16(s));
    // RIFX is the id of the big-endian variant of the format; the rest of the file stays
    // little-endian.
    l.riff_id = "RIFX";
    add("not_riff", l);

    l = stereo16(to_int16(s));
    l.wave_id = "AVI ";
    add("not_wave", l);

    l = stereo16(to_int16(s));
    // The RIFF header takes 12 bytes and the fmt chunk's id and size 8 more, so byte 30 lies 10
    // bytes into the 16-byte fmt body.
    l.cut_at = 30;
    add("cut_in_fmt", l);

    l = stereo16(to_int16(s));
    // With a 16-byte fmt body the data chunk's id stands at 36 and its size at 40, so the cut
    // leaves two of the size's four bytes.
    l.cut_at = 42;
    add("cut_in_data_header", l);

    l = stereo16(to_int16(s));
    l.channels = 1;
    add("mono", l);

    l = stereo16(to_int16(s));
    // Half of 2000 Hz, the lowest rate accepted; the search seeds below use that one.
    l.sample_rate = 1000;
    add("rate_too_low", l);

    l = stereo16(to_int16(s));
    l.bits = 24;
    // 24-bit stereo takes 6 bytes a frame, 384 in all. The first 256 are still the 16-bit samples,
    // and the resize adds zeros, so that the data is as long as the header's coding requires.
    l.data.resize(static_cast<size_t>(frames) * 6);
    add("pcm24", l);

    l = stereo16(to_int16(s));
    l.format_tag = 2;
    add("adpcm_tag", l);

    // The file is built once and shared by the name cases, which then differ in nothing but the
    // name ahead of it.
    const std::vector<uint8_t> valid = build_wav(stereo16(to_int16(s)));
    // The tested name goes into the bytes and not into the path the seed is written to. That is
    // what makes names such as "..", names with separators and an empty one possible here; the
    // prefix keeps these seeds apart from the header cases.
    auto add_name = [&out, &valid](const std::string& seed, const std::string& name) {
        out.emplace_back("name_" + seed, named_file(name, valid));
    };
    // The length byte is 0 and the file begins right behind it.
    add_name("empty", "");
    add_name("folder", ".");
    add_name("parent", "..");
    // Exactly 14 bytes, the length at which nothing needs to be cut yet.
    add_name("fourteen", "fourteen_bytes");
    add_name("long_ascii", "a rather long name of a decoding.wav");
    // U+00E9 (2 bytes), U+266B (3 bytes), U+1F3B5 (4 bytes) across the 14th byte.
    add_name("utf8_two", "abcdefghijklm\xc3\xa9.wav");
    // Twelve letters put the three bytes of the character at positions 13 to 15, so a plain cut
    // after 14 bytes would leave two of them.
    add_name("utf8_three", "abcdefghijkl\xe2\x99\xab.wav");
    // Eleven letters, then bytes 12 to 15: three of the four would remain after a plain cut.
    add_name("utf8_four", "abcdefghijk\xf0\x9f\x8e\xb5.wav");
    // One letter fewer, and the same character ends on byte 14: it fits whole, which is the
    // counterpart to the case above.
    add_name("utf8_fits", "abcdefghij\xf0\x9f\x8e\xb5.wav");
    // The characters take 2, 3, 4, 2, 3 and 4 bytes. The first five come to 14, so the limit falls
    // exactly between two characters.
    add_name("utf8_all", "\xc3\xa9\xe2\x99\xab\xf0\x9f\x8e\xb5\xc3\xa9\xe2\x99\xab\xf0\x9f\x8e\xb5");
    // Bytes that are no UTF-8: a stray continuation, an overlong form, a surrogate, beyond
    // U+10FFFF, a sequence cut short.
    add_name("not_utf8", "ab\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x99");
    // The two bytes of the unfinished sequence stand at 13 and 14, and the "w" that breaks it off
    // comes just after the limit.
    add_name("cut_sequence", "abcdefghijkl\xe2\x99wav");
    // The part after the last backslash is 23 bytes long, so it has to be shortened after the
    // folders are taken off; its two accented letters have two bytes each.
    add_name("backslashes", "C:\\music\\takes\\\xc3\xa9t\xc3\xa9 sixteen bytes.wav");
    add_name("ends_in_separator", "folder\\");
    // The length 11 has to be given: built from the literal alone, the string would end before the
    // NUL and hold "a/b/c".
    add_name("slashes_and_nul", std::string("a/b/c\0d.wav", 11));
    // 251 + 4 = 255 bytes, the longest name that the length byte can express.
    add_name("longest", std::string(251, 'n') + ".wav");
    return out;
}

// A compare file's part and the level of its fill.
struct compare_part {
    // SAME_LEVEL (128) leaves the fill at the original's level, and 0 makes it silent.
    uint8_t level;
    std::vector<uint8_t> bytes;
};

// `compares` must hold as many parts as compare_count gives for `flags` and `files`.
std::vector<uint8_t> whole_run(uint8_t flags, uint8_t files, const std::vector<uint8_t>& original,
                               const std::vector<compare_part>& compares) {
    // The result is flags, files, the original's length, then for each compare file its level and,
    // except for the last, its length; the bytes of all the files follow in the same order. With
    // one compare file the original starts at index 5, with four at 2 + 2 + 4 + 3 * 2 = 14.
    std::vector<uint8_t> out = {flags, files};
    // Low byte first: 1600 becomes 0x40, 0x06. Two bytes hold at most 65535, which is why long
    // runs are described by a header and a fill and are not written out in full.
    auto put_length = [&out](size_t v) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    put_length(original.size());
    for (size_t k = 0; k < compares.size(); ++k) {
        out.push_back(compares[k].level);
        // The last compare file gets no length, since it takes whatever is left of the input.
        if (k + 1 < compares.size()) put_length(compares[k].bytes.size());
    }
    out.insert(out.end(), original.begin(), original.end());
    for (const compare_part& c : compares) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

// One compare file, the options after both files.
std::vector<uint8_t> pair_run(uint8_t flags, uint8_t level, const std::vector<uint8_t>& original,
                              const std::vector<uint8_t>& compare) {
    return whole_run(flags, files_byte(0, 7), original, {{level, compare}});
}

// The fill's number shares the flags byte with the options and is or'ed in, so `options` must
// leave the bits from FILL_SHIFT on clear.
uint8_t with_fill(fill f, uint8_t options) { return static_cast<uint8_t>(options | (f << FILL_SHIFT)); }

// A header only, claiming `frames` frames of data that the harness's fill provides;
// `lead` frames of data stand in the part itself before the fill.
std::vector<uint8_t> fill_header(fill f, int32_t frames, int32_t rate = 44100, bool ext = false,
                                 const std::vector<int16_t>& lead = {}) {
    wav_layout l;
    // This rate counts just for a fill that is none of the three below; their assignments replace
    // the whole layout and bring the rate with them.
    l.sample_rate = rate;
    if (f == FILL_INT16) l = stereo16({}, rate);
    if (f == FILL_INT32) l = stereo32({}, rate);
    if (f == FILL_FLOAT) l = stereo_float({}, rate);
    if (ext) {
        // The sub-format is derived from the plain tag, so it has to be set before the next line
        // overwrites that tag with 0xFFFE.
        l.sub_format = l.format_tag == 3 ? 3 : 1;
        l.format_tag = 0xFFFE;
    }
    // The lead is written as 16-bit samples, so a caller gives one only with FILL_INT16; in
    // another coding its bytes would not be the same frames.
    l.data = pcm16(lead);
    // The declared size covers the fill and the lead, although just the lead's bytes are in the
    // part. A lead of 123 frames adds 123 * 4 = 492 bytes to the 4 bytes for each frame of 16-bit
    // fill.
    l.data_size = static_cast<int64_t>(frames) * (f == FILL_INT16 ? 4 : 8) + static_cast<int64_t>(l.data.size());
    return build_wav(l);
}

// `count` compare files of the fill's header alone, their levels stepping down from 128.
std::vector<compare_part> plain_compares(fill f, int32_t count) {
    std::vector<compare_part> out;
    // Steps of 7 give each file a level of its own: 128, 121, 114 and so on, 44 for the 13th.
    // Beyond 19 files the value would fall below zero and wrap.
    for (int32_t k = 0; k < count; ++k)
        out.push_back({static_cast<uint8_t>(SAME_LEVEL - 7 * k), fill_header(f, FILL_FRAMES)});
    return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> whole_run_seeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const std::vector<uint8_t>& bytes) { out.emplace_back(name, bytes); };

    // Whole files that are too short: they end in intake.
    const std::vector<uint8_t> small16 = build_wav(stereo16(ramp16(200)));
    // 200 frames are far below the 17640 that the intake needs, but the data is complete, without
    // any fill.
    const std::vector<uint8_t> small_float = build_wav(stereo_float(to_float(short_signal(200))));
    add("short_pair", pair_run(0, SAME_LEVEL, small16, small16));
    add("short_pair_mixed", pair_run(OPT_WAV, SAME_LEVEL, small16, small_float));

    // Headers with the fill: these run the analysis and write the outputs.
    const int32_t n = FILL_FRAMES;
    add("fill16",
        pair_run(with_fill(FILL_INT16, 0), SAME_LEVEL, fill_header(FILL_INT16, n), fill_header(FILL_INT16, n)));
    // The level is no longer SAME_LEVEL from here on in several cases, so that there is a gain to
    // find and apply.
    add("fill16_wav_diff", pair_run(with_fill(FILL_INT16, OPT_WAV | OPT_DIFF), 100, fill_header(FILL_INT16, n),
                                    fill_header(FILL_INT16, n)));
    add("fill16_flat_nosse", pair_run(with_fill(FILL_INT16, OPT_FLAT | OPT_NOSSE), 200, fill_header(FILL_INT16, n),
                                      fill_header(FILL_INT16, n)));
    // 123 frames of quiet noise before the compare file's music: offset 123.
    std::vector<int16_t> lead(2 * 123);
    // The values run from -30 to 30. The arithmetic is unsigned, so for k = 0 the subtraction
    // wraps, and the cast to 16 bits brings it back to -30. The fixed formula keeps the seed the
    // same from run to run.
    for (size_t k = 0; k < lead.size(); ++k) lead[k] = static_cast<int16_t>((k * 7919) % 61 - 30);
    // This file declares 123 frames more than the original, so the delayed music is not cut at its
    // end. The four-file case below uses it again.
    const std::vector<uint8_t> delayed16 = fill_header(FILL_INT16, n, 44100, false, lead);
    add("fill16_delayed", pair_run(with_fill(FILL_INT16, OPT_WAV), 150, fill_header(FILL_INT16, n), delayed16));
    add("fill32", pair_run(with_fill(FILL_INT32, OPT_WAV), 90, fill_header(FILL_INT32, n), fill_header(FILL_INT32, n)));
    add("fill32_ext_48k", pair_run(with_fill(FILL_INT32, OPT_DIFF), SAME_LEVEL, fill_header(FILL_INT32, n, 48000, true),
                                   fill_header(FILL_INT32, n, 48000, true)));
    // 255 is the highest level a byte can give, so the float compare file is as loud as the fill
    // can make it.
    add("fill_float_clip", pair_run(with_fill(FILL_FLOAT, OPT_CLIP | OPT_WAV), 255, fill_header(FILL_FLOAT, n),
                                    fill_header(FILL_FLOAT, n)));
    add("fill_float_ext", pair_run(with_fill(FILL_FLOAT, OPT_NOSSE | OPT_DIFF), 64,
                                   fill_header(FILL_FLOAT, n, 44100, true), fill_header(FILL_FLOAT, n, 44100, true)));
    // Both headers are valid by themselves; they disagree with each other in the rate alone.
    add("fill16_rates_differ", pair_run(with_fill(FILL_INT16, 0), SAME_LEVEL, fill_header(FILL_INT16, n, 44100),
                                        fill_header(FILL_INT16, n, 48000)));
    add("fill16_silent_compare",
        pair_run(with_fill(FILL_INT16, 0), 0, fill_header(FILL_INT16, n), fill_header(FILL_INT16, n)));
    // The same file twice: its output name is taken by the time the second is written.
    add("fill16_same_file", pair_run(with_fill(FILL_INT16, SAME_FILE), SAME_LEVEL, fill_header(FILL_INT16, n), {}));

    // Several compare files, the options among them: one delayed, one silent at the end.
    add("fill16_four_files", whole_run(with_fill(FILL_INT16, OPT_WAV), files_byte(9, 2), fill_header(FILL_INT16, n),
                                       {{SAME_LEVEL, fill_header(FILL_INT16, n)},
                                        {150, delayed16},
                                        {60, fill_header(FILL_INT16, n)},
                                        {0, fill_header(FILL_INT16, n)}}));
    // The original named again among others, with the options first.
    add("fill32_same_file_three",
        whole_run(with_fill(FILL_INT32, SAME_FILE | OPT_DIFF), files_byte(7, 0), fill_header(FILL_INT32, n),
                  {{SAME_LEVEL, {}}, {110, fill_header(FILL_INT32, n)}, {140, fill_header(FILL_INT32, n)}}));
    // 13 asked with every option: lowered to 8, so that -nosse fits in both runs.
    const uint8_t every_option = with_fill(FILL_FLOAT, OPT_WAV | OPT_FLAT | OPT_NOSSE | OPT_CLIP | OPT_DIFF);
    // The number of parts is taken from compare_count and not written as a number, so that it
    // follows the harness's own lowering. One part too many or too few would make the bytes be
    // split in the wrong places.
    add("fill_float_capped", whole_run(every_option, files_byte(15, 0), fill_header(FILL_FLOAT, n),
                                       plain_compares(FILL_FLOAT, compare_count(every_option, files_byte(15, 0)))));
    // 12 files and -nosse: 14 arguments; the run without it has 13.
    add("fill16_twelve_nosse", whole_run(with_fill(FILL_INT16, OPT_NOSSE), files_byte(14, 7),
                                         fill_header(FILL_INT16, n), plain_compares(FILL_INT16, 12)));
    // 13 files and no option: the program's limit, with no room for -nosse, so run once.
    add("fill16_thirteen_once", whole_run(with_fill(FILL_INT16, 0), files_byte(15, 7, true), fill_header(FILL_INT16, n),
                                          plain_compares(FILL_INT16, 13)));
    // 13 files and two options: 16 arguments end the run at once.
    add("too_many_arguments", whole_run(with_fill(FILL_INT16, OPT_WAV | OPT_DIFF), files_byte(15, 3, true),
                                        fill_header(FILL_INT16, n), plain_compares(FILL_INT16, 13)));
    return out;
}

// Descriptions for the differential harnesses, in the layouts of their input headers.

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// The parts are joined in the order given, and an empty one adds nothing, so a description without
// events simply ends after its fixed fields.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The smallest window code of at least `samples` samples.
uint16_t window_code(int32_t samples) {
    // The search goes up from 0 and so relies on window_samples not falling as the code grows. It
    // stops at 65535 even if that window is still too short; without this bound the 16-bit counter
    // would wrap to 0 and the loop might not end.
    uint16_t v = 0;
    while (v < 65535 && search_diff_input::window_samples(v) < samples) ++v;
    return v;
}

// flags, window (in samples), seed, offset code (offset + 5000), gain code, noise,
// smoothness, scale, rate code, events
std::vector<uint8_t> search_seed(uint8_t flags, int32_t window, uint32_t seed, int32_t offset, uint8_t gain,
                                 uint8_t noise, uint8_t keep, uint8_t scale, uint8_t rate = 0,
                                 const std::vector<uint8_t>& events = {}) {
    // The fixed part has 14 bytes, and the events follow. The seed is split into its low and high
    // half. An offset of -2000 is stored as 3000, the bytes 0xB8 0x0B; an offset below -5000 would
    // wrap to a large code.
    return cat({{flags},
                le16(window_code(window)),
                le16(static_cast<uint16_t>(seed)),
                le16(static_cast<uint16_t>(seed >> 16)),
                le16(static_cast<uint16_t>(offset + search_diff_input::OFFSET_SHIFT)),
                {gain, noise, keep, scale, rate},
                events});
}

std::vector<uint8_t> search_event(uint8_t kind, uint16_t where, uint8_t length, uint8_t value) {
    // Five bytes an event, so several of them can simply be joined with cat.
    return cat({{kind}, le16(where), {length, value}});
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> search_seeds() {
    using namespace search_diff_input;
    // A case without this flag has no copy of the original to find, as in the no_match seeds.
    // Leaving out `four` gives the cases named scalar, and a few others too.
    const uint8_t copy = HAS_COPY;
    const uint8_t four = FOUR_LANE;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const std::vector<uint8_t>& bytes) { out.emplace_back(name, bytes); };
    add("copy", search_seed(copy | four | (1 << SHORTCUT_SHIFT), 20000, 1, -2000, 128, 0, 200, 128));
    add("copy_scalar", search_seed(copy | (2 << SHORTCUT_SHIFT), 20725, 2, 3187, 140, 0, 200, 128));
    add("noisy_copy", search_seed(copy | four | (3 << SHORTCUT_SHIFT), 27960, 3, 1100, 100, 40, 220, 128));
    add("no_match", search_seed(four | (4 << SHORTCUT_SHIFT), 20000, 4, 0, 128, 0, 200, 128));
    add("no_match_scalar", search_seed(2 << SHORTCUT_SHIFT, 20000, 5, 0, 128, 0, 128, 128));
    add("inverted", search_seed(copy | INVERTED | four | (3 << SHORTCUT_SHIFT), 20000, 6, 300, 128, 30, 200, 128));
    // The kind can be or'ed with ON_ORIGINAL, which moves the event from the compare file to the
    // original.
    add("fade_in", search_seed(copy | four | (1 << SHORTCUT_SHIFT), 46860, 7, 8000, 120, 60, 230, 128, 0,
                               search_event(FADE_IN | ON_ORIGINAL, 0, 255, 0)));
    add("tiny", search_seed(copy | four | (6 << SHORTCUT_SHIFT), 20000, 8, -4410, 128, 50, 200, 30));
    add("huge", search_seed(copy | (7 << SHORTCUT_SHIFT), 20000, 9, 8819, 128, 50, 200, 190));
    // The offset is stored as 14500, so the code can express offsets well past those of the cases
    // above.
    add("outside_the_range", search_seed(copy | four, 20000, 10, 9500, 128, 0, 200, 128));
    add("repeated", search_seed(copy | four | (5 << SHORTCUT_SHIFT), 20000, 11, 500, 128, 0, 200, 128, 0,
                                cat({search_event(REPEAT, 3000, 200, 40), search_event(REPEAT, 9000, 220, 100)})));
    // The two non-finite values are separate events, each with its own place, so both kinds occur
    // in the same search.
    add("silences_nan_inf",
        search_seed(copy, 20000, 12, 40, 128, 20, 200, 128, 0,
                    cat({search_event(SILENCE, 20000, 120, 0), search_event(SILENCE | ON_ORIGINAL, 40000, 90, 0),
                         search_event(NAN_VALUE, 65000, 0, 3), search_event(INF_VALUE, 64000, 0, 1)})));
    add("subnormal_burst",
        search_seed(copy | four, 20000, 13, -100, 128, 40, 200, 128, 0,
                    cat({search_event(SUBNORMAL | ON_ORIGINAL, 10000, 250, 0), search_event(SCALE, 30000, 100, 200)})));
    // Short windows: none at all (17640 frames, the fewest the intake takes), a tail without
    // a whole block, one block, fewer than four chunks of the default 1024 samples and of
    // the second run's 16 or 64, exactly four.
    add("empty_window", search_seed(copy | four | (1 << SHORTCUT_SHIFT), 0, 14, 20, 128, 0, 200, 128));
    add("empty_window_scalar", search_seed(copy | (3 << SHORTCUT_SHIFT), 0, 15, 20, 128, 0, 200, 128, 1));
    // 9 samples are fewer than the 16 of the one_block case below, so no whole block fits.
    add("tail_only", search_seed(copy | four | (6 << SHORTCUT_SHIFT), 9, 16, 100, 128, 0, 200, 128));
    add("one_block", search_seed(copy | (3 << SHORTCUT_SHIFT), 16, 17, -30, 128, 0, 200, 128));
    // 48 is 3 * 16 and 64 in the next case is 4 * 16: the two lie on either side of four chunks of
    // 16.
    add("three_small_chunks", search_seed(copy | four | (3 << SHORTCUT_SHIFT), 48, 18, 700, 128, 10, 200, 128));
    add("four_small_chunks", search_seed(copy | (3 << SHORTCUT_SHIFT), 64, 19, 700, 128, 10, 200, 128));
    // 255 is one sample short of 4 * 64, so three whole chunks fit and 63 samples are left.
    add("three_chunks_of_64", search_seed(copy | four | (4 << SHORTCUT_SHIFT), 255, 30, -9, 128, 10, 200, 128));
    // 2500 samples hold two chunks of 1024 and 452 more; the 3000 of the next case leave 952.
    add("two_chunks", search_seed(copy | four | (1 << SHORTCUT_SHIFT), 2500, 20, 1100, 128, 20, 200, 128));
    add("two_chunks_scalar", search_seed(copy | (4 << SHORTCUT_SHIFT), 3000, 21, -400, 110, 20, 200, 128, 1));
    // One sample below 4 * 1024 = 4096, which the next case asks for exactly.
    add("under_four_chunks", search_seed(copy | four | (7 << SHORTCUT_SHIFT), 4095, 22, 0, 128, 30, 200, 128));
    add("four_chunks", search_seed(copy | four | (3 << SHORTCUT_SHIFT), 4096, 23, 0, 128, 30, 200, 128));
    add("short_no_match", search_seed(four | (2 << SHORTCUT_SHIFT), 700, 24, 0, 128, 0, 200, 128));
    add("short_silent_compare",
        search_seed(copy | four, 1500, 25, 50, 128, 0, 200, 128, 0, search_event(SILENCE, 0, 255, 0)));
    // Rates other than 44100: 48000, the lowest and highest accepted and one in between.
    add("rate_48000", search_seed(copy | four | (3 << SHORTCUT_SHIFT), 20000, 26, 1024, 128, 20, 200, 128, 1));
    // The last argument is a code and not a rate: 1 stands for 48000, 2 for 2000, 12 for 192000,
    // and the default 0 for 44100.
    add("rate_2000", search_seed(copy | (1 << SHORTCUT_SHIFT), 3000, 27, 12, 128, 20, 200, 128, 2));
    add("rate_192000", search_seed(copy | four, 40000, 28, -12, 128, 20, 200, 128, 12));
    add("rate_between", search_seed(copy | four | (5 << SHORTCUT_SHIFT), 6000, 29, 333, 128, 20, 200, 128, 150));
    return out;
}

std::vector<uint8_t> decoder_seed(uint8_t a, uint8_t b, uint16_t frames, int16_t extra_a, int16_t extra_b,
                                  uint16_t held_a, uint16_t held_b, uint8_t budget, uint8_t level_a, uint8_t level_b,
                                  const std::vector<uint8_t>& events = {}) {
    // The fixed part has 19 bytes, the last four of them the same in all decoder seeds. The signed
    // extras go through uint16_t, so a negative one is stored in two's complement.
    return cat({{a, b},
                le16(frames),
                le16(static_cast<uint16_t>(extra_a)),
                le16(static_cast<uint16_t>(extra_b)),
                le16(held_a),
                le16(held_b),
                {budget, level_a, level_b, 1, 2, 3, 4},
                events});
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> decoder_seeds() {
    using namespace decoder_diff_input;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const std::vector<uint8_t>& bytes) { out.emplace_back(name, bytes); };
    // The largest value the two held fields can take; the cut_short case is the one that goes
    // below it.
    const uint16_t all = 65535;
    // 3000 frames above the intake's minimum of 17640, so that a moderate change of the input does
    // not at once end in the "too short" path.
    const uint16_t frames = 17640 - MARGIN + 1 + 3000;
    add("int16_pair", decoder_seed(INT16, INT16, frames, 0, 100, all, all, 0, 150, 140));
    add("int32_float", decoder_seed(INT32, FLOAT | CLIP, frames, 50, 0, all, all, 0, 150, 170));
    // An event here has four bytes: the kind, a 16-bit place and a value. There is no count; the
    // events run to the end of the input.
    add("float_nan", decoder_seed(FLOAT, INT16, frames, 0, 0, all, all, 0, 160, 150,
                                  cat({{NAN_VALUE}, le16(30000), {3}, {INF_VALUE}, le16(40000), {2}})));
    // ON_B in the kind sends both events to the second file, ten places apart.
    add("float_nan_budget_spent",
        decoder_seed(FLOAT, FLOAT, frames, 0, 0, all, all, 128 + 2, 160, 160,
                     cat({{NAN_VALUE | ON_B}, le16(30000), {1}, {NAN_VALUE | ON_B}, le16(30010), {2}})));
    add("fnt_flat_48k",
        decoder_seed(FLOAT_16BIT_RATE | FLAT | RATE_48000, INT32 | FLAT, frames, 10, 10, all, all, 0, 150, 150));
    add("cut_short", decoder_seed(INT16, INT32, frames, 0, 0, 40000, 50001, 0, 150, 150));
    add("generator", decoder_seed(GENERATOR, INT16, 44100 - MARGIN + 1, 0, 0, all, all, 0, 150, 150));
    add("unknown_filter",
        decoder_seed(INT16 | UNKNOWN_FILTER, INT16 | UNKNOWN_FILTER, frames, 0, 0, all, all, 0, 150, 150));
    // FLAT is set for the first file alone; the 48 kHz case above sets it for both.
    add("filters_differ", decoder_seed(FLOAT | FLAT, FLOAT, frames, 0, 0, all, all, 0, 150, 150));
    // The RAW event is longer than the others: its four bytes are followed by eight more that
    // belong to it, so an event put behind it would have to start after those.
    add("loud_float_clip",
        decoder_seed(FLOAT | CLIP | LONGER_HEADER, FLOAT, frames, 0, 0, all, all, 0, 200, 210,
                     cat({{EXTREME}, le16(2000), {0}, {RAW}, le16(50000), {0}, {0, 0, 0x80, 0x7F, 1, 0, 0x80, 0xFF}})));
    return out;
}

// The fault plan of a writer run: none unless given.
std::vector<uint8_t> writer_fault(uint8_t input, uint16_t input_where, int8_t input_extra, uint8_t output,
                                  uint16_t output_where, uint8_t output_extra) {
    // Eight bytes, the input's fault first and then the output's. They are present even when there
    // is no fault, as eight zeros, because the events behind them are found by position.
    return cat(
        {{input}, le16(input_where), {static_cast<uint8_t>(input_extra), output}, le16(output_where), {output_extra}});
}

std::vector<uint8_t> writer_seed(uint8_t options, uint16_t length, uint8_t gain, uint16_t delay,
                                 const std::vector<std::vector<uint8_t>>& files,
                                 const std::vector<uint8_t>& events = {},
                                 const std::vector<uint8_t>& fault = writer_fault(0, 0, 0, 0, 0, 0)) {
    // The order in the bytes is not that of the parameters: 10 fixed bytes, 9 for each file, 8 for
    // the fault, and the events last, as they have no count. Two files without events make 10 + 18
    // + 8 = 36 bytes. The number of files must match the count in `options`, or the fault's bytes
    // would be taken for a file or a file for the fault.
    std::vector<uint8_t> out = cat({{options}, le16(length), {gain}, le16(delay), {5, 6, 7, 8}});
    for (const auto& f : files) out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), fault.begin(), fault.end());
    out.insert(out.end(), events.begin(), events.end());
    return out;
}

std::vector<uint8_t> writer_file(uint8_t flags, uint8_t gain, uint16_t start, int16_t past_end, uint8_t level,
                                 uint8_t name = 0, uint8_t name_param = 0) {
    // `past_end` may be negative and is stored in two's complement: -5000 becomes 0xEC78, written
    // as 0x78, 0xEC.
    return cat({{flags, gain}, le16(start), le16(static_cast<uint16_t>(past_end)), {level, name, name_param}});
}

uint8_t writer_name(uint8_t kind, uint8_t folder, uint8_t at_output) {
    using namespace writer_diff_input;
    // Three small numbers share one byte, so each must stay within its own bits; the shifts work
    // on int, hence the cast back.
    return static_cast<uint8_t>(kind | (folder << FOLDER_SHIFT) | (at_output << AT_OUTPUT_SHIFT));
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> writer_seeds() {
    using namespace writer_diff_input;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto add = [&out](const std::string& name, const std::vector<uint8_t>& bytes) { out.emplace_back(name, bytes); };
    // The count field holds the number of files less one, so options of 0 mean a single file, as
    // in the single_file case.
    const uint8_t two = 1 << COUNT_SHIFT;
    const uint8_t three = 2 << COUNT_SHIFT;
    const uint8_t four = 3 << COUNT_SHIFT;
    add("int16_pair",
        writer_seed(two, 20000, 250, 30, {writer_file(INT16, 128, 0, 10, 150), writer_file(INT16, 140, 70, 0, 150)}));
    // The option names are qualified because whole_run_input, opened for the whole namespace
    // above, uses the same ones; unqualified they would be ambiguous here.
    add("wav_diff_mixed", writer_seed(three | writer_diff_input::OPT_WAV | writer_diff_input::OPT_DIFF, 30000, 200, 300,
                                      {writer_file(FLOAT, 128, 0, 0, 160), writer_file(INT32, 120, 400, 5, 160),
                                       writer_file(FLOAT_16BIT_RATE | LONGER_HEADER, 150, 9, 3, 170)}));
    // The file an event applies to is or'ed into its kind, counted from 0: the NaN goes to the
    // first file, the infinity to the second.
    add("clip_loud_float",
        writer_seed(two | writer_diff_input::OPT_CLIP, 15000, 255, 0,
                    {writer_file(FLOAT, 128, 0, 0, 220), writer_file(FLOAT, 100, 0, 0, 230)},
                    cat({{NAN_VALUE}, le16(100), {1}, {INF_VALUE | (1 << FILE_SHIFT)}, le16(200), {0}})));
    add("nan_inf_edges",
        writer_seed(two, 10000, 255, 0, {writer_file(FLOAT, 128, 0, 0, 160), writer_file(INT16, 128, 0, 0, 160)},
                    cat({{NAN_VALUE},
                         le16(100),
                         {3},
                         {INF_VALUE},
                         le16(300),
                         {1},
                         {EDGE},
                         le16(500),
                         {0},
                         {EDGE | (1 << FILE_SHIFT)},
                         le16(700),
                         {4},
                         {EXTREME | (1 << FILE_SHIFT)},
                         le16(900),
                         {0}})));
    // Negative values of past_end, while the cases above have zero or positive ones: here the data
    // stops early, in the second file much earlier than in the first.
    add("cut_inside_window",
        writer_seed(two | writer_diff_input::OPT_DIFF, 20000, 180, 100,
                    {writer_file(INT32, 128, 0, -5000, 150), writer_file(INT16, 90, 200, -12001, 150)}));
    add("single_file", writer_seed(0, 5000, 128, 0, {writer_file(INT16, 128, 0, 0, 150)}));

    // Names: the entries of the harness's table, its long and control names, its folders.
    const uint8_t table = writer_name(NAME_TABLE, FOLDER_TOP, AT_OUTPUT_NOTHING);
    // With NAME_TABLE the last argument is the entry's number, so this pair takes entries 0 and 1
    // of the harness's table.
    add("case_pair",
        writer_seed(two, 3000, 200, 0,
                    {writer_file(INT16, 128, 0, 0, 150, table, 0), writer_file(INT16, 128, 0, 0, 150, table, 1)}));
    add("one_output_for_two_inputs",
        writer_seed(two, 3000, 200, 0,
                    {writer_file(INT16, 128, 0, 0, 150, table, 5), writer_file(FLOAT, 128, 0, 0, 150, table, 6)}));
    add("output_names_an_input",
        writer_seed(two | writer_diff_input::OPT_WAV, 3000, 200, 0,
                    {writer_file(INT16, 128, 0, 0, 150, table, 7), writer_file(INT32, 128, 0, 0, 150, table, 10)}));
    // Lengths 247, 244 and 241 without ".wav", in 2-, 4- and 3-byte characters after 1 to 3
    // ASCII bytes: each temporary file's name is cut elsewhere in a character.
    const uint8_t long_name = writer_name(NAME_LONG, FOLDER_TOP, AT_OUTPUT_NOTHING);
    const std::vector<std::vector<uint8_t>> long_files = {writer_file(INT16, 128, 0, 0, 150, long_name, 0xF5),
                                                          writer_file(FLOAT, 128, 5, 0, 150, long_name, 0xCE),
                                                          writer_file(INT32, 128, 9, 0, 150, long_name, 0x9B)};
    add("long_utf8_names", writer_seed(three, 40000, 200, 0, long_files));
    // The same three files with the WAV option added; the run itself is shorter, since this case
    // is about the names.
    add("long_utf8_names_too_long_for_wav", writer_seed(three | writer_diff_input::OPT_WAV, 4000, 200, 0, long_files));
    add("control_names_in_folders",
        writer_seed(
            three | writer_diff_input::OPT_WAV, 5000, 200, 0,
            {writer_file(INT16, 128, 0, 0, 150, writer_name(NAME_CONTROL, FOLDER_SUB, AT_OUTPUT_NOTHING), 0),
             writer_file(FLOAT, 128, 0, 0, 150, writer_name(NAME_CONTROL, FOLDER_DEEPER, AT_OUTPUT_NOTHING), 11),
             writer_file(INT32, 128, 0, 0, 150, writer_name(NAME_CONTROL, FOLDER_SUB_CASED, AT_OUTPUT_NOTHING), 12)}));

    // What stands at the outputs' names: replaced, followed, or refused.
    add("replaced_and_linked_outputs",
        writer_seed(four, 5000, 200, 0,
                    {writer_file(INT16, 128, 0, 0, 150, writer_name(NAME_PLAIN, FOLDER_TOP, AT_OUTPUT_FILE)),
                     writer_file(FLOAT, 128, 0, 0, 150, writer_name(NAME_PLAIN, FOLDER_SUB, AT_OUTPUT_LINK_NEW)),
                     writer_file(INT32, 128, 0, 0, 150, writer_name(NAME_PLAIN, FOLDER_TOP, AT_OUTPUT_LINK_FILE)),
                     writer_file(INT16, 128, 0, 0, 150, writer_name(NAME_TABLE, FOLDER_SUB, AT_OUTPUT_NOTHING), 1)}));
    const uint8_t refused[] = {AT_OUTPUT_FOLDER, AT_OUTPUT_FIFO, AT_OUTPUT_LINK_INPUT, AT_OUTPUT_LINK_LOOP};
    // Both arrays are read with the same index, so their order must agree, and the loop's 4 must
    // be the length of both.
    const char* const refused_names[] = {"folder_at_output", "fifo_at_output", "link_to_input_at_output",
                                         "link_loop_at_output"};
    for (int k = 0; k < 4; ++k) {
        // The first file has a plain, free output name and the second meets the obstacle, so each
        // run has an output that could be written beside the one that could not.
        add(refused_names[k],
            writer_seed(two, 3000, 200, 0,
                        {writer_file(INT16, 128, 0, 0, 150),
                         writer_file(INT16, 128, 0, 0, 150, writer_name(NAME_PLAIN, FOLDER_TOP, refused[k]))}));
    }

    // Faults of the streams, in the middle of the second or third of several blocks.
    const std::vector<std::vector<uint8_t>> three_files = {
        writer_file(INT16, 128, 0, 0, 150), writer_file(INT32, 128, 100, 0, 150), writer_file(FLOAT, 128, 10, 0, 150)};
    // Files are counted from 0, and 0 is the original. `kind` may already be a combination, such
    // as INPUT_CUT | INPUT_ARMED_LATER, as long as it leaves the bits of the file number clear.
    auto on_file = [](uint8_t kind, int file) { return static_cast<uint8_t>(kind | (file << INPUT_FILE_SHIFT)); };
    auto on_output = [](uint8_t kind, int output) { return static_cast<uint8_t>(kind | (output << OUTPUT_SHIFT)); };
    // File 1 is 32-bit integer, so 3 bytes past the start of a value still lie inside it: the
    // failing read ends with a value begun but not complete.
    add("read_fails_in_a_value", writer_seed(three, 40000, 200, 0, three_files, {},
                                             writer_fault(on_file(INPUT_READ_FAILS, 1), 0x8000, 3, 0, 0, 0)));
    add("seek_fails",
        writer_seed(three, 40000, 200, 0, three_files, {}, writer_fault(on_file(INPUT_SEEK_FAILS, 2), 0, 0, 0, 0, 0)));
    add("cut_before_the_run",
        writer_seed(three, 40000, 200, 0, three_files, {}, writer_fault(on_file(INPUT_CUT, 1), 0x6000, 1, 0, 0, 0)));
    // The diff option belongs to this case and the next: both arm the fault on the original, file
    // 0, late, and leave the compare files whole.
    add("original_cut_after_its_reference",
        writer_seed(three | writer_diff_input::OPT_DIFF, 40000, 200, 0, three_files, {},
                    writer_fault(on_file(INPUT_CUT | INPUT_ARMED_LATER, 0), 0x4000, 0, 0, 0, 0)));
    add("original_read_fails_after_its_reference",
        writer_seed(three | writer_diff_input::OPT_DIFF, 40000, 200, 0, three_files, {},
                    writer_fault(on_file(INPUT_READ_FAILS | INPUT_ARMED_LATER, 0), 0xC000, 0, 0, 0, 0)));
    // The place is a fraction of the output in 65536ths, so 0x8000 is half of it.
    add("write_fails", writer_seed(three, 40000, 200, 0, three_files, {},
                                   writer_fault(0, 0, 0, on_output(OUTPUT_WRITE_FAILS, 1), 0x8000, 0)));
    // 65535 / 65536 of 80044 bytes and one more: all but the last byte fit.
    add("disk_full_at_the_end",
        writer_seed(three | writer_diff_input::OPT_WAV, 20000, 200, 0, three_files, {},
                    writer_fault(0, 0, 0, on_output(OUTPUT_WRITE_FAILS | OUTPUT_NO_SPACE, 0), 0xFFFF, 1)));
    // A place of 0, as closing happens once; the fault is on the last of the three outputs.
    add("close_fails", writer_seed(three, 20000, 200, 0, three_files, {},
                                   writer_fault(0, 0, 0, on_output(OUTPUT_CLOSE_FAILS | OUTPUT_NO_SPACE, 2), 0, 0)));
    add("open_fails", writer_seed(three, 20000, 200, 0, three_files, {},
                                  writer_fault(0, 0, 0, on_output(OUTPUT_OPEN_FAILS, 1), 0, 0)));
    return out;
}

bool write_set(const std::string& dir, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& seeds) {
    // The result is not looked at: a folder that is already there is no error, and one that could
    // not be made shows in the writes below. mkdir makes one level, so the parent has to exist
    // first.
    mkdir(dir.c_str(), 0777);
    bool ok = true;
    // The write stands before `&& ok` so that it is also tried after an earlier failure; the other
    // way round, the first failure would skip the remaining seeds.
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
    // This has to come before the sets, whose folders lie inside it. Missing folders above DIR are
    // not created.
    mkdir(dir.c_str(), 0777);
    // All the seeds are built in memory before the first one is written; their sizes also serve
    // the summary at the end.
    const auto headers = header_seeds();
    const auto runs = whole_run_seeds();
    const auto searches = search_seeds();
    const auto decoders = decoder_seeds();
    const auto writers = writer_seeds();
    // A set is written to its end even after a failure, but the || stops at the first set that
    // failed, so the folders after it are not written in that run.
    if (!write_set(dir + "/wav_header", headers) || !write_set(dir + "/whole_run", runs) ||
        !write_set(dir + "/search_diff", searches) || !write_set(dir + "/decoder_diff", decoders) ||
        !write_set(dir + "/writer_diff", writers)) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", dir.c_str());
        // 1 tells a failed write from wrong usage, which ends with 2.
        return 1;
    }
    std::printf("fuzz seeds in %s: %zu headers, %zu whole runs, %zu searches, %zu decodings, %zu writer runs\n",
                dir.c_str(), headers.size(), runs.size(), searches.size(), decoders.size(), writers.size());
    return 0;
}
