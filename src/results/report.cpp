/*
 * Turns a finished analysis into the texts a user reads or feeds to other tools: a JSON record,
 * CSV tables, plain grids of grades and a summary. The functions take the analysis by const
 * reference, keep no state between calls and return strings, so writing files is left to the
 * caller. One grade_analysis has the same shape for a single sample and for all samples pooled,
 * which lets grade_json and grid_text serve both. The method string picks the branch: abx has its
 * own tables, while mushra adds box-plot numbers and its own screening to what the other graded
 * tests get. Values that could not be computed become null in JSON and empty fields in CSV, so
 * check flags such as tested, defined and has_spread before reading the numbers they guard.
 */
#include "results/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "batch/layout.h"
#include "batch/results.h"

#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

using json = nlohmann::json;

namespace {

// Any value other than the two Wilcoxon constants falls through to "no differences", so a new
// method constant needs its own case here.
const char* method_name(int32_t m) {
    return m == WILCOXON_EXACT ? "exact" : m == WILCOXON_NORMAL ? "normal" : "no differences";
}

// Without a spread the mean still stands, but sd, t and the interval are written as null. The keys
// stay present, so a reader can rely on the same shape for every condition.
json described_json(const std::string& condition, const described& d) {
    return {{"condition", condition},
            {"n", d.n},
            {"mean", d.mean},
            {"sd", d.has_spread ? json(d.sd) : json(nullptr)},
            {"t", d.has_spread ? json(d.t) : json(nullptr)},
            {"ci_low", d.has_spread ? json(d.low) : json(nullptr)},
            {"ci_high", d.has_spread ? json(d.high) : json(nullptr)}};
}

// A boxplot's numbers, beside a condition's mean.
void add_box(json* j, const box_summary& b) {
    // An empty summary adds no keys at all, unlike the nulls of described_json, so a reader has to
    // test whether "median" exists.
    if (b.n == 0) return;
    (*j)["median"] = b.median;
    (*j)["q1"] = b.q1;
    (*j)["q3"] = b.q3;
    (*j)["iqr"] = b.q3 - b.q1;
    (*j)["min"] = b.min;
    (*j)["max"] = b.max;
    (*j)["whisker_low"] = b.whisker_low;
    (*j)["whisker_high"] = b.whisker_high;
    (*j)["outliers"] = b.outliers;
}

// A grade or score in tenths as the files give it: a MUSHRA score whole, a grade to a tenth.
std::string tenths_text(int32_t t, bool whole) {
    // Sixteen bytes hold any 32-bit value in either form. With tenths 43 the result is "4.3", and
    // with tenths 850 and whole set it is "85".
    char text[16];
    if (whole) {
        std::snprintf(text, sizeof text, "%d", t / 10);
    } else {
        std::snprintf(text, sizeof text, "%d.%d", t / 10, t % 10);
    }
    return text;
}

// With all set, the blocks come from many samples, so each grid row also needs its sample name;
// otherwise one "sample" key names the whole object. The boxes flag adds the box-plot numbers to
// each condition and to the hidden reference.
json grade_json(const grade_analysis& g, bool all, bool boxes) {
    json listeners = json::array();
    json samples = json::array();
    json grades = json::array();
    json hidden = json::array();
    // Listeners, samples, grades and hidden grades are filled in step, one entry per block, so
    // index i means the same block in all four. Keep them together when adding a skip or a filter.
    for (const grade_block& b : g.blocks) {
        listeners.push_back(b.listener);
        samples.push_back(b.sample);
        json row = json::array();
        // Grades are kept as integer tenths and divided only on output, so 43 becomes 4.3.
        for (int32_t t : b.tenths) row.push_back(t / 10.0);
        grades.push_back(row);
        hidden.push_back(b.hidden_tenths / 10.0);
    }
    json grid = {{"listeners", listeners}, {"grades", grades}};
    if (all) grid["samples"] = samples;
    // The hidden grades are gathered for every block but written only when the test has a hidden
    // reference; without one the key is absent.
    if (g.has_hidden) grid["hidden_reference"] = hidden;
    json per = json::array();
    // per_condition, conditions and boxes share one index, and the box goes onto the entry just
    // pushed.
    for (size_t c = 0; c < g.per_condition.size(); ++c) {
        per.push_back(described_json(g.conditions[c], g.per_condition[c]));
        if (boxes) add_box(&per.back(), g.boxes[c]);
    }
    json hidden_described = nullptr;
    // The description of the hidden reference needs the statistics to have been run, so an
    // untested analysis gives null here even though its grid may still list the hidden grades.
    if (g.has_hidden && g.tested) {
        hidden_described = described_json(HIDDEN_REFERENCE, g.hidden);
        if (boxes) add_box(&hidden_described, g.hidden_box);
    }
    json friedman = nullptr;
    // There are two levels of absence: an untested analysis has null for the whole object, while a
    // tested one whose statistic is undefined keeps its blocks, conditions and rank sums and has
    // null for statistic, df and p.
    if (g.tested) {
        const friedman_result& f = g.friedman;
        friedman = {{"blocks", f.blocks},
                    {"conditions", f.conditions},
                    {"rank_sums", f.rank_sums},
                    {"statistic", f.defined ? json(f.statistic) : json(nullptr)},
                    {"df", f.defined ? json(f.df) : json(nullptr)},
                    {"p", f.defined ? json(f.p) : json(nullptr)}};
    }
    json pairs = json::array();
    json differing = json::array();
    // Every pair is listed with its full Wilcoxon numbers, and those that differ are repeated in
    // short form under "differing". p.a and p.b are indices into g.conditions.
    for (const pair_test& p : g.pairs) {
        const std::string& a = g.conditions[p.a];
        const std::string& b = g.conditions[p.b];
        // z belongs to the normal approximation, so it is null for an exact test and for a pair
        // without differences. "blocks" is the number of pairs, "n" the number the test used.
        pairs.push_back({{"a", a},
                         {"b", b},
                         {"blocks", p.w.pairs},
                         {"zeros", p.w.zeros},
                         {"n", p.w.used},
                         {"w_plus", p.w.w_plus},
                         {"w_minus", p.w.w_minus},
                         {"method", method_name(p.w.method)},
                         {"z", p.w.method == WILCOXON_NORMAL ? json(p.w.z) : json(nullptr)},
                         {"p", p.w.p},
                         {"p_holm", p.adjusted},
                         {"differs", p.differs}});
        // The first condition of a pair is reported as the higher without a check here, so g.pairs
        // must already be ordered that way. grade_lines relies on the same order.
        if (p.differs) differing.push_back({{"higher", a}, {"lower", b}});
    }
    json j = {{"conditions", g.conditions},
              {"listeners", g.listeners},
              {"blocks", g.blocks.size()},
              {"tested", g.tested},
              {"grid", grid},
              {"per_condition", per},
              {"hidden_reference", hidden_described},
              {"friedman", friedman},
              {"pairs", pairs},
              {"differing", differing}};
    if (!all) j["sample"] = g.name;
    return j;
}

// Four decimals would round a very small p to 0.0000, so below 0.0001 the exponent form is used:
// 0.0321 gives "0.0321" and 0.00004 gives "4.0e-05".
std::string p_text(double p) {
    char text[32];
    std::snprintf(text, sizeof text, p < 0.0001 ? "%.1e" : "%.4f", p);
    return text;
}

// Builds the pooled part of the summary: the hidden reference, the conditions in the order by_mean
// gives, Friedman's test and the differing pairs. summary_text calls it only after checking that
// the analysis was tested.
std::string grade_lines(const grade_analysis& g, const std::string& indent, bool boxes) {
    std::string text;
    size_t width = 0;
    for (const std::string& c : g.conditions) width = std::max(width, c.size());
    // Formats everything after a name, so the hidden reference and the coded conditions look
    // alike. The interval appears only with a spread, and the median only when boxes are wanted
    // and the summary is not empty.
    auto mean_line = [boxes](const described& d, const box_summary& b) {
        char line[192];
        if (d.has_spread) {
            std::snprintf(line, sizeof line, "  %.2f  [%.2f, %.2f]  n %d", d.mean, d.low, d.high, d.n);
        } else {
            std::snprintf(line, sizeof line, "  %.2f  n %d", d.mean, d.n);
        }
        // The first part must be copied into the string before the buffer is reused for the
        // median.
        std::string text = line;
        if (boxes && b.n > 0) {
            std::snprintf(line, sizeof line, "  median %g (IQR %g to %g)", b.median, b.q1, b.q3);
            text += line;
        }
        return text;
    };
    const std::string hidden = HIDDEN_REFERENCE;
    // The hidden reference widens the name column only when its line will be printed.
    if (g.has_hidden) width = std::max(width, hidden.size());
    if (g.has_hidden) {
        text += indent + hidden + std::string(width - hidden.size(), ' ') + mean_line(g.hidden, g.hidden_box) +
                "  (beside the tests: screening only)\n";
    }
    // by_mean yields condition indices, which address conditions, per_condition and boxes alike;
    // the arrays themselves stay in their own order.
    for (int32_t c : by_mean(g)) {
        text += indent + shown(g.conditions[c]) + std::string(width - g.conditions[c].size(), ' ') +
                mean_line(g.per_condition[c], g.boxes[c]) + "\n";
    }
    if (g.friedman.defined) {
        char line[128];
        std::snprintf(line, sizeof line, "Friedman: chi-square %.3f, df %d, p %s\n", g.friedman.statistic,
                      g.friedman.df, p_text(g.friedman.p).c_str());
        text += indent + line;
    } else {
        text += indent + "Friedman: not defined (fewer than two blocks or conditions, or every grade tied)\n";
    }
    bool any = false;
    for (const pair_test& p : g.pairs) {
        if (!p.differs) continue;
        const std::string& hi = g.conditions[p.a];
        const std::string& lo = g.conditions[p.b];
        text += indent + (any ? "" : "Differing (Holm's p < 0.05): ");
        // Later pairs are padded by 29 spaces, the length of the heading "Differing (Holm's p <
        // 0.05): ", so they line up under the first. Change the number if the heading changes.
        text += std::string(any ? 29 : 0, ' ') + shown(hi) + " > " + shown(lo) + " (p " + p_text(p.adjusted) + ")\n";
        any = true;
    }
    if (!any) text += indent + "Differing (Holm's p < 0.05): none\n";
    return text;
}

// The post-screening of every listener: those whose difference grades are not below zero by
// name, applied or not.
std::string post_screening_lines(const analysis& a) {
    // These pointers refer to elements of a.post_screening, which stays alive and unchanged
    // through the const reference for the whole call.
    std::vector<const difference_test*> not_below;
    int32_t tested = 0;
    for (const difference_test& t : a.post_screening) {
        // A listener without a defined test counts neither as tested nor as not below zero, so the
        // head line's "of" can be smaller than the number of listeners.
        tested += t.defined ? 1 : 0;
        if (t.defined && !t.below_zero) not_below.push_back(&t);
    }
    char head[256];
    // t_level is a fraction and is shown as a percentage, so 0.05 prints as "5 %". The ending
    // depends on the outcome: nothing if no listener is listed, otherwise whether --screen-t left
    // them out or they were kept.
    std::snprintf(head, sizeof head,
                  "Post-screening (difference grades below 0, one-sided t test at %g %%): %zu of %d listeners not "
                  "below 0%s\n",
                  a.options.t_level * 100, not_below.size(), tested,
                  not_below.empty()    ? ""
                  : a.options.screen_t ? ", left out (--screen-t)"
                                       : ", kept (--screen-t leaves them out)");
    std::string text = head;
    for (const difference_test* t : not_below) {
        char line[160];
        // When all of a listener's differences are equal there is no t to print, yet the test can
        // still be defined and have a p, so the line says so instead of showing a number.
        if (t->has_t) {
            std::snprintf(line, sizeof line, ": mean %.2f of %d, t %.3f, p %s\n", t->mean, t->n, t->t,
                          p_text(t->p).c_str());
        } else {
            std::snprintf(line, sizeof line, ": mean %.2f of %d, all the same, p %s\n", t->mean, t->n,
                          p_text(t->p).c_str());
        }
        text += "  " + shown(t->listener) + line;
    }
    return text;
}

// MUSHRA's post-screening: each listener past a threshold, the items exempt, and the sessions
// that ran at another rate than the files'.
std::string mushra_lines(const analysis& a) {
    char head[256];
    std::snprintf(head, sizeof head,
                  "Post-screening (hidden reference below %d or mid anchor above %d on more than %g %% of the items, "
                  "items where more than %g %% of listeners do so exempt)%s\n",
                  MUSHRA_REFERENCE_BELOW, MUSHRA_ANCHOR_ABOVE, a.options.max_ranked, MUSHRA_EXEMPT_PERCENT,
                  a.options.keep_ranked ? ": reported, not applied (--keep-ranked)" : "");
    std::string text = head;
    for (const mushra_screen& m : a.mushra_screens) {
        // Listeners with no past and no exempt item are passed over to keep the summary short;
        // mushra_json still lists them.
        if (m.reference.past + m.reference.exempt + m.anchor.past + m.anchor.exempt == 0) continue;
        char line[256];
        // One "over" covers both criteria: passing the limit on either the reference or the anchor
        // is enough to show it.
        std::snprintf(line, sizeof line,
                      ": reference below in %d of %d (%d exempt), anchor above in %d of %d (%d exempt)%s\n",
                      m.reference.past, m.reference.items, m.reference.exempt, m.anchor.past, m.anchor.items,
                      m.anchor.exempt, m.reference.over || m.anchor.over ? ", over" : "");
        text += "  " + shown(m.listener) + line;
    }
    for (const mushra_item& i : a.mushra_items) {
        // Only exempt items are named, since they explain why a listener's count may be lower than
        // expected; the JSON carries the full list.
        if (!i.exempt) continue;
        char line[160];
        std::snprintf(line, sizeof line, ": %d of %d listeners (%.1f %%), exempt\n", i.past, i.listeners, i.percent);
        text += "  item " + shown(i.sample) + ", " + shown(i.signal) + line;
    }
    // The count goes into the heading, so the sessions are walked once to count and again to list.
    int32_t resampled = 0;
    for (const session_rates& r : a.sessions) resampled += r.resampled ? 1 : 0;
    text += "Resampled sessions (reported, not left out): " + std::to_string(resampled) + "\n";
    for (const session_rates& r : a.sessions) {
        if (r.resampled) text += "  " + shown(r.listener) + ": " + r.reason + "\n";
    }
    return text;
}

// The heading is written even with a count of 0, which tells the reader that the check was made
// and found nothing.
std::string implausible_lines(const analysis& a) {
    std::string text = "Implausible sessions (reported, not left out): " + std::to_string(a.implausible.size()) + "\n";
    for (const implausible_session& s : a.implausible) {
        text += "  " + shown(s.listener) + ", " + shown(s.sample) + ": " + s.reason + "\n";
    }
    return text;
}

}  // namespace

