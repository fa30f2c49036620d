// What the page shows and refuses when things go wrong, in Debian's chromium, headless,
// opened from disk: the argument limit and name clashes before Run, warnings and failures
// after it (each run's report, exit code and outputs still the native program's, byte for
// byte), Cancel, the keyboard on the list, dropped files and folders, and a narrow window.
// A screenshot of each case goes to ALIGNEX_SHOTS/page-case-NAME.png.
//
//   node --test web/tests/page_cases.mjs
//
// Environment: ALIGNEX_SITE, ALIGNEX_NATIVE, ALIGNEX_INPUTS_TOOL, ALIGNEX_WORK (its folder
// WORK-cases is this test's own), ALIGNEX_SHOTS, CHROMIUM (as for page_test.mjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { envPath, fetchBytes, launchBrowser } from './browser.mjs';

const require = createRequire(import.meta.url);
const { unzipSync } = require('fflate');

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const work = envPath('ALIGNEX_WORK') + '-cases';
const shots = envPath('ALIGNEX_SHOTS');
const siteUrl = pathToFileURL(site).href + '/';

// The fixtures, by name: a 16-bit original of 30000 frames (0.68 s) and files made from it.
const files = {};

function writeFixtures() {
    const generated = path.join(work, 'generated');
    fs.mkdirSync(generated, { recursive: true });
    execFileSync(envPath('ALIGNEX_INPUTS_TOOL'), [generated]);
    const dir = path.join(work, 'fixtures');
    fs.mkdirSync(dir);
    const original = fs.readFileSync(path.join(generated, 'codings', 'original.wav'));
    const int16 = fs.readFileSync(path.join(generated, 'codings', 'int16.wav'));
    assert.equal(original.toString('latin1', 36, 40), 'data', 'the generated original has a 44-byte header');
    const put = (name, bytes) => {
        files[name] = path.join(dir, name);
        fs.writeFileSync(files[name], bytes);
    };
    put('original.wav', original);
    // Long names that share their first 14 bytes: the program's tags cannot tell them apart.
    put('mysong_excerpt_aac128.wav', int16);
    put('mysong_excerpt_aac192.wav', fs.readFileSync(path.join(generated, 'codings', 'int32.wav')));
    // The original with every sample's sign turned.
    const inverted = Buffer.from(original);
    for (let i = 44; i + 1 < inverted.length; i += 2) inverted.writeInt16LE(Math.max(-32767, -original.readInt16LE(i)), i);
    put('inverted.wav', inverted);
    put('unrelated.wav', fs.readFileSync(path.join(generated, 'loud', 'original.wav')));
    // A copy cut short: its data chunk claims 30000 frames, the file holds 24989.
    put('short.wav', int16.subarray(0, 100000));
    const silent = Buffer.from(original);
    silent.fill(0, 44);
    put('silent.wav', silent);
    // An MP3's first bytes under a WAV name.
    put('song.wav', Buffer.concat([Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x00', 'latin1'), Buffer.from([0xff, 0xfb, 0x90, 0x64]), Buffer.alloc(4000)]));
    put('song.mp3', fs.readFileSync(files['song.wav']));
    for (const n of ['take.wav', 'take.WAV', 'Take.wav', 'a.wav', 'a.final.wav']) put(n, int16);
    for (let k = 1; k <= 13; k++) put(`c${String(k).padStart(2, '0')}.wav`, int16);
    // A folder to drop: its original, two compare files and a file that is no WAV file.
    const folder = path.join(dir, 'set');
    fs.mkdirSync(folder);
    for (const [from, to] of [['mysong_excerpt_aac192.wav', 'b.wav'], ['mysong_excerpt_aac128.wav', 'a.wav'], ['original.wav', 'original.wav']]) {
        fs.copyFileSync(files[from], path.join(folder, to));
    }
    fs.writeFileSync(path.join(folder, 'notes.txt'), 'not audio\n');
    files.folder = folder;
}

// The native program on copies of `names` in a fresh folder: stdout, exit code, and every
// file the run added, by name.
function nativeRun(label, names, args) {
    const dir = path.join(work, 'native', label);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const n of names) fs.copyFileSync(files[n], path.join(dir, n));
    const r = spawnSync(nativeBin, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const outputs = new Map();
    for (const entry of fs.readdirSync(dir)) if (!names.includes(entry)) outputs.set(entry, fs.readFileSync(path.join(dir, entry)));
    return { stdout: r.stdout, code: r.status, outputs };
}

let browser;
let page;
const pageErrors = [];

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    writeFixtures();
    browser = await launchBrowser();
    page = await browser.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
        if (m.type() === 'error') pageErrors.push(m.text());
    });
});

