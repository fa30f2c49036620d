#ifndef ALIGNEX_RESULTS_PAGE_H
#define ALIGNEX_RESULTS_PAGE_H

#include <string>
#include <vector>

#include "results/analysis.h"
#include "results/intake.h"

// analysis.html: one page that opens from disk and asks for nothing elsewhere, uPlot and
// its licence carried inside it. The means with their intervals as pictures, for all
// samples and each one, the differing pairs, the blocks screened out and the comments.
std::string analysis_html(const analysis& a, const test_key& key, const std::vector<listener_file>& files);

#endif
