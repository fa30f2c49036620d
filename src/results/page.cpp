/*
 * Builds the results page as one HTML string that carries its own style, data and scripts.
 * analysis_html chooses the sections by the analysis's method; each section returns its HTML and
 * adds the charts it needs to a shared JSON array. That array is written into the page, where the
 * script at its end draws each entry with uPlot into the element of the same id. A palette made
 * before the sections ties each condition to one colour in charts, legends and tables. MUSHRA's
 * box plots take another path: they are written straight into the HTML as SVG.
 */
#include "results/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "batch/layout.h"
#include "results/report.h"
#include "results/uplot_assets.h"

#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

using json = nlohmann::json;

namespace {

// Text of the page's own (the licence): line ends kept.
std::string html_text(const std::string& text) {
    // One pass over the characters, so that the '&' of an entity just written is not escaped
    // again: "a<b" becomes "a&lt;b". The single quote stays as it is, so an attribute that takes
    // this text has to stand in double quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Text from the inputs: control characters shown as '?'.
std::string html(const std::string& text) { return html_text(shown(text)); }

// The characters of a comment the page shows: a longer one would bury the page's tables
// (analysis.json has it whole).
constexpr size_t COMMENT_SHOWN = 2000;

// Characters (UTF-8 sequences) of `text`, and the bytes of its first `n`.
size_t characters(const std::string& text, size_t n, size_t* bytes_of_n) {
    // The byte count starts as the whole length (the line below), which stands when the text has
    // `n` characters or fewer.
    size_t count = 0;
    *bytes_of_n = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so only the first byte of each
        // character is counted: "é" is two bytes and one character.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
        // At the first byte of character n + 1, `i` is the length of the n before it. In "aéb"
        // with n = 2, 'b' starts at byte 3, and "aé" is 3 bytes long.
        if (count == n) *bytes_of_n = i;
        ++count;
    }
    return count;
}

// A comment keeps its line breaks; past COMMENT_SHOWN characters it is cut, with a mark.
std::string comment_html(const std::string& whole) {
    // The cut falls between characters, so substr never splits a UTF-8 sequence. `count` is of the
    // whole comment and not of the part kept, because the mark below quotes it.
    size_t cut = 0;
    const size_t count = characters(whole, COMMENT_SHOWN, &cut);
    const std::string text = whole.substr(0, cut);
    std::string out;
    size_t at = 0;
    // Split at the line breaks before escaping: html shows control characters as '?', which would
    // swallow the breaks if it were given the whole text.
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out += html(text.substr(at, end - at)) + "<br>";
    }
    // What follows the last line break, or the whole text when there is none.
    out += html(text.substr(at));
    // A comment of exactly COMMENT_SHOWN characters is whole and gets no mark.
    if (count > COMMENT_SHOWN) {
        out += "<span class=\"cut\">&hellip; [cut at " + std::to_string(COMMENT_SHOWN) + " of " +
               std::to_string(count) + " characters; analysis.json has it whole]</span>";
    }
    return out;
}

// snprintf bounds the text by the buffer, so a number of more than 63 characters would be cut
// short rather than written past the end.
std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// Four decimals would show a very small p as 0.0000, so below 0.0001 it is written with an
// exponent: 0.00003 gives 3.0e-05, while 0.0321 gives 0.0321.
std::string p_cell(double p) {
    char text[32];
    std::snprintf(text, sizeof text, p < 0.0001 ? "%.1e" : "%.4f", p);
    return text;
}

// The length is passed along, so the embedded bytes need no closing zero and a zero among them
// would not end the text.
std::string bytes_text(const unsigned char* b, unsigned long n) { return std::string(b, b + n); }

// The scale a chart draws within: grades 1 to 5, difference grades -4 to 4. An interval is
// drawn to the scale's end, with an arrowhead, where its computed end lies beyond.
struct scale {
    double low = 1;
    double high = 5;
    const char* name = "grade";
};
const scale GRADES{1, 5, "grade"};
// The ends are the largest differences two grades can have: 1 - 5 = -4 and 5 - 1 = 4.
const scale DIFFERENCES{-4, 4, "difference grade"};
const scale SCORES{0, 100, "score"};

// The scale of an analysis's grades: MUSHRA's 0 to 100, or ABC/HR's 1 to 5.
const scale& grades_of(const analysis& a) { return a.method == "mushra" ? SCORES : GRADES; }

// One colour per coded condition on every chart of the page, told apart by colour-blind
// readers too (Okabe and Ito's); the hidden reference, beside the tests, in grey.
const char* const COLOURS[] = {"#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9", "#8c6d00", "#7b3294"};
// Also what palette::colour answers for a label it does not hold, which is how the tables and box
// plots come to show the hidden reference in grey.
constexpr const char* HIDDEN_COLOUR = "#888888";

// The coded conditions of the page: the model's, in its order (byte order of labels), then
// any that only a sample has. A condition keeps its colour on every chart.
struct palette {
    // A label's position is its colour, so the list has to be complete and in its final order
    // before the first chart or legend is made from it.
    std::vector<std::string> labels;
    std::string colour(const std::string& label) const {
        const auto at = std::find(labels.begin(), labels.end(), label);
        if (at == labels.end()) return HIDDEN_COLOUR;
        // The index wraps round: with eight colours the ninth label, index 8, gets the first
        // colour again.
        return COLOURS[static_cast<size_t>(at - labels.begin()) % (sizeof COLOURS / sizeof COLOURS[0])];
    }
};

// The model's labels come first, so a condition that only some sample has cannot shift their
// colours. Those others are collected from every sample, tested or not, and sorted among
// themselves.
palette page_palette(const analysis& a) {
    palette p;
    p.labels = a.overall.conditions;
    std::vector<std::string> others;
    for (const grade_analysis& g : a.samples) {
        for (const std::string& c : g.conditions) {
            if (std::find(p.labels.begin(), p.labels.end(), c) == p.labels.end()) others.push_back(c);
        }
    }
    std::sort(others.begin(), others.end());
    // std::unique drops only equal neighbours, hence the sort before it; a label found in three
    // samples was pushed three times.
    others.erase(std::unique(others.begin(), others.end()), others.end());
    p.labels.insert(p.labels.end(), others.begin(), others.end());
    return p;
}

// A sample's coded conditions in byte order of their labels: the model's order.
std::vector<int32_t> in_label_order(const grade_analysis& g) {
    // Gives indices and not sorted labels, because per_condition and boxes run parallel to
    // conditions and are read with the same index. For conditions {"b", "a"} the result is {1, 0}.
    std::vector<int32_t> order;
    for (size_t i = 0; i < g.conditions.size(); ++i) order.push_back(static_cast<int32_t>(i));
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return g.conditions[x] < g.conditions[y]; });
    return order;
}

// A legend of the page's colours: each label once, in the order given.
std::string legend_html(const palette& p, const std::vector<std::string>& labels, bool hidden) {
    // Colours are looked up in the palette, not counted from `labels`, so a legend of only some of
    // the conditions still agrees with the charts.
    std::string s = "<ul class=\"legend\">";
    for (const std::string& l : labels) {
        s += "<li data-condition=\"" + html(l) + "\"><span class=\"swatch\" style=\"background:" + p.colour(l) +
             "\"></span>" + html(l) + "</li>";
    }
    // The hidden reference is no condition of the palette, so its entry is written separately,
    // after the others and in its own grey.
    if (hidden) {
        s += "<li class=\"beside\" data-condition=\"" + html(HIDDEN_REFERENCE) +
             "\"><span class=\"swatch\" style=\"background:" + HIDDEN_COLOUR + "\"></span>" + html(HIDDEN_REFERENCE) +
             " <small>(screening only)</small></li>";
    }
    return s + "</ul>\n";
}

// A mark of a chart: a point at x (the tick's index, moved aside where several share one),
// with its interval when `spread`.
json mark_json(const std::string& label, const std::string& colour, double x, double mean, bool spread, double lo,
               double hi, const scale& sc, double radius = 5) {
    // `x` is in units of ticks, 0 for the first, and need not be whole; `r` is the point's radius
    // in CSS pixels, which the script multiplies by the screen's pixel ratio.
    json m = {{"label", label}, {"colour", colour}, {"x", x}, {"mean", mean}, {"r", radius}};
    // Without a spread the keys low and high are left out altogether, and the script takes the
    // absence of low to mean that no bar is drawn.
    if (spread) {
        m["low"] = std::max(lo, sc.low);
        m["high"] = std::min(hi, sc.high);
        // Tells the script to put an arrowhead in place of the cap. On grades 1 to 5 an interval
        // of 4.4 to 5.2 is drawn up to 5 with highCut set; one that ends at exactly 5 keeps its
        // cap.
        m["lowCut"] = lo < sc.low;
        m["highCut"] = hi > sc.high;
    }
    return m;
}

// `id` has to be the one given to chart_div for the same chart, since the script looks the element
// up by it and draws into what it finds.
json chart_json(const std::string& id, const json& ticks, const json& marks, const scale& sc, double chance = -1) {
    // In nlohmann's brace syntax a list becomes an object only if each element is a pair that
    // starts with a string. The two numbers of the range therefore become an array, which the
    // script hands to uPlot as the limits of y.
    json c = {{"id", id}, {"ticks", ticks}, {"marks", marks}, {"range", {sc.low, sc.high}}, {"axis", sc.name}};
    // A negative `chance` means none: the key is left out, and the script draws its dashed line
    // only when it finds the key.
    if (chance >= 0) c["chance"] = chance;
    return c;
}

