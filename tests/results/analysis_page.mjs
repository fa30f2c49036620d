// analysis.html opened from disk in headless chromium: a listener's set from alignex5-batch,
// results files written as the listener's page writes them, alignex5-results run on them.
// ABC/HR: the overall model's means with their intervals drawn first, one colour a coded
// condition with a legend naming each once; the letters of the groups that do not differ as
// analysis.json's pairs say; the methods naming the rule that removed a listener and the
// model; each sample's picture in the model's order, the hidden reference beside it in
// grey, an interval past the scale drawn to its end and marked in the table; a long comment
// cut with a mark; nothing wider than a 400 px window but the tables that scroll in their
// own box. Without a model (one listener) the page says why. ABX: each stimulus's share
// correct drawn and tabled. Always: nothing asked for but the page, no script error.
// Screenshots (the first screen, and the whole page) go to ALIGNEX_SHOTS.
//
// MUSHRA: each condition's boxplot over the five bands, its median where analysis.json puts
// it, the hidden reference first and the anchors last; the post-screening per listener with
// the item exempt, and the resampled session named.
//
//   ALIGNEX_OUTDIR=... ALIGNEX_ABX_OUTDIR=... ALIGNEX_MUSHRA_OUTDIR=... ALIGNEX_RESULTS=.../alignex5-results ALIGNEX_SHOTS=... \
//       node --test analysis_page.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { launchBrowser, envPath, watchedPage } from '../../web/tests/browser.mjs';

const outdir = envPath('ALIGNEX_OUTDIR');
const abxOutdir = envPath('ALIGNEX_ABX_OUTDIR');
const mushraOutdir = envPath('ALIGNEX_MUSHRA_OUTDIR');
const program = envPath('ALIGNEX_RESULTS');
const shots = envPath('ALIGNEX_SHOTS');

// The set's id as the listener's page takes it: the SHA-256 of the sums' lines of .wav files.
function testId(dir) {
    const lines = fs.readFileSync(path.join(dir, 'listener', 'SHA256SUMS'), 'utf8').split('\n');
    const wav = lines.filter((l) => l.endsWith('.wav')).map((l) => l + '\n').join('');
    return crypto.createHash('sha256').update(wav).digest('hex');
}

function key(dir) {
    const rows = fs.readFileSync(path.join(dir, 'key.csv'), 'utf8').trim().split('\n').slice(1);
    return rows.map((r) => {
        const [sample, name, label] = r.split(',');
        return { sample, name, label };
    });
}

// The first sample's lossy1 as five listeners grade it: near the top, so that its interval
// (4.82 -+ 0.33) reaches past 5.0.
const NEAR_THE_TOP = [50, 50, 47, 50, 44];
// A comment longer than the page shows: cut there, whole in analysis.json.
const LONG_COMMENT = 'the cymbals ring on. '.repeat(110);
const LISTENERS = ['Ann', 'Bob', 'Cy', 'Dee', 'Eve'];
// Fay grades the reference slot below 5.0 in every sample: ranked_share leaves her out.
const RANKED = 'Fay';

function results(dir, listener, method, samples) {
    return {
        format: 1, test_id: testId(dir), method, listener, page_version: '5.0.2', user_agent: 'test',
        context_rate: 44100, started: '2027-01-02T10:00:00Z', saved: '2027-01-02T10:40:00Z', samples,
    };
}

