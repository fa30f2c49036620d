/*
 * Turns listeners' answers into statistics and keeps a reason for whatever is left out. analyse is
 * the way in: it gathers each used file's samples into grade rows and pending blocks, looks for a
 * rule that leaves the listener out, and then either settles the blocks into their samples or
 * marks their rows unused. Only after every block is settled does test_grades run, first per
 * sample and then over the conditions common to all samples, while fit_overall reads the rows
 * still marked used. MUSHRA holds all listeners back until the last file is read, because its
 * exemptions depend on what the whole group scored. ABX makes no blocks or rows; its counts of
 * correct answers go through add_abx.
 */
#include "results/analysis.h"

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "batch/layout.h"

namespace {

// The coded conditions of a sample, in byte order of their labels; `hidden` whether it has
// the hidden reference besides.
std::vector<std::string> sample_conditions(const test_key& key, const std::string& sample, bool* hidden) {
    // The set drops repeated labels and sorts the rest. The std::lower_bound and
    // std::set_intersection calls on conditions further down rely on that order.
    std::set<std::string> labels;
    for (const auto& n : key.labels.at(sample)) labels.insert(n.second);
    *hidden = labels.erase(HIDDEN_REFERENCE) != 0;
    return std::vector<std::string>(labels.begin(), labels.end());
}

// Mean and interval of grades in tenths, in grades. From the tenths, whole numbers whose sum
// is exact: a mean of 3.85 reads 3.85.
described describe_tenths(const std::vector<double>& tenths) {
    // Only the four values divided below change their unit. Tenths of 38 and 39 sum to exactly 77,
    // so the mean is 38.5 and then 3.85.
    described d = describe(tenths);
    d.mean /= 10;
    d.sd /= 10;
    d.low /= 10;
    d.high /= 10;
    return d;
}

// The statistics of `g`, whose blocks are in.
void test_grades(grade_analysis* g, int32_t min_listeners) {
    // Counts distinct names, not blocks: over all samples one listener brings a block per sample
    // but is still one person.
    std::set<std::string> people;
    for (const grade_block& b : g->blocks) people.insert(b.listener);
    g->listeners = static_cast<int32_t>(people.size());
    // The check for no blocks still matters when min_listeners is 0 or less, since the statistics
    // below need at least one row.
    g->tested = !g->blocks.empty() && g->listeners >= min_listeners;
    // per_condition stays empty here, which by_mean takes as the sign that there are no means to
    // sort by. The vectors are only appended to, so a grade_analysis may pass through this
    // function once.
    if (!g->tested) return;
    const size_t k = g->conditions.size();
    // One row per block and one column per coded condition, in grades. The hidden reference is not
    // among the columns.
    std::vector<std::vector<double>> grid;
    for (const grade_block& b : g->blocks) {
        std::vector<double> row;
        for (int32_t t : b.tenths) row.push_back(t / 10.0);
        grid.push_back(row);
    }
    // b.tenths[c] is in range because settle lets in only blocks with a grade for each of the
    // sample's conditions.
    for (size_t c = 0; c < k; ++c) {
        std::vector<double> column;
        for (const grade_block& b : g->blocks) column.push_back(b.tenths[c]);
        g->per_condition.push_back(describe_tenths(column));
        // The same column serves twice: in tenths for the exact mean, then scaled to grades for
        // the box.
        for (double& v : column) v /= TENTHS;
        g->boxes.push_back(box_of(column));
    }
    // The hidden reference is described and gets a box, but takes no part in the Friedman test or
    // the pairs.
    if (g->has_hidden) {
        std::vector<double> column;
        for (const grade_block& b : g->blocks) column.push_back(b.hidden_tenths);
        g->hidden = describe_tenths(column);
        for (double& v : column) v /= TENTHS;
        g->hidden_box = box_of(column);
    }
    g->friedman = friedman(grid);
    std::vector<double> p;
    // Each pair of conditions is taken once, so three conditions give three tests. The means
    // compared here come from the loop above, which has to run first. With equal means the
    // condition earlier in byte order is named first.
    for (size_t a = 0; a < k; ++a) {
        for (size_t b = a + 1; b < k; ++b) {
            // In tenths, so that equal grades give differences of exactly zero; the higher
            // mean first, so that W+ counts the blocks that agree with the order named.
            const bool swap = g->per_condition[b].mean > g->per_condition[a].mean;
            pair_test t;
            t.a = static_cast<int32_t>(swap ? b : a);
            t.b = static_cast<int32_t>(swap ? a : b);
            std::vector<double> d;
            for (const grade_block& block : g->blocks) d.push_back(block.tenths[t.a] - block.tenths[t.b]);
            t.w = wilcoxon_signed_rank(d);
            g->pairs.push_back(t);
            // Pushed in step with g->pairs, so that index i means the same pair in both once holm
            // has run.
            p.push_back(t.w.p);
        }
    }
    // The correction covers the pairs of this one grade_analysis together; each sample, and the
    // pool of all samples, is corrected on its own.
    const std::vector<double> adjusted = holm(p);
    for (size_t i = 0; i < g->pairs.size(); ++i) {
        g->pairs[i].adjusted = adjusted[i];
        // The limit is strict: an adjusted p of exactly 0.05 does not count as a difference.
        g->pairs[i].differs = adjusted[i] < 0.05;
    }
}

// Joins the labels with commas, each passed through shown first; an empty list gives an empty
// text.
std::string listed(const std::vector<std::string>& labels) {
    std::string text;
    for (const std::string& l : labels) text += (text.empty() ? "" : ", ") + shown(l);
    return text;
}

// Fixed-point text with `digits` decimals. snprintf cuts the result at 63 characters, which only
// huge values reach.
std::string number(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// %g keeps six significant digits and drops trailing zeros: 48000 reads "48000", 0.5 reads "0.5",
// and 1000000 turns into "1e+06".
std::string general(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A percentage as the messages give it: whole when it is, else to a tenth.
std::string percent_text(double v) { return v == std::floor(v) ? number(v, 0) : number(v, 1); }

// One listener's block of one sample, before the listener's own screening is known.
struct pending_block {
    size_t sample = 0;  // in the analysis's samples
    // Its tenths follow the order of the sample's conditions only while `missing` is empty. A
    // condition without a grade is skipped, not padded, so the grades after it move up one place.
    grade_block block;
    // Conditions without a grade, the hidden reference included where the sample has one. A single
    // entry is enough to keep the block out.
    std::vector<std::string> missing;
    std::vector<std::string> ranked;  // coded conditions whose pair's reference was graded down
    bool hidden_lowered = false;      // a slot of the hidden reference's own pair graded down
    // Only words the message about missing grades; an unfinished sample whose grades are all there
    // still counts.
    bool complete = false;
    std::map<std::string, int32_t> scores;  // MUSHRA: by label, each signal scored
    size_t first_row = 0;                   // its grades in analysis::rows
    size_t rows = 0;
};

// Marks the rows instead of erasing them, since erasing would shift the first_row of the other
// pending blocks. The rows stay in the analysis with the rule that took them out.
void leave_rows(analysis* a, const pending_block& p, const std::string& rule) {
    for (size_t r = p.first_row; r < p.first_row + p.rows; ++r) {
        a->rows[r].used = false;
        a->rows[r].rule = rule;
    }
}

// Adds to the counts already in `c`, so it expects a fresh one. Each listener is judged alone for
// `significant`, while `p` comes from the pooled count: 8 of 10 and 5 of 10 are tested together as
// 13 of 20.
void add_abx(abx_condition* c, const std::vector<std::pair<int32_t, int32_t>>& by_listener) {
    for (const auto& s : by_listener) {
        ++c->listeners;
        c->significant += binomial_p(s.first, s.second) < 0.05 ? 1 : 0;
        c->correct += s.first;
        c->total += s.second;
    }
    c->p = binomial_p(c->correct, c->total);
}

// What the page's audio ran at against the files' rates: a context or a device at another
// rate resampled what the listener heard.
session_rates session_of(const std::string& listener, const listener_file& f) {
    session_rates r;
    r.listener = listener;
    r.context_rate = f.context_rate;
    r.device_rate = f.device_rate;
    r.output_latency = f.output_latency;
    r.trained_seconds = f.trained_seconds;
    // A set, so that each rate is named once and in rising order in the message. Samples with a
    // rate of 0 or less are passed over.
    std::set<double> rates;
    for (const sample_result& s : f.samples) {
        if (s.rate > 0) rates.insert(s.rate);
    }
    r.file_rates.assign(rates.begin(), rates.end());
    std::string files;
    for (double v : r.file_rates) files += (files.empty() ? "" : ", ") + general(v);
    const auto differs = [&](double rate) {
        // One file rate more than 0.5 Hz away is enough: files at 44100 and 48000 Hz in a 48000 Hz
        // context count as resampled. With no known file rate nothing differs.
        return std::any_of(rates.begin(), rates.end(), [&](double v) { return std::fabs(v - rate) > 0.5; });
    };
    if (differs(r.context_rate)) {
        r.reason = "the page's audio ran at " + general(r.context_rate) + " Hz, the files are at " + files + " Hz";
    }
    // A device rate of 0 or less is not compared. If the context differs too, both findings share
    // the reason, parted by a semicolon.
    if (r.device_rate > 0 && differs(r.device_rate)) {
        r.reason += std::string(r.reason.empty() ? "" : "; ") + "the output device ran at " + general(r.device_rate) +
                    " Hz, the files are at " + files + " Hz";
    }
    // Derived from the text, so the flag and its explanation cannot disagree.
    r.resampled = !r.reason.empty();
    return r;
}

// The recommendation's post-screening of MUSHRA: each sample's hidden reference and mid
// anchor as items, exempt where more than 25 % of the listeners who scored them went past
// the threshold; then each listener's count on the other items.
void screen_mushra(analysis* a, const test_key& key,
                   const std::vector<std::pair<std::string, std::vector<pending_block>>>& pending) {
    // sample: signal: whether it is past its threshold
    const auto past = [](const std::string& signal, int32_t tenths) {
        // Scores are in tenths, so the limits are scaled to match. Both comparisons are strict: a
        // score exactly on its limit is not past it.
        return signal == HIDDEN_REFERENCE ? tenths < MUSHRA_REFERENCE_BELOW * TENTHS
                                          : tenths > MUSHRA_ANCHOR_ABOVE * TENTHS;
    };
    std::map<std::string, std::string> mid;  // sample: its mid anchor
    std::map<std::pair<std::string, std::string>, bool> exempt;
    for (const std::string& s : key.samples) {
        std::vector<std::string> labels;
        for (const auto& n : key.labels.at(s)) labels.push_back(n.second);
        // May be the low anchor where there is no mid one, or empty where the sample has neither.
        mid[s] = mid_anchor(labels);
        for (const std::string& signal : {std::string(HIDDEN_REFERENCE), mid[s]}) {
            // A sample without this signal gets no item at all, rather than one with zero
            // listeners.
            if (signal.empty() || std::find(labels.begin(), labels.end(), signal) == labels.end()) continue;
            mushra_item item;
            item.sample = s;
            item.signal = signal;
            // Takes in every pending listener, including those this screening will leave out, so
            // the exemptions do not depend on the order of the files.
            for (const auto& l : pending) {
                for (const pending_block& p : l.second) {
                    const auto v = p.scores.find(signal);
                    if (p.block.sample != s || v == p.scores.end()) continue;
                    ++item.listeners;
                    item.past += past(signal, v->second) ? 1 : 0;
                }
            }
            // An item nobody scored gets 0 %, which avoids dividing by zero and leaves it not
            // exempt.
            item.percent = item.listeners == 0 ? 0 : 100.0 * item.past / item.listeners;
            // Strictly more: with a limit of 25, 1 of 4 listeners is 25 % and not exempt, while 2
            // of 5 is 40 % and exempt.
            item.exempt = item.percent > MUSHRA_EXEMPT_PERCENT;
            exempt[{s, signal}] = item.exempt;
            a->mushra_items.push_back(item);
        }
    }
    // A second pass, because a listener can be counted only once the exemptions of all samples are
    // known.
    for (const auto& l : pending) {
        mushra_screen m;
        m.listener = l.first;
        for (const pending_block& p : l.second) {
            for (const std::string& signal : {std::string(HIDDEN_REFERENCE), mid[p.block.sample]}) {
                const auto v = p.scores.find(signal);
                if (signal.empty() || v == p.scores.end()) continue;
                mushra_count& c = signal == HIDDEN_REFERENCE ? m.reference : m.anchor;
                // Counted before the exemption is looked up, so exempt items stay in the divisor.
                // Ten items with three past the limit, one of them exempt, give past 2, exempt 1
                // and 20 %.
                ++c.items;
                if (!past(signal, v->second)) continue;
                if (exempt[{p.block.sample, signal}]) {
                    ++c.exempt;
                } else {
                    ++c.past;
                }
            }
        }
        for (mushra_count* c : {&m.reference, &m.anchor}) {
            c->percent = c->items == 0 ? 0 : 100.0 * c->past / c->items;
            // With keep_ranked set nobody is over, though the counts are still filled in for the
            // report.
            c->over = !a->options.keep_ranked && c->percent > a->options.max_ranked;
        }
        // One screen per pending listener, in the same order; analyse pairs the two lists by
        // index.
        a->mushra_screens.push_back(m);
    }
}

// Gives text such as "<what> in 3 of 10 items: 30 %, more than 25 % (--max-ranked)". It is worded
// for a count that is over the limit, so call it only for one.
std::string count_text(const mushra_count& c, const std::string& what, double max) {
    std::string text = what + " in " + std::to_string(c.past) + " of " + std::to_string(c.items) +
                       (c.items == 1 ? " item: " : " items: ") + percent_text(c.percent) + " %, more than " +
                       general(max) + " % (--max-ranked)";
    if (c.exempt > 0) {
        text += "; " + std::to_string(c.exempt) + " more on " + (c.exempt == 1 ? "an item" : "items") +
                " exempt, where more than " + general(MUSHRA_EXEMPT_PERCENT) + " % of the listeners did so";
    }
    return text;
}

// The rule that leaves a MUSHRA listener out, if one does: the hidden reference's first.
screened_listener mushra_out(const analysis& a, const mushra_screen& m) {
    const double max = a.options.max_ranked;
    const std::string reference = "scored the hidden reference below " + std::to_string(MUSHRA_REFERENCE_BELOW);
    const std::string anchor = "scored the mid anchor above " + std::to_string(MUSHRA_ANCHOR_ABOVE);
    // A listener over both limits is filed under the reference rule alone, so the counts by rule
    // name each person once; the reason still tells of the anchor.
    if (m.reference.over) {
        std::string reason = count_text(m.reference, reference, max);
        if (m.anchor.over) reason += "; and " + count_text(m.anchor, anchor, max);
        return {m.listener, RULE_REFERENCE_BELOW, reason, 0};
    }
    if (m.anchor.over) return {m.listener, RULE_ANCHOR_ABOVE, count_text(m.anchor, anchor, max), 0};
    // An empty rule means the listener stays in; settle tests for exactly that.
    return {};
}

}  // namespace

// Gives one name per used file, in file order. Two files with the same listener name keep it and
// are counted as one person from then on. All given names are collected first, so that a clash
// with a later file is seen too.
std::vector<std::string> listener_names(const std::vector<listener_file>& files) {
    std::set<std::string> named;
    for (const listener_file& f : files) {
        if (f.used && !f.listener.empty()) named.insert(f.listener);
    }
    std::vector<std::string> names;
    int32_t anonymous = 0;
    for (const listener_file& f : files) {
        // analyse steps through the names by used files only, so both loops must skip the same
        // ones.
        if (!f.used) continue;
        if (!f.listener.empty()) {
            names.push_back(f.listener);
            continue;
        }
        std::string name = "anonymous " + std::to_string(++anonymous);
        // If someone really signed as "anonymous 1", the unnamed file takes its path as well, or
        // the two would be merged into one listener.
        if (named.count(name) != 0) name += " (" + f.path + ")";
        names.push_back(name);
    }
    return names;
}

// Prefers the mid anchor and falls back to the low one; empty when the labels hold neither.
std::string mid_anchor(const std::vector<std::string>& labels) {
    for (const char* anchor : {ANCHOR_MID, ANCHOR_LOW}) {
        if (std::find(labels.begin(), labels.end(), anchor) != labels.end()) return anchor;
    }
    return "";
}

// Fits one model to all rows still marked used, so it has to run after the screening and after
// samples with too few listeners are unmarked. When no fit comes out, why_not says why.
overall_model fit_overall(const std::vector<grade_row>& rows, bool difference_grades, bool compare_only) {
    overall_model m;
    m.grade = difference_grades ? "difference" : "grade";
    m.generalises =
        "The overall p values are those of a linear mixed model with listeners, samples and their interactions "
        "with the conditions as random effects: they speak for new listeners and new samples of the same kind, not "
        "only for those heard.";
    const auto in_model = [&](const grade_row& r) {
        return r.used && r.condition != HIDDEN_REFERENCE &&
               !(compare_only && (r.condition == ANCHOR_LOW || r.condition == ANCHOR_MID));
    };
    if (compare_only) {
        m.generalises =
            "The overall p values are those of a linear mixed model of the compare files' scores with listeners, "
            "samples and their interactions with the conditions as random effects: they speak for new listeners and "
            "new samples of the same kind, not only for those heard.";
    }
    // Gathered from the used rows, not from the key: a condition whose grades were all screened
    // out is no longer part of the model.
    std::set<std::string> labels;
    for (const grade_row& r : rows) {
        if (in_model(r)) labels.insert(r.condition);
    }
    m.conditions.assign(labels.begin(), labels.end());
    std::map<std::string, int32_t> listener_ids;
    std::map<std::string, int32_t> sample_ids;
    std::vector<mixed_observation> obs;
    for (const grade_row& r : rows) {
        if (!in_model(r)) continue;
        mixed_observation o;
        // Numbers the names from 0 in order of first appearance. The size is read before the
        // insertion, so the first listener gets 0 and the next new one 1; for a known name emplace
        // inserts nothing and returns the old number.
        o.listener = listener_ids.emplace(r.listener, static_cast<int32_t>(listener_ids.size())).first->second;
        o.sample = sample_ids.emplace(r.sample, static_cast<int32_t>(sample_ids.size())).first->second;
        // The label is certain to be found, because m.conditions was built from the same rows with
        // the same filter and is sorted.
        o.condition = static_cast<int32_t>(std::lower_bound(m.conditions.begin(), m.conditions.end(), r.condition) -
                                           m.conditions.begin());
        // From tenths: a difference of two grades in tenths is exact.
        o.y = (difference_grades ? r.tenths - r.reference_tenths : r.tenths) / TENTHS;
        obs.push_back(o);
    }
    // One condition alone has nothing to be compared with, so fit_mixed is not called.
    if (m.conditions.size() < 2) {
        m.why_not =
            compare_only ? "fewer than two compare files with scores" : "fewer than two coded conditions with grades";
        return m;
    }
    m.fit = fit_mixed(obs, static_cast<int32_t>(m.conditions.size()));
    m.fitted = m.fit.status == MIXED_OK;
    if (m.fit.status == MIXED_DEGENERATE_DESIGN) {
        m.why_not = "one listener or one sample only, or as many groups as grades: the model cannot tell them apart";
    } else if (m.fit.status == MIXED_NUMERICAL_FAILURE) {
        m.why_not = "the fit did not succeed";
    } else if (!m.fitted) {
        // Shared by all statuses other than success and the two named above.
        m.why_not = "a condition without a grade";
    }
    return m;
}

// Expects every sample named in a used file to be in the key as well; index.at throws
// std::out_of_range for a stranger.
analysis analyse(const test_key& key, const std::vector<listener_file>& files, const analysis_options& options) {
    analysis a;
    a.method = key.method;
    // A copy, because MUSHRA switches difference_grades off below. The overall model therefore
    // reads that setting from a.options, not from the parameter.
    a.options = options;
    const bool mushra = a.method == "mushra";
    // The difference grades are ABC/HR's: a coded slot against its own pair's reference.
    if (mushra) a.options.difference_grades = false;
    a.listeners = listener_names(files);
    std::map<std::string, size_t> index;
    for (const std::string& s : key.samples) {
        // The size before the push is the position the sample is about to take. a.samples does not
        // grow after this loop, so references into it stay valid.
        index[s] = a.samples.size();
        grade_analysis g;
        g.name = s;
        g.conditions = sample_conditions(key, s, &g.has_hidden);
        a.samples.push_back(g);
    }
    // Advances for used files only, in step with listener_names.
    size_t who = 0;
    // sample, label, listener: correct, total
    std::map<std::string, std::map<std::string, std::map<std::string, std::pair<int32_t, int32_t>>>> abx;
    // A listener's blocks go into the statistics, or out by the listener's rule `out`.
    const auto settle = [&](const std::string& listener, const std::vector<pending_block>& pending,
                            screened_listener out) {
        for (const pending_block& p : pending) {
            grade_analysis& g = a.samples[p.sample];
            // `out` is a copy of the caller's, so the blocks can be counted on it here before it
            // is recorded once at the end.
            if (!out.rule.empty()) {
                leave_rows(&a, p, out.rule);
                ++out.blocks;
                continue;
            }
            // Ranking is judged before missing grades: a block with both faults is listed under
            // the ranking rule only. With keep_ranked set it falls through and can still leave for
            // a missing grade.
            const bool ranked = !p.ranked.empty() || p.hidden_lowered;
            if (ranked && !options.keep_ranked) {
                std::string reason;
                if (!p.ranked.empty()) reason = "graded the hidden reference below 5.0 against " + listed(p.ranked);
                if (p.hidden_lowered) {
                    reason += std::string(reason.empty() ? "" : "; ") +
                              "graded the original below 5.0 in the pair of hidden reference, whose slots are both "
                              "the original";
                }
                a.screened.push_back({listener, g.name, RULE_RANKED_REFERENCE, reason});
                leave_rows(&a, p, RULE_RANKED_REFERENCE);
            } else if (!p.missing.empty()) {
                const std::string what = mushra ? "no score for " : "no grade for ";
                a.screened.push_back(
                    {listener, g.name, RULE_NOT_GRADED,
                     std::string(p.complete ? "" : "sample not finished: ") + what + listed(p.missing)});
                leave_rows(&a, p, RULE_NOT_GRADED);
            } else {
                g.blocks.push_back(p.block);
            }
        }
        if (!out.rule.empty()) a.screened_listeners.push_back(out);
    };
    std::vector<std::pair<std::string, std::vector<pending_block>>> mushra_pending;
    for (const listener_file& f : files) {
        if (!f.used) continue;
        const std::string& listener = a.listeners[who++];
        ranked_share share;
        share.listener = listener;
        std::vector<double> differences;  // in tenths
        std::vector<pending_block> pending;
        for (const sample_result& s : f.samples) {
            if (!s.comment.empty()) a.comments.push_back({listener, s.name, s.comment});
            const size_t at = index.at(s.name);
            grade_analysis& g = a.samples[at];
            // True once a single stimulus has a grade. A sample that was merely opened is neither
            // checked for its time nor counted in the listener's share.
            const bool heard =
                std::any_of(s.stimuli.begin(), s.stimuli.end(), [](const stimulus_result& v) { return v.graded; });
            // A sample's screen seen for less than the sample lasts: it was not heard through.
            const auto frames = key.frames.find(s.name);
            if (heard && s.has_seconds && s.rate > 0 && frames != key.frames.end()) {
                // 480000 frames at 48000 Hz last 10 s; with min_seen at 0.5 the sample is noted
                // when seen for less than 5 s. The note alone takes no grade out.
                const double length = static_cast<double>(frames->second) / s.rate;
                if (s.seconds < options.min_seen * length) {
                    const std::string times = options.min_seen == 1 ? "" : general(options.min_seen) + " times ";
                    a.implausible.push_back({listener, s.name, s.seconds, length,
                                             "seen for " + number(s.seconds, 1) + " s, less than " + times +
                                                 "the sample's length of " + number(length, 1) + " s"});
                }
            }
            if (a.method == "abx") {
                for (const stimulus_result& v : s.stimuli) {
                    if (!v.graded) continue;
                    a.abx.push_back({listener, s.name, v.label, v.correct, v.total, binomial_p(v.correct, v.total)});
                    // Adds rather than assigns, so two files under one name are scored together: 7
                    // of 10 and 8 of 10 become 15 of 20.
                    auto& score = abx[s.name][v.label][listener];
                    score.first += v.correct;
                    score.second += v.total;
                }
                continue;
            }
            pending_block p;
            p.sample = at;
            p.complete = s.complete;
            p.block = {listener, s.name, {}, 0};
            // Taken before any row is added; together with p.rows it marks the stretch that
            // leave_rows will unmark.
            p.first_row = a.rows.size();
            std::map<std::string, int32_t> by_label;  // the grades
            for (const stimulus_result& v : s.stimuli) {
                if (!v.graded) continue;
                if (mushra) {
                    // Every signal, the hidden reference too, has a slider of its own.
                    by_label[v.label] = v.tenths;
                } else if (v.label == HIDDEN_REFERENCE) {
                    // Both slots of its pair are the original, graded like a stimulus: the
                    // one lowered, whichever the page drew as the reference, is its grade.
                    by_label[v.label] = std::min(v.tenths, v.reference_tenths);
                    // 50 tenths is the top grade of 5.0. Slots graded 5.0 and 4.3 give min(50, 43)
                    // = 43, so the pair counts as lowered.
                    p.hidden_lowered = by_label[v.label] < 50;
                } else {
                    by_label[v.label] = v.tenths;
                    if (v.ranked_reference) p.ranked.push_back(v.label);
                    // Negative when the coded slot was graded worse: 38 against a reference at 50
                    // gives -12.
                    differences.push_back(v.tenths - v.reference_tenths);
                }
            }
            std::map<std::string, int32_t> reference_of;  // each coded condition's reference slot
            for (const stimulus_result& v : s.stimuli) {
                if (v.graded && v.label != HIDDEN_REFERENCE) reference_of[v.label] = v.reference_tenths;
            }
            for (const auto& v : by_label) {
                const auto r = reference_of.find(v.first);
                // Only the hidden reference's own row finds no entry in reference_of, and gets 50,
                // the full 5.0.
                a.rows.push_back(
                    {listener, s.name, v.first, v.second, true, "", r != reference_of.end() ? r->second : 50});
            }
            p.rows = a.rows.size() - p.first_row;
            if (mushra) p.scores = by_label;
            // Walks the conditions in the sample's order, not the file's, so that tenths[c]
            // belongs to conditions[c] in test_grades.
            for (const std::string& c : g.conditions) {
                const auto v = by_label.find(c);
                if (v == by_label.end()) {
                    p.missing.push_back(c);
                } else {
                    p.block.tenths.push_back(v->second);
                }
            }
            if (g.has_hidden) {
                const auto v = by_label.find(HIDDEN_REFERENCE);
                if (v == by_label.end()) {
                    p.missing.push_back(HIDDEN_REFERENCE);
                } else {
                    p.block.hidden_tenths = v->second;
                }
            }
            if (heard) {
                ++share.samples;
                // Counts the sample once, however many of its references were graded down.
                share.ranked += !p.ranked.empty() || p.hidden_lowered ? 1 : 0;
            }
            pending.push_back(p);
        }
        // ABX has filled its own counts by now and has nothing pending.
        if (a.method == "abx") continue;
        if (mushra) {
            a.sessions.push_back(session_of(listener, f));
            mushra_pending.push_back({listener, pending});
            continue;
        }

        share.percent = share.samples == 0 ? 0 : 100.0 * share.ranked / share.samples;
        share.over = !options.keep_ranked && share.percent > options.max_ranked;
        a.ranked.push_back(share);
        std::vector<double> grades;
        for (double d : differences) grades.push_back(d / 10);
        // Run and recorded for every ABC/HR listener, whether or not screen_t is set; the option
        // only decides if the result can leave the listener out.
        difference_test t = one_sided_below_zero(grades, options.t_level);
        t.listener = listener;
        a.post_screening.push_back(t);

        screened_listener out;
        if (share.over) {
            out = {listener, RULE_RANKED_SHARE,
                   "graded the hidden reference below 5.0 in " + std::to_string(share.ranked) + " of " +
                       std::to_string(share.samples) + " samples: " + percent_text(share.percent) + " %, more than " +
                       general(options.max_ranked) + " % (--max-ranked)",
                   0};
        } else if (options.screen_t && t.defined && !t.below_zero) {
            out = {listener, RULE_POST_SCREENING,
                   "difference grades not below 0 by a one-sided t test at " + general(options.t_level * 100) +
                       " % (mean " + number(t.mean, 2) + " of " + std::to_string(t.n) + ", p " + number(t.p, 4) +
                       "): cannot tell the reference from the coded conditions (--screen-t)",
                   0};
        }
        settle(listener, pending, out);
    }
    if (mushra) {
        screen_mushra(&a, key, mushra_pending);
        for (size_t i = 0; i < mushra_pending.size(); ++i) {
            settle(mushra_pending[i].first, mushra_pending[i].second, mushra_out(a, a.mushra_screens[i]));
        }
    }
    // Needs all blocks settled, since the statistics are not updated for blocks that come later.
    for (grade_analysis& g : a.samples) test_grades(&g, options.min_listeners);
    for (grade_row& r : a.rows) {
        // Only rows still in use are touched, so those taken out earlier keep the rule that did
        // it.
        if (r.used && !a.samples[index.at(r.sample)].tested) {
            r.used = false;
            r.rule = RULE_TOO_FEW_LISTENERS;
        }
    }

    // All samples: the conditions that every sample has, over the samples tested.
    std::vector<std::string> common = a.samples.empty() ? std::vector<std::string>() : a.samples[0].conditions;
    // The union of the conditions, against the intersection kept in `common`. Samples with {A, B,
    // C} and {B, C, D} leave {B, C} to be pooled and {A, D} in all_left_out.
    std::set<std::string> every;
    a.all.has_hidden = !a.samples.empty();
    bool some_hidden = false;
    for (const grade_analysis& g : a.samples) {
        a.all.has_hidden = a.all.has_hidden && g.has_hidden;
        some_hidden = some_hidden || g.has_hidden;
        every.insert(g.conditions.begin(), g.conditions.end());
        std::vector<std::string> both;
        // Both inputs must be sorted alike, which sample_conditions ensures; the result is sorted
        // too and can feed the next round.
        std::set_intersection(common.begin(), common.end(), g.conditions.begin(), g.conditions.end(),
                              std::back_inserter(both));
        common = both;
    }
    // The hidden reference is pooled only if every sample has it; otherwise it is listed as left
    // out.
    if (some_hidden && !a.all.has_hidden) every.insert(HIDDEN_REFERENCE);
    std::set_difference(every.begin(), every.end(), common.begin(), common.end(), std::back_inserter(a.all_left_out));
    a.all.conditions = common;
    for (const grade_analysis& g : a.samples) {
        if (!g.tested) continue;
        for (const grade_block& b : g.blocks) {
            grade_block c{b.listener, b.sample, {}, b.hidden_tenths};
            for (const std::string& l : common) {
                // Finds the label's place in this sample, which may differ from its place in
                // `common`: in {A, B, C} the common label B is at 1, though it comes first in {B,
                // C}.
                const size_t at = std::lower_bound(g.conditions.begin(), g.conditions.end(), l) - g.conditions.begin();
                c.tenths.push_back(b.tenths[at]);
            }
            a.all.blocks.push_back(c);
        }
    }
    if (a.method != "abx") test_grades(&a.all, options.min_listeners);
    if (a.method != "abx") a.overall = fit_overall(a.rows, a.options.difference_grades, mushra);

    if (a.method == "abx") {
        // Keyed by label and then listener, so someone who heard three samples counts as one
        // listener with the summed score, not as three.
        std::map<std::string, std::map<std::string, std::pair<int32_t, int32_t>>> pooled;  // label, listener
        for (const std::string& s : key.samples) {
            for (const auto& l : abx[s]) {
                abx_condition c;
                c.sample = s;
                c.label = l.first;
                std::vector<std::pair<int32_t, int32_t>> scores;
                for (const auto& p : l.second) {
                    scores.push_back(p.second);
                    pooled[l.first][p.first].first += p.second.first;
                    pooled[l.first][p.first].second += p.second.second;
                }
                add_abx(&c, scores);
                a.abx_conditions.push_back(c);
            }
        }
        for (const auto& l : pooled) {
            // Its sample name is not set, which tells the entries over all samples from those
            // above.
            abx_condition c;
            c.label = l.first;
            std::vector<std::pair<int32_t, int32_t>> scores;
            for (const auto& p : l.second) scores.push_back(p.second);
            add_abx(&c, scores);
            a.abx_conditions.push_back(c);
        }
    }
    return a;
}

// Tests whether the mean difference lies below zero, by Student's t with n - 1 degrees of freedom.
// No values give an empty result, and a single value gives its mean but leaves `defined` false.
difference_test one_sided_below_zero(const std::vector<double>& differences, double level) {
    difference_test t;
    t.n = static_cast<int32_t>(differences.size());
    if (t.n == 0) return t;
    const described d = describe(differences);
    t.mean = d.mean;
    if (t.n < 2) return t;
    t.defined = true;
    t.sd = d.sd;
    t.df = t.n - 1;
    // Differences in tenths of a grade: a spread below rounding is none.
    if (t.sd > 1e-9) {
        t.has_t = true;
        t.t = t.mean / (t.sd / std::sqrt(static_cast<double>(t.n)));
        // The lower tail, so a strongly negative t gives a small p. A mean of -0.5 with sd 1 over
        // 16 values gives t = -0.5 / (1 / 4) = -2 and, at 15 degrees of freedom, p of about 0.03.
        t.p = boost::math::cdf(boost::math::students_t(t.df), t.t);
    } else {
        // Without spread t would divide by zero, so the sign decides: all differences at -1.2 give
        // p 0, all at 0 give p 1.
        t.p = t.mean < 0 ? 0 : 1;
    }
    t.below_zero = t.p < level;
    return t;
}

// Starts from a fixed list, so a rule that took nothing out is still returned with 0. Blocks that
// left with their whole listener are not in a.screened and not counted here.
std::vector<std::pair<std::string, int32_t>> blocks_by_rule(const analysis& a) {
    std::vector<std::pair<std::string, int32_t>> counts = {{RULE_RANKED_REFERENCE, 0}, {RULE_NOT_GRADED, 0}};
    if (a.method == "mushra") counts = {{RULE_NOT_GRADED, 0}};
    for (const screened_block& b : a.screened) {
        for (auto& c : counts) c.second += c.first == b.rule ? 1 : 0;
    }
    return counts;
}

// The same for whole listeners; the two rules to expect depend on the method, and their order is
// fixed.
std::vector<std::pair<std::string, int32_t>> listeners_by_rule(const analysis& a) {
    std::vector<std::pair<std::string, int32_t>> counts = {{RULE_RANKED_SHARE, 0}, {RULE_POST_SCREENING, 0}};
    if (a.method == "mushra") counts = {{RULE_REFERENCE_BELOW, 0}, {RULE_ANCHOR_ABOVE, 0}};
    for (const screened_listener& l : a.screened_listeners) {
        for (auto& c : counts) c.second += c.first == l.rule ? 1 : 0;
    }
    return counts;
}

// Indexes into g.conditions, with -1 for the hidden reference at the place its label has in byte
// order, for instance 0, -1, 1. Callers must check for -1 before indexing.
std::vector<int32_t> with_hidden(const grade_analysis& g) {
    std::vector<int32_t> order;
    for (size_t i = 0; i < g.conditions.size(); ++i) order.push_back(static_cast<int32_t>(i));
    if (g.has_hidden) {
        const auto at = std::lower_bound(g.conditions.begin(), g.conditions.end(), std::string(HIDDEN_REFERENCE));
        order.insert(order.begin() + (at - g.conditions.begin()), -1);
    }
    return order;
}

std::vector<int32_t> by_mean(const grade_analysis& g) {
    std::vector<int32_t> order;
    for (size_t i = 0; i < g.conditions.size(); ++i) order.push_back(static_cast<int32_t>(i));
    // A sample that was not tested has no means, so its conditions come back in byte order.
    if (g.per_condition.size() != g.conditions.size()) return order;
    // Highest mean first. The sort is stable, so conditions with equal means keep their byte order
    // and the result is the same on every run.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return g.per_condition[x].mean > g.per_condition[y].mean; });
    return order;
}