// The element stays empty until the script fills it. `label` goes in as it is, so text from the
// inputs has to be escaped by the caller, as grade_section does with its title.
std::string chart_div(const std::string& id, const std::string& label) {
    return "<div class=\"chart\" id=\"" + id + "\" role=\"img\" aria-label=\"" + label + "\"></div>\n";
}

// A sample's (or all samples') means with their intervals, in the model's order, the hidden
// reference beside them, last.
json means_chart(const grade_analysis& g, const palette& p, const std::string& id, const scale& sc) {
    json ticks = json::array();
    json marks = json::array();
    for (int32_t c : in_label_order(g)) {
        const described& d = g.per_condition[c];
        // A condition without a score gets neither mark nor tick, so the ticks that follow close
        // up and no gap is left.
        if (d.n == 0) continue;
        // x is the number of ticks so far, which is the index the tick pushed next will have. The
        // mark therefore has to be made before its tick.
        marks.push_back(mark_json(g.conditions[c], p.colour(g.conditions[c]), static_cast<double>(ticks.size()), d.mean,
                                  d.has_spread, d.low, d.high, sc));
        ticks.push_back(g.conditions[c]);
    }
    // Added after the loop, so that it stands last whatever its label sorts like.
    if (g.has_hidden && g.hidden.n > 0) {
        marks.push_back(mark_json(HIDDEN_REFERENCE, HIDDEN_COLOUR, static_cast<double>(ticks.size()), g.hidden.mean,
                                  g.hidden.has_spread, g.hidden.low, g.hidden.high, sc));
        ticks.push_back(HIDDEN_REFERENCE);
    }
    return chart_json(id, ticks, marks, sc);
}

// An interval as the table gives it: the computed ends, each marked where it lies beyond
// the scale.
std::string interval_text(double low, double high, const scale& sc, bool* beyond) {
    // `beyond` is set but never cleared, so a caller can pass the same flag through all the rows
    // of a table and ask once, at the end, whether the note is needed.
    const bool lo = low < sc.low;
    const bool hi = high > sc.high;
    *beyond = *beyond || lo || hi;
    const std::string mark = "<span class=\"beyond\" title=\"beyond the scale of " + fixed(sc.low, 0) + " to " +
                             fixed(sc.high, 0) + "\">*</span>";
    // The figures are not cut to the scale, unlike the bar in the chart: on grades 1 to 5 an
    // interval of 4.62 to 5.13 reads "4.62 – 5.13*".
    return fixed(low, 2) + (lo ? mark : "") + " &ndash; " + fixed(high, 2) + (hi ? mark : "");
}

// A condition without a spread gets an empty cell and leaves the flag as it was.
std::string interval_cell(const described& d, const scale& sc, bool* beyond) {
    return d.has_spread ? interval_text(d.low, d.high, sc, beyond) : "";
}

// Explains the star that interval_text sets; callers add it below a table only when their flag
// came back true.
std::string beyond_note(const scale& sc) {
    return "<p class=\"note\"><span class=\"beyond\">*</span> beyond the scale of " + fixed(sc.low, 0) + " to " +
           fixed(sc.high, 0) + ": the picture draws the interval to the scale's end, with an arrowhead there.</p>\n";
}

// Compact letters of the overall model, by inserting and absorbing (Piepho's): every
// differing pair splits each group holding both; a group inside another goes. Conditions
// that share a letter then do not differ at Holm's 0.05, and any two that do not differ
// share one. The letters go by the groups' highest mean, "a" the top group. Empty when
// the groups grow past what a reader could take in.
std::vector<std::string> compact_letters(const overall_model& m) {
    const size_t k = m.conditions.size();
    // A group is a row of flags, one per condition. It starts as one group of all, so with no
    // differing pair every condition ends up with the letter "a".
    std::vector<std::vector<bool>> groups = {std::vector<bool>(k, true)};
    for (const mixed_pair& p : m.fit.pairs) {
        if (!p.differs) continue;
        std::vector<std::vector<bool>> split;
        for (const std::vector<bool>& g : groups) {
            // A group that lacks one of the two already keeps them apart and passes unchanged.
            if (!g[p.a] || !g[p.b]) {
                split.push_back(g);
                continue;
            }
            // The group is replaced by two, each without one of the pair. If 0 and 2 differ,
            // {0,1,2} becomes {1,2} and {0,1}, and condition 1 will carry both letters. The other
            // member always remains, so no group becomes empty.
            std::vector<bool> without_a = g;
            without_a[p.a] = false;
            std::vector<bool> without_b = g;
            without_b[p.b] = false;
            split.push_back(without_a);
            split.push_back(without_b);
        }
        // Absorbing, after each pair so that the list stays short. Going on from {1,2} and {0,1},
        // let 1 and 2 differ too: the split gives {2}, {1} and {0,1}; {1} lies inside {0,1} and
        // goes, which leaves {2} and {0,1}.
        std::vector<std::vector<bool>> kept;
        for (size_t i = 0; i < split.size(); ++i) {
            bool inside = false;
            for (size_t j = 0; j < split.size() && !inside; ++j) {
                if (i == j) continue;
                bool subset = true;
                // Group i lies inside group j when j holds every condition that i holds.
                for (size_t c = 0; c < k; ++c) subset = subset && (!split[i][c] || split[j][c]);
                // Of two equal groups the first stays.
                inside = subset && (split[i] != split[j] || j < i);
            }
            if (!inside) kept.push_back(split[i]);
        }
        groups = kept;
        // There are 26 letters, and one pair can nearly double the groups, so this also bounds the
        // work. Callers take the empty result to mean no letters and must not index it.
        if (groups.size() > 26) return {};
    }
    // The start value lies below any mean that can occur; as a group is never empty, it is always
    // replaced.
    auto top = [&](const std::vector<bool>& g) {
        double best = -1e300;
        for (size_t c = 0; c < k; ++c) {
            if (g[c]) best = std::max(best, m.fit.means[c].estimate);
        }
        return best;
    };
    // Two groups can share their highest mean, for instance {0,1} and {0,2} when condition 0
    // leads; the stable sort then keeps the order the splitting gave.
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const std::vector<bool>& x, const std::vector<bool>& y) { return top(x) > top(y); });
    std::vector<std::string> letters(k);
    for (size_t i = 0; i < groups.size(); ++i) {
        for (size_t c = 0; c < k; ++c) {
            // Groups are visited in order, so each condition's letters come out ascending, as
            // "ab". At most 26 groups reach this point, so the last letter possible is 'z'.
            if (groups[i][c]) letters[c] += static_cast<char>('a' + i);
        }
    }
    return letters;
}

// Each sample's means of the coded conditions side by side: a tick a sample, the
// conditions in the model's order at each, in their colours.
json samples_chart(const analysis& a, const palette& p, const std::string& id) {
    const scale& sc = grades_of(a);
    json ticks = json::array();
    json marks = json::array();
    // The room at a tick is shared out among all the labels of the palette, not only among those
    // the sample has.
    const double n = static_cast<double>(p.labels.size());
    for (const grade_analysis& g : a.samples) {
        // An untested sample gets no tick either, so an index on this chart is not an index into
        // a.samples.
        if (!g.tested) continue;
        const double x = static_cast<double>(ticks.size());
        for (size_t i = 0; i < p.labels.size(); ++i) {
            const auto at = std::find(g.conditions.begin(), g.conditions.end(), p.labels[i]);
            // The place of an absent condition stays free, so that each condition stands at the
            // same offset in every sample.
            if (at == g.conditions.end()) continue;
            const described& d = g.per_condition[static_cast<size_t>(at - g.conditions.begin())];
            if (d.n == 0) continue;
            // Centres of n equal slots between -0.3 and 0.3 of a tick: three conditions stand at
            // -0.2, 0 and 0.2. Neighbouring ticks are 1 apart, so the samples stay visibly
            // separate.
            const double aside = n < 2 ? 0 : -0.3 + 0.6 * (static_cast<double>(i) + 0.5) / n;
            marks.push_back(mark_json(p.labels[i], p.colour(p.labels[i]), x + aside, d.mean, false, 0, 0, sc));
        }
        ticks.push_back(g.name);
    }
    return chart_json(id, ticks, marks, sc);
}

// Joins the names as a sentence would: "a", "a and b", "a, b and c". Each is escaped on the way,
// so callers pass the plain names and add the result as it is.
std::string listed_html(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + html(names[i]);
    }
    return s;
}

