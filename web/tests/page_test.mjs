// The page in Debian's chromium, headless, opened from disk with the browser's own file://
// rules: it must print, exit and write exactly what the native program does on the same
// files and options, draw each match, refuse a mono file without offering anything, and
// ask for nothing but its own files.
//
//   node --test web/tests/page_test.mjs
//
// Environment: ALIGNEX_SITE (the built site folder), ALIGNEX_NATIVE (the native alignex5),
// ALIGNEX_INPUTS_TOOL (the native make_cross_inputs), ALIGNEX_WORK (a folder of its own),
// ALIGNEX_SCREENSHOT (where the picture of the first run goes), ALIGNEX_FFTW_SOURCE (the
// folder holding the .dsc and the unpacked source of the FFTW3 built for the page),
// CHROMIUM (default /usr/bin/chromium).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { envPath, fetchBytes, launchBrowser, watchedPage } from './browser.mjs';
import { wavHeader } from './wav.mjs';

const require = createRequire(import.meta.url);
const { unzipSync } = require('fflate');

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const work = envPath('ALIGNEX_WORK');
const screenshot = envPath('ALIGNEX_SCREENSHOT');
const siteUrl = pathToFileURL(site).href + '/';
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// A 16-bit mono WAV: a file the program refuses (exit code 15) before it writes anything.
function monoWav(frames) {
    const data = Buffer.alloc(frames * 2);
    for (let i = 0; i < frames; i++) data.writeInt16LE(Math.round(8000 * Math.sin(i / 7)), 2 * i);
    return Buffer.concat([wavHeader({ channels: 1, dataBytes: data.length }), data]);
}

// The native program on copies of `files` in a fresh folder: stdout, exit code, and every
// file the run added, by name.
function nativeRun(name, files, args) {
    const dir = path.join(work, 'native', name);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const f of files) fs.copyFileSync(f, path.join(dir, path.basename(f)));
    const r = spawnSync(nativeBin, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const inputs = new Set(files.map((f) => path.basename(f)));
    const outputs = new Map();
    for (const entry of fs.readdirSync(dir)) {
        if (!inputs.has(entry)) outputs.set(entry, fs.readFileSync(path.join(dir, entry)));
    }
    return { stdout: r.stdout, code: r.status, outputs };
}

let browser;
let page;
const requests = [];
const pageErrors = [];
const inputs = {};

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    const generated = path.join(work, 'inputs');
    fs.mkdirSync(generated);
    execFileSync(envPath('ALIGNEX_INPUTS_TOOL'), [generated]);
    const codings = path.join(generated, 'codings');
    // Every coding, each a delayed and level-changed copy, and a name that is not ASCII
    // (whose label the program cuts at 14 bytes, never inside a character).
    fs.copyFileSync(path.join(codings, 'float.wav'), path.join(codings, 'lössy-ünïcö-Ωμέγα.wav'));
    inputs.original = path.join(codings, 'original.wav');
    inputs.compares = ['int16.wav', 'int32.wav', 'float.wav', 'extfloat.wav', 'extint32.wav', 'extint16.wav',
        'lössy-ünïcö-Ωμέγα.wav'].map((n) => path.join(codings, n));
    // The loud set, and music that is not the original's: a score that draws a warning.
    fs.copyFileSync(inputs.original, path.join(generated, 'loud', 'unrelated.wav'));
    inputs.loud = ['original.wav', 'hot.wav', 'tail.wav', 'unrelated.wav'].map((n) => path.join(generated, 'loud', n));
    inputs.mono = path.join(generated, 'mono.wav');
    fs.writeFileSync(inputs.mono, monoWav(30000));

    browser = await launchBrowser();
    page = await watchedPage(browser, requests, pageErrors);
    await page.goto(siteUrl + 'index.html', { waitUntil: 'load' });
});

after(async () => {
    if (browser) await browser.close();
});

async function removeCompares() {
    while (await page.$('#compare-list button[aria-label^="Remove"]')) {
        await page.click('#compare-list button[aria-label^="Remove"]');
    }
}