after(async () => {
    if (browser) await browser.close();
});

// A fresh page of the given width with the original and compare files chosen and the
// options as given (-wav is ticked by default).
async function freshPage({ original, compares = [], options = ['-wav'], width = 1100 }) {
    await page.setViewport({ width, height: 900 });
    await page.goto(siteUrl + 'index.html', { waitUntil: 'load' });
    for (const option of ['-wav', '-flat', '-clip', '-diff', '-nosse']) {
        const id = '#opt-' + option.slice(1);
        if ((await page.$eval(id, (e) => e.checked)) !== options.includes(option)) await page.click(id);
    }
    if (original) await (await page.$('#original')).uploadFile(files[original]);
    if (compares.length) await (await page.$('#compares')).uploadFile(...compares.map((n) => files[n]));
}

async function shot(name) {
    await page.screenshot({ path: path.join(shots, `page-case-${name}.png`), fullPage: true });
}

const text = (selector) => page.$eval(selector, (e) => e.textContent);

async function runAndWait() {
    await page.click('#run');
    await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' ||
        (window.alignexLastRun && window.alignexLastRun.failed), { timeout: 120000 });
    assert.equal(await page.evaluate(() => window.alignexLastRun.failed), undefined, 'the run failed in the page');
    await page.waitForFunction(() => window.alignexLastRun.curvesDone, { timeout: 120000 });
}


// The report, exit code and every download are the native run's.
async function checkNative(native) {
    assert.equal(await text('#report'), native.stdout.toString('utf8').replace(/\r/g, ''));
    assert.equal(await text('#exit-code'), String(native.code));
    const links = await page.$$eval('#downloads a', (as) => as.map((a) => ({ name: a.download, href: a.href })));
    assert.deepEqual(links.map((l) => l.name).sort(), [...native.outputs.keys()].sort());
    for (const l of links) assert.ok(native.outputs.get(l.name).equals(await fetchBytes(page, l.href)), `${l.name} differs`);
    return links;
}

// The rows as the user sees them: the file, whether marked, and the Warnings cell.
function tableRows() {
    return page.$$eval('#result-body tr', (trs) => trs.map((tr) => ({
        file: tr.dataset.file,
        heading: tr.querySelector('th').textContent,
        marked: tr.classList.contains('warning') || tr.classList.contains('failed'),
        warnings: tr.querySelector('td.warnings').textContent,
    })));
}

// Pixels of the match error's curve (bluish) in each picture, by its heading.
function curveInk() {
    return page.$$eval('figure.match', (figs) => Object.fromEntries(figs.map((fig) => {
        const c = fig.querySelector('.curve-chart canvas');
        let blue = 0;
        if (c) {
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            for (let i = 0; i < d.length; i += 4) if (d[i + 3] >= 128 && d[i + 2] > d[i] + 60) blue++;
        }
        return [fig.querySelector('h4').textContent, blue];
    })));
}