// Who wins, over every listener and sample: the model's means with their intervals, the
// groups that do not differ, and each sample's means.
std::string overview_section(const analysis& a, const palette& p, json* charts) {
    const overall_model& m = a.overall;
    std::string s = "<section id=\"overview\">\n<h2>Overall: every listener and sample</h2>\n";
    // Without a fit only the reason is shown. The return comes before anything reads m.fit, and no
    // chart is added.
    if (!m.fitted) {
        return s + "<p class=\"why-not\">The overall model was not fitted: " + html(m.why_not) +
               ". The samples' own analyses follow.</p>\n</section>\n";
    }
    const mixed_result& f = m.fit;
    // What the model was fitted on decides the scale: difference grades need the one that reaches
    // below zero, whatever scale the grades themselves have.
    const scale& sc = m.grade == "difference" ? DIFFERENCES : grades_of(a);
    const std::vector<std::string> letters = compact_letters(m);
    json ticks = json::array();
    json marks = json::array();
    for (size_t c = 0; c < m.conditions.size(); ++c) {
        const mixed_mean& e = f.means[c];
        marks.push_back(mark_json(m.conditions[c], p.colour(m.conditions[c]), static_cast<double>(c), e.estimate, true,
                                  e.low, e.high, sc));
        // The label is not escaped for HTML because it travels as JSON and is painted on a canvas;
        // entities would show up as such. With letters it reads like "x (ab)".
        ticks.push_back(m.conditions[c] + (letters.empty() ? "" : " (" + letters[c] + ")"));
    }
    charts->push_back(chart_json("chart-overall", ticks, marks, sc));
    s += "<p>Each coded condition's estimated mean " + std::string(sc.name) + " and its 95 % interval, from the " +
         "mixed model of " + std::to_string(f.observations) + " " + sc.name + "s of " + std::to_string(f.listeners) +
         " listeners and " + std::to_string(f.samples) + " samples" +
         (m.grade == "difference" ? " (a coded slot's grade minus its pair's reference slot's)" : "") + ".</p>\n";
    s += legend_html(p, m.conditions, false);
    // The same id as the chart pushed above; the two have to change together.
    s += chart_div("chart-overall", "Estimated mean and its 95% interval of each coded condition, overall");
    s += "<table class=\"overall figures\">\n<tr><th>Condition</th><th>Mean</th><th>95 % interval</th>" +
         std::string(letters.empty() ? "" : "<th>Group</th>") + "</tr>\n";
    // Collected over all the rows by interval_text, then asked once below the table.
    bool beyond = false;
    for (size_t c = 0; c < m.conditions.size(); ++c) {
        const mixed_mean& e = f.means[c];
        s += "<tr data-condition=\"" + html(m.conditions[c]) +
             "\"><td><span class=\"swatch\" style=\"background:" + p.colour(m.conditions[c]) + "\"></span>" +
             html(m.conditions[c]) + "</td><td>" + fixed(e.estimate, 2) + "</td><td>" +
             interval_text(e.low, e.high, sc, &beyond) + "</td>" +
             (letters.empty() ? "" : "<td class=\"letters\">" + letters[c] + "</td>") + "</tr>\n";
    }
    s += "</table>\n";
    if (beyond) s += beyond_note(sc);

    std::string differing;
    for (const mixed_pair& q : f.pairs) {
        if (!q.differs) continue;
        // An estimate is a minus b, so its sign says which one is higher: -0.42 is written as b >
        // a by 0.42. The list always shows the higher condition first and the difference without a
        // sign.
        const bool a_higher = q.estimate >= 0;
        differing += "<li>" + html(m.conditions[a_higher ? q.a : q.b]) + " &gt; " +
                     html(m.conditions[a_higher ? q.b : q.a]) + " by " + fixed(std::abs(q.estimate), 2) +
                     " (Holm's p = " + p_cell(q.p_holm) + ")</li>\n";
    }
    if (!letters.empty()) {
        s += "<h3>Groups that do not differ</h3>\n<p>Conditions that share a letter do not differ at Holm's adjusted "
             "p &lt; 0.05; conditions with no letter in common do.</p>\n<ul class=\"groups\">\n";
        // Turns the letters round, from letters per condition to conditions per letter. They were
        // given without gaps, so the first one that nobody carries ends the list.
        for (char l = 'a'; l < 'a' + 26; ++l) {
            std::vector<std::string> members;
            for (size_t c = 0; c < m.conditions.size(); ++c) {
                if (letters[c].find(l) != std::string::npos) members.push_back(m.conditions[c]);
            }
            if (members.empty()) break;
            s += "<li><b class=\"letter\">" + std::string(1, l) + "</b>: " + listed_html(members) + "</li>\n";
        }
        s += "</ul>\n";
    }
    s += "<h3>Differing pairs</h3>\n" + (differing.empty() ? std::string("<p>None at Holm's p &lt; 0.05.</p>\n")
                                                           : "<ul class=\"differing\">\n" + differing + "</ul>\n");
    // Unlike the list above, the table keeps each pair as a minus b with its sign, so that the
    // difference, t and the pair's name agree; only the verdict turns the pair round.
    s += "<details><summary>Every pair of the model</summary>\n<table class=\"pairs figures\">\n<tr><th>Pair</th>"
         "<th>Difference</th><th>SE</th><th>df</th><th>t</th><th>p</th><th>Holm's p</th><th>Verdict</th></tr>\n";
    for (const mixed_pair& q : f.pairs) {
        const std::string first = html(m.conditions[q.a]);
        const std::string second = html(m.conditions[q.b]);
        s += "<tr" + std::string(q.differs ? " class=\"differs\"" : "") + "><td>" + first + " &minus; " + second +
             "</td><td>" + fixed(q.estimate, 2) + "</td><td>" + fixed(q.se, 3) + "</td><td>" + fixed(q.df, 1) +
             "</td><td>" + fixed(q.t, 3) + "</td><td>" + p_cell(q.p) + "</td><td>" + p_cell(q.p_holm) + "</td><td>" +
             (!q.differs        ? std::string("no difference")
              : q.estimate >= 0 ? first + " &gt; " + second
                                : second + " &gt; " + first) +
             "</td></tr>\n";
    }
    s += "</table>\n</details>\n";

    json per_sample = samples_chart(a, p, "chart-samples");
    // No tick means that no sample was tested. The chart and its element are then both left out,
    // since one without the other would leave the script without a target or the page with an
    // empty box.
    if (!per_sample["ticks"].empty()) {
        charts->push_back(per_sample);
        s += "<h3>Each sample's means</h3>\n<p>The mean grade of each coded condition in each sample, the "
             "conditions in the same order and colours.</p>\n" +
             legend_html(p, p.labels, false) +
             chart_div("chart-samples", "Mean grade of each condition in each sample");
    }
    return s + "</section>\n";
}

// Whom a rule removed, as the methods say it.
std::string removed_text(const std::vector<std::string>& whom, const std::string& none) {
    // `none` is the whole phrase for the empty case, "removed no one" or "removed no block", and
    // is added unescaped; the names are escaped by listed_html.
    return whom.empty() ? none : "removed " + listed_html(whom);
}

// What was done, said from what was done: the method, the counts, each rule of the
// screening and whom it removed, the model and the family of its tests.
std::string methods_section(const analysis& a, const std::vector<listener_file>& files) {
    size_t used = 0;
    for (const listener_file& f : files) used += f.used ? 1 : 0;
    // One sample with a hidden reference is enough for the text to speak of it.
    bool has_hidden = false;
    for (const grade_analysis& g : a.samples) has_hidden = has_hidden || g.has_hidden;
    // Names are taken from what the screening recorded under the rule, not worked out again from
    // the options, so the text agrees with the exclusions made.
    auto listeners_of = [&](const char* rule) {
        std::vector<std::string> whom;
        for (const screened_listener& l : a.screened_listeners) {
            if (l.rule == rule) whom.push_back(l.listener);
        }
        return whom;
    };
    auto blocks_of = [&](const char* rule) {
        std::vector<std::string> whom;
        for (const screened_block& b : a.screened) {
            if (b.rule == rule) whom.push_back(b.listener + " in " + b.sample);
        }
        return whom;
    };
    std::vector<std::string> untested;
    for (const grade_analysis& g : a.samples) {
        if (!g.tested) untested.push_back(g.name);
    }
    std::string s = "<section id=\"methods\">\n<h2>Methods</h2>\n<p class=\"methods\">";
    s += "ABC/HR with a hidden reference" + std::string(has_hidden ? "" : " (none in this set)") + ": " +
         std::to_string(used) + " of " + std::to_string(files.size()) + " results files used, " +
         std::to_string(a.listeners.size()) + " listeners, " + std::to_string(a.samples.size()) + " samples. ";
    s += "</p>\n<p class=\"methods\">Screening, in this order: ";
    // Under keep_ranked the two rules on the hidden reference are named as not applied; otherwise
    // each is stated with its limit and with whom it removed.
    if (a.options.keep_ranked) {
        s += "the rules on grading the hidden reference below 5.0 (ranked_share, ranked_reference) were not applied "
             "(--keep-ranked); ";
    } else {
        char share[32];
        // %g writes the percentage as a person would type it, 15 or 12.5, without trailing zeros.
        // The test's level goes the same way: 0.05 times 100 gives "5".
        std::snprintf(share, sizeof share, "%g", a.options.max_ranked);
        s += "ranked_share, a listener who graded the hidden reference below 5.0 in more than " + std::string(share) +
             " % of their samples is left out whole (--max-ranked), " +
             removed_text(listeners_of(RULE_RANKED_SHARE), "removed no one") +
             "; ranked_reference, a block in which the hidden reference was graded below 5.0 is left out, " +
             removed_text(blocks_of(RULE_RANKED_REFERENCE), "removed no block") + "; ";
    }
    s += "not_graded, a block without a grade for every condition is left out, " +
         removed_text(blocks_of(RULE_NOT_GRADED), "removed no block") + "; ";
    char level[32];
    std::snprintf(level, sizeof level, "%g", a.options.t_level * 100);
    if (a.options.screen_t) {
        s += "post_screening, a listener whose difference grades are not below 0 by a one-sided t test at " +
             std::string(level) + " % is left out (--screen-t), " +
             removed_text(listeners_of(RULE_POST_SCREENING), "removed no one") + "; ";
    } else {
        // Whom the t test would have removed had it been applied. A listener for whom the test is
        // not defined is not counted, as there is no verdict.
        std::vector<std::string> would;
        for (const difference_test& t : a.post_screening) {
            if (t.defined && !t.below_zero) would.push_back(t.listener);
        }
        s += "the post-screening (a one-sided t test at " + std::string(level) +
             " % of each listener's difference grades) was reported, not applied" +
             (would.empty() ? std::string(": it finds no one") : ": it finds " + listed_html(would)) + "; ";
    }
    s += "too_few_listeners, a sample with fewer listeners than --min-listeners (" +
         std::to_string(a.options.min_listeners) + ") gets no statistics, " +
         (untested.empty() ? std::string("removed no sample") : "removed " + listed_html(untested)) + ". ";
    char seen[32];
    std::snprintf(seen, sizeof seen, "%g", a.options.min_seen);
    s += "Sessions that saw their sample's screen for less than " + std::string(seen) +
         " times its length (--min-seen) are reported as implausible, not left out: " +
         (a.implausible.empty() ? std::string("none") : std::to_string(a.implausible.size())) + ".</p>\n";
    const overall_model& m = a.overall;
    if (m.fitted) {
        s += "<p class=\"methods\">Overall: a linear mixed model with crossed random effects of listener and sample "
             "and their interactions "
             "with condition, fitted by REML; Satterthwaite's degrees of freedom. It took " +
             std::to_string(m.fit.observations) + " " + (m.grade == "difference" ? "difference grades" : "grades") +
             " of " + std::to_string(m.fit.listeners) + " listeners and " + std::to_string(m.fit.samples) +
             " samples. " + html(m.generalises) + " ";
        // Each pair is counted once: four conditions give 4 * 3 / 2 = 6. One of k and k - 1 is
        // even, so the division leaves no remainder.
        const size_t k = m.conditions.size();
        s += "The family of tests: the " + std::to_string(k * (k - 1) / 2) + " pairs of the " + std::to_string(k) +
             " coded conditions (" + listed_html(m.conditions) + ")" +
             (has_hidden ? "; the hidden reference is used for screening only" : "") +
             "; &alpha; = 0.05, Holm's adjustment over the family. ";
    } else {
        s += "<p class=\"methods\">The overall model (a linear mixed model with crossed random effects of listener and "
             "sample and their "
             "interactions with condition, fitted by REML; Satterthwaite's degrees of freedom) was not fitted: " +
             html(m.why_not) + ". ";
    }
    s += "Each sample alone: Friedman's test and Wilcoxon signed-rank tests of its pairs, Holm's adjustment over its "
         "pairs, &alpha; = 0.05.</p>\n";
    return s + "</section>\n";
}

