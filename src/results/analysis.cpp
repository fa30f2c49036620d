#include "results/analysis.h"

#include <algorithm>
#include <map>
#include <set>

#include "batch/layout.h"

namespace {

std::vector<std::string> sample_conditions(const test_key& key, const std::string& sample) {
    std::set<std::string> labels;
    for (const auto& n : key.labels.at(sample)) labels.insert(n.second);
    return std::vector<std::string>(labels.begin(), labels.end());
}

// The statistics of `g`, whose blocks are in.
void test_grades(grade_analysis* g, int32_t min_listeners) {
    std::set<std::string> people;
    for (const grade_block& b : g->blocks) people.insert(b.listener);
    g->listeners = static_cast<int32_t>(people.size());
    g->tested = !g->blocks.empty() && g->listeners >= min_listeners;
    if (!g->tested) return;
    const size_t k = g->conditions.size();
    std::vector<std::vector<double>> grid;
    for (const grade_block& b : g->blocks) {
        std::vector<double> row;
        for (int32_t t : b.tenths) row.push_back(t / 10.0);
        grid.push_back(row);
    }
    for (size_t c = 0; c < k; ++c) {
        // From the tenths, whole numbers whose sum is exact: a mean of 3.85 reads 3.85.
        std::vector<double> column;
        for (const grade_block& b : g->blocks) column.push_back(b.tenths[c]);
        described d = describe(column);
        d.mean /= 10;
        d.sd /= 10;
        d.low /= 10;
        d.high /= 10;
        g->per_condition.push_back(d);
    }
    g->friedman = friedman(grid);
    std::vector<double> p;
    for (size_t a = 0; a < k; ++a) {
        for (size_t b = a + 1; b < k; ++b) {
            // In tenths, so that equal grades give differences of exactly zero.
            std::vector<double> d;
            for (const grade_block& block : g->blocks) d.push_back(block.tenths[a] - block.tenths[b]);
            pair_test t;
            t.a = static_cast<int32_t>(a);
            t.b = static_cast<int32_t>(b);
            t.w = wilcoxon_signed_rank(d);
            g->pairs.push_back(t);
            p.push_back(t.w.p);
        }
    }
    const std::vector<double> adjusted = holm(p);
    for (size_t i = 0; i < g->pairs.size(); ++i) {
        g->pairs[i].adjusted = adjusted[i];
        g->pairs[i].differs = adjusted[i] < 0.05;
    }
}

void add_abx(abx_condition* c, const std::vector<std::pair<int32_t, int32_t>>& by_listener) {
    for (const auto& s : by_listener) {
        ++c->listeners;
        c->significant += binomial_p(s.first, s.second) < 0.05 ? 1 : 0;
        c->correct += s.first;
        c->total += s.second;
    }
    c->p = binomial_p(c->correct, c->total);
}

}  // namespace

std::vector<std::string> listener_names(const std::vector<listener_file>& files) {
    std::set<std::string> named;
    for (const listener_file& f : files) {
        if (f.used && !f.listener.empty()) named.insert(f.listener);
    }
    std::vector<std::string> names;
    int32_t anonymous = 0;
    for (const listener_file& f : files) {
        if (!f.used) continue;
        if (!f.listener.empty()) {
            names.push_back(f.listener);
            continue;
        }
        std::string name = "anonymous " + std::to_string(++anonymous);
        if (named.count(name) != 0) name += " (" + f.path + ")";
        names.push_back(name);
    }
    return names;
}

analysis analyse(const test_key& key, const std::vector<listener_file>& files, const analysis_options& options) {
    analysis a;
    a.method = key.method;
    a.options = options;
    a.listeners = listener_names(files);
    std::map<std::string, size_t> index;
    for (const std::string& s : key.samples) {
        index[s] = a.samples.size();
        grade_analysis g;
        g.name = s;
        g.conditions = sample_conditions(key, s);
        a.samples.push_back(g);
    }
    size_t who = 0;
    // sample, label, listener: correct, total
    std::map<std::string, std::map<std::string, std::map<std::string, std::pair<int32_t, int32_t>>>> abx;
    for (const listener_file& f : files) {
        if (!f.used) continue;
        const std::string& listener = a.listeners[who++];
        for (const sample_result& s : f.samples) {
            if (!s.comment.empty()) a.comments.push_back({listener, s.name, s.comment});
            grade_analysis& g = a.samples[index.at(s.name)];
            if (a.method == "abx") {
                for (const stimulus_result& v : s.stimuli) {
                    if (!v.graded) continue;
                    a.abx.push_back({listener, s.name, v.label, v.correct, v.total, binomial_p(v.correct, v.total)});
                    auto& score = abx[s.name][v.label][listener];
                    score.first += v.correct;
                    score.second += v.total;
                }
                continue;
            }
            std::map<std::string, const stimulus_result*> by_label;
            std::vector<std::string> ranked;
            for (const stimulus_result& v : s.stimuli) {
                if (!v.graded) continue;
                by_label[v.label] = &v;
                if (v.ranked_reference) ranked.push_back(v.label);
            }
            std::vector<std::string> missing;
            grade_block b{listener, s.name, {}};
            for (const std::string& c : g.conditions) {
                const auto v = by_label.find(c);
                if (v == by_label.end()) {
                    missing.push_back(c);
                } else {
                    b.tenths.push_back(v->second->tenths);
                }
            }
            auto listed = [](const std::vector<std::string>& labels) {
                std::string text;
                for (const std::string& l : labels) text += (text.empty() ? "" : ", ") + shown(l);
                return text;
            };
            if (!ranked.empty() && !options.keep_ranked) {
                a.screened.push_back(
                    {listener, s.name, "graded the hidden reference below 5.0 against " + listed(ranked)});
            } else if (!missing.empty()) {
                a.screened.push_back(
                    {listener, s.name,
                     std::string(s.complete ? "" : "sample not finished: ") + "no grade for " + listed(missing)});
            } else {
                g.blocks.push_back(b);
            }
        }
    }
    for (grade_analysis& g : a.samples) test_grades(&g, options.min_listeners);

    // All samples: the conditions that every sample has, over the samples tested.
    std::vector<std::string> common = a.samples.empty() ? std::vector<std::string>() : a.samples[0].conditions;
    std::set<std::string> every;
    for (const grade_analysis& g : a.samples) {
        every.insert(g.conditions.begin(), g.conditions.end());
        std::vector<std::string> both;
        std::set_intersection(common.begin(), common.end(), g.conditions.begin(), g.conditions.end(),
                              std::back_inserter(both));
        common = both;
    }
    std::set_difference(every.begin(), every.end(), common.begin(), common.end(), std::back_inserter(a.all_left_out));
    a.all.conditions = common;
    for (const grade_analysis& g : a.samples) {
        if (!g.tested) continue;
        for (const grade_block& b : g.blocks) {
            grade_block c{b.listener, b.sample, {}};
            for (const std::string& l : common) {
                const size_t at = std::lower_bound(g.conditions.begin(), g.conditions.end(), l) - g.conditions.begin();
                c.tenths.push_back(b.tenths[at]);
            }
            a.all.blocks.push_back(c);
        }
    }
    if (a.method != "abx") test_grades(&a.all, options.min_listeners);

    if (a.method == "abx") {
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

std::vector<int32_t> by_mean(const grade_analysis& g) {
    std::vector<int32_t> order;
    for (size_t i = 0; i < g.conditions.size(); ++i) order.push_back(static_cast<int32_t>(i));
    if (g.per_condition.size() != g.conditions.size()) return order;
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return g.per_condition[x].mean > g.per_condition[y].mean; });
    return order;
}