// Five listeners who hear lossy1 apart from lossy2 and lossy3 (a copy of lossy2, graded
// alike give or take a little), each a little differently; and Fay.
function writeResults(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const base = { 'hidden reference': 50, lossy1: 38, lossy2: 27, lossy3: 28 };
    const entries = key(outdir);
    const samples = [...new Set(entries.map((e) => e.sample))];
    [...LISTENERS, RANKED].forEach((listener, i) => {
        const ranked = listener === RANKED;
        const r = results(outdir, listener, 'abchr', samples.map((s, k) => ({
            name: s, complete: true, comment: i === 0 ? `${s}: the cymbals give it away` : i === 1 && k === 0 ? LONG_COMMENT : '',
            seconds: 200,
            stimuli: entries.filter((e) => e.sample === s).map((e, j) => {
                const coded = e.label !== 'hidden reference';
                const jitter = coded ? ((i * 7 + k * 3 + j * 5) % 5) - 2 : 0;
                const tenths = k === 0 && e.label === 'lossy1' && !ranked ? NEAR_THE_TOP[i]
                    : Math.max(10, Math.min(50, base[e.label] + jitter - ((i + k) % 3) * (coded ? 3 : 0)));
                // Her lossy1: the reference slot lowered, so the coded one stays at 5.0.
                const reference = ranked && e.label === 'lossy1' ? 40 : 50;
                const graded = reference < 50 ? 50 : tenths;
                return { file: e.name, slots: [graded / 10, reference / 10], reference_slot: 2, grade: graded / 10,
                    ranked_reference: reference < 50, plays: [2, 1] };
            }),
        })));
        fs.writeFileSync(path.join(dir, `${listener}.json`), JSON.stringify(r, null, 1));
    });
    return samples;
}

// Three listeners' ABX trials: lossy1 heard (most right), lossy2 and lossy3 guessed.
function writeAbxResults(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const entries = key(abxOutdir);
    const samples = [...new Set(entries.map((e) => e.sample))];
    ['Ann', 'Bob', 'Cy'].forEach((listener, i) => {
        const r = results(abxOutdir, listener, 'abx', samples.map((s, k) => ({
            name: s, complete: true, comment: '', seconds: 200,
            stimuli: entries.filter((e) => e.sample === s).map((e) => ({
                file: e.name, total: 16, correct: e.label === 'lossy1' ? 14 + ((i + k) % 3) : 7 + ((i + 2 * k) % 4),
            })),
        })));
        fs.writeFileSync(path.join(dir, `${listener}.json`), JSON.stringify(r, null, 1));
    });
}

// For each of `colours` (#rrggbb), in the canvas of chart `id`: its pixels, the mean column
// of them, and their highest row (0 at the top).
async function colourPixels(page, id, colours) {
    return page.evaluate((chartId, wanted) => {
        const canvas = document.getElementById(chartId)?.querySelector('canvas');
        if (!canvas) return null;
        const { width, height } = canvas;
        const px = canvas.getContext('2d').getImageData(0, 0, width, height).data;
        const rgb = wanted.map((h) => [1, 3, 5].map((o) => parseInt(h.slice(o, o + 2), 16)));
        const found = wanted.map(() => ({ n: 0, sumX: 0, top: height }));
        for (let y = 0; y < height; y++) {
            for (let x = 0; x < width; x++) {
                const o = (y * width + x) * 4;
                if (px[o + 3] < 200) continue;
                rgb.forEach((c, i) => {
                    if (Math.abs(px[o] - c[0]) < 20 && Math.abs(px[o + 1] - c[1]) < 20 && Math.abs(px[o + 2] - c[2]) < 20) {
                        found[i].n++;
                        found[i].sumX += x;
                        found[i].top = Math.min(found[i].top, y);
                    }
                });
            }
        }
        return found.map((f) => ({ n: f.n, x: f.n ? f.sumX / f.n : -1, top: f.top }));
    }, id, colours);
}

