#ifndef ALIGNEX_RESULTS_PAGE_H
#define ALIGNEX_RESULTS_PAGE_H

#include <string>
#include <vector>

#include "results/analysis.h"
#include "results/intake.h"

// analysis.html: one page that opens from disk and asks for nothing elsewhere, uPlot and
// its licence carried inside it. ABC/HR: first the overall model's means with their
// intervals, the groups that do not differ and each sample's means; the methods as done;
// then each sample's means and pairs, the screening and the comments, every coded
// condition in one order and one colour throughout. ABX: each stimulus's share correct.
std::string analysis_html(const analysis& a, const test_key& key, const std::vector<listener_file>& files);

#endif
