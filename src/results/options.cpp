/*
 * Turns the command line into a results_options and tells the caller what to do next. getopt_long
 * walks the options, and a value is checked before it is stored, so a refused one leaves its field
 * as it was. A refused value or an unknown option ends the parse with a message in `error`, while
 * --help and --version print to stdout and end it without one. What remains after the options is
 * the output folder, then the results files.
 */
#include "results/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

namespace {

// Codes start at 256, past every value of a byte, so that none can be taken for a short option
// such as 'q'; the default case of the parser relies on the same border to tell the two kinds
// apart.
enum long_only : int {
    OPT_KEEP_RANKED = 256,
    OPT_MIN_LISTENERS,
    OPT_MAX_RANKED,
    OPT_SCREEN_T,
    OPT_T_LEVEL,
    OPT_MIN_SEEN,
    OPT_DIFFERENCE_GRADES,
    OPT_HELP,
    OPT_VERSION
};

// --quiet carries the code 'q', so it shares a case with -q. The row of zeros ends the table:
// getopt_long reads on until it meets it.
const option LONG_OPTIONS[] = {
    {"keep-ranked", no_argument, nullptr, OPT_KEEP_RANKED},
    {"min-listeners", required_argument, nullptr, OPT_MIN_LISTENERS},
    {"max-ranked", required_argument, nullptr, OPT_MAX_RANKED},
    {"screen-t", no_argument, nullptr, OPT_SCREEN_T},
    {"t-level", required_argument, nullptr, OPT_T_LEVEL},
    {"min-seen", required_argument, nullptr, OPT_MIN_SEEN},
    {"difference-grades", no_argument, nullptr, OPT_DIFFERENCE_GRADES},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// A decimal number in [low, high] (above `low` when `open_low`), the whole text of `arg`.
bool decimal(const char* arg, double low, double high, bool open_low, double* v) {
    // strtod sets errno when a value overflows but never clears it, so an old error would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(arg, &end);
    // strtod alone would also take leading spaces, a sign, "inf" and "nan". Asking for a digit, or
    // a point and a digit, refuses " 5", "-1" and an empty text, but lets ".05" through.
    const bool digits = (*arg >= '0' && *arg <= '9') || (*arg == '.' && arg[1] >= '0' && arg[1] <= '9');
    // `*end` catches what follows the number, as in "15%". The upper bound is inside the range;
    // the lower one only without `open_low`, so --t-level takes 0.5 and refuses 0.
    if (!digits || errno != 0 || *end != '\0' || !std::isfinite(d) || d > high || d < low || (open_low && d == low)) {
        return false;
    }
    *v = d;
    return true;
}

}  // namespace

// The defaults in brackets are typed into the text, not read from analysis_options, so a default
// changed there has to be changed in this text as well.
void print_results_help() {
    std::fputs(
        "Usage: alignex5-results [options] OUTDIR RESULTS...\n"
        "Unblinds the listeners' results files of a blind set that alignex5-batch --blind\n"
        "wrote into OUTDIR, screens them, tests the conditions against each other and\n"
        "writes OUTDIR/analysis/: analysis.json, analysis.csv, grids/ and analysis.html.\n"
        "Each RESULTS is a listener's results file or a folder of them (every *.json).\n"
        "\n"
        "  --keep-ranked        keep the blocks in which the hidden reference was graded\n"
        "                       below 5.0, and the listeners who did so often (left out\n"
        "                       by default); MUSHRA: the post-screening only reported\n"
        "  --max-ranked PERCENT leave out whole a listener who graded the hidden reference\n"
        "                       below 5.0 in more than PERCENT of their samples (15);\n"
        "                       MUSHRA: the share of items of its post-screening\n"
        "  --difference-grades  the overall model on each coded grade minus its pair's\n"
        "                       reference slot, rather than on the grades\n"
        "  --screen-t           leave out the listeners whose difference grades are not\n"
        "                       below 0 by a one-sided t test (reported always)\n"
        "  --t-level P          that test's level (0.05)\n"
        "  --min-seen FACTOR    report a sample seen for less than FACTOR times its\n"
        "                       length as implausible (1)\n"
        "  --min-listeners N    the listeners a sample needs for its statistics (1)\n"
        "  -q, --quiet          no summary on stdout\n"
        "  --help               this text\n"
        "  --version            the version\n"
        "\n"
        "Exit status: 0 every file used, 1 some file left out or an output not written,\n"
        "2 a usage error, OUTDIR not a blind batch's, in use by a batch or another analysis\n"
        "or holding a link where the analysis is written, or no usable results (nothing\n"
        "written).\n",
        stdout);
}

// Options take effect in the order given, so a repeated one overwrites the earlier value and
// --help ends the parse before a later mistake is seen. After RESULTS_USAGE `o` may hold the
// options read so far.
int32_t parse_results_options(int argc, char** argv, results_options* o, std::string* error) {
    // With glibc, optind = 0 makes getopt start afresh, so the function can be called again with
    // another argv. opterr = 0 keeps getopt from printing its own message beside `error`.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "q", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        switch (c) {
            case OPT_KEEP_RANKED:
                o->analysis.keep_ranked = true;
                break;
            case OPT_MIN_LISTENERS: {
                errno = 0;
                char* end = nullptr;
                // Read into a type far wider than the limit, so that the range is tested before
                // the cast: 1000000 fits an int32_t, and a number too long even for strtoull sets
                // errno.
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || errno != 0 || *end != '\0' || v < 1 || v > 1000000) {
                    *error = std::string("--min-listeners takes a number from 1 to 1000000, not: ") + optarg;
                    return RESULTS_USAGE;
                }
                o->analysis.min_listeners = static_cast<int32_t>(v);
                break;
            }
            case OPT_MAX_RANKED:
                if (!decimal(optarg, 0, 100, false, &o->analysis.max_ranked)) {
                    *error = std::string("--max-ranked takes a percentage from 0 to 100, not: ") + optarg;
                    return RESULTS_USAGE;
                }
                break;
            case OPT_SCREEN_T:
                o->analysis.screen_t = true;
                break;
            case OPT_DIFFERENCE_GRADES:
                o->analysis.difference_grades = true;
                break;
            case OPT_T_LEVEL:
                if (!decimal(optarg, 0, 0.5, true, &o->analysis.t_level)) {
                    *error = std::string("--t-level takes a level above 0 and at most 0.5, not: ") + optarg;
                    return RESULTS_USAGE;
                }
                break;
            case OPT_MIN_SEEN:
                if (!decimal(optarg, 0, 100, false, &o->analysis.min_seen)) {
                    *error = std::string("--min-seen takes a factor from 0 to 100, not: ") + optarg;
                    return RESULTS_USAGE;
                }
                break;
            case 'q':
                o->quiet = true;
                break;
            case OPT_HELP:
                print_results_help();
                return RESULTS_DONE;
            case OPT_VERSION:
                std::printf("alignex5-results %s\n", ALIGNEX_VERSION);
                return RESULTS_DONE;
            // optopt holds the letter of an unknown short option, as the x of -qx. It is 0 for an
            // unknown long option and 256 or more for a long one without its value; then the
            // argument just scanned is named instead.
            default:
                *error = optopt != 0 && optopt < 256
                             ? std::string("unknown option or missing value: -") + static_cast<char>(optopt)
                             : std::string("unknown option or missing value: ") + argv[optind - 1];
                return RESULTS_USAGE;
        }
    }
    // glibc's getopt_long moves the operands behind the options unless POSIXLY_CORRECT is set, so
    // from optind on only operands are left, wherever they stood.
    if (argc - optind < 2) {
        *error = "give OUTDIR and at least one RESULTS file or folder";
        return RESULTS_USAGE;
    }
    o->outdir = argv[optind];
    for (int i = optind + 1; i < argc; ++i) o->results.push_back(argv[i]);
    return RESULTS_RUN;
}