// Going through the JSON library gives the CSV the same digits as analysis_json, enough to read
// back the same double, with a point as decimal mark whatever the locale. A value that is not
// finite comes out as "null".
std::string number_text(double v) { return json(v).dump(); }

// Builds the bracketed tail of a count, leading space included, so callers can append it directly.
// Counts of 2, 0 and 1 for rules a, b and c give " (a 2, c 1)"; if all are zero, the result is
// empty and no brackets appear.
std::string by_rule_text(const std::vector<std::pair<std::string, int32_t>>& counts) {
    std::string text;
    for (const auto& c : counts) {
        if (c.second > 0) text += (text.empty() ? "" : ", ") + c.first + " " + std::to_string(c.second);
    }
    return text.empty() ? "" : " (" + text + ")";
}

namespace {

json overall_json(const overall_model& m) {
    // A model that was not fitted gives only these keys, with the reason, so readers must test
    // "fitted" before looking for means or pairs.
    if (!m.fitted) return {{"model", "mixed"}, {"fitted", false}, {"why_not", m.why_not}};
    const mixed_result& f = m.fit;
    json means = json::array();
    // f.means follows the order of m.conditions, and the pair indices below point into the same
    // list; reordering one without the other would attach numbers to the wrong names.
    for (size_t c = 0; c < f.means.size(); ++c) {
        const mixed_mean& e = f.means[c];
        means.push_back({{"condition", escaped_name(m.conditions[c])},
                         {"estimate", e.estimate},
                         {"se", e.se},
                         {"df", e.df},
                         {"low", e.low},
                         {"high", e.high}});
    }
    json pairs = json::array();
    // Pairs keep the model's own order and the sign of their estimate, here unlike overall_lines,
    // which puts the higher condition first.
    for (const mixed_pair& p : f.pairs) {
        pairs.push_back({{"a", escaped_name(m.conditions[p.a])},
                         {"b", escaped_name(m.conditions[p.b])},
                         {"estimate", p.estimate},
                         {"se", p.se},
                         {"df", p.df},
                         {"t", p.t},
                         {"p", p.p},
                         {"p_holm", p.p_holm},
                         {"differs", p.differs}});
    }
    return {{"model", "mixed"},
            {"fitted", true},
            {"grade", m.grade},
            {"listeners", f.listeners},
            {"samples", f.samples},
            {"observations", f.observations},
            {"variance",
             {{"listener", f.var_listener},
              {"sample", f.var_sample},
              {"listener:condition", f.var_listener_condition},
              {"sample:condition", f.var_sample_condition},
              {"listener:sample", f.var_listener_sample},
              {"residual", f.var_residual}}},
            {"means", means},
            {"pairs", pairs},
            {"generalises", m.generalises}};
}

// The overall model's lines of the summary: each condition's mean with its interval, then
// the pairs that differ, the higher first.
std::string overall_lines(const overall_model& m) {
    // The reason takes the place of the whole block, and the summary goes on with the other
    // results, because a failed fit does not stop the pooled tests.
    if (!m.fitted) return "Overall (mixed model): not fitted: " + m.why_not + "\n";
    const mixed_result& f = m.fit;
    std::string text = "Overall (mixed model of " + std::to_string(f.observations) + " " +
                       (m.grade == "difference" ? "difference grades" : "grades") + ", " + std::to_string(f.listeners) +
                       " listeners, " + std::to_string(f.samples) + " samples): mean [95% interval]\n";
    size_t width = 0;
    for (const std::string& c : m.conditions) width = std::max(width, c.size());
    for (size_t c = 0; c < f.means.size(); ++c) {
        char line[128];
        std::snprintf(line, sizeof line, "  %.2f  [%.2f, %.2f]  df %.1f\n", f.means[c].estimate, f.means[c].low,
                      f.means[c].high, f.means[c].df);
        text += "  " + shown(m.conditions[c]) + std::string(width - m.conditions[c].size(), ' ') + line;
    }
    bool any = false;
    for (const mixed_pair& p : f.pairs) {
        if (!p.differs) continue;
        // These pairs are not ordered by size, so the sign decides: with an estimate of -0.4 the
        // second condition is the higher one and the line reads b > a.
        const bool a_higher = p.estimate >= 0;
        const std::string& hi = m.conditions[a_higher ? p.a : p.b];
        const std::string& lo = m.conditions[a_higher ? p.b : p.a];
        // The first pair is indented by 2 and follows the 29-character heading; later ones get 2 +
        // 29 = 31 spaces and so start in the same column.
        text += std::string(any ? 31 : 2, ' ') + (any ? "" : "Differing (Holm's p < 0.05): ") + shown(hi) + " > " +
                shown(lo) + " (p " + p_text(p.p_holm) + ")\n";
        any = true;
    }
    if (!any) text += "  Differing (Holm's p < 0.05): none\n";
    return text + "  " + m.generalises + "\n";
}

json count_json(const mushra_count& c) {
    return {{"items", c.items}, {"past", c.past}, {"exempt", c.exempt}, {"percent", c.percent}, {"over", c.over}};
}

// Records the thresholds and limits next to the counts, so the outcome can be checked from the
// JSON alone. "applied" is the inverse of keep_ranked: with that option the screening is reported
// but leaves no one out.
json mushra_json(const analysis& a) {
    json items = json::array();
    for (const mushra_item& i : a.mushra_items) {
        items.push_back({{"sample", i.sample},
                         {"signal", i.signal},
                         {"listeners", i.listeners},
                         {"past", i.past},
                         {"percent", i.percent},
                         {"exempt", i.exempt}});
    }
    json listeners = json::array();
    for (const mushra_screen& m : a.mushra_screens) {
        listeners.push_back(
            {{"listener", m.listener}, {"reference", count_json(m.reference)}, {"anchor", count_json(m.anchor)}});
    }
    return {{"applied", !a.options.keep_ranked},
            {"reference_below", MUSHRA_REFERENCE_BELOW},
            {"anchor_above", MUSHRA_ANCHOR_ABOVE},
            {"max_percent", a.options.max_ranked},
            {"exempt_percent", MUSHRA_EXEMPT_PERCENT},
            {"items", items},
            {"listeners", listeners}};
}

// Rates, latency and training time come with markers for "not known", turned into null here. A
// device rate must be above 0 to count, while a latency or training time of 0 is a real value and
// only a negative one is unknown.
json sessions_json(const analysis& a) {
    json sessions = json::array();
    for (const session_rates& r : a.sessions) {
        sessions.push_back({{"listener", r.listener},
                            {"context_rate", r.context_rate},
                            {"device_rate", r.device_rate > 0 ? json(r.device_rate) : json(nullptr)},
                            {"output_latency", r.output_latency >= 0 ? json(r.output_latency) : json(nullptr)},
                            {"trained_seconds", r.trained_seconds >= 0 ? json(r.trained_seconds) : json(nullptr)},
                            {"file_rates", r.file_rates},
                            {"resampled", r.resampled},
                            {"reason", r.resampled ? json(r.reason) : json(nullptr)}});
    }
    return sessions;
}

}  // namespace

