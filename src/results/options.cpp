#include "results/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

namespace {

enum long_only : int { OPT_KEEP_RANKED = 256, OPT_MIN_LISTENERS, OPT_HELP, OPT_VERSION };

const option LONG_OPTIONS[] = {
    {"keep-ranked", no_argument, nullptr, OPT_KEEP_RANKED},
    {"min-listeners", required_argument, nullptr, OPT_MIN_LISTENERS},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void print_results_help() {
    std::fputs(
        "Usage: alignex5-results [options] OUTDIR RESULTS...\n"
        "Unblinds the listeners' results files of a blind set that alignex5-batch --blind\n"
        "wrote into OUTDIR, screens them, tests the conditions against each other and\n"
        "writes OUTDIR/analysis/: analysis.json, analysis.csv, grids/ and analysis.html.\n"
        "Each RESULTS is a listener's results file or a folder of them (every *.json).\n"
        "\n"
        "  --keep-ranked        keep the blocks in which the hidden reference was graded\n"
        "                       below 5.0 (left out by default)\n"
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

int32_t parse_results_options(int argc, char** argv, results_options* o, std::string* error) {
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
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || errno != 0 || *end != '\0' || v < 1 || v > 1000000) {
                    *error = std::string("--min-listeners takes a number from 1 to 1000000, not: ") + optarg;
                    return RESULTS_USAGE;
                }
                o->analysis.min_listeners = static_cast<int32_t>(v);
                break;
            }
            case 'q':
                o->quiet = true;
                break;
            case OPT_HELP:
                print_results_help();
                return RESULTS_DONE;
            case OPT_VERSION:
                std::printf("alignex5-results %s\n", ALIGNEX_VERSION);
                return RESULTS_DONE;
            default:
                *error = optopt != 0 && optopt < 256
                             ? std::string("unknown option or missing value: -") + static_cast<char>(optopt)
                             : std::string("unknown option or missing value: ") + argv[optind - 1];
                return RESULTS_USAGE;
        }
    }
    if (argc - optind < 2) {
        *error = "give OUTDIR and at least one RESULTS file or folder";
        return RESULTS_USAGE;
    }
    o->outdir = argv[optind];
    for (int i = optind + 1; i < argc; ++i) o->results.push_back(argv[i]);
    return RESULTS_RUN;
}