// The colour each legend of `scope` gives a label: label -> #rrggbb, and the labels in order.
async function legends(page, scope) {
    return page.evaluate((sel) => [...document.querySelectorAll(`${sel} .legend`)].map((ul) => [...ul.querySelectorAll('li')]
        .map((li) => {
            const [r, g, b] = getComputedStyle(li.querySelector('.swatch')).backgroundColor.match(/\d+/g).map(Number);
            return { label: li.dataset.condition, text: li.textContent, colour: '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('') };
        })), scope);
}

// Nothing cut: every element outside a table ends within the window, and every table
// either fits or scrolls in its own box.
async function assertNothingCut(page, width) {
    const cut = await page.evaluate(() => {
        const out = [];
        for (const el of document.body.querySelectorAll('*')) {
            const box = el.closest('table, details:not([open])');
            if (box && box !== el) continue;
            const r = el.getBoundingClientRect();
            if (r.width > 0 && r.right > window.innerWidth + 0.5) out.push(`${el.tagName}.${el.className} ends at ${r.right}`);
            if (el.tagName === 'TABLE' && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'auto') {
                out.push(`a table ${el.scrollWidth} px wide in ${el.clientWidth} px that does not scroll`);
            }
        }
        if (document.documentElement.scrollWidth > window.innerWidth) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
        return out;
    });
    assert.deepEqual(cut, [], `cut at ${width} px`);
}

async function open(browser, file, width) {
    const requests = [];
    const errors = [];
    const page = await watchedPage(browser, requests, errors);
    await page.setViewport({ width, height: 900 });
    await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
    await page.waitForSelector('body[data-charts]');
    assert.deepEqual(errors, [], `script errors at ${width} px`);
    assert.deepEqual(requests, [pathToFileURL(file).href], 'the page asked for something else');
    return page;
}

const MODEL = 'a linear mixed model with crossed random effects of listener and sample and their interactions with '
    + "condition, fitted by REML; Satterthwaite's degrees of freedom";

test('analysis.html shows who wins, from disk, wide and narrow', async () => {
    const dir = path.join(outdir, '..', 'page-results');
    const samples = writeResults(dir);
    const file = path.join(outdir, 'analysis', 'analysis.html');
    const browser = await launchBrowser();
    try {
        // One listener: no model; the page says why instead of the overview.
        const alone = path.join(outdir, '..', 'page-results-alone');
        fs.mkdirSync(alone, { recursive: true });
        fs.copyFileSync(path.join(dir, 'Ann.json'), path.join(alone, 'Ann.json'));
        execFileSync(program, ['-q', outdir, alone], { stdio: 'inherit' });
        const single = JSON.parse(fs.readFileSync(path.join(outdir, 'analysis', 'analysis.json'), 'utf8'));
        assert.equal(single.overall.fitted, false);
        const page = await open(browser, file, 400);
        assert.equal(await page.$('#chart-overall'), null, 'an overview without a model');
        const why = await page.$eval('#overview', (o) => o.innerText);
        assert.ok(why.includes(`The overall model was not fitted: ${single.overall.why_not}`), why);
        assert.ok((await page.$eval('#methods', (m) => m.innerText)).includes(`was not fitted: ${single.overall.why_not}`));
        await page.close();
        // Then every listener.
        execFileSync(program, ['-q', outdir, dir], { stdio: 'inherit' });
        const analysis = JSON.parse(fs.readFileSync(path.join(outdir, 'analysis', 'analysis.json'), 'utf8'));
        const lossy1 = analysis.samples[0].per_condition.find((c) => c.condition === 'lossy1');
        assert.ok(lossy1.ci_high > 5, `analysis.json keeps the computed end, ${lossy1.ci_high}`);
        assert.equal(analysis.comments.find((c) => c.listener === 'Bob').comment, LONG_COMMENT);
        const overall = analysis.overall;
        assert.equal(overall.fitted, true, `the fixture's model is fitted: ${overall.why_not}`);
        const order = overall.means.map((m) => m.condition);
        assert.deepEqual(order, ['lossy1', 'lossy2', 'lossy3']);
        // The fixture gives the letters something to show: a pair that differs and one that does not.
        assert.ok(overall.pairs.some((p) => p.differs) && overall.pairs.some((p) => !p.differs),
            `pairs: ${JSON.stringify(overall.pairs.map((p) => [p.a, p.b, p.p_holm]))}`);
        const removed = analysis.screened_listeners.map((l) => [l.listener, l.rule]);
        assert.deepEqual(removed, [[RANKED, 'ranked_share']]);

        for (const width of [1100, 400]) {
            const page = await open(browser, file, width);
            // The overview comes first, before every sample's section.
            const sections = await page.$$eval('section', (s) => s.map((e) => e.id || e.className));
            assert.equal(sections[0], 'overview');
            assert.equal(sections[1], 'methods');

            // Its legend names each coded condition once, in the model's order, each in its colour.
            const [overviewLegend, samplesLegend] = await legends(page, '#overview');
            assert.deepEqual(overviewLegend.map((l) => l.label), order);
            assert.deepEqual(samplesLegend.map((l) => l.label), order);
            const colour = Object.fromEntries(overviewLegend.map((l) => [l.label, l.colour]));
            assert.equal(new Set(Object.values(colour)).size, order.length, 'two conditions share a colour');
            assert.deepEqual(samplesLegend.map((l) => l.colour), overviewLegend.map((l) => l.colour));

            // Its picture: each condition's point and bar in its colour, left to right in the model's order.
            const overviewPixels = await colourPixels(page, 'chart-overall', order.map((c) => colour[c]));
            assert.ok(overviewPixels, 'no overview picture');
            overviewPixels.forEach((p, i) => assert.ok(p.n > 80, `${order[i]} has ${p.n} pixels in the overview at ${width} px`));
            for (let i = 1; i < order.length; i++) {
                assert.ok(overviewPixels[i].x > overviewPixels[i - 1].x, `${order[i]} not right of ${order[i - 1]} at ${width} px`);
            }
            // And each sample's means side by side in the same colours.
            const bySample = await colourPixels(page, 'chart-samples', order.map((c) => colour[c]));
            bySample.forEach((p, i) => assert.ok(p.n > 3 * 40, `${order[i]} has ${p.n} pixels in the samples' picture`));

            // The letters: two conditions share one exactly when their pair does not differ.
            const letters = Object.fromEntries(await page.$$eval('#overview table.overall tr[data-condition]',
                (rows) => rows.map((r) => [r.dataset.condition, r.querySelector('.letters').textContent])));
            assert.deepEqual(Object.keys(letters), order);
            for (const p of overall.pairs) {
                const share = [...letters[p.a]].some((l) => letters[p.b].includes(l));
                assert.equal(share, !p.differs, `${p.a} (${letters[p.a]}) and ${p.b} (${letters[p.b]}): Holm's p ${p.p_holm}`);
            }
            // The table's means are the model's.
            const means = await page.$$eval('#overview table.overall tr[data-condition]',
                (rows) => rows.map((r) => Number(r.cells[1].textContent)));
            assert.deepEqual(means, overall.means.map((m) => Number(m.estimate.toFixed(2))));

            // The methods: the rule that removed Fay, by name, and the model.
            const methods = await page.$eval('#methods', (m) => m.innerText);
            assert.match(methods, /ranked_share, a listener who graded the hidden reference below 5\.0 in more than 15 % of their samples is left out whole \(--max-ranked\), removed Fay;/);
            assert.ok(methods.includes(MODEL), methods);
            assert.ok(methods.includes(overall.generalises));
            assert.match(methods, /the 3 pairs of the 3 coded conditions \(lossy1, lossy2 and lossy3\); the hidden reference is used for screening only; α = 0\.05, Holm's/);
            assert.match(methods, new RegExp(`${LISTENERS.length + 1} listeners, ${samples.length} samples`));

            // Each sample's picture: the coded conditions in the model's order, in their
            // colours, the hidden reference last in grey; the legend says the same.
            const charts = await page.$eval('#chart-data', (d) => JSON.parse(d.textContent));
            assert.equal(await page.$eval('body', (b) => b.getAttribute('data-charts')), String(charts.length));
            const sampleLegends = await legends(page, 'section.sample');
            assert.equal(sampleLegends.length, samples.length + 1);
            for (const [n, id] of ['chart-all', ...samples.map((_, i) => `chart-${i}`)].entries()) {
                const chart = charts.find((c) => c.id === id);
                assert.deepEqual(chart.ticks, [...order, 'hidden reference'], id);
                assert.deepEqual(sampleLegends[n].map((l) => l.label), [...order, 'hidden reference']);
                const pixels = await colourPixels(page, id, [...order.map((c) => colour[c]), '#888888']);
                pixels.forEach((p, i) => assert.ok(p.n > 40, `${id}: ${chart.ticks[i]} has ${p.n} pixels at ${width} px`));
                for (let i = 1; i < pixels.length; i++) {
                    assert.ok(pixels[i].x > pixels[i - 1].x, `${id}: ${chart.ticks[i]} not right of ${chart.ticks[i - 1]}`);
                }
            }
            // The first sample's lossy1 reaches past 5.0: its bar is drawn to 5.0 with an
            // arrowhead, no higher than the plot's top.
            const first = charts.find((c) => c.id === 'chart-0').marks.find((m) => m.label === 'lossy1');
            assert.equal(first.high, 5);
            assert.equal(first.highCut, true);
            assert.equal(first.lowCut, false);
            const plotTop = await page.evaluate(() => {
                const el = document.getElementById('chart-0');
                return (el.querySelector('.u-over').getBoundingClientRect().top - el.querySelector('canvas').getBoundingClientRect().top) * devicePixelRatio;
            });
            const [lossy1Pixels] = await colourPixels(page, 'chart-0', [colour.lossy1]);
            assert.ok(lossy1Pixels.top >= Math.floor(plotTop) - 1, `a bar reaches row ${lossy1Pixels.top}, above the plot's top ${plotTop}`);

            await assertNothingCut(page, width);
            // The overview's table and letters fit without scrolling.
            const overviewFits = await page.$eval('#overview table.overall', (t) => t.scrollWidth <= t.clientWidth + 1);
            assert.ok(overviewFits, `the overview's table scrolls at ${width} px`);

            const text = await page.evaluate(() => document.body.innerText);
            assert.match(text, /the cymbals give it away/);
            // The table keeps the computed end, marked; the long comment is cut, with a mark.
            assert.match(text, /4\.82\t0\.27\t4\.49 – 5\.15\*/);
            assert.match(text, new RegExp(`\\[cut at 2000 of ${LONG_COMMENT.length} characters; analysis\\.json has it whole\\]`));
            assert.ok(!text.includes(LONG_COMMENT), 'the long comment is shown whole');
            assert.match(text, /Listeners screened out: 1 \(ranked_share 1\)/);
            assert.match(text, /MIT/);
            await page.screenshot({ path: path.join(shots, `analysis-${width}.png`) });
            await page.screenshot({ path: path.join(shots, `analysis-${width}-full.png`), fullPage: true });
            await page.close();
        }

    } finally {
        await browser.close();
    }
});

test('analysis.html of an ABX test draws and tables each stimulus', async () => {
    const dir = path.join(abxOutdir, '..', 'page-results-abx');
    writeAbxResults(dir);
    execFileSync(program, ['-q', abxOutdir, dir], { stdio: 'inherit' });
    const file = path.join(abxOutdir, 'analysis', 'analysis.html');
    const analysis = JSON.parse(fs.readFileSync(path.join(abxOutdir, 'analysis', 'analysis.json'), 'utf8'));
    const labels = [...new Set(analysis.abx.conditions.map((c) => c.condition))].sort();
    assert.deepEqual(labels, ['lossy1', 'lossy2', 'lossy3']);
    const browser = await launchBrowser();
    try {
        for (const width of [1100, 400]) {
            const page = await open(browser, file, width);
            const [legend] = await legends(page, '#abx');
            assert.deepEqual(legend.map((l) => l.label), labels);
            const pixels = await colourPixels(page, 'chart-abx', legend.map((l) => l.colour));
            pixels.forEach((p, i) => assert.ok(p.n > 100, `${labels[i]} has ${p.n} pixels in the ABX picture at ${width} px`));
            // The pooled table: a row a stimulus and its count; the listeners' table: a row a score.
            const rows = await page.$$eval('#abx table', (t) => t.map((table) => [...table.rows].slice(1).map((r) => r.innerText)));
            assert.equal(rows[0].length, analysis.abx.conditions.length);
            analysis.abx.conditions.forEach((c, i) => assert.match(rows[0][i], new RegExp(`\\t${c.correct}/${c.total}\\t`)));
            assert.equal(rows[1].length, analysis.abx.scores.length);
            await assertNothingCut(page, width);
            await page.screenshot({ path: path.join(shots, `abx-${width}-full.png`), fullPage: true });
            await page.close();
        }
    } finally {
        await browser.close();
    }
});

// Six listeners' MUSHRA scores: lossy1 heard as good, lossy2 and lossy3 as fair, the anchors
// low. Fay scores the hidden reference at 80 in two samples of three: out. Cy and Dee score
// song2's anchor7 at 95, two of six (33 %): that item is exempt and counts against neither.
// Eve's page ran at 48000 Hz: resampled.
const MUSHRA_BASE = { 'hidden reference': 98, anchor7: 45, 'anchor3.5': 18, lossy1: 72, lossy2: 50, lossy3: 52 };
function writeMushraResults(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const entries = JSON.parse(fs.readFileSync(path.join(mushraOutdir, 'results.json'), 'utf8')).key;
    const samples = [...new Set(entries.map((e) => e.sample))];
    ['Ann', 'Bob', 'Cy', 'Dee', 'Eve', 'Fay'].forEach((listener, i) => {
        const r = results(mushraOutdir, listener, 'mushra', samples.map((s, k) => ({
            name: s, complete: true, comment: '', seconds: 300, rate: 44100, reference_plays: 4,
            stimuli: entries.filter((e) => e.sample === s).map((e, j) => {
                const jitter = ((i * 7 + k * 3 + j * 5) % 9) - 4;
                let score = MUSHRA_BASE[e.label] + (e.label === 'hidden reference' ? Math.abs(jitter) % 3 : 3 * jitter);
                if (listener === 'Fay' && e.label === 'hidden reference' && k < 2) score = 80;
                if ((listener === 'Cy' || listener === 'Dee') && e.label === 'anchor7' && k === 1) score = 95;
                return { file: e.name, score: Math.max(0, Math.min(100, score)), plays: 2 + (j % 3), seconds_heard: 12.5 };
            }),
        })));
        r.context_rate = listener === 'Eve' ? 48000 : 44100;
        r.device_rate = null;
        r.output_latency = 0.012;
        r.trained_seconds = 180 + 10 * i;
        fs.writeFileSync(path.join(dir, `${listener}.json`), JSON.stringify(r, null, 1));
    });
    return samples;
}

test('analysis.html of a MUSHRA test draws each condition as a box over the five bands', async () => {
    const dir = path.join(mushraOutdir, '..', 'page-results-mushra');
    const samples = writeMushraResults(dir);
    execFileSync(program, ['-q', mushraOutdir, dir], { stdio: 'inherit' });
    const file = path.join(mushraOutdir, 'analysis', 'analysis.html');
    const analysis = JSON.parse(fs.readFileSync(path.join(mushraOutdir, 'analysis', 'analysis.json'), 'utf8'));
    assert.deepEqual(analysis.screened_listeners.map((l) => [l.listener, l.rule]), [['Fay', 'reference_below_90']]);
    assert.deepEqual(analysis.mushra_screening.items.filter((i) => i.exempt).map((i) => [i.sample, i.signal]),
        [[samples[1], 'anchor7']]);
    assert.deepEqual(analysis.overall.means.map((m) => m.condition), ['lossy1', 'lossy2', 'lossy3']);
    const browser = await launchBrowser();
    try {
        for (const width of [1100, 400]) {
            const page = await open(browser, file, width);
            assert.match(await page.$eval('body > p', (p) => p.innerText), /, MUSHRA, 6 listeners\./);
            // A boxplot for all samples and for each sample, each over the five bands.
            const plots = await page.$$eval('svg.boxplot', (svgs) => svgs.map((svg) => {
                const view = svg.viewBox.baseVal;
                const scale = svg.getBoundingClientRect().width / view.width;
                return {
                    bands: [...svg.querySelectorAll('text.band')].map((t) => t.textContent),
                    scale,
                    rows: [...svg.querySelectorAll('g[data-condition]')].map((g) => {
                        const median = [...g.querySelectorAll('line')].find((l) => l.getAttribute('stroke-width') === '3.5');
                        const box = g.querySelector('rect');
                        return {
                            condition: g.dataset.condition, median: Number(g.dataset.median),
                            medianX: Number(median.getAttribute('x1')),
                            boxFrom: Number(box.getAttribute('x')), boxTo: Number(box.getAttribute('x')) + Number(box.getAttribute('width')),
                            fontPx: parseFloat(getComputedStyle(g.querySelector('text.label')).fontSize) * scale,
                        };
                    }),
                };
            }));
            assert.equal(plots.length, samples.length + 1);
            const analyses = [analysis.all, ...analysis.samples];
            plots.forEach((plot, n) => {
                assert.deepEqual(plot.bands, ['Bad', 'Poor', 'Fair', 'Good', 'Excellent']);
                const a = analyses[n];
                const stats = Object.fromEntries([a.hidden_reference, ...a.per_condition].map((c) => [c.condition, c]));
                assert.deepEqual(plot.rows.map((r) => r.condition),
                    ['hidden reference', 'lossy1', 'lossy2', 'lossy3', 'anchor7', 'anchor3.5']);
                for (const r of plot.rows) {
                    const c = stats[r.condition];
                    assert.equal(r.median, c.median, r.condition);
                    // 6 to 434 across 0 to 100.
                    assert.ok(Math.abs(r.medianX - (6 + 4.28 * c.median)) < 0.06, `${r.condition}: median at ${r.medianX}`);
                    assert.ok(Math.abs(r.boxFrom - (6 + 4.28 * c.q1)) < 0.06 && Math.abs(r.boxTo - (6 + 4.28 * c.q3)) < 0.1,
                        `${r.condition}: box ${r.boxFrom} to ${r.boxTo}, quartiles ${c.q1} and ${c.q3}`);
                    assert.ok(r.fontPx >= 10.5, `${r.condition}'s label ${r.fontPx} px at ${width} px`);
                }
            });
            // The table: median and IQR beside the mean, as analysis.json has them.
            const lossy1 = analysis.samples[0].per_condition.find((c) => c.condition === 'lossy1');
            const row = await page.$$eval('section.sample', (s) => [...s[1].querySelectorAll('table.figures tr')]
                .map((r) => r.innerText).find((t) => t.startsWith('lossy1')));
            assert.equal(row, `lossy1\t${lossy1.n}\t${lossy1.median.toFixed(2)}\t${lossy1.q1.toFixed(2)} – ${lossy1.q3.toFixed(2)}\t`
                + `${lossy1.mean.toFixed(2)}\t${lossy1.sd.toFixed(2)}\t${lossy1.ci_low.toFixed(2)} – ${lossy1.ci_high.toFixed(2)}`);
            // The means' picture on the 0 to 100 scale.
            const charts = await page.$eval('#chart-data', (d) => JSON.parse(d.textContent));
            assert.deepEqual(charts.find((c) => c.id === 'chart-all').range, [0, 100]);
            // The screening: Fay out, the item exempt, Eve's session resampled.
            const screening = await page.$eval('#screening', (s) => s.innerText);
            assert.match(screening, /Listeners screened out: 1 \(reference_below_90 1\)/);
            assert.match(screening, /Fay\t2 of 3\t66\.7\t0 of 3\t0\.0\tyes/);
            assert.match(screening, /Cy\t0 of 3\t0\.0\t0 of 3 \(1\)\t0\.0\tno/);
            assert.match(screening, new RegExp(`${samples[1]}\tanchor7\t2 of 6\t33\.3\tyes`));
            assert.match(screening, /Eve\t48000 Hz\t–\t12\.0 ms\t220 s\tthe page's audio ran at 48000 Hz, the files are at 44100 Hz/);
            const methods = await page.$eval('#methods', (m) => m.innerText);
            assert.match(methods, /reference_below_90, a listener who scored the hidden reference below 90 on more than 15 % of the items they scored \(--max-ranked\), removed Fay;/);
            assert.match(methods, /type 7, R's default/);
            await assertNothingCut(page, width);
            await page.screenshot({ path: path.join(shots, `mushra-${width}.png`) });
            await page.screenshot({ path: path.join(shots, `mushra-${width}-full.png`), fullPage: true });
            await page.close();
        }
    } finally {
        await browser.close();
    }
});