// Assembles the whole record. The head, inputs and screening lists are common to all methods; the
// rest depends on the branch below. sources.files is dereferenced at once, so it must not be null.
std::string analysis_json(const analysis& a, const test_key& key, const analysis_sources& sources) {
    json inputs = json::array();
    for (const listener_file& f : *sources.files) {
        // A file is listed whether it was used or not. The listener is null only when the file was
        // refused and has no hash either; a refused file with a hash keeps its listener, so the
        // reason can be matched to a person's data.
        inputs.push_back({{"file", escaped_name(f.path)},
                          {"sha256", f.sha256.empty() ? json(nullptr) : json(f.sha256)},
                          {"listener", f.reason.empty() || !f.sha256.empty() ? json(f.listener) : json(nullptr)},
                          {"used", f.used},
                          {"reason", f.used ? json(nullptr) : json(f.reason)}});
    }
    json screened = json::array();
    for (const screened_block& s : a.screened) {
        screened.push_back({{"listener", s.listener}, {"sample", s.sample}, {"rule", s.rule}, {"reason", s.reason}});
    }
    json screened_listeners = json::array();
    for (const screened_listener& s : a.screened_listeners) {
        screened_listeners.push_back(
            {{"listener", s.listener}, {"rule", s.rule}, {"reason", s.reason}, {"blocks", s.blocks}});
    }
    json implausible = json::array();
    for (const implausible_session& s : a.implausible) {
        implausible.push_back({{"listener", s.listener},
                               {"sample", s.sample},
                               {"seconds", s.seconds},
                               {"length", s.length},
                               {"reason", s.reason}});
    }
    json samples = json::array();
    // The names come back in the order of a.samples, so grids[i] belongs to samples[i]. The grid
    // files must be written under the names from this same function for "grid_file" to point at
    // them.
    const std::vector<std::string> grids = grid_names(a.samples);
    for (size_t i = 0; i < a.samples.size(); ++i) {
        samples.push_back(grade_json(a.samples[i], false, a.method == "mushra"));
        if (a.method != "abx") samples.back()["grid_file"] = "grids/" + grids[i];  // the sample name's text already
    }
    json comments = json::array();
    for (const listener_comment& c : a.comments) {
        comments.push_back({{"listener", c.listener}, {"sample", c.sample}, {"comment", c.text}});
    }
    // "format" describes the layout of the record, separately from the version of the tool. The
    // options are stored as used, so a run can be repeated.
    json j = {{"format", 1},
              {"tool", "alignex5-results"},
              {"version", ALIGNEX_VERSION},
              {"test_id", key.test_id},
              {"method", a.method},
              {"options",
               {{"keep_ranked", a.options.keep_ranked},
                {"min_listeners", a.options.min_listeners},
                {"max_ranked", a.options.max_ranked},
                {"screen_t", a.options.screen_t},
                {"t_level", a.options.t_level},
                {"min_seen", a.options.min_seen}}},
              {"key", {{"file", "results.json"}, {"sha256", sources.key_sha256}}},
              {"inputs", inputs},
              {"listeners", a.listeners},
              {"screened", screened},
              {"screened_listeners", screened_listeners},
              {"implausible", implausible},
              {"comments", comments}};
    if (a.method == "abx") {
        json scores = json::array();
        for (const abx_score& s : a.abx) {
            scores.push_back({{"listener", s.listener},
                              {"sample", s.sample},
                              {"condition", s.label},
                              {"correct", s.correct},
                              {"total", s.total},
                              {"p", s.p}});
        }
        json conditions = json::array();
        for (const abx_condition& c : a.abx_conditions) {
            // An empty sample marks the result pooled over all samples and becomes null, so it
            // cannot be mistaken for a sample's name.
            conditions.push_back({{"sample", c.sample.empty() ? json(nullptr) : json(c.sample)},
                                  {"condition", c.label},
                                  {"listeners", c.listeners},
                                  {"significant", c.significant},
                                  {"correct", c.correct},
                                  {"total", c.total},
                                  {"p", c.p}});
        }
        j["abx"] = {{"scores", scores}, {"conditions", conditions}};
    } else {
        json shares = json::array();
        for (const ranked_share& r : a.ranked) {
            shares.push_back({{"listener", r.listener},
                              {"samples", r.samples},
                              {"ranked", r.ranked},
                              {"percent", r.percent},
                              {"over", r.over}});
        }
        json tests = json::array();
        for (const difference_test& t : a.post_screening) {
            // The fields depend on three different conditions: the mean needs only one grade, sd,
            // df, p and the verdict need a defined test, and t needs has_t as well. A listener
            // whose grades are all the same can thus have a p beside a null t.
            tests.push_back({{"listener", t.listener},
                             {"n", t.n},
                             {"mean", t.n > 0 ? json(t.mean) : json(nullptr)},
                             {"sd", t.defined ? json(t.sd) : json(nullptr)},
                             {"t", t.has_t ? json(t.t) : json(nullptr)},
                             {"df", t.defined ? json(t.df) : json(nullptr)},
                             {"p", t.defined ? json(t.p) : json(nullptr)},
                             {"below_zero", t.defined ? json(t.below_zero) : json(nullptr)}});
        }
        // The inner objects come into being with their first entry, so a list without rules leaves
        // its key out, and with neither the result is an empty object rather than null.
        json by_rule = json::object();
        for (const auto& c : blocks_by_rule(a)) by_rule["blocks"][c.first] = c.second;
        for (const auto& c : listeners_by_rule(a)) by_rule["listeners"][c.first] = c.second;
        j["screened_by_rule"] = by_rule;
        // Each kind of graded test reports only the screening that applies to it: mushra its
        // threshold counts and session rates, the others the share of ranked references and the t
        // test.
        if (a.method == "mushra") {
            j["mushra_screening"] = mushra_json(a);
            j["sessions"] = sessions_json(a);
        } else {
            j["ranked_share"] = {
                {"applied", !a.options.keep_ranked}, {"max_percent", a.options.max_ranked}, {"listeners", shares}};
            j["post_screening"] = {{"applied", a.options.screen_t}, {"level", a.options.t_level}, {"listeners", tests}};
        }
        j["samples"] = samples;
        j["overall"] = overall_json(a.overall);
        j["all"] = grade_json(a.all, true, a.method == "mushra");
        // The pooled grid has a fixed name, which grid_names keeps free by never giving it to a
        // sample.
        j["all"]["grid_file"] = "grids/all.txt";
        j["all"]["left_out_conditions"] = a.all_left_out;
    }
    // Text from listeners may hold bytes that are not valid UTF-8, on which dump would throw by
    // default. The replace handler puts U+FFFD in their place, so one bad comment cannot cost the
    // whole record.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// For abx there is one row per condition entry, with an empty sample for the pooled ones.
// Otherwise there is one row per condition of each tested sample, then those of the pooled
// analysis.
std::string analysis_csv(const analysis& a) {
    std::string csv;
    if (a.method == "abx") {
        csv = "sample,condition,listeners,significant,correct,total,p\n";
        for (const abx_condition& c : a.abx_conditions) {
            csv += csv_field(c.sample) + "," + csv_field(c.label) + "," + std::to_string(c.listeners) + "," +
                   std::to_string(c.significant) + "," + std::to_string(c.correct) + "," + std::to_string(c.total) +
                   "," + number_text(c.p) + "\n";
        }
        return csv;
    }
    const bool boxes = a.method == "mushra";
    // The header and the rows below choose their columns by the same flag, so a new column has to
    // be added in both places, at the same position.
    csv = boxes ? "sample,condition,n,mean,sd,ci_low,ci_high,median,q1,q3,rank_sum,friedman_p\n"
                : "sample,condition,n,mean,sd,ci_low,ci_high,rank_sum,friedman_p\n";
    std::vector<const grade_analysis*> all;
    for (const grade_analysis& g : a.samples) all.push_back(&g);
    all.push_back(&a.all);
    for (const grade_analysis* g : all) {
        // Without the statistics there are no means to print, so an untested sample has no rows at
        // all instead of empty ones.
        if (!g->tested) continue;
        // Friedman's p belongs to the whole sample, so the same text is repeated on each of its
        // condition rows.
        const std::string p = g->friedman.defined ? number_text(g->friedman.p) : "";
        // The hidden reference takes no part in Friedman's test: no rank sum, no p.
        for (int32_t c : with_hidden(*g)) {
            // with_hidden marks the hidden reference with a negative index, which must never reach
            // the arrays; hence each use of c below tests the sign first.
            const described& d = c < 0 ? g->hidden : g->per_condition[c];
            const box_summary& b = c < 0 ? g->hidden_box : g->boxes[c];
            csv += csv_field(g->name) + "," + csv_field(c < 0 ? HIDDEN_REFERENCE : g->conditions[c]) + "," +
                   std::to_string(d.n) + "," + number_text(d.mean) + "," + (d.has_spread ? number_text(d.sd) : "") +
                   "," + (d.has_spread ? number_text(d.low) : "") + "," + (d.has_spread ? number_text(d.high) : "") +
                   "," +
                   (boxes ? number_text(b.median) + "," + number_text(b.q1) + "," + number_text(b.q3) + "," : "") +
                   (c < 0 ? "" : number_text(g->friedman.rank_sums[c])) + "," + (c < 0 ? "" : p) + "\n";
        }
    }
    return csv;
}

// One row per single grade, left-out ones included: used is 0 for those, and the last column
// carries the rule. This makes it the table to start from when redoing the statistics with other
// screening.
std::string long_csv(const analysis& a) {
    const bool whole = a.method == "mushra";
    std::string csv = std::string("listener,sample,condition,") + (whole ? "score" : "grade") + ",used,reason\n";
    for (const grade_row& r : a.rows) {
        csv += csv_field(r.listener) + "," + csv_field(r.sample) + "," + csv_field(r.condition) + "," +
               tenths_text(r.tenths, whole) + "," + (r.used ? "1" : "0") + "," + r.rule + "\n";
    }
    return csv;
}

// Writes a header of condition names and then one line of grades per block, separated by single
// spaces. Listeners and samples are not in it; the lists in the JSON "grid" object follow the same
// block order.
std::string grid_text(const grade_analysis& g, bool whole) {
    std::string text;
    for (const std::string& c : g.conditions) {
        std::string token = c;
        for (char& ch : token) {
            // Whitespace separates the columns, so a name such as "codec a" would count as two; it
            // becomes "codec_a" and the header keeps as many tokens as each row has grades.
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') ch = '_';
        }
        text += (text.empty() ? "" : " ") + token;
    }
    text += "\n";
    for (const grade_block& b : g.blocks) {
        std::string line;
        for (int32_t t : b.tenths) line += (line.empty() ? "" : " ") + tenths_text(t, whole);
        text += line + "\n";
    }
    return text;
}

// Gives each sample a distinct file name, in input order. Because the pooled grid's name is
// reserved, a sample called "all" becomes "all~2.txt"; two samples called "x" become "x.txt" and
// "x~2.txt".
std::vector<std::string> grid_names(const std::vector<grade_analysis>& samples) {
    std::set<std::string> taken = {"all.txt"};
    for (const grade_analysis& g : samples) taken.insert(g.name + ".txt");
    std::vector<std::string> names;
    std::set<std::string> given = {"all.txt"};
    for (const grade_analysis& g : samples) {
        std::string name = g.name + ".txt";
        // Counting starts at 2 and goes on until a name is free, so a third sample with the same
        // name gets "~3".
        for (int32_t n = 2; given.count(name) != 0; ++n) name = g.name + "~" + std::to_string(n) + ".txt";
        given.insert(name);
        names.push_back(name);
    }
    return names;
}

// Goes from the input to the result: files used and left out, screening, implausible sessions, the
// overall model and the pooled tests. Names pass through shown before they are printed.
std::string summary_text(const analysis& a, const std::vector<listener_file>& files) {
    std::string text;
    int32_t used = 0;
    std::vector<std::string> out;
    for (const listener_file& f : files) {
        if (f.used) {
            ++used;
        } else {
            out.push_back(shown(f.path) + ": " + f.reason);
        }
    }
    std::string names;
    for (const std::string& l : a.listeners) names += (names.empty() ? "" : ", ") + shown(l);
    text += "Listeners used: " + std::to_string(used) + (names.empty() ? "" : " (" + names + ")") + "\n";
    text += "Files left out: " + std::to_string(out.size()) + "\n";
    for (const std::string& o : out) text += "  " + o + "\n";
    if (a.method != "abx") {
        text += "Listeners screened out: " + std::to_string(a.screened_listeners.size()) +
                by_rule_text(listeners_by_rule(a)) + "\n";
        for (const screened_listener& s : a.screened_listeners) {
            text += "  " + shown(s.listener) + ": " + shown(s.reason) + "; " + std::to_string(s.blocks) +
                    (s.blocks == 1 ? " block" : " blocks") + " left out\n";
        }
        text += "Blocks screened out: " + std::to_string(a.screened.size()) + by_rule_text(blocks_by_rule(a)) + "\n";
        for (const screened_block& s : a.screened) {
            text += "  " + shown(s.listener) + ", " + shown(s.sample) + ": " + shown(s.reason) + "\n";
        }
        // Each kind of graded test has its own post-screening, so exactly one of the two reports
        // appears.
        text += a.method == "mushra" ? mushra_lines(a) : post_screening_lines(a);
        text += implausible_lines(a);
        text += overall_lines(a.overall);
        // Too few listeners end the summary here, since grade_lines would print statistics that
        // were not computed. What was screened and the overall model's lines are already in the
        // text by then.
        if (!a.all.tested) {
            text += "All samples: too few listeners for the statistics (" + std::to_string(a.all.listeners) +
                    ", at least " + std::to_string(a.options.min_listeners) + " wanted)\n";
            return text;
        }
        text += "All samples: " + std::to_string(a.all.blocks.size()) + " blocks of " +
                std::to_string(a.all.listeners) + " listeners; mean [95% interval]" +
                (a.method == "mushra" ? ", median (interquartile range)" : "") + "\n";
        text += grade_lines(a.all, "  ", a.method == "mushra");
        // Conditions that some sample lacks cannot enter the pooled blocks, so they are named to
        // explain why they are missing from the list above.
        if (!a.all_left_out.empty()) {
            std::string left;
            for (const std::string& l : a.all_left_out) left += (left.empty() ? "" : ", ") + shown(l);
            text += "  Not in every sample, so left out here: " + left + "\n";
        }
        return text;
    }
    text += implausible_lines(a);
    text += "ABX, all samples: listeners with p < 0.05, pooled correct/total and p\n";
    // The width is taken over every label, including those of single samples, although only the
    // pooled rows are printed below.
    size_t width = 0;
    for (const abx_condition& c : a.abx_conditions) width = std::max(width, c.label.size());
    for (const abx_condition& c : a.abx_conditions) {
        // A named sample means a per-sample result; those are in the CSV and JSON, and the summary
        // keeps to the pooled rows.
        if (!c.sample.empty()) continue;
        char line[160];
        std::snprintf(line, sizeof line, "  %d of %d listeners  %d/%d  p %s\n", c.significant, c.listeners, c.correct,
                      c.total, p_text(c.p).c_str());
        text += "  " + shown(c.label) + std::string(width - c.label.size(), ' ') + line;
    }
    return text;
}