describe('before Run: limits and names', () => {
    // reason: what run-reason says (null: Run is enabled); code: the native run's exit code
    // on these files, which the refusal spares the user.
    const cases = [
        { name: 'limit', label: '13 compare files with -wav: one too many', original: 'original.wav',
          compares: Array.from({ length: 13 }, (_, k) => `c${String(k + 1).padStart(2, '0')}.wav`),
          reason: /at most 14 arguments.*-wav ticked at most 12 compare files fit.*Remove 1/, limit: 'up to 12 files', code: 1 },
        { name: 'limit-options', label: '12 compare files with -wav -flat', original: 'original.wav', options: ['-wav', '-flat'],
          compares: Array.from({ length: 12 }, (_, k) => `c${String(k + 1).padStart(2, '0')}.wav`),
          reason: /-wav -flat ticked at most 11 compare files fit/, limit: 'up to 11 files', code: 1 },
        { name: 'limit-none', label: '13 compare files without options fit', original: 'original.wav', options: [],
          compares: Array.from({ length: 13 }, (_, k) => `c${String(k + 1).padStart(2, '0')}.wav`), reason: null, limit: 'up to 13 files', code: 0 },
        { name: 'twins-extension', label: 'take.wav and take.WAV write one output', original: 'take.wav', compares: ['take.WAV'],
          reason: /take\.wav and take\.WAV would both write take\.final\.wav/, code: 61 },
        { name: 'twins-case', label: 'take.wav and Take.wav: outputs that differ in case', original: 'take.wav', compares: ['Take.wav'],
          reason: /differ only in case.*take\.final\.wav and Take\.final\.wav/, code: 61 },
        { name: 'twins-raw', label: 'take.wav and Take.wav without -wav', original: 'take.wav', compares: ['Take.wav'], options: [],
          reason: /take\.raw and Take\.raw/, code: 61 },
        { name: 'replaces-input', label: "an output that would replace a chosen file", original: 'a.wav', compares: ['a.final.wav'],
          reason: /output of a\.wav, a\.final\.wav, would replace the chosen file a\.final\.wav/, code: 61 },
        { name: 'no-original', label: 'no original chosen', compares: ['mysong_excerpt_aac128.wav'], reason: /Choose the original/ },
        { name: 'no-compare', label: 'an original alone', original: 'original.wav', reason: /at least one compare file/ },
    ];
    for (const c of cases) {
        test(c.label, async () => {
            await freshPage(c);
            const seen = await page.evaluate(() => ({
                disabled: document.getElementById('run').disabled,
                reason: document.getElementById('run-reason').textContent,
                commandShown: !document.getElementById('command-area').hidden,
                command: document.getElementById('command-line').textContent,
                limit: document.getElementById('compare-limit').textContent,
            }));
            if (c.reason) {
                assert.equal(seen.disabled, true);
                assert.match(seen.reason, c.reason);
            } else {
                assert.deepEqual([seen.disabled, seen.reason], [false, '']);
            }
            if (c.limit) assert.match(seen.limit, new RegExp(c.limit));
            // A command line only with an original, and then the one that would run.
            assert.equal(seen.commandShown, Boolean(c.original));
            const args = [...(c.options || ['-wav']), ...(c.original ? [c.original] : []), ...(c.compares || [])];
            assert.equal(seen.command, c.original ? ['alignex5', ...args].join(' ') : '');
            if (c.code !== undefined) assert.equal(nativeRun(c.name, [...new Set([c.original, ...c.compares])], args).code, c.code);
            await shot(c.name);
        });
    }
});

