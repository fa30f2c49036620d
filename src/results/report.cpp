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

const char* method_name(int32_t m) {
    return m == WILCOXON_EXACT ? "exact" : m == WILCOXON_NORMAL ? "normal" : "no differences";
}

json grade_json(const grade_analysis& g, bool all) {
    json listeners = json::array();
    json samples = json::array();
    json grades = json::array();
    for (const grade_block& b : g.blocks) {
        listeners.push_back(b.listener);
        samples.push_back(b.sample);
        json row = json::array();
        for (int32_t t : b.tenths) row.push_back(t / 10.0);
        grades.push_back(row);
    }
    json grid = {{"listeners", listeners}, {"grades", grades}};
    if (all) grid["samples"] = samples;
    json per = json::array();
    for (size_t c = 0; c < g.per_condition.size(); ++c) {
        const described& d = g.per_condition[c];
        per.push_back({{"condition", g.conditions[c]},
                       {"n", d.n},
                       {"mean", d.mean},
                       {"sd", d.has_spread ? json(d.sd) : json(nullptr)},
                       {"t", d.has_spread ? json(d.t) : json(nullptr)},
                       {"ci_low", d.has_spread ? json(d.low) : json(nullptr)},
                       {"ci_high", d.has_spread ? json(d.high) : json(nullptr)}});
    }
    json friedman = nullptr;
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
    for (const pair_test& p : g.pairs) {
        const std::string& a = g.conditions[p.a];
        const std::string& b = g.conditions[p.b];
        const bool a_higher = g.per_condition[p.a].mean >= g.per_condition[p.b].mean;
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
        if (p.differs) differing.push_back({{"higher", a_higher ? a : b}, {"lower", a_higher ? b : a}});
    }
    json j = {{"conditions", g.conditions},
              {"listeners", g.listeners},
              {"blocks", g.blocks.size()},
              {"tested", g.tested},
              {"grid", grid},
              {"per_condition", per},
              {"friedman", friedman},
              {"pairs", pairs},
              {"differing", differing}};
    if (!all) j["sample"] = g.name;
    return j;
}

std::string p_text(double p) {
    char text[32];
    std::snprintf(text, sizeof text, p < 0.0001 ? "%.1e" : "%.4f", p);
    return text;
}

std::string grade_lines(const grade_analysis& g, const std::string& indent) {
    std::string text;
    size_t width = 0;
    for (const std::string& c : g.conditions) width = std::max(width, c.size());
    for (int32_t c : by_mean(g)) {
        const described& d = g.per_condition[c];
        char line[128];
        if (d.has_spread) {
            std::snprintf(line, sizeof line, "  %.2f  [%.2f, %.2f]  n %d\n", d.mean, d.low, d.high, d.n);
        } else {
            std::snprintf(line, sizeof line, "  %.2f  n %d\n", d.mean, d.n);
        }
        text += indent + shown(g.conditions[c]) + std::string(width - g.conditions[c].size(), ' ') + line;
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
        const bool a_higher = g.per_condition[p.a].mean >= g.per_condition[p.b].mean;
        const std::string& hi = g.conditions[a_higher ? p.a : p.b];
        const std::string& lo = g.conditions[a_higher ? p.b : p.a];
        text += indent + (any ? "" : "Differing (Holm's p < 0.05): ");
        text += std::string(any ? 29 : 0, ' ') + shown(hi) + " > " + shown(lo) + " (p " + p_text(p.adjusted) + ")\n";
        any = true;
    }
    if (!any) text += indent + "Differing (Holm's p < 0.05): none\n";
    return text;
}

}  // namespace

std::string number_text(double v) { return json(v).dump(); }

