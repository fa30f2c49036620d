#include "results/page.h"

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

// A comment keeps its line breaks.
std::string comment_html(const std::string& text) {
    std::string out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        out += html(text.substr(at, end - at)) + "<br>";
    }
    return out + html(text.substr(at));
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string p_cell(double p) {
    char text[32];
    std::snprintf(text, sizeof text, p < 0.0001 ? "%.1e" : "%.4f", p);
    return text;
}

std::string bytes_text(const unsigned char* b, unsigned long n) { return std::string(b, b + n); }

// The chart's data: conditions sorted by mean, highest first.
json chart_json(const grade_analysis& g, const std::string& id, const std::string& title) {
    json labels = json::array();
    json mean = json::array();
    json low = json::array();
    json high = json::array();
    for (int32_t c : by_mean(g)) {
        const described& d = g.per_condition[c];
        labels.push_back(g.conditions[c]);
        mean.push_back(d.mean);
        low.push_back(d.has_spread ? json(d.low) : json(d.mean));
        high.push_back(d.has_spread ? json(d.high) : json(d.mean));
    }
    return {{"id", id}, {"title", title}, {"labels", labels}, {"mean", mean}, {"low", low}, {"high", high}};
}

std::string grade_section(const grade_analysis& g, const std::string& id, const std::string& title,
                          const std::vector<listener_comment>& comments, json* charts) {
    std::string s = "<section>\n<h2>" + html(title) + "</h2>\n";
    if (!g.tested) {
        s += "<p>Too few listeners for the statistics: " + std::to_string(g.listeners) + ".</p>\n";
    } else {
        charts->push_back(chart_json(g, id, title));
        s += "<div class=\"chart\" id=\"" + id +
             "\" role=\"img\" aria-label=\"Mean grade and its 95% interval of each condition, " + html(title) +
             "\"></div>\n";
        s += "<p>" + std::to_string(g.blocks.size()) + " blocks of " + std::to_string(g.listeners) + " listeners. ";
        if (g.friedman.defined) {
            s += "Friedman: &chi;&sup2; = " + fixed(g.friedman.statistic, 3) + ", df " + std::to_string(g.friedman.df) +
                 ", p = " + p_cell(g.friedman.p) + ".";
        } else {
            s += "Friedman's test is not defined here.";
        }
        s += "</p>\n<table>\n<tr><th>Condition</th><th>n</th><th>Mean</th><th>SD</th><th>95 % interval</th></tr>\n";
        for (int32_t c : by_mean(g)) {
            const described& d = g.per_condition[c];
            s += "<tr><td>" + html(g.conditions[c]) + "</td><td>" + std::to_string(d.n) + "</td><td>" +
                 fixed(d.mean, 2) + "</td><td>" + (d.has_spread ? fixed(d.sd, 2) : "") + "</td><td>" +
                 (d.has_spread ? fixed(d.low, 2) + " &ndash; " + fixed(d.high, 2) : "") + "</td></tr>\n";
        }
        s += "</table>\n";
        std::string differing;
        std::string rows;
        for (const pair_test& p : g.pairs) {
            const bool a_higher = g.per_condition[p.a].mean >= g.per_condition[p.b].mean;
            const std::string hi = html(g.conditions[a_higher ? p.a : p.b]);
            const std::string lo = html(g.conditions[a_higher ? p.b : p.a]);
            if (p.differs) differing += "<li>" + hi + " &gt; " + lo + " (Holm's p = " + p_cell(p.adjusted) + ")</li>\n";
            rows += "<tr" + std::string(p.differs ? " class=\"differs\"" : "") + "><td>" + hi + " &ndash; " + lo +
                    "</td><td>" + std::to_string(p.w.used) + "</td><td>" + fixed(p.w.w_plus, 1) + " / " +
                    fixed(p.w.w_minus, 1) + "</td><td>" +
                    (p.w.method == WILCOXON_EXACT    ? "exact"
                     : p.w.method == WILCOXON_NORMAL ? "normal"
                                                     : "&ndash;") +
                    "</td><td>" + p_cell(p.w.p) + "</td><td>" + p_cell(p.adjusted) + "</td></tr>\n";
        }
        s += "<h3>Differing pairs</h3>\n" + (differing.empty() ? std::string("<p>None at Holm's p &lt; 0.05.</p>\n")
                                                               : "<ul>\n" + differing + "</ul>\n");
        s += "<details><summary>Every pair: Wilcoxon signed-rank</summary>\n<table>\n<tr><th>Pair</th><th>n</th>"
             "<th>W+ / W&minus;</th><th>Method</th><th>p</th><th>Holm's p</th></tr>\n" +
             rows + "</table>\n</details>\n";
    }
    std::string said;
    for (const listener_comment& c : comments) {
        if (c.sample == g.name) said += "<li><b>" + html(c.listener) + "</b>: " + comment_html(c.text) + "</li>\n";
    }
    if (!said.empty()) s += "<h3>Comments</h3>\n<ul class=\"comments\">\n" + said + "</ul>\n";
    return s + "</section>\n";
}