// Starts the run and waits for its end; returns the progress bar's values on the way.
async function runPage(start) {
    await page.evaluate(() => {
        window.progressSeen = [];
        const bar = document.getElementById('progress');
        new MutationObserver(() => window.progressSeen.push(bar.value)).observe(bar, { attributes: true });
    });
    await start();
    await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' ||
        (window.alignexLastRun && window.alignexLastRun.failed), { timeout: 120000 });
    const failed = await page.evaluate(() => window.alignexLastRun.failed);
    assert.equal(failed, undefined, 'the run failed in the page');
    // The curves may follow the results.
    await page.waitForFunction(() => window.alignexLastRun.curvesDone, { timeout: 120000 });
    return page.evaluate(() => window.progressSeen);
}


async function offered() {
    return page.$$eval('#downloads a', (as) => as.map((a) => ({ name: a.download, href: a.href })));
}

// What the page shows against the native run: the report (without CR), the exit code, and
// every output it offers, byte for byte, under the native output's name, in order.
async function checkAgainstNative(native) {
    const report = await page.$eval('#report', (e) => e.textContent);
    assert.equal(report, native.stdout.toString('utf8').replace(/\r/g, ''));
    assert.equal(await page.$eval('#exit-code', (e) => e.textContent), String(native.code));
    const links = await offered();
    assert.deepEqual(links.map((l) => l.name).sort(), [...native.outputs.keys()].sort());
    for (const l of links) assert.ok(native.outputs.get(l.name).equals(await fetchBytes(page, l.href)), `${l.name} differs`);
    if (links.length > 1) {
        await page.waitForSelector('#zip-link', { timeout: 60000 });
        const zip = unzipSync(new Uint8Array(await fetchBytes(page, await page.$eval('#zip-link', (a) => a.href))));
        // After the outputs, a note on those that may not match, when some may not.
        const note = await page.evaluate(() => window.alignexLastRun.zipNote);
        assert.deepEqual(Object.keys(zip), [...links.map((l) => l.name), ...(note ? [note] : [])]);
        if (note) delete zip[note];
        for (const [name, bytes] of Object.entries(zip)) assert.ok(native.outputs.get(name).equals(Buffer.from(bytes)), `zip: ${name}`);
    }
    return links;
}

// Pixels of each chart drawn in the series' own colours (bluish for the match error and
// the original, orange for the aligned compare file): the curve is there, not only axes.
async function chartInk() {
    return page.$$eval('figure.match', (figs) => figs.map((fig) => [...fig.querySelectorAll('canvas')].map((c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let blue = 0;
        let orange = 0;
        for (let i = 0; i < d.length; i += 4) {
            if (d[i + 3] < 128) continue;
            if (d[i + 2] > d[i] + 60) blue++;
            if (d[i] > d[i + 2] + 60 && d[i + 1] > 40) orange++;
        }
        return { blue, orange };
    })));
}

