/*
 * Turns the command line into a filled batch_options, and that in turn into the flags handed to
 * each alignex5 run. parse_batch_options walks the arguments with getopt_long, checks each value
 * as it comes, and only after the last argument checks the rules that tie options together, since
 * these may come in any order. It answers with a parse_status, and a refusal leaves its text in
 * the caller's error string. run_option_args later reads the same struct without changing it.
 * getopt_long keeps its state in process globals, so two parses must not run at the same time.
 */
#include "batch/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "output/anchor.h"

#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

namespace {

// Codes for options without a short letter. They start at 256, above any character code, so they
// cannot collide with 'j', 'q' or getopt's '?', and the error branch of the parser relies on that
// bound to tell a letter from a long option.
enum long_only : int {
    OPT_ORIGINAL = 256,
    OPT_FLAT,
    OPT_CLIP,
    OPT_DIFF,
    OPT_NOSSE,
    OPT_RAW,
    OPT_PROGRESS,
    OPT_BLIND,
    OPT_HIDDEN,
    OPT_METHOD,
    OPT_TRIALS,
    OPT_ANCHORS,
    OPT_SWITCH,
    OPT_TRAINING,
    OPT_HELP,
    OPT_VERSION
};

// jobs and quiet return the same codes as -j and -q, so both spellings share one case. The row of
// nulls ends the table for getopt_long and must stay last.
const option LONG_OPTIONS[] = {
    {"original", required_argument, nullptr, OPT_ORIGINAL},
    {"flat", no_argument, nullptr, OPT_FLAT},
    {"clip", no_argument, nullptr, OPT_CLIP},
    {"diff", no_argument, nullptr, OPT_DIFF},
    {"nosse", no_argument, nullptr, OPT_NOSSE},
    {"raw", no_argument, nullptr, OPT_RAW},
    {"jobs", required_argument, nullptr, 'j'},
    {"progress", no_argument, nullptr, OPT_PROGRESS},
    {"quiet", no_argument, nullptr, 'q'},
    {"blind", optional_argument, nullptr, OPT_BLIND},
    {"hidden-reference", no_argument, nullptr, OPT_HIDDEN},
    {"method", required_argument, nullptr, OPT_METHOD},
    {"abx-trials", required_argument, nullptr, OPT_TRIALS},
    {"anchors", required_argument, nullptr, OPT_ANCHORS},
    {"switch", required_argument, nullptr, OPT_SWITCH},
    {"training", no_argument, nullptr, OPT_TRAINING},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Accepts plain decimal digits up to max and writes *value only on success, so a refused text
// leaves the caller's number as it was.
bool parse_unsigned(const char* text, uint64_t max, uint64_t* value) {
    // strtoull itself would skip leading spaces and take a sign, turning "-1" into a huge number,
    // so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // errno catches a number too large for the type, the end pointer catches trailing text as in
    // "12x", and the last test applies the caller's limit.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

// An anchor's passband edge in kHz, as --anchors names it: "3.5", "7".
std::string anchor_khz(int32_t id) {
    // Hz become kHz with at most one decimal: 3500 gives "3" and "." and "5", while 7000 has no
    // remainder and gives "7". parse_anchors compares these texts literally, so "7.0" does not
    // match.
    const int32_t hz = anchor_design_of(id)->pass_hz;
    return std::to_string(hz / 1000) + (hz % 1000 != 0 ? "." + std::to_string(hz % 1000 / 100) : "");
}

// The anchors of --anchors: "none", or their passband edges in kHz joined by commas, each at
// most once; in the order of anchor_id, whatever the order given.
bool parse_anchors(const std::string& text, std::vector<int32_t>* anchors) {
    // The list is filled only at the very end, so a refused text leaves it empty.
    anchors->clear();
    if (text == "none") return true;
    bool named[ANCHOR_COUNT] = {};
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(',', begin);
        const std::string edge = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        int32_t id = -1;
        for (int32_t a = 0; a < ANCHOR_COUNT; ++a) {
            if (edge == anchor_khz(a)) id = a;
        }
        // An unknown edge keeps id at -1. An empty piece does too, so "3.5," and "3.5,,7" are
        // refused, and a second "7" is caught by its mark in named.
        if (id < 0 || named[id]) return false;
        named[id] = true;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    // Collecting from the marks rather than while reading gives "7,3.5" and "3.5,7" the same list.
    for (int32_t a = 0; a < ANCHOR_COUNT; ++a) {
        if (named[a]) anchors->push_back(a);
    }
    return true;
}

}  // namespace

// Ranges and defaults are written out by hand here, such as 5 to 100 and 16 for --abx-trials. A
// change to a check in parse_batch_options or to a default in batch_options has to be repeated in
// this text.
void print_batch_help() {
    std::fputs(
        "Usage: alignex5-batch [options] TESTDIR OUTDIR\n"
        "Aligns every sample folder of TESTDIR with alignex5 and writes the outputs,\n"
        "each sample's report and the results into OUTDIR.\n"
        "\n"
        "  --original NAME      the original's name in each sample folder (original.wav)\n"
        "  --flat               alignex5's -flat: a flat weighting\n"
        "  --clip               alignex5's -clip: float input limited to -1.0 ... +1.0\n"
        "  --diff               alignex5's -diff: write the differences to the original\n"
        "  --nosse              alignex5's -nosse: the scalar search path\n"
        "  --raw                headerless .raw outputs instead of WAV (-wav)\n"
        "  -j, --jobs N         samples run at once (default: from cores and memory)\n"
        "  --progress           show the progress line even when stderr is no terminal\n"
        "  -q, --quiet          no progress line, no note of the samples run at once\n"
        "  --blind[=SEED]       also write the listener's set, in an order drawn from SEED\n"
        "  --hidden-reference   with --blind: one more neutral name holds the original\n"
        "  --method abchr|abx|mushra\n"
        "                       with --blind: the test the listener's page gives (abchr)\n"
        "  --abx-trials N       with --method abx: trials a stimulus, 5 to 100 (16)\n"
        "  --anchors 3.5,7|3.5|7|none\n"
        "                       with --method mushra: the low-pass anchors on each screen,\n"
        "                       made from the aligned original (3.5,7)\n"
        "  --switch fade|crossfade\n"
        "                       with --blind: how the page switches between files\n"
        "                       (mushra: fade; abchr, abx: crossfade)\n"
        "  --training           with --blind: the page begins with a training round\n"
        "  --help               this text\n"
        "  --version            the version\n"
        "\n"
        "Exit status: 0 every sample succeeded, 1 some sample failed, 2 a usage or\n"
        "layout error (nothing written).\n",
        stdout);
}

// Expects *o with its defaults in place, as options not given are not set here. After PARSE_USAGE
// it may be partly filled and should not be used.
int32_t parse_batch_options(int argc, char** argv, batch_options* o, std::string* error) {
    // getopt_long keeps its place in globals; a second parse in one process starts afresh.
    optind = 0;
    // Keeps getopt_long from printing its own messages; the text goes out through *error instead.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "j:q", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        uint64_t value = 0;
        switch (c) {
            case OPT_ORIGINAL:
                o->original = optarg;
                break;
            case OPT_FLAT:
                o->flat = true;
                break;
            case OPT_CLIP:
                o->clip = true;
                break;
            case OPT_DIFF:
                o->diff = true;
                break;
            case OPT_NOSSE:
                o->nosse = true;
                break;
            case OPT_RAW:
                o->raw = true;
                break;
            case 'j':
                // Zero is refused because jobs uses 0 for "chosen automatically", which is what
                // leaving the option out means.
                if (!parse_unsigned(optarg, 1024, &value) || value == 0) {
                    *error = std::string("-j takes a number of samples from 1 to 1024, not: ") + optarg;
                    return PARSE_USAGE;
                }
                o->jobs = static_cast<int32_t>(value);
                break;
            case OPT_PROGRESS:
                // --progress and -q write the same field, so the later one on the command line
                // wins.
                o->progress = 1;
                break;
            case 'q':
                o->progress = 0;
                break;
            case OPT_BLIND:
                o->blind = true;
                // An optional value is taken only when joined by "=". In "--blind 7 in out" the 7
                // counts as a folder argument, and the count of two below refuses the line.
                if (optarg != nullptr) {
                    if (!parse_unsigned(optarg, UINT64_MAX, &o->seed)) {
                        *error = std::string("--blind takes a seed from 0 to 18446744073709551615, not: ") + optarg;
                        return PARSE_USAGE;
                    }
                    // Seed 0 is a valid choice, so the number alone could not show whether one was
                    // given.
                    o->seed_given = true;
                }
                break;
            case OPT_HIDDEN:
                o->hidden_reference = true;
                break;
            case OPT_METHOD:
                o->method = optarg;
                // The default is also "abchr", so this flag is what shows that --method was used
                // and lets the --blind rule below apply to it.
                o->method_given = true;
                if (o->method != "abchr" && o->method != "abx" && o->method != "mushra") {
                    *error = std::string("--method takes abchr, abx or mushra, not: ") + optarg;
                    return PARSE_USAGE;
                }
                break;
            case OPT_TRIALS:
                if (!parse_unsigned(optarg, 100, &value) || value < 5) {
                    *error = std::string("--abx-trials takes a number from 5 to 100, not: ") + optarg;
                    return PARSE_USAGE;
                }
                o->abx_trials = static_cast<int32_t>(value);
                o->trials_given = true;
                break;
            case OPT_ANCHORS:
                if (!parse_anchors(optarg, &o->anchors)) {
                    *error = std::string("--anchors takes 3.5,7, 3.5, 7 or none, each anchor once, not: ") + optarg;
                    return PARSE_USAGE;
                }
                // "none" leaves the list empty just as leaving the option out does. The flag keeps
                // the default anchors from being put in its place.
                o->anchors_given = true;
                break;
            case OPT_SWITCH:
                o->switch_mode = optarg;
                if (o->switch_mode != "fade" && o->switch_mode != "crossfade") {
                    *error = std::string("--switch takes fade or crossfade, not: ") + optarg;
                    return PARSE_USAGE;
                }
                break;
            case OPT_TRAINING:
                o->training = true;
                break;
            case OPT_HELP:
                // Ends the parse at once: later arguments are not looked at and no folders are
                // needed, but a bad value earlier on the line has already been reported.
                print_batch_help();
                return PARSE_DONE;
            case OPT_VERSION:
                std::printf("alignex5-batch %s\n", ALIGNEX_VERSION);
                return PARSE_DONE;
            // optopt holds the letter of a bad short option, 0 for an unknown long one, or the
            // code of a long one lacking its value. "--jobs" without a number is therefore named
            // as "-j", while "--method" without one has a code above 255 and is shown as typed.
            default:
                *error = optopt != 0 && optopt < 256
                             ? std::string("unknown option or missing value: -") + static_cast<char>(optopt)
                             : std::string("unknown option or missing value: ") + argv[optind - 1];
                return PARSE_USAGE;
        }
    }
    // getopt_long has moved the arguments that are not options behind the others, so options may
    // also follow the folders.
    if (argc - optind != 2) {
        *error = "give TESTDIR and OUTDIR";
        return PARSE_USAGE;
    }
    o->testdir = argv[optind];
    o->outdir = argv[optind + 1];
    if (o->original.empty() || o->original.find('/') != std::string::npos) {
        *error = "--original takes a file name, without a folder";
        return PARSE_USAGE;
    }
    // Options that mean something only for the listener's set, each with whether it was used. The
    // first one used without --blind is named in the error, in the order of this table.
    const std::pair<bool, const char*> with_blind[] = {{o->hidden_reference, "--hidden-reference"},
                                                       {o->method_given, "--method"},
                                                       {!o->switch_mode.empty(), "--switch"},
                                                       {o->training, "--training"}};
    for (const auto& w : with_blind) {
        if (w.first && !o->blind) {
            *error = std::string(w.second) + " goes with --blind";
            return PARSE_USAGE;
        }
    }
    // No --blind test is needed here or for --anchors: a method other than the default can only
    // come from --method, which the loop above has already tied to --blind.
    if (o->trials_given && o->method != "abx") {
        *error = "--abx-trials goes with --method abx";
        return PARSE_USAGE;
    }
    if (o->anchors_given && !mushra(*o)) {
        *error = "--anchors goes with --method mushra";
        return PARSE_USAGE;
    }
    // Filled in after the checks, so that the default anchors are not mistaken for given ones and
    // other methods keep an empty list.
    if (mushra(*o) && !o->anchors_given) o->anchors = {ANCHOR_3K5, ANCHOR_7K};
    // The listener's files are WAV files of the music itself.
    if (o->blind && (o->raw || o->diff)) {
        *error = o->raw ? "--blind needs WAV outputs: leave out --raw" : "--blind cannot go with --diff";
        return PARSE_USAGE;
    }
    return PARSE_RUN;
}

// WAV is the default here but an option for alignex5, so raw is passed on by leaving "-wav" out.
// With no options set the result is just "-wav".
std::vector<std::string> run_option_args(const batch_options& o) {
    std::vector<std::string> args;
    if (!o.raw) args.push_back("-wav");
    if (o.flat) args.push_back("-flat");
    if (o.clip) args.push_back("-clip");
    if (o.diff) args.push_back("-diff");
    if (o.nosse) args.push_back("-nosse");
    return args;
}