// MUSHRA's scale in its five bands, as the listener's page labels them.
struct band {
    // The left end of the band; boxplot_svg gives each band a width of 20, so these values have to
    // stay 20 apart.
    int32_t low;
    const char* name;
};
const band BANDS[] = {{0, "Bad"}, {20, "Poor"}, {40, "Fair"}, {60, "Good"}, {80, "Excellent"}};

// One decimal is enough for coordinates in a drawing 440 units wide and keeps the SVG short.
std::string number_svg(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The scores of each condition as a box over the five bands: the box from the first to the
// third quartile, the median across it, the whiskers to the last score within 1.5
// interquartile ranges of the box, each score beyond as a ring. A row a condition, its label
// and figures above its box, so that the picture keeps its width at any size of the window.
// The hidden reference first, then the compare files by label, the anchors last.
std::string boxplot_svg(const grade_analysis& g, const palette& p, const std::string& title) {
    // Holds indices into g.conditions, with -1 for the hidden reference, which is not among the
    // conditions but has a box of its own.
    std::vector<int32_t> order;
    if (g.has_hidden && g.hidden_box.n > 0) order.push_back(-1);
    std::vector<int32_t> anchors;
    for (int32_t c : in_label_order(g)) {
        // A condition without scores has no quartiles to draw, so it gets no row.
        if (g.boxes[c].n == 0) continue;
        const bool anchor = g.conditions[c] == ANCHOR_MID || g.conditions[c] == ANCHOR_LOW;
        (anchor ? anchors : order).push_back(c);
    }
    // Byte order turned round puts anchor7 before anchor3.5, since '7' comes after '3'.
    std::sort(anchors.begin(), anchors.end(), [&](int32_t x, int32_t y) { return g.conditions[x] > g.conditions[y]; });
    order.insert(order.end(), anchors.begin(), anchors.end());
    const double width = 440, left = 6, right = 434, top = 22, row = 38;
    // The space above the rows holds the names of the bands, the 20 units below them the figures
    // of the axis. Three rows give 22 + 3 * 38 + 20 = 156.
    const double height = top + row * static_cast<double>(order.size()) + 20;
    // Maps a score from 0 to 100 onto the drawing: 0 lands at 6, 50 at 220 and 100 at 434.
    const auto x = [&](double v) { return number_svg(left + (right - left) * v / 100); };
    std::string s = "<svg class=\"boxplot\" viewBox=\"0 0 " + number_svg(width) + " " + number_svg(height) +
                    "\" role=\"img\" aria-label=\"Median, quartiles and whiskers of each condition's scores, " +
                    html(title) + "\">\n";
    // The bands are drawn before the rows because later SVG elements cover earlier ones. Each is a
    // fifth of the width, with its name centred 10 points past its low end.
    for (size_t b = 0; b < 5; ++b) {
        const int32_t lo = BANDS[b].low;
        s += "<rect x=\"" + x(lo) + "\" y=\"" + number_svg(top - 4) + "\" width=\"" + number_svg((right - left) * 0.2) +
             "\" height=\"" + number_svg(height - top - 16) + "\" fill=\"" + (b % 2 == 0 ? "#f1f1f1" : "#fafafa") +
             "\"/>\n";
        s += "<text class=\"band\" x=\"" + x(lo + 10) + "\" y=\"13\" text-anchor=\"middle\">" + BANDS[b].name +
             "</text>\n";
    }
    for (int32_t v = 0; v <= 100; v += 20) {
        // The outer two figures are set inwards from their positions; centred, "100" would run
        // over the edge of the drawing.
        const char* anchor = v == 0 ? "start" : v == 100 ? "end" : "middle";
        s += "<text class=\"tick\" x=\"" + x(v) + "\" y=\"" + number_svg(height - 4) + "\" text-anchor=\"" + anchor +
             "\">" + std::to_string(v) + "</text>\n";
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const int32_t c = order[i];
        const box_summary& b = c < 0 ? g.hidden_box : g.boxes[c];
        const std::string label = c < 0 ? HIDDEN_REFERENCE : g.conditions[c];
        const std::string colour = p.colour(label);
        // Everything in a row hangs on y. The label sits at y + 12, and the whiskers, box and
        // median are all centred on y + 25: the box runs from 17 to 33, the median line from 15 to
        // 35.
        const double y = top + row * static_cast<double>(i);
        const std::string mid = number_svg(y + 25);
        char figures[96];
        std::snprintf(figures, sizeof figures, "median %g, IQR %g to %g", b.median, b.q1, b.q3);
        // The group carries its figures as data attributes and in a title element, which browsers
        // show as a tooltip.
        s += "<g data-condition=\"" + html(label) + "\" data-median=\"" + number_text(b.median) + "\" data-q1=\"" +
             number_text(b.q1) + "\" data-q3=\"" + number_text(b.q3) + "\">\n<title>" + html(label) + ": " + figures +
             ", whiskers " + number_text(b.whisker_low) + " to " + number_text(b.whisker_high) + ", n " +
             std::to_string(b.n) + "</title>\n";
        s += "<text class=\"label\" x=\"" + number_svg(left) + "\" y=\"" + number_svg(y + 12) + "\">" + html(label) +
             " <tspan class=\"figures\">" + figures + "</tspan></text>\n";
        // One line from whisker to whisker, drawn first; the box is painted over it with a fill of
        // 0.3 opacity, so the line shows through faintly.
        s += "<line x1=\"" + x(b.whisker_low) + "\" x2=\"" + x(b.whisker_high) + "\" y1=\"" + mid + "\" y2=\"" + mid +
             "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
        for (double w : {b.whisker_low, b.whisker_high}) {
            s += "<line x1=\"" + x(w) + "\" x2=\"" + x(w) + "\" y1=\"" + number_svg(y + 20) + "\" y2=\"" +
                 number_svg(y + 30) + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
        }
        // At least one unit wide, so that a condition whose quartiles are equal still shows a box
        // and not nothing.
        s += "<rect x=\"" + x(b.q1) + "\" y=\"" + number_svg(y + 17) + "\" width=\"" +
             number_svg(std::max(1.0, (right - left) * (b.q3 - b.q1) / 100)) + "\" height=\"16\" fill=\"" + colour +
             "\" fill-opacity=\"0.3\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
        s += "<line x1=\"" + x(b.median) + "\" x2=\"" + x(b.median) + "\" y1=\"" + number_svg(y + 15) + "\" y2=\"" +
             number_svg(y + 35) + "\" stroke=\"" + colour + "\" stroke-width=\"3.5\"/>\n";
        for (double o : b.outliers) {
            s += "<circle class=\"outlier\" cx=\"" + x(o) + "\" cy=\"" + mid + "\" r=\"3.5\" fill=\"#fff\" stroke=\"" +
                 colour + "\" stroke-width=\"1.5\"/>\n";
        }
        s += "</g>\n";
    }
    return s + "</svg>\n";
}

// Serves both the set of all samples and each single sample. `id` names the chart and its element,
// and of `comments` only those whose sample is g.name are shown; the section of all samples is
// passed none.
std::string grade_section(const analysis& a, const grade_analysis& g, const palette& p, const std::string& id,
                          const std::string& title, const std::vector<listener_comment>& comments, json* charts) {
    const bool mushra = a.method == "mushra";
    const scale& sc = grades_of(a);
    std::string s = "<section class=\"sample\">\n<h2>" + html(title) + "</h2>\n";
    // An untested sample gets no chart, legend or table, and the reason stands in their place. Its
    // comments still follow below.
    if (!g.tested) {
        s += "<p>Too few listeners for the statistics: " + std::to_string(g.listeners) + ".</p>\n";
    } else {
        charts->push_back(means_chart(g, p, id, sc));
        std::vector<std::string> shown_labels;
        for (int32_t c : in_label_order(g)) shown_labels.push_back(g.conditions[c]);
        s += legend_html(p, shown_labels, g.has_hidden);
        if (mushra) {
            s += "<h3>Medians and quartiles</h3>\n<p>Each condition's scores: the box from the first to the third "
                 "quartile (type 7, linear), the median across it, the whiskers to the last score within 1.5 "
                 "interquartile ranges of the box, each score beyond as a ring.</p>\n" +
                 boxplot_svg(g, p, title) + "<h3>Means and their 95 % intervals</h3>\n";
        }
        s += chart_div(id, "Mean " + std::string(sc.name) + " and its 95% interval of each condition, " + html(title));
        s += "<p>" + std::to_string(g.blocks.size()) + " blocks of " + std::to_string(g.listeners) + " listeners. ";
        if (g.friedman.defined) {
            s += "Friedman: &chi;&sup2; = " + fixed(g.friedman.statistic, 3) + ", df " + std::to_string(g.friedman.df) +
                 ", p = " + p_cell(g.friedman.p) + ".";
        } else {
            s += "Friedman's test is not defined here.";
        }
        if (g.has_hidden) s += " The hidden reference is no condition of the tests: it is shown beside them.";
        s += "</p>\n<table class=\"figures\">\n<tr><th>Condition</th><th>n</th>" +
             std::string(mushra ? "<th>Median</th><th>IQR</th>" : "") +
             "<th>Mean</th><th>SD</th><th>95 % interval</th></tr>\n";
        bool beyond = false;
        // As in boxplot_svg, -1 stands for the hidden reference; pushed last, it gets the bottom
        // row.
        std::vector<int32_t> order = in_label_order(g);
        if (g.has_hidden) order.push_back(-1);
        for (int32_t c : order) {
            const described& d = c < 0 ? g.hidden : g.per_condition[c];
            // Read for ABC/HR as well, although only MUSHRA prints it, so g.boxes needs an entry
            // for every condition under either method.
            const box_summary& b = c < 0 ? g.hidden_box : g.boxes[c];
            const std::string label = c < 0 ? HIDDEN_REFERENCE : g.conditions[c];
            char quartiles[64];
            // The text contains the border between two cells, so this one string fills both the
            // Median and the IQR column; the headings above are added under the same condition.
            std::snprintf(quartiles, sizeof quartiles, "%.2f</td><td>%.2f &ndash; %.2f", b.median, b.q1, b.q3);
            s +=
                std::string(c < 0 ? "<tr class=\"beside\">" : "<tr>") +
                "<td class=\"label\"><span class=\"swatch\" style=\"background:" + p.colour(label) + "\"></span>" +
                (c < 0 ? html(HIDDEN_REFERENCE) + "<br><small>beside the tests: screening only</small>" : html(label)) +
                "</td><td>" + std::to_string(d.n) + "</td><td>" + (mushra ? std::string(quartiles) + "</td><td>" : "") +
                fixed(d.mean, 2) + "</td><td>" + (d.has_spread ? fixed(d.sd, 2) : "") + "</td><td>" +
                interval_cell(d, sc, &beyond) + "</td></tr>\n";
        }
        s += "</table>\n";
        if (beyond) s += beyond_note(sc);
        std::string differing;
        std::string rows;
        // The list writes a > b without looking at a sign, so it relies on a pair's first
        // condition being the higher one. Both the list and the table's rows are built in this one
        // pass and added afterwards.
        for (const pair_test& q : g.pairs) {
            const std::string hi = html(g.conditions[q.a]);
            const std::string lo = html(g.conditions[q.b]);
            if (q.differs) differing += "<li>" + hi + " &gt; " + lo + " (Holm's p = " + p_cell(q.adjusted) + ")</li>\n";
            // The n of a row is the number of differences the test used, which need not be the
            // number of blocks. A pair with neither an exact nor a normal p gets a dash as its
            // method.
            rows += "<tr" + std::string(q.differs ? " class=\"differs\"" : "") + "><td>" + hi + " &ndash; " + lo +
                    "</td><td>" + std::to_string(q.w.used) + "</td><td>" + fixed(q.w.w_plus, 1) + " / " +
                    fixed(q.w.w_minus, 1) + "</td><td>" +
                    (q.w.method == WILCOXON_EXACT    ? "exact"
                     : q.w.method == WILCOXON_NORMAL ? "normal"
                                                     : "&ndash;") +
                    "</td><td>" + p_cell(q.w.p) + "</td><td>" + p_cell(q.adjusted) + "</td></tr>\n";
        }
        s += "<h3>Differing pairs</h3>\n" + (differing.empty() ? std::string("<p>None at Holm's p &lt; 0.05.</p>\n")
                                                               : "<ul>\n" + differing + "</ul>\n");
        s += "<details><summary>Every pair: Wilcoxon signed-rank</summary>\n<table "
             "class=\"figures\">\n<tr><th>Pair</th><th>n</th>"
             "<th>W+ / W&minus; of first &minus; second</th><th>Method</th><th>p</th><th>Holm's p</th></tr>\n" +
             rows + "</table>\n</details>\n";
    }
    // Collected first, so that the heading appears only when someone commented on this sample.
    std::string said;
    for (const listener_comment& c : comments) {
        if (c.sample == g.name) said += "<li><b>" + html(c.listener) + "</b>: " + comment_html(c.text) + "</li>\n";
    }
    if (!said.empty()) s += "<h3>Comments</h3>\n<ul class=\"comments\">\n" + said + "</ul>\n";
    return s + "</section>\n";
}

// Shared by the screening sections and the ABX section. The heading stays even when there is
// nothing to list, so that a reader sees the check was made.
std::string implausible_html(const analysis& a) {
    std::string s = "<h3>Implausible sessions</h3>\n";
    if (a.implausible.empty()) return s + "<p>None.</p>\n";
    s += "<p>Reported, not left out.</p>\n<table>\n<tr><th>Listener</th><th>Sample</th><th>Why</th></tr>\n";
    for (const implausible_session& i : a.implausible) {
        s += "<tr><td>" + html(i.listener) + "</td><td>" + html(i.sample) + "</td><td>" + html(i.reason) +
             "</td></tr>\n";
    }
    return s + "</table>\n";
}

// ABX: each stimulus's share of correct answers, pooled over its listeners (the larger
// point) and each listener's (the smaller, hollow), against chance at one half.
json abx_chart(const analysis& a, const palette& p, const std::string& id) {
    const scale share{0, 1, "share correct"};
    json ticks = json::array();
    json marks = json::array();
    for (const abx_condition& c : a.abx_conditions) {
        // No answers, no share: this also keeps the division for the pooled point away from zero.
        if (c.total == 0) continue;
        const double x = static_cast<double>(ticks.size());
        // Each listener's of this stimulus; for all samples, their trials pooled first.
        std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>> each;
        for (const abx_score& s : a.abx) {
            // An empty c.sample stands for all samples together, so then only the label has to
            // match. Scores without trials are passed over, which keeps every listener's total
            // above zero.
            if (s.label != c.label || (!c.sample.empty() && s.sample != c.sample) || s.total == 0) continue;
            // A listener with several scores for the stimulus is added up before dividing: 7 of 10
            // and 9 of 10 make 16 of 20, drawn at 0.8.
            auto at = std::find_if(each.begin(), each.end(), [&](const auto& e) { return e.first == s.listener; });
            if (at == each.end()) {
                each.push_back({s.listener, {0, 0}});
                // push_back may move the vector's storage, which ends the validity of `at`, so it
                // is taken anew.
                at = each.end() - 1;
            }
            at->second.first += s.correct;
            at->second.second += s.total;
        }
        for (size_t i = 0; i < each.size(); ++i) {
            // Spreads the listeners evenly from -0.25 to 0.25 so that equal shares do not hide
            // each other: three stand at -0.25, 0 and 0.25. A single one stays in the middle,
            // which also avoids dividing by zero.
            const double aside = each.size() < 2 ? 0 : -0.25 + 0.5 * static_cast<double>(i) / (each.size() - 1);
            json m =
                mark_json(c.label, p.colour(c.label), x + aside,
                          static_cast<double>(each[i].second.first) / each[i].second.second, false, 0, 0, share, 3.5);
            m["hollow"] = true;
            marks.push_back(m);
        }
        // Pushed after the listeners' points because the script paints the marks in order; the
        // pooled point, twice their radius, so lies on top.
        marks.push_back(
            mark_json(c.label, p.colour(c.label), x, static_cast<double>(c.correct) / c.total, false, 0, 0, share, 7));
        ticks.push_back((c.sample.empty() ? std::string("all") : c.sample) + ": " + c.label);
    }
    return chart_json(id, ticks, marks, share, 0.5);
}

// The ABX section stands alone on its page, so it makes its own palette and brings its own
// comments and implausible sessions.
std::string abx_section(const analysis& a, json* charts) {
    palette p;
    // A label occurs once for each sample and may occur again for all samples together, so the
    // list is sorted and cut down to one of each, which also fixes the colours.
    for (const abx_condition& c : a.abx_conditions) p.labels.push_back(c.label);
    std::sort(p.labels.begin(), p.labels.end());
    p.labels.erase(std::unique(p.labels.begin(), p.labels.end()), p.labels.end());
    std::string s = "<section id=\"abx\">\n<h2>ABX</h2>\n";
    json chart = abx_chart(a, p, "chart-abx");
    // With no answers at all the chart, its legend and its explanation are left out; the tables
    // below are written in any case.
    if (!chart["ticks"].empty()) {
        charts->push_back(chart);
        s += "<p>Each stimulus's share of correct answers: pooled over its listeners (the larger point) and each "
             "listener's (the smaller, hollow); the dashed line is chance, one half. Binomial p of that many correct "
             "or more by guessing in the tables.</p>\n" +
             legend_html(p, p.labels, false) + chart_div("chart-abx", "Share of correct answers of each stimulus");
    }
    // The pooled count and its p first, so that they stay in view at a narrow width.
    s += "<table class=\"figures\">\n<tr><th>Sample</th><th>Condition</th><th>Correct</th><th>p</th>"
         "<th>Listeners<br>at p &lt; 0.05</th></tr>\n";
    for (const abx_condition& c : a.abx_conditions) {
        s += "<tr><td>" + (c.sample.empty() ? std::string("<b>all</b>") : html(c.sample)) + "</td><td>" +
             "<span class=\"swatch\" style=\"background:" + p.colour(c.label) + "\"></span>" + html(c.label) +
             "</td><td>" + std::to_string(c.correct) + "/" + std::to_string(c.total) + "</td><td>" + p_cell(c.p) +
             "</td><td>" + std::to_string(c.significant) + " of " + std::to_string(c.listeners) + "</td></tr>\n";
    }
    s += "</table>\n<h3>Each listener</h3>\n<table class=\"figures\">\n<tr><th>Listener</th><th>Sample</th>"
         "<th>Condition</th><th>Correct</th><th>p</th></tr>\n";
    for (const abx_score& x : a.abx) {
        s += "<tr><td>" + html(x.listener) + "</td><td>" + html(x.sample) +
             "</td><td><span class=\"swatch\" "
             "style=\"background:" +
             p.colour(x.label) + "\"></span>" + html(x.label) + "</td><td>" + std::to_string(x.correct) + "/" +
             std::to_string(x.total) + "</td><td>" + p_cell(x.p) + "</td></tr>\n";
    }
    s += "</table>\n" + implausible_html(a);
    std::string said;
    // Comments are listed for all samples at once with the sample named, as ABX has no section for
    // each sample to put them in.
    for (const listener_comment& c : a.comments) {
        said += "<li><b>" + html(c.listener) + "</b>, " + html(c.sample) + ": " + comment_html(c.text) + "</li>\n";
    }
    if (!said.empty()) s += "<h3>Comments</h3>\n<ul class=\"comments\">\n" + said + "</ul>\n";
    return s + "</section>\n";
}

// Who and what the screening left out, by which rule, and each listener's counts.
std::string screening_section(const analysis& a) {
    // The totals in the headings are followed by a breakdown by rule, and the tables below give
    // each case with its reason. An empty table is left out, but its heading with the 0 stays.
    std::string s =
        "<section>\n<h2>Screening</h2>\n<h3>Listeners screened out: " + std::to_string(a.screened_listeners.size()) +
        html(by_rule_text(listeners_by_rule(a))) + "</h3>\n";
    if (!a.screened_listeners.empty()) {
        s += "<table>\n<tr><th>Listener</th><th>Rule</th><th>Why</th><th>Blocks</th></tr>\n";
        for (const screened_listener& l : a.screened_listeners) {
            s += "<tr><td>" + html(l.listener) + "</td><td>" + html(l.rule) + "</td><td>" + html(l.reason) +
                 "</td><td>" + std::to_string(l.blocks) + "</td></tr>\n";
        }
        s += "</table>\n";
    }
    s += "<h3>Blocks screened out: " + std::to_string(a.screened.size()) + html(by_rule_text(blocks_by_rule(a))) +
         "</h3>\n";
    if (!a.screened.empty()) {
        s += "<table>\n<tr><th>Listener</th><th>Sample</th><th>Rule</th><th>Why</th></tr>\n";
        for (const screened_block& b : a.screened) {
            s += "<tr><td>" + html(b.listener) + "</td><td>" + html(b.sample) + "</td><td>" + html(b.rule) +
                 "</td><td>" + html(b.reason) + "</td></tr>\n";
        }
        s += "</table>\n";
    }
    char level[32];
    std::snprintf(level, sizeof level, "%g %%", a.options.t_level * 100);
    char share[32];
    std::snprintf(share, sizeof share, "%g %%", a.options.max_ranked);
    s += "<h3>Each listener</h3>\n<p>Ranked: the samples in which the listener graded the hidden reference below "
         "5.0, of those they graded (" +
         std::string(a.options.keep_ranked ? "kept: --keep-ranked"
                                           : "more than " + std::string(share) + " leave the listener out") +
         "). Then the post-screening: are the n difference grades (a coded slot's grade minus its pair's reference "
         "slot's) below 0 by a one-sided t test at " +
         level + " (" +
         (a.options.screen_t ? "a listener not below 0 is left out" : "reported only; --screen-t applies it") +
         ").</p>\n<table class=\"figures\">\n<tr><th>Listener</th><th>Ranked</th><th>n</th><th>Mean</th>"
         "<th>t</th><th>p</th><th>Below 0</th></tr>\n";
    // The two lists are walked side by side, so entry i of each has to belong to the same
    // listener; the name printed is that of post_screening. The loop ends with the shorter list.
    for (size_t i = 0; i < a.post_screening.size() && i < a.ranked.size(); ++i) {
        const difference_test& t = a.post_screening[i];
        const ranked_share& r = a.ranked[i];
        // The row is emphasised only when the test could be made and did not find the listener
        // below zero. One without a defined test stays plain, with a dash as the verdict.
        s += "<tr" + std::string(t.defined && !t.below_zero ? " class=\"differs\"" : "") + "><td>" + html(t.listener) +
             "</td><td>" + std::to_string(r.ranked) + " of " + std::to_string(r.samples) + "</td><td>" +
             std::to_string(t.n) + "</td><td>" + (t.n > 0 ? fixed(t.mean, 2) : "") + "</td><td>" +
             (t.has_t ? fixed(t.t, 3) : "") + "</td><td>" + (t.defined ? p_cell(t.p) : "") + "</td><td>" +
             (!t.defined     ? "&ndash;"
              : t.below_zero ? "yes"
                             : "no") +
             "</td></tr>\n";
    }
    s += "</table>\n" + implausible_html(a);
    return s + "</section>\n";
}

// MUSHRA's methods: the post-screening and whom it removed, the statistics and the model.
std::string mushra_methods(const analysis& a, const std::vector<listener_file>& files) {
    size_t used = 0;
    for (const listener_file& f : files) used += f.used ? 1 : 0;
    // Gives the finished phrase for a rule, escaped by removed_text, ready to stand in the
    // sentence.
    auto whom = [&](const char* rule) {
        std::vector<std::string> names;
        for (const screened_listener& l : a.screened_listeners) {
            if (l.rule == rule) names.push_back(l.listener);
        }
        return removed_text(names, "removed no one");
    };
    std::vector<std::string> blocks;
    // Taken without looking at the rule, and the text below puts them all under not_graded. A
    // second rule for blocks in MUSHRA would need a filter here, as blocks_of in methods_section
    // has.
    for (const screened_block& b : a.screened) blocks.push_back(b.listener + " in " + b.sample);
    std::vector<std::string> exempt;
    for (const mushra_item& i : a.mushra_items) {
        if (i.exempt) exempt.push_back(i.sample + " (" + i.signal + ")");
    }
    char share[32];
    std::snprintf(share, sizeof share, "%g", a.options.max_ranked);
    std::string s =
        "<section id=\"methods\">\n<h2>Methods</h2>\n<p class=\"methods\">MUSHRA: " + std::to_string(used) + " of " +
        std::to_string(files.size()) + " results files used, " + std::to_string(a.listeners.size()) + " listeners, " +
        std::to_string(a.samples.size()) + " samples. Each item is a sample's signal. Post-screening, " +
        (a.options.keep_ranked ? std::string("reported, not applied (--keep-ranked)") : std::string("applied")) +
        ": reference_below_90, a listener who scored the hidden reference below 90 on more than " + share +
        " % of the items they scored (--max-ranked), " + whom(RULE_REFERENCE_BELOW) +
        "; anchor_above_90, one who scored the mid anchor (anchor7, or anchor3.5 in a sample without "
        "anchor7) above 90 on more than " +
        share + " % of them, " + whom(RULE_ANCHOR_ABOVE) +
        ". An item where more than 25 % of the listeners who scored it do so is exempt from the counts: " +
        (exempt.empty() ? std::string("none") : listed_html(exempt)) +
        ". not_graded, a listener's sample without a score for every signal (a signal never played in a "
        "sample not finished) is left out, " +
        (blocks.empty() ? std::string("removed no block") : "removed " + listed_html(blocks)) + ".</p>\n";
    s += "<p class=\"methods\">Per condition, for each sample and for all samples: the median and the quartiles by "
         "linear interpolation between order statistics (type 7, R's default), and the mean with its 95 % interval "
         "from Student's t over the scores of the listeners' samples kept, one score a listener and sample, taken as "
         "independent as the recommendation takes them. ";
    // Conditions and pairs are counted from the model, so the anchors that appear in the samples'
    // own tests are not part of this family.
    const overall_model& m = a.overall;
    if (m.fitted) {
        s += "Overall: a linear mixed model of the compare files' scores (not the hidden reference's nor the "
             "anchors') with crossed random effects of listener and sample and their interactions with condition, "
             "fitted by REML; Satterthwaite's degrees of freedom; Holm's adjustment over the " +
             std::to_string(m.conditions.size() * (m.conditions.size() - 1) / 2) + " pairs of " +
             listed_html(m.conditions) + ". " + html(m.generalises) + " ";
    } else {
        s += "The overall model was not fitted: " + html(m.why_not) + ". ";
    }
    s += "Each sample alone: Friedman's test and Wilcoxon signed-rank tests of its pairs (the anchors among them, the "
         "hidden reference beside them), Holm's adjustment over its pairs, &alpha; = 0.05.</p>\n";
    return s + "</section>\n";
}

// MUSHRA's post-screening, listener by listener, the items exempt, and what each session's
// audio ran at.
std::string mushra_screening_section(const analysis& a) {
    // Differs from screening_section in its middle part: counts of items past a score of 90 take
    // the place of the t test, and the items and the sessions' audio rates get tables of their
    // own.
    std::string s = "<section id=\"screening\">\n<h2>Screening</h2>\n<h3>Listeners screened out: " +
                    std::to_string(a.screened_listeners.size()) + html(by_rule_text(listeners_by_rule(a))) + "</h3>\n";
    if (!a.screened_listeners.empty()) {
        s += "<table>\n<tr><th>Listener</th><th>Rule</th><th>Why</th><th>Blocks</th></tr>\n";
        for (const screened_listener& l : a.screened_listeners) {
            s += "<tr><td>" + html(l.listener) + "</td><td>" + html(l.rule) + "</td><td>" + html(l.reason) +
                 "</td><td>" + std::to_string(l.blocks) + "</td></tr>\n";
        }
        s += "</table>\n";
    }
    s += "<h3>Blocks screened out: " + std::to_string(a.screened.size()) + html(by_rule_text(blocks_by_rule(a))) +
         "</h3>\n";
    if (!a.screened.empty()) {
        s += "<table>\n<tr><th>Listener</th><th>Sample</th><th>Rule</th><th>Why</th></tr>\n";
        for (const screened_block& b : a.screened) {
            s += "<tr><td>" + html(b.listener) + "</td><td>" + html(b.sample) + "</td><td>" + html(b.rule) +
                 "</td><td>" + html(b.reason) + "</td></tr>\n";
        }
        s += "</table>\n";
    }
    char share[32];
    std::snprintf(share, sizeof share, "%g %%", a.options.max_ranked);
    s += "<h3>Each listener</h3>\n<p>Of the items each listener scored: the hidden reference below 90, and the mid "
         "anchor above 90, on items not exempt (exempt ones in brackets); more than " +
         std::string(share) + " " +
         (a.options.keep_ranked ? std::string("is reported only (--keep-ranked)") : "leaves the listener out") +
         ".</p>\n<table class=\"figures mushra-screening\">\n<tr><th>Listener</th><th>Reference<br>below 90</th>"
         "<th>%</th><th>Anchor<br>above 90</th><th>%</th><th>Out</th></tr>\n";
    for (const mushra_screen& m : a.mushra_screens) {
        // Written as "3 of 12 (1)": the items past the limit, the items counted, and in brackets
        // the exempt ones, left out when there are none.
        const auto count = [](const mushra_count& c) {
            return std::to_string(c.past) + " of " + std::to_string(c.items) +
                   (c.exempt > 0 ? " (" + std::to_string(c.exempt) + ")" : "");
        };
        // Either of the two counts is enough to mark the listener.
        const bool over = m.reference.over || m.anchor.over;
        s += "<tr" + std::string(over ? " class=\"differs\"" : "") + " data-listener=\"" + html(m.listener) +
             "\"><td>" + html(m.listener) + "</td><td>" + count(m.reference) + "</td><td>" +
             fixed(m.reference.percent, 1) + "</td><td>" + count(m.anchor) + "</td><td>" + fixed(m.anchor.percent, 1) +
             "</td><td>" + (over ? "yes" : "no") + "</td></tr>\n";
    }
    s += "</table>\n<h3>Items</h3>\n<p>Each sample's hidden reference and mid anchor: the listeners who scored it "
         "past 90 (below for the reference, above for the anchor); more than 25 % makes the item exempt.</p>\n"
         "<table class=\"figures\">\n<tr><th>Sample</th><th>Signal</th><th>Past 90</th><th>%</th><th>Exempt</th>"
         "</tr>\n";
    for (const mushra_item& i : a.mushra_items) {
        s += "<tr" + std::string(i.exempt ? " class=\"differs\"" : "") + "><td>" + html(i.sample) + "</td><td>" +
             html(i.signal) + "</td><td>" + std::to_string(i.past) + " of " + std::to_string(i.listeners) +
             "</td><td>" + fixed(i.percent, 1) + "</td><td>" + (i.exempt ? "yes" : "no") + "</td></tr>\n";
    }
    s += "</table>\n<h3>Sessions</h3>\n<p>What each listener's page played at: a rate other than the files' means "
         "the browser resampled what they heard (reported, not left out); and the time they spent in "
         "training.</p>\n<table class=\"figures\">\n<tr><th>Listener</th><th>Audio</th><th>Device</th>"
         "<th>Latency</th><th>Training</th><th>Resampled</th></tr>\n";
    // A negative latency or training time means there is no value, while zero is a value and is
    // printed. A device rate needs to be above zero. Latency is held in seconds: 0.0123 is shown
    // as 12.3 ms.
    for (const session_rates& r : a.sessions) {
        s += "<tr" + std::string(r.resampled ? " class=\"differs\"" : "") + "><td>" + html(r.listener) + "</td><td>" +
             fixed(r.context_rate, 0) + " Hz</td><td>" +
             (r.device_rate > 0 ? fixed(r.device_rate, 0) + " Hz" : "&ndash;") + "</td><td>" +
             (r.output_latency >= 0 ? fixed(r.output_latency * 1000, 1) + " ms" : "&ndash;") + "</td><td>" +
             (r.trained_seconds >= 0 ? fixed(r.trained_seconds, 0) + " s" : "none") + "</td><td class=\"label\">" +
             (r.resampled ? html(r.reason) : std::string("no")) + "</td></tr>\n";
    }
    s += "</table>\n" + implausible_html(a);
    return s + "</section>\n";
}

// The class names are those the sections write into their HTML, so renaming one means changing
// both. The minimum height of .chart keeps room on the page before the script has drawn anything.
const char* const STYLE = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; padding: 1em; max-width: 62em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; border-top: 1px solid #ccc; padding-top: .6em; }
h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: .5em 0; display: block; overflow-x: auto; max-width: 100%; }
th, td { padding: .2em .6em; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
tr.differs td { font-weight: bold; }
tr.beside td { color: #666; }
.beyond { color: #a33; font-weight: bold; }
.note { font-size: .9em; color: #444; }
.cut { color: #666; font-style: italic; }
.chart { width: 100%; min-height: 300px; }
.boxplot { display: block; width: 100%; max-width: 560px; height: auto; margin: .5em 0; font-family: system-ui, sans-serif; }
.boxplot .band { font-size: 12px; fill: #555; }
.boxplot .tick { font-size: 12px; fill: #555; }
.boxplot .label { font-size: 14px; fill: #222; }
.boxplot .figures { fill: #555; font-size: 12.5px; }
.legend { list-style: none; padding: 0; margin: .5em 0 .2em; display: flex; flex-wrap: wrap; gap: .2em 1.2em; }
.legend li.beside { color: #666; }
.swatch { display: inline-block; width: .85em; height: .85em; border-radius: 50%; margin-right: .35em;
          vertical-align: -.05em; }
table.figures td { white-space: nowrap; }
table.figures td.label { white-space: normal; min-width: 6em; }
.letters, .letter { font-family: ui-monospace, monospace; font-weight: bold; }
.groups li, .differing li { margin: .15em 0; }
.why-not { border-left: 4px solid #a33; padding-left: .6em; }
.methods { max-width: 48em; }
summary { cursor: pointer; }
.ids { word-break: break-all; font-family: monospace; font-size: .9em; }
.notice pre { white-space: pre-wrap; font-size: .85em; }
@media (max-width: 520px) {
  body { padding: .6em; font-size: 14px; }
  th, td { padding: .2em .4em; }
}
)";

// Draws each chart: its marks along x by the ticks' index, named by the axis; a label too
// long to stand level under its tick stands upright, so that none is cut.
const char* const SCRIPT = R"(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('chart-data').textContent);
  var plots = [];
  // A point at each mean, and over its interval a bar with caps; an end the scale cut gets
  // an arrowhead pointing on past it instead.
  function marks(c) {
    return { hooks: { draw: [function (u) {
      var ctx = u.ctx;
      var dpr = devicePixelRatio || 1;
      var cap = 6 * dpr;
      ctx.save();
      ctx.lineWidth = 2 * dpr;
      if (c.chance !== undefined) {
        var yc = u.valToPos(c.chance, 'y', true);
        ctx.strokeStyle = '#555555';
        ctx.setLineDash([5 * dpr, 4 * dpr]);
        ctx.beginPath(); ctx.moveTo(u.bbox.left, yc); ctx.lineTo(u.bbox.left + u.bbox.width, yc); ctx.stroke();
        ctx.setLineDash([]);
      }
      c.marks.forEach(function (m) {
        ctx.strokeStyle = m.colour;
        ctx.fillStyle = m.colour;
        var x = u.valToPos(m.x, 'x', true);
        if (m.low !== undefined) {
          var y0 = u.valToPos(m.low, 'y', true);
          var y1 = u.valToPos(m.high, 'y', true);
          ctx.beginPath();
          ctx.moveTo(x, y0); ctx.lineTo(x, y1);
          if (!m.lowCut) { ctx.moveTo(x - cap, y0); ctx.lineTo(x + cap, y0); }
          if (!m.highCut) { ctx.moveTo(x - cap, y1); ctx.lineTo(x + cap, y1); }
          ctx.stroke();
          [[m.lowCut, y0, -1], [m.highCut, y1, 1]].forEach(function (end) {
            if (!end[0]) return;
            ctx.beginPath();
            ctx.moveTo(x, end[1]);
            ctx.lineTo(x - cap, end[1] + end[2] * 1.6 * cap);
            ctx.lineTo(x + cap, end[1] + end[2] * 1.6 * cap);
            ctx.closePath();
            ctx.fill();
          });
        }
        ctx.beginPath();
        ctx.arc(x, u.valToPos(m.mean, 'y', true), m.r * dpr, 0, 2 * Math.PI);
        if (m.hollow) {
          ctx.lineWidth = 1.5 * dpr;
          ctx.stroke();
          ctx.lineWidth = 2 * dpr;
        } else {
          ctx.fill();
        }
      });
      ctx.restore();
    }] } };
  }
  function draw(c) {
    var el = document.getElementById(c.id);
    var xs = c.ticks.map(function (_, i) { return i; });
    var width = el.clientWidth;
    // A label breaks at its spaces into lines that fit its tick's share of the width, about
    // 7.5 px a character; where a word will not fit, every label stands upright instead.
    var fit = Math.max(3, Math.floor((width - 60) / Math.max(1, c.ticks.length) / 7.5));
    var lines = c.ticks.map(function (t) {
      var out = [''];
      var words = t.split(' ');
      for (var i = 0; i < words.length; i++) {
        if (words[i].length > fit) return null;
        var last = out.length - 1;
        if (out[last] === '') out[last] = words[i];
        else if (out[last].length + 1 + words[i].length <= fit) out[last] += ' ' + words[i];
        else out.push(words[i]);
      }
      return out;
    });
    var upright = lines.some(function (l) { return l === null; });
    var longest = Math.max.apply(null, c.ticks.map(function (t) { return t.length; }).concat([1]));
    var rows = upright ? 1 : Math.max.apply(null, lines.map(function (l) { return l.length; }));
    var labels = upright ? c.ticks : lines.map(function (l) { return l.join('\n'); });
    var size = upright ? Math.min(200, longest * 7.5) + 16 : 26 + 13 * rows;
    var opts = {
      width: width, height: 260 + size,
      legend: { show: false }, cursor: { show: false },
      scales: { x: { time: false, range: [-0.5, c.ticks.length - 0.5] },
                y: { range: c.range } },
      axes: [
        { splits: function () { return xs; }, values: function (u, s) {
            return s.map(function (i) { return labels[i] === undefined ? '' : labels[i]; }); },
          rotate: upright ? -90 : 0, size: size,
          grid: { show: false } },
        { label: c.axis, size: 50 }
      ],
      series: [{}, { label: 'mean', width: 0, points: { show: false } }],
      plugins: [marks(c)]
    };
    el.textContent = '';
    plots.push({ c: c, plot: new uPlot(opts, [xs, xs.map(function () { return null; })], el) });
  }
  data.forEach(draw);
  var last = window.innerWidth;
  window.addEventListener('resize', function () {
    if (window.innerWidth === last) return;
    last = window.innerWidth;
    var old = plots;
    plots = [];
    old.forEach(function (p) { p.plot.destroy(); draw(p.c); });
  });
  document.body.setAttribute('data-charts', String(plots.length));
})();
)";

}  // namespace

// The sections are built first because they fill `charts`, which is written out only after the
// last of them. The head, the list of files, the notices and the scripts are then put around the
// finished body.
std::string analysis_html(const analysis& a, const test_key& key, const std::vector<listener_file>& files) {
    json charts = json::array();
    std::string body;
    if (a.method == "abx") {
        body += abx_section(a, &charts);
    } else {
        // Made once and passed to every section that follows, which is what keeps a condition's
        // colour the same down the page.
        const palette p = page_palette(a);
        body += overview_section(a, p, &charts);
        body += a.method == "mushra" ? mushra_methods(a, files) : methods_section(a, files);
        // An empty list of comments is passed, since each comment is shown under its own sample.
        body += grade_section(a, a.all, p, "chart-all", "All samples, block by block", {}, &charts);
        if (!a.all_left_out.empty()) {
            std::string left;
            for (const std::string& l : a.all_left_out) left += (left.empty() ? "" : ", ") + html(l);
            body += "<p>Not in every sample, so not in the picture of all samples: " + left + ".</p>\n";
        }
        for (size_t i = 0; i < a.samples.size(); ++i) {
            // The id comes from the sample's index, not its name: it stays unique, needs no
            // escaping and cannot meet "chart-all", "chart-overall" or "chart-samples".
            body += grade_section(a, a.samples[i], p, "chart-" + std::to_string(i), "Sample " + a.samples[i].name,
                                  a.comments, &charts);
        }
        body += a.method == "mushra" ? mushra_screening_section(a) : screening_section(a);
    }
    // Every file given is listed, used or not, and an unused one with its reason.
    std::string inputs = "<table>\n<tr><th>File</th><th>Listener</th><th>Used</th></tr>\n";
    for (const listener_file& f : files) {
        inputs += "<tr><td>" + html(f.path) + "</td><td>" + html(f.listener) + "</td><td>" +
                  (f.used ? std::string("yes") : "no: " + html(f.reason)) + "</td></tr>\n";
    }
    inputs += "</table>\n";

    // In a <script> element: "<" escaped, so that no text of a label can end it.
    std::string data = charts.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string safe;
    for (char c : data) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);

    const std::string licence = bytes_text(UPLOT_LICENSE, UPLOT_LICENSE_SIZE);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Listening test results</title>\n<style>\n";
    // uPlot's style comes before the page's own, so that at equal specificity the page's rules
    // win.
    page += bytes_text(UPLOT_CSS, UPLOT_CSS_SIZE);
    page += STYLE;
    page += "</style>\n</head>\n<body>\n<h1>Listening test results</h1>\n";
    page += "<p>Test <span class=\"ids\">" + key.test_id + "</span>, " +
            (a.method == "abx"      ? std::string("ABX")
             : a.method == "mushra" ? "MUSHRA"
                                    : "ABC/HR") +
            ", " + std::to_string(a.listeners.size()) + " listeners" +
            (a.options.keep_ranked ? a.method == "mushra" ? ", the post-screening reported, not applied"
                                                          : ", blocks that ranked the hidden reference kept"
                                   : "") +
            ". Written by alignex5-results " + ALIGNEX_VERSION +
            "; the numbers are in analysis.json beside this page.</p>\n";
    page += body;
    page += "<section>\n<h2>Results files</h2>\n" + inputs + "</section>\n";
    // UPLOT_VERSION is joined to the text beside it by the compiler, so it has to be a string
    // literal.
    page += "<section class=\"notice\">\n<h2>Notices</h2>\n<p>The pictures are drawn with uPlot " UPLOT_VERSION
            ", which this page carries, under the MIT licence:</p>\n<pre>" +
            html_text(licence) + "</pre>\n</section>\n";
    // The order matters: the charts' elements and their data come first, then uPlot, then the
    // script that draws. That one runs as soon as the browser reaches it and looks for all three.
    page += "<script type=\"application/json\" id=\"chart-data\">" + safe + "</script>\n";
    page += "<script>\n/* uPlot " UPLOT_VERSION ", MIT licence: see the notice above. */\n";
    page += bytes_text(UPLOT_JS, UPLOT_JS_SIZE);
    page += "\n</script>\n<script>" + std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
    return page;
}