describe('after Run: warnings and failures where the eye is', () => {
    // status: the line beside the exit code; warned: the Warnings cell of a file (none
    // when not named); marked: the downloads marked as perhaps not matching; captions: what a
    // picture's caption says, by file; curves: files whose picture keeps its curve.
    const cases = [
        { name: 'short', label: 'a compare file cut short', compares: ['short.wav'], code: 0,
          status: /1 of 1 files may not match/,
          warned: { 'original.wav': '', 'short.wav': /claims 30000 frames.*holds 24989.*cut short.*outputs are only 24952 frames/ },
          marked: ['short.final.wav'] },
        { name: 'wrong', label: 'an inverted and an unrelated file beside two good ones, with long names',
          compares: ['mysong_excerpt_aac128.wav', 'inverted.wav', 'mysong_excerpt_aac192.wav', 'unrelated.wav'], code: 0,
          status: /2 of 4 files may not match/,
          warned: { 'original.wav': '', 'mysong_excerpt_aac128.wav': '', 'inverted.wav': /^Score \d\.\d{6} is high/,
                    'mysong_excerpt_aac192.wav': '', 'unrelated.wav': /^Score \d\.\d{6} is high/ },
          marked: ['inverted.final.wav', 'unrelated.final.wav'],
          captions: { 'mysong_excerpt_aac128.wav': /One clear dip/, 'mysong_excerpt_aac192.wav': /One clear dip/,
                      'inverted.wav': /clear peak of 2\.00 at offset 0.*probably inverted in polarity/, 'unrelated.wav': /no clear dip/ },
          curves: ['mysong_excerpt_aac128.wav', 'inverted.wav', 'mysong_excerpt_aac192.wav', 'unrelated.wav'] },
        { name: 'silent', label: 'a silent third file after two good searches', compares: ['mysong_excerpt_aac128.wav', 'mysong_excerpt_aac192.wav', 'silent.wav'],
          code: 56, status: /Stopped at silent\.wav: Exit code 56: the search failed: a compare file is silent.*Compare wav file is silent/,
          warned: { 'original.wav': '', 'mysong_excerpt_aac128.wav': '', 'mysong_excerpt_aac192.wav': '', 'silent.wav': /Exit code 56.*silent/ },
          near: { 'silent.wav': /Exit code 56/ }, marked: [],
          curves: ['mysong_excerpt_aac128.wav', 'mysong_excerpt_aac192.wav'] },
        { name: 'mp3', label: 'an MP3 under a WAV name', compares: ['mysong_excerpt_aac128.wav', 'song.wav'], code: 13,
          status: /Stopped at song\.wav/,
          warned: { 'song.wav': /said: \u201cRIFF != ID3\\x04 \u2014 Not a valid RIFF WAV File: song\.wav\u201d\. It looks like an MP3/ },
          near: { 'song.wav': /RIFF != ID3\\x04.*looks like an MP3/ }, marked: [] },
        // Its tag "???11>" has no space after the type: the message is still the file's own.
        { name: 'mp3-late', label: 'an MP3 under a WAV name as the eleventh compare file',
          compares: [...Array.from({ length: 10 }, (_, k) => `c${String(k + 1).padStart(2, '0')}.wav`), 'song.wav'], code: 13,
          status: /Stopped at song\.wav/,
          warned: { 'song.wav': /said: \u201cRIFF != ID3\\x04 \u2014 Not a valid RIFF WAV File: song\.wav\u201d/ },
          near: { 'song.wav': /RIFF != ID3\\x04/ }, marked: [] },
    ];
    for (const c of cases) {
        test(c.label, async () => {
            await freshPage({ original: 'original.wav', compares: c.compares });
            const names = ['original.wav', ...c.compares];
            const native = nativeRun(c.name, names, ['-wav', ...names]);
            assert.equal(native.code, c.code);
            await runAndWait();
            const links = await checkNative(native);
            if (c.code !== 0) {
                // The hint from the file's first bytes may come a moment later.
                await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('result-status').textContent), {}, c.status.source);
            }
            assert.match(await text('#exit-meaning'), c.code === 0 ? /success/ : /./);
            // The run's own command line stays with its result when the choice changes.
            await page.click('#opt-flat');
            assert.equal(await text('#result-command'), ['alignex5', '-wav', ...names].join(' '));
            await page.click('#opt-flat');
            assert.match(await text('#result-status'), c.status);
            const rows = await tableRows();
            assert.deepEqual(rows.map((r) => r.file), names);
            for (const r of rows) {
                const want = c.warned[r.file] ?? '';
                assert.ok(r.heading.includes(r.file), `heading ${r.heading}`);
                if (want === '') assert.deepEqual([r.marked, r.warnings], [false, ''], r.file);
                else assert.ok(r.marked && want.test(r.warnings), `${r.file}: ${r.warnings}`);
            }
            const marked = await page.$$eval('#downloads li.warning a', (as) => as.map((a) => a.download));
            assert.deepEqual(marked, c.marked);
            for (const [file, re] of Object.entries(c.near || {})) {
                assert.match(await page.$eval(`#compare-list li[data-file="${file}"] .file-problem`, (e) => e.textContent), re);
            }
            if (links.length > 1) {
                // The zip holds the outputs and, when some may not match, a note naming them.
                await page.waitForSelector('#zip-link', { timeout: 60000 });
                const zip = unzipSync(new Uint8Array(await fetchBytes(page, await page.$eval('#zip-link', (a) => a.href))));
                const note = c.marked.length ? ['alignex5-warnings.txt'] : [];
                assert.deepEqual(Object.keys(zip), [...links.map((l) => l.name), ...note]);
                if (note.length) {
                    const said = Buffer.from(zip[note[0]]).toString('utf8');
                    for (const f of links.map((l) => l.name)) assert.equal(said.includes(f + ' (from'), c.marked.includes(f), `${f} in the note: ${said}`);
                    assert.match(await page.$eval('#zip-link', (a) => a.closest('li').textContent), new RegExp(`${c.marked.length} outputs? in it may not match`));
                }
            }
            const headings = await page.$$eval('figure.match h4', (hs) => hs.map((h) => h.textContent));
            assert.deepEqual(headings, names.slice(1, 1 + headings.length));
            for (const [file, re] of Object.entries(c.captions || {})) {
                assert.match(await page.$eval(`figure.match[data-file="${file}"] figcaption`, (e) => e.textContent), re);
            }
            const ink = await curveInk();
            for (const f of c.curves || []) assert.ok(ink[f] > 500, `${f}: curve ink ${ink[f]}`);
            await shot(c.name);
            // Nothing of the program's printout reaches the page's own words as stray bytes.
            assert.doesNotMatch(await text('#result-table') + (await text('#result-status')), /\ufffd/);
        });
    }

    test('a 400 px window: the table scrolls in its own box, the page never sideways', async () => {
        await freshPage({ original: 'original.wav', compares: ['mysong_excerpt_aac128.wav', 'inverted.wav'], width: 400 });
        await runAndWait();
        const widths = await page.evaluate(() => ({
            page: document.documentElement.scrollWidth,
            window: window.innerWidth,
            box: document.querySelector('.table-scroll').clientWidth,
            table: document.getElementById('result-table').scrollWidth,
        }));
        assert.ok(widths.page <= widths.window, JSON.stringify(widths));
        assert.ok(widths.box <= widths.window && widths.table > widths.box, JSON.stringify(widths));
        await shot('narrow');
    });
});