std::string analysis_json(const analysis& a, const test_key& key, const analysis_sources& sources) {
    json inputs = json::array();
    for (const listener_file& f : *sources.files) {
        inputs.push_back({{"file", escaped_name(f.path)},
                          {"sha256", f.sha256.empty() ? json(nullptr) : json(f.sha256)},
                          {"listener", f.reason.empty() || !f.sha256.empty() ? json(f.listener) : json(nullptr)},
                          {"used", f.used},
                          {"reason", f.used ? json(nullptr) : json(f.reason)}});
    }
    json screened = json::array();
    for (const screened_block& s : a.screened) {
        screened.push_back({{"listener", s.listener}, {"sample", s.sample}, {"reason", s.reason}});
    }
    json samples = json::array();
    const std::vector<std::string> grids = grid_names(a.samples);
    for (size_t i = 0; i < a.samples.size(); ++i) {
        samples.push_back(grade_json(a.samples[i], false));
        if (a.method != "abx") samples.back()["grid_file"] = "grids/" + grids[i];  // the sample name's text already
    }
    json comments = json::array();
    for (const listener_comment& c : a.comments) {
        comments.push_back({{"listener", c.listener}, {"sample", c.sample}, {"comment", c.text}});
    }
    json j = {{"format", 1},
              {"tool", "alignex5-results"},
              {"version", ALIGNEX_VERSION},
              {"test_id", key.test_id},
              {"method", a.method},
              {"options", {{"keep_ranked", a.options.keep_ranked}, {"min_listeners", a.options.min_listeners}}},
              {"key", {{"file", "results.json"}, {"sha256", sources.key_sha256}}},
              {"inputs", inputs},
              {"listeners", a.listeners},
              {"screened", screened},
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
        j["samples"] = samples;
        j["all"] = grade_json(a.all, true);
        j["all"]["grid_file"] = "grids/all.txt";
        j["all"]["left_out_conditions"] = a.all_left_out;
    }
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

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
    csv = "sample,condition,n,mean,sd,ci_low,ci_high,rank_sum,friedman_p\n";
    std::vector<const grade_analysis*> all;
    for (const grade_analysis& g : a.samples) all.push_back(&g);
    all.push_back(&a.all);
    for (const grade_analysis* g : all) {
        if (!g->tested) continue;
        const std::string p = g->friedman.defined ? number_text(g->friedman.p) : "";
        for (size_t c = 0; c < g->conditions.size(); ++c) {
            const described& d = g->per_condition[c];
            csv += csv_field(g->name) + "," + csv_field(g->conditions[c]) + "," + std::to_string(d.n) + "," +
                   number_text(d.mean) + "," + (d.has_spread ? number_text(d.sd) : "") + "," +
                   (d.has_spread ? number_text(d.low) : "") + "," + (d.has_spread ? number_text(d.high) : "") + "," +
                   number_text(g->friedman.rank_sums[c]) + "," + p + "\n";
        }
    }
    return csv;
}

std::string grid_text(const grade_analysis& g) {
    std::string text;
    for (const std::string& c : g.conditions) {
        std::string token = c;
        for (char& ch : token) {
            if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') ch = '_';
        }
        text += (text.empty() ? "" : " ") + token;
    }
    text += "\n";
    for (const grade_block& b : g.blocks) {
        std::string line;
        for (int32_t t : b.tenths) {
            char grade[16];
            std::snprintf(grade, sizeof grade, "%d.%d", t / 10, t % 10);
            line += (line.empty() ? "" : " ") + std::string(grade);
        }
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> grid_names(const std::vector<grade_analysis>& samples) {
    std::set<std::string> taken = {"all.txt"};
    for (const grade_analysis& g : samples) taken.insert(g.name + ".txt");
    std::vector<std::string> names;
    std::set<std::string> given = {"all.txt"};
    for (const grade_analysis& g : samples) {
        std::string name = g.name + ".txt";
        for (int32_t n = 2; given.count(name) != 0; ++n) name = g.name + "~" + std::to_string(n) + ".txt";
        given.insert(name);
        names.push_back(name);
    }
    return names;
}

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
        text += "Blocks screened out: " + std::to_string(a.screened.size()) + "\n";
        for (const screened_block& s : a.screened) {
            text += "  " + shown(s.listener) + ", " + shown(s.sample) + ": " + shown(s.reason) + "\n";
        }
        if (!a.all.tested) {
            text += "All samples: too few listeners for the statistics (" + std::to_string(a.all.listeners) +
                    ", at least " + std::to_string(a.options.min_listeners) + " wanted)\n";
            return text;
        }
        text += "All samples: " + std::to_string(a.all.blocks.size()) + " blocks of " +
                std::to_string(a.all.listeners) + " listeners; mean [95% interval]\n";
        text += grade_lines(a.all, "  ");
        if (!a.all_left_out.empty()) {
            std::string left;
            for (const std::string& l : a.all_left_out) left += (left.empty() ? "" : ", ") + shown(l);
            text += "  Not in every sample, so left out here: " + left + "\n";
        }
        return text;
    }
    text += "ABX, all samples: listeners with p < 0.05, pooled correct/total and p\n";
    size_t width = 0;
    for (const abx_condition& c : a.abx_conditions) width = std::max(width, c.label.size());
    for (const abx_condition& c : a.abx_conditions) {
        if (!c.sample.empty()) continue;
        char line[160];
        std::snprintf(line, sizeof line, "  %d of %d listeners  %d/%d  p %s\n", c.significant, c.listeners, c.correct,
                      c.total, p_text(c.p).c_str());
        text += "  " + shown(c.label) + std::string(width - c.label.size(), ' ') + line;
    }
    return text;
}