std::string abx_section(const analysis& a) {
    std::string s =
        "<section>\n<h2>ABX</h2>\n<table>\n<tr><th>Sample</th><th>Condition</th><th>Listeners</th>"
        "<th>p &lt; 0.05</th><th>Pooled</th><th>p</th></tr>\n";
    for (const abx_condition& c : a.abx_conditions) {
        s += "<tr><td>" + (c.sample.empty() ? std::string("<b>all</b>") : html(c.sample)) + "</td><td>" +
             html(c.label) + "</td><td>" + std::to_string(c.listeners) + "</td><td>" + std::to_string(c.significant) +
             "</td><td>" + std::to_string(c.correct) + "/" + std::to_string(c.total) + "</td><td>" + p_cell(c.p) +
             "</td></tr>\n";
    }
    s += "</table>\n<h3>Each listener</h3>\n<table>\n<tr><th>Listener</th><th>Sample</th><th>Condition</th>"
         "<th>Correct</th><th>p</th></tr>\n";
    for (const abx_score& x : a.abx) {
        s += "<tr><td>" + html(x.listener) + "</td><td>" + html(x.sample) + "</td><td>" + html(x.label) + "</td><td>" +
             std::to_string(x.correct) + "/" + std::to_string(x.total) + "</td><td>" + p_cell(x.p) + "</td></tr>\n";
    }
    s += "</table>\n";
    std::string said;
    for (const listener_comment& c : a.comments) {
        said += "<li><b>" + html(c.listener) + "</b>, " + html(c.sample) + ": " + comment_html(c.text) + "</li>\n";
    }
    if (!said.empty()) s += "<h3>Comments</h3>\n<ul class=\"comments\">\n" + said + "</ul>\n";
    return s + "</section>\n";
}

const char* const STYLE = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 0 auto; padding: 1em; max-width: 62em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; border-top: 1px solid #ccc; padding-top: .6em; }
h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: .5em 0; display: block; overflow-x: auto; }
th, td { padding: .2em .6em; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
tr.differs td { font-weight: bold; }
.chart { width: 100%; min-height: 320px; }
.ids { word-break: break-all; font-family: monospace; font-size: .9em; }
.notice pre { white-space: pre-wrap; font-size: .85em; }
)";