describe('controls that cannot trap', () => {
    test('Cancel stops the run, offers nothing, and the next run works', async () => {
        const compares = ['mysong_excerpt_aac128.wav', 'mysong_excerpt_aac192.wav'];
        await freshPage({ original: 'original.wav', compares });
        // During the run the files and options are locked and only Cancel is offered.
        const during = await page.evaluate(() => {
            document.getElementById('run').click();
            const locked = ['original', 'compares', 'opt-wav', 'opt-flat']
                .filter((id) => !document.getElementById(id).disabled)
                .concat([...document.querySelectorAll('#compare-list button')].filter((b) => !b.disabled).map((b) => b.getAttribute('aria-label')));
            const seen = { unlocked: locked, run: document.getElementById('run').disabled, cancel: document.getElementById('cancel').disabled,
                reason: document.getElementById('run-reason').textContent };
            document.getElementById('cancel').click();
            return seen;
        });
        assert.deepEqual(during, { unlocked: [], run: true, cancel: false, reason: 'A run is under way: wait for its end or cancel it.' });
        // Long enough for a run this size to have ended had it not been stopped.
        await new Promise((resolve) => setTimeout(resolve, 3000));
        const afterCancel = await page.evaluate(() => ({
            results: document.getElementById('results').hidden,
            downloads: document.querySelectorAll('#downloads a').length,
            stage: document.getElementById('stage').textContent,
            run: document.getElementById('run').disabled,
            cancel: document.getElementById('cancel').disabled,
            last: window.alignexLastRun,
        }));
        assert.deepEqual(afterCancel, { results: true, downloads: 0, stage: 'Cancelled: nothing was written or offered.', run: false, cancel: true, last: { cancelled: true } });
        await shot('cancelled');
        const names = ['original.wav', ...compares];
        const native = nativeRun('after-cancel', names, ['-wav', ...names]);
        await runAndWait();
        await checkNative(native);
        assert.match(await text('#result-status'), /every file matched/);
    });

    test('the keyboard past the last move keeps the focus on the move button, never on Remove', async () => {
        const compares = ['c01.wav', 'c02.wav', 'c03.wav'];
        await freshPage({ original: 'original.wav', compares });
        await page.focus('#compare-list li:last-child button[data-control="up"]');
        const focused = [];
        for (let k = 0; k < 4; k++) {
            await page.keyboard.press('Enter');
            focused.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label')));
        }
        assert.deepEqual(focused, Array(4).fill('Move c03.wav up'));
        assert.deepEqual(await page.$$eval('#compare-list li', (lis) => lis.map((li) => li.dataset.file)), ['c03.wav', 'c01.wav', 'c02.wav']);
        // Down from the top to the bottom and once more; then Space, the other key of a button.
        await page.focus('#compare-list li:first-child button[data-control="down"]');
        for (const key of ['Enter', 'Enter', 'Enter', ' ']) {
            await page.keyboard.press(key);
            assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Move c03.wav down');
        }
        assert.equal((await page.$$('#compare-list li')).length, 3);
        // A removal moves the focus to the list, and can be undone.
        await page.focus('#compare-list li:first-child button[data-control="remove"]');
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'compare-list');
        await page.keyboard.press('Enter');
        assert.equal((await page.$$('#compare-list li')).length, 2);
        await page.click('#undo-remove');
        assert.deepEqual(await page.$$eval('#compare-list li', (lis) => lis.map((li) => li.dataset.file)), ['c01.wav', 'c02.wav', 'c03.wav']);
        await shot('keyboard');
    });

    // Drops made in the page: `target` is the box dropped on (null: elsewhere).
    const dropCases = [
        { name: 'drop-page', label: 'three files dropped on the page', drop: ['c01.wav', 'c02.wav', 'c03.wav'], target: null,
          original: 'c01.wav', compares: ['c02.wav', 'c03.wav'], note: /c01\.wav became the original \(the first of the dropped files\)/ },
        { name: 'drop-named', label: 'a file named original.wav among them', drop: ['c01.wav', 'original.wav', 'c02.wav'], target: null,
          original: 'original.wav', compares: ['c01.wav', 'c02.wav'], note: /original\.wav became the original \(it is named original\.wav\)/ },
        { name: 'drop-original-box', label: 'two files dropped on the original box', drop: ['c01.wav', 'c02.wav'], target: 'original',
          original: 'c01.wav', compares: ['c02.wav'], note: /c01\.wav became the original.*Added 1 compare file: c02\.wav/ },
        { name: 'drop-mp3', label: 'an .mp3 is refused with the reason', drop: ['c01.wav', 'song.mp3'], target: 'compares',
          original: null, compares: ['c01.wav'], note: /Not added: song\.mp3 .*only files whose names end in \.wav/ },
    ];
    for (const c of dropCases) {
        test(c.label, async () => {
            await freshPage({});
            const payload = c.drop.map((n) => ({ name: n, b64: fs.readFileSync(files[n]).toString('base64') }));
            await page.evaluate((list, target) => {
                const dt = new DataTransfer();
                for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (ch) => ch.charCodeAt(0))], f.name));
                const at = target ? document.querySelector(`[data-drop="${target}"]`) : document.querySelector('footer');
                at.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
            }, payload, c.target);
            await page.waitForFunction(() => document.getElementById('choice-note').textContent !== '');
            assert.match(await text('#choice-note'), c.note);
            const original = await text('#original-name');
            if (c.original) assert.ok(original.startsWith(c.original + ' ('), original);
            else assert.equal(original, 'none chosen');
            assert.deepEqual(await page.$$eval('#compare-list li', (lis) => lis.map((li) => li.dataset.file)), c.compares);
            await shot(c.name);
        });
    }

    test('the original a drop chose can be changed', async () => {
        await freshPage({ compares: ['c01.wav', 'c02.wav'] });
        await page.click('#compare-list li:nth-child(2) button[data-control="original"]');
        assert.match(await text('#original-name'), /^c02\.wav /);
        await page.click('#compare-list li:first-child button[data-control="original"]');
        assert.match(await text('#original-name'), /^c01\.wav /);
        assert.deepEqual(await page.$$eval('#compare-list li', (lis) => lis.map((li) => li.dataset.file)), ['c02.wav']);
        assert.match(await text('#choice-note'), /c01\.wav is now the original; c02\.wav is a compare file/);
    });

    test('a dropped folder gives its WAV files, original.wav the original', async () => {
        await freshPage({});
        // A real drag of the folder from the system, as the browser gets one.
        const client = await page.createCDPSession();
        const box = await page.$eval('footer', (e) => {
            e.scrollIntoView();
            const r = e.getBoundingClientRect();
            return { x: r.x + 10, y: r.y + 5 };
        });
        const data = { items: [], files: [files.folder], dragOperationsMask: 1 };
        for (const type of ['dragEnter', 'dragOver', 'drop']) {
            await client.send('Input.dispatchDragEvent', { type, x: box.x, y: box.y, data });
        }
        await page.waitForFunction(() => document.getElementById('choice-note').textContent !== '', { timeout: 10000 });
        await shot('drop-folder');
        assert.match(await text('#original-name'), /^original\.wav /, await text('#choice-note'));
        assert.deepEqual(await page.$$eval('#compare-list li', (lis) => lis.map((li) => li.dataset.file)), ['a.wav', 'b.wav']);
    });

    test('the page raised no error', () => {
        assert.deepEqual(pageErrors, []);
    });
});