describe('the page opened from disk', () => {
    test('file:// keeps its rules: a document from disk may neither fetch a file nor start a worker from one', async () => {
        // In a document without the page's own Content-Security-Policy, which would refuse
        // both by itself.
        const other = await browser.newPage();
        await other.goto(siteUrl + 'NOTICES.txt');
        const fetched = await other.evaluate(() => fetch('index.html').then(() => 'fetched', () => 'refused'));
        const worker = await other.evaluate(() => {
            try {
                new Worker('page.js');
                return 'started';
            } catch (e) {
                return 'refused';
            }
        });
        await other.close();
        assert.equal(fetched, 'refused');
        assert.equal(worker, 'refused');
        assert.equal(await page.evaluate(() => window.origin), 'null');
    });

    test('every coding with the default -wav: the native bytes, the table, a picture of each match', async () => {
        assert.equal(await page.$eval('#opt-wav', (e) => e.checked), true);
        await (await page.$('#original')).uploadFile(inputs.original);
        await (await page.$('#compares')).uploadFile(...inputs.compares);
        const args = ['-wav', 'original.wav', ...inputs.compares.map((f) => path.basename(f))];
        const native = nativeRun('codings', [inputs.original, ...inputs.compares], args);
        assert.equal(native.code, 0);
        const progress = await runPage(() => page.click('#run'));
        await checkAgainstNative(native);

        // The bar moved through the run, never back, and ended full.
        const inside = progress.filter((v) => v > 0 && v < 1);
        assert.ok(new Set(inside).size >= 3, `progress values ${progress}`);
        for (let k = 1; k < progress.length; k++) assert.ok(progress[k] >= progress[k - 1], `progress ${progress}`);
        assert.equal(progress[progress.length - 1], 1);

        // A row per file, the original's first, each under the file's whole name.
        const rows = await page.$$eval('#result-body tr', (trs) => trs.map((tr) => [tr.dataset.file, tr.querySelector('th').textContent]));
        const names = ['original.wav', ...inputs.compares.map((f) => path.basename(f))];
        assert.deepEqual(rows.map((r) => r[0]), names);
        for (const [name, heading] of rows) assert.ok(heading.includes(name), `row heading ${heading}`);
        const matches = await page.evaluate(() => window.alignexLastRun.matches.map((m) =>
            ({ tag: m.tag, offset: m.offset, score: m.score, firstOffset: m.firstOffset, curve: Array.from(m.curve) })));
        assert.equal(matches.length, inputs.compares.length);
        for (const m of matches) {
            // The curve's lowest point is the chosen offset, and there it is the score.
            let low = 0;
            for (let k = 1; k < m.curve.length; k++) if (m.curve[k] < m.curve[low]) low = k;
            assert.equal(m.firstOffset + low, m.offset, `${m.tag}: lowest error away from the chosen offset`);
            assert.ok(Math.abs(m.curve[m.offset - m.firstOffset] - m.score) < 1e-3, `${m.tag}: curve ${m.curve[low]}, score ${m.score}`);
        }
        const ink = await chartInk();
        assert.equal(ink.length, inputs.compares.length);
        for (const [curve, wave] of ink) {
            assert.ok(curve.blue > 500, `curve chart ${JSON.stringify(curve)}`);
            assert.ok(wave.blue > 200 && wave.orange > 200, `waveform chart ${JSON.stringify(wave)}`);
        }
        // Every control, those the run added included, has a name a screen reader can say.
        const unnamed = await page.$$eval('input, button, select, textarea, progress, a', (els) => els
            .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
            .map((e) => e.outerHTML));
        assert.deepEqual(unnamed, []);
        await page.screenshot({ path: screenshot, fullPage: true });
    });

    test('a second run without reload, options ticked from the keyboard: warning rows marked', async () => {
        await (await page.$('#original')).uploadFile(inputs.loud[0]);
        await removeCompares();
        await (await page.$('#compares')).uploadFile(...inputs.loud.slice(1));
        for (const id of ['opt-wav', 'opt-flat', 'opt-clip', 'opt-diff', 'opt-nosse']) {
            await page.focus('#' + id);
            await page.keyboard.press('Space');
        }
        const args = ['-flat', '-clip', '-diff', '-nosse', ...inputs.loud.map((f) => path.basename(f))];
        assert.equal(await page.$eval('#command-line', (e) => e.textContent), ['alignex5', ...args].join(' '));
        const native = nativeRun('loud', inputs.loud, args);
        assert.equal(native.code, 0);
        await runPage(async () => {
            await page.focus('#run');
            await page.keyboard.press('Enter');
        });
        await checkAgainstNative(native);
        // Rows of the files whose tags a warning line in the report begins with are the marked
        // ones, under the files' names, with the warning's words in their Warnings cells.
        const lines = native.stdout.toString('utf8').split('\r\n');
        const warned = lines.filter((l) => / Warning: /.test(l)).map((l) => l.slice(0, 21));
        assert.ok(warned.some((tag) => tag.includes('unrelated.wav')), `warnings: ${warned}`);
        const byTag = inputs.loud.map((f) => path.basename(f)).filter((n) => warned.some((tag) => tag.includes('>' + n)));
        const marked = await page.$$eval('#result-body tr.warning', (trs) => trs.map((tr) => [tr.dataset.file, tr.querySelector('td.warnings').textContent]));
        assert.deepEqual(marked.map((m) => m[0]), byTag);
        for (const [, words] of marked) assert.match(words, /is high: this file may not match/);
    });

    test('a refused run (a mono compare file dropped on the page) shows the message and offers nothing', async () => {
        await removeCompares();
        for (const id of ['opt-flat', 'opt-clip', 'opt-diff', 'opt-nosse']) await page.click('#' + id);
        await page.click('#opt-wav');
        const mono = fs.readFileSync(inputs.mono).toString('base64');
        await page.evaluate((b64) => {
            const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
            const dt = new DataTransfer();
            dt.items.add(new File([bytes], 'mono.wav', { type: 'audio/wav' }));
            document.querySelector('[data-drop="compares"]').dispatchEvent(
                new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        }, mono);
        const args = ['-wav', 'original.wav', 'mono.wav'];
        assert.equal(await page.$eval('#command-line', (e) => e.textContent), ['alignex5', ...args].join(' '));
        const native = nativeRun('mono', [inputs.loud[0], inputs.mono], args);
        assert.equal(native.code, 15);
        assert.equal(native.outputs.size, 0);
        await runPage(() => page.click('#run'));
        await checkAgainstNative(native);
        assert.match(await page.$eval('#report', (e) => e.textContent), /channel/i);
        assert.equal((await offered()).length, 0);
        assert.equal(await page.$('#zip-link'), null);
        // No search ran: neither the earlier run's pictures nor their heading are left.
        assert.deepEqual(await page.$eval('#charts', (e) => [e.children.length, document.getElementById('charts-heading').hidden]), [0, true]);
    });

    test('the footer links the notices beside the page, each made from its own source', async () => {
        const linked = (await page.$$eval('footer a', (as) => as.map((a) => a.href))).map((u) => fileURLToPath(u));
        for (const f of linked) assert.ok(path.dirname(f) === site && fs.statSync(f, { throwIfNoEntry: false })?.isFile(), `footer link ${f}`);
        const version = /^project\(alignex5 VERSION ([0-9.]+)/m.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'))[1];
        const archive = `alignex5-${version}-source.tar.gz`;
        assert.deepEqual(linked.map((f) => path.basename(f)).sort(), ['COPYING.txt', 'NOTICES.txt', 'SOURCE.txt', archive].sort());

        const fftwRoot = envPath('ALIGNEX_FFTW_SOURCE');
        const dsc = fs.readdirSync(fftwRoot).find((n) => /^fftw3_.*\.dsc$/.test(n));
        const fftwSource = fs.readdirSync(fftwRoot).find((n) => /^fftw3-/.test(n));
        assert.ok(dsc && fftwSource, `no .dsc and unpacked fftw3 source in ${fftwRoot}`);
        const fftwVersion = /^Version: (.+)$/m.exec(fs.readFileSync(path.join(fftwRoot, dsc), 'utf8'))[1];
        const text = (...p) => fs.readFileSync(path.join(...p), 'utf8');
        assert.equal(text(site, 'COPYING.txt'), text(root, 'COPYING'));
        assert.equal(text(site, 'FFTW-copyright.txt'), text(fftwRoot, fftwSource, 'debian', 'copyright'));
        assert.equal(text(site, 'FFTW-COPYING.txt'), text(fftwRoot, fftwSource, 'COPYING'));
        const source = text(site, 'SOURCE.txt');
        for (const want of [`alignex5 source at version ${version}`, `fftw3, version ${fftwVersion}`, `apt-get source fftw3=${fftwVersion}`, archive]) {
            assert.ok(source.includes(want), `SOURCE.txt does not say "${want}"`);
        }
        // The index names each notice file and carries the scripts' licences whole.
        const notices = text(site, 'NOTICES.txt');
        for (const f of ['COPYING.txt', 'SOURCE.txt', 'FFTW-copyright.txt', 'FFTW-COPYING.txt']) assert.ok(notices.includes(f), `NOTICES.txt: ${f}`);
        for (const lib of ['uplot', 'fflate']) {
            assert.ok(notices.includes(text(root, 'web', 'node_modules', lib, 'LICENSE')), `NOTICES.txt: the licence of ${lib}`);
        }
    });

    test('the page asked for nothing but its own files, and raised no error', () => {
        assert.ok(requests.some((u) => u === siteUrl + 'index.html'));
        assert.ok(requests.some((u) => u === siteUrl + 'alignex5-worker.js'));
        const foreign = requests.filter((u) => !u.startsWith(siteUrl) && !u.startsWith('blob:') && !u.startsWith('data:'));
        assert.deepEqual(foreign, []);
        assert.deepEqual(pageErrors, []);
    });
});