// Draws each chart: a point at each condition's mean and a bar over its interval, the
// conditions along x by their index, named by the axis.
const char* const SCRIPT = R"(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('chart-data').textContent);
  var plots = [];
  function intervalBars(c) {
    return { hooks: { draw: [function (u) {
      var ctx = u.ctx;
      ctx.save();
      ctx.strokeStyle = '#1f5fa8';
      ctx.lineWidth = 2 * devicePixelRatio;
      var cap = 6 * devicePixelRatio;
      for (var i = 0; i < c.mean.length; i++) {
        var x = u.valToPos(i, 'x', true);
        var y0 = u.valToPos(c.low[i], 'y', true);
        var y1 = u.valToPos(c.high[i], 'y', true);
        ctx.beginPath();
        ctx.moveTo(x, y0); ctx.lineTo(x, y1);
        ctx.moveTo(x - cap, y0); ctx.lineTo(x + cap, y0);
        ctx.moveTo(x - cap, y1); ctx.lineTo(x + cap, y1);
        ctx.stroke();
      }
      ctx.restore();
    }] } };
  }
  function draw(c) {
    var el = document.getElementById(c.id);
    var xs = c.labels.map(function (_, i) { return i; });
    var lo = Math.min.apply(null, [1].concat(c.low));
    var hi = Math.max.apply(null, [5].concat(c.high));
    var narrow = el.clientWidth < 560;
    var opts = {
      width: el.clientWidth, height: 320,
      legend: { show: false }, cursor: { show: false },
      scales: { x: { time: false, range: [-0.5, c.labels.length - 0.5] },
                y: { range: [Math.floor(lo * 2) / 2, Math.ceil(hi * 2) / 2] } },
      axes: [
        { splits: function () { return xs; }, values: function (u, s) {
            return s.map(function (i) { return c.labels[i] === undefined ? '' : c.labels[i]; }); },
          rotate: narrow ? -40 : 0, size: narrow ? 90 : 40, grid: { show: false } },
        { label: 'grade', size: 50 }
      ],
      series: [{}, { label: 'mean', stroke: '#1f5fa8', width: 0,
                     points: { show: true, size: 10, fill: '#1f5fa8', stroke: '#1f5fa8' } }],
      plugins: [intervalBars(c)]
    };
    el.textContent = '';
    plots.push({ el: el, plot: new uPlot(opts, [xs, c.mean], el), c: c, narrow: narrow });
  }
  data.forEach(draw);
  window.addEventListener('resize', function () {
    var old = plots;
    plots = [];
    old.forEach(function (p) { p.plot.destroy(); draw(p.c); });
  });
  document.body.setAttribute('data-charts', String(plots.length));
})();
)";

}  // namespace

std::string analysis_html(const analysis& a, const test_key& key, const std::vector<listener_file>& files) {
    json charts = json::array();
    std::string body;
    if (a.method == "abx") {
        body += abx_section(a);
    } else {
        body += grade_section(a.all, "chart-all", "All samples", {}, &charts);
        if (!a.all_left_out.empty()) {
            std::string left;
            for (const std::string& l : a.all_left_out) left += (left.empty() ? "" : ", ") + html(l);
            body += "<p>Not in every sample, so not in the picture of all samples: " + left + ".</p>\n";
        }
        for (size_t i = 0; i < a.samples.size(); ++i) {
            body += grade_section(a.samples[i], "chart-" + std::to_string(i), "Sample " + a.samples[i].name, a.comments,
                                  &charts);
        }
        body += "<section>\n<h2>Blocks screened out</h2>\n";
        if (a.screened.empty()) {
            body += "<p>None.</p>\n";
        } else {
            body += "<table>\n<tr><th>Listener</th><th>Sample</th><th>Why</th></tr>\n";
            for (const screened_block& s : a.screened) {
                body += "<tr><td>" + html(s.listener) + "</td><td>" + html(s.sample) + "</td><td>" + html(s.reason) +
                        "</td></tr>\n";
            }
            body += "</table>\n";
        }
        body += "</section>\n";
    }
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
    page += bytes_text(UPLOT_CSS, UPLOT_CSS_SIZE);
    page += STYLE;
    page += "</style>\n</head>\n<body>\n<h1>Listening test results</h1>\n";
    page += "<p>Test <span class=\"ids\">" + key.test_id + "</span>, " +
            (a.method == "abx" ? std::string("ABX") : "ABC/HR") + ", " + std::to_string(a.listeners.size()) +
            " listeners" + (a.options.keep_ranked ? ", blocks that ranked the hidden reference kept" : "") +
            ". Written by alignex5-results " + ALIGNEX_VERSION +
            "; the numbers are in analysis.json beside this page.</p>\n";
    page += body;
    page += "<section>\n<h2>Results files</h2>\n" + inputs + "</section>\n";
    page += "<section class=\"notice\">\n<h2>Notices</h2>\n<p>The pictures are drawn with uPlot " UPLOT_VERSION
            ", which this page carries, under the MIT licence:</p>\n<pre>" +
            html_text(licence) + "</pre>\n</section>\n";
    page += "<script type=\"application/json\" id=\"chart-data\">" + safe + "</script>\n";
    page += "<script>\n/* uPlot " UPLOT_VERSION ", MIT licence: see the notice above. */\n";
    page += bytes_text(UPLOT_JS, UPLOT_JS_SIZE);
    page += "\n</script>\n<script>" + std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
    return page;
}
