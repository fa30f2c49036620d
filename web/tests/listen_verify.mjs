// The listener's page checking its set: the workers' SHA-256 against node's and
// sha256sum's, with Web Crypto and by the page's own script; a set verified before opened
// again without hashing, from disk, over HTTP and from a folder the browser keeps (a folder
// of the origin's private file system, which goes through the same code as a picked or
// dropped one), while a file changed in place is hashed and refused; the progress shown;
// and every refusal ending with what to do. In Debian's chromium, and what of it firefox-esr
// can be driven to do.
//
//   node --test web/tests/listen_verify.mjs
//
// Environment: ALIGNEX_BATCH, ALIGNEX_WORK, ALIGNEX_SHOTS (where the pictures go),
// CHROMIUM, FIREFOX (else firefox-esr on PATH).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser, watchedPage } from './browser.mjs';
import { copyIntoPrivateFolder, copySet, forgetAll, makeSet, openSet, serveFolder, setFiles, sha256, sleep, state } from './listen_fixture.mjs';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

const work = envPath('ALIGNEX_WORK');
const shots = envPath('ALIGNEX_SHOTS');

// What SHA256SUMS names but the page itself: what a first opening hashes.
const toHash = (listener) => fs.readFileSync(path.join(listener, 'SHA256SUMS'), 'utf8').split('\n').filter((l) => l && !l.endsWith('  listen.html')).length;
const relFiles = (listener) => setFiles(listener).map((f) => path.relative(listener, f).split(path.sep).join('/'));
const counts = (page) => page.evaluate(() => window.alignexListen.hashing());
const message = (page) => page.$eval('#set-message', (e) => e.textContent);
const problems = (page) => page.$$eval('#set-problems li', (els) => els.map((e) => e.textContent));
const fileUrl = (listener) => pathToFileURL(path.join(listener, 'listen.html')).href;

// Lengths around a block's and a piece's edges, and files read in many pieces; the bytes of
// each a pattern that both sides make alike. Each blob is made of parts of uneven sizes,
// which a browser reads as pieces that end inside a block.
const LENGTHS = [0, 1, 55, 56, 63, 64, 65, 119, 120, 65535, 65536, 65537, (1 << 20) + 13, 3000001];
const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + (i >> 8) + (i >> 16)) & 255);
const patternHashes = () => LENGTHS.map((n) => sha256(pattern(n)));
async function workerHashes(page) {
    return page.evaluate(async (lengths) => {
        const make = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + (i >> 8) + (i >> 16)) & 255);
        const parts = (bytes) => {
            const out = [];
            for (let at = 0, k = 0; at < bytes.length; k++) {
                const n = [1, 63, 1000, 65, 70001][k % 5];
                out.push(bytes.subarray(at, at + n));
                at += n;
            }
            return out;
        };
        return window.alignexListen.hashBlobs(lengths.map((n) => new Blob(parts(make(n)))));
    }, LENGTHS);
}

// Changes one byte of `file` in place, its size kept, its modification time `ahead`
// seconds on (a second's clock over HTTP must see it), or puts `bytes` back.
function changeInPlace(file, ahead, bytes) {
    const b = bytes ? Buffer.from(bytes) : fs.readFileSync(file);
    if (!bytes) b[b.length - 100] ^= 0x55;
    fs.writeFileSync(file, b);
    const t = new Date(Date.now() + ahead * 1000);
    fs.utimesSync(file, t, t);
}

// Every status change of the set, and the progress as shown, on the page's clock.
function noteProgress() {
    window.progressSeen = [];
    const note = () => {
        const bar = document.getElementById('set-progress');
        const box = document.getElementById('set-status');
        if (!bar || !box) return;
        window.progressSeen.push({ state: box.dataset.state, hidden: bar.hidden, value: bar.value, text: document.getElementById('set-message').textContent });
    };
    new MutationObserver(note).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
}

// The progress seen while checking: visible, rising, and said in the message.
async function progressShown(page, what) {
    const seen = (await page.evaluate(() => window.progressSeen)).filter((s) => s.state === 'checking' && /%$/.test(s.text));
    const values = seen.map((s) => s.value);
    assert.ok(seen.every((s) => !s.hidden), `${what}: the progress bar was hidden while checking`);
    assert.ok(new Set(values.filter((v) => v > 0 && v < 1)).size >= 5, `${what}: progress seen ${JSON.stringify(values)}`);
    values.forEach((v, k) => assert.ok(k === 0 || v >= values[k - 1], `${what}: progress went back: ${JSON.stringify(values)}`));
    for (const s of seen) assert.equal(s.text, 'Checking the set\u2026 ' + Math.floor(100 * s.value) + ' %');
}

let chromium;
let page;
const errors = [];
const requests = [];
let listener;

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    fs.mkdirSync(shots, { recursive: true });
    listener = makeSet(work, { method: 'abchr' });
    chromium = await launchBrowser();
    page = await watchedPage(chromium, requests, errors);
    await page.evaluateOnNewDocument(noteProgress);
});

after(async () => {
    if (chromium) await chromium.close();
});

// A picture of the page as it is, at the tests' width and at 400 px, where nothing may
// stick out sideways.
async function shoot(p, name) {
    await p.evaluate(() => window.scrollTo(0, 0));
    await p.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
    await p.setViewport({ width: 400, height: 900 });
    await sleep(150);
    const wide = await p.evaluate(() => [...document.querySelectorAll('body *')]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.tagName + '#' + e.id + '.' + e.className));
    assert.deepEqual(wide, [], `${name} at 400 px: these stick out`);
    await p.screenshot({ path: path.join(shots, name + '-400.png'), fullPage: true });
    await p.setViewport({ width: 1100, height: 900 });
    await sleep(100);
}

// `url` with nothing kept in the browser. Over HTTP the storage is cleared from another
// address of the origin, where no page opens a set meanwhile.
async function freshPage(p, url) {
    await p.goto(url.startsWith('http:') ? new URL('/nothing-here', url).href : url, { waitUntil: 'load' });
    await forgetAll(p);
    await p.goto(url, { waitUntil: 'load' });
}

async function settled(p) {
    try {
        await p.waitForFunction(() => ['ready', 'refused'].includes(document.getElementById('set-status').dataset.state), { timeout: 30000 });
    } catch (err) {
        const seen = await p.evaluate(() => [document.getElementById('set-status').dataset.state, document.getElementById('set-message').textContent,
            JSON.stringify(window.alignexListen.hashing())]);
        throw new Error('the check never ended: state, message, hashing: ' + JSON.stringify(seen));
    }
}

describe('the listener\'s page checks its set fast and once (chromium)', () => {
    test('the workers hash as node and sha256sum do, with Web Crypto and by the page\'s own script', async () => {
        // The batch's sums are sha256sum's.
        execFileSync('sha256sum', ['-c', '--quiet', 'SHA256SUMS'], { cwd: listener });
        const want = patternHashes();
        await freshPage(page, fileUrl(listener));
        assert.deepEqual(await workerHashes(page), want);
        // As on plain HTTP by name: no Web Crypto, in the page or in its workers.
        const plain = await chromium.newPage();
        await plain.evaluateOnNewDocument(() => Object.defineProperty(window.crypto, 'subtle', { value: undefined }));
        try {
            await plain.goto(fileUrl(listener), { waitUntil: 'load' });
            assert.equal(await plain.evaluate(() => window.crypto.subtle), undefined);
            assert.deepEqual(await workerHashes(plain), want);
            await openSet(plain, listener);
            assert.equal(await state(plain), 'ready', await message(plain));
            const c = await counts(plain);
            assert.equal(c.files, LENGTHS.length + toHash(listener));
            assert.equal(c.byPage, 0, 'every file was hashed by a worker');
            assert.ok(c.workers >= 2, `${c.workers} workers answered`);
            // Over HTTP, where the pieces read end anywhere in a block.
            const served = await serveFolder(listener, { lastModified: false });
            try {
                await plain.goto(served.base + 'listen.html', { waitUntil: 'load' });
                await settled(plain);
                assert.equal(await state(plain), 'ready', await message(plain));
                assert.deepEqual([(await counts(plain)).files, (await counts(plain)).byPage], [toHash(listener), 0]);
            } finally {
                await served.close();
            }
        } finally {
            await plain.close();
        }
        // Not one file hashed by the page itself: the workers start from disk under its policy.
        assert.equal((await counts(page)).byPage, 0);
    });

    test('from disk a set verified before opens again without hashing; a file changed in place is hashed and refused', async () => {
        const set = copySet(listener, 'again');
        const n = toHash(set);
        const opened = async (files, wanted) => {
            await page.goto(fileUrl(set), { waitUntil: 'load' });
            await openSet(page, set);
            assert.equal(await state(page), wanted, await message(page));
            assert.equal((await counts(page)).files, files);
        };
        await freshPage(page, fileUrl(set));
        await opened(n, 'ready');
        await opened(0, 'ready');
        // Same name and size, new content and time: hashed, and named.
        const file = path.join(set, 'song2', 'B.wav');
        const good = fs.readFileSync(file);
        changeInPlace(file, 60);
        await opened(1, 'refused');
        assert.deepEqual(await problems(page), ['song2/B.wav: changed (its SHA-256 is not the one in SHA256SUMS)']);
        // A file refused is not taken as verified: put back, it is hashed again and passes.
        await opened(1, 'refused');
        changeInPlace(file, 120, good);
        await opened(1, 'ready');
        await opened(0, 'ready');
    });

    test('over HTTP a set verified before opens again from ranged requests; a changed file is hashed; no Last-Modified, no trust', async () => {
        const set = copySet(listener, 'served');
        const n = toHash(set);
        const served = await serveFolder(set);
        try {
            const url = served.base + 'listen.html';
            const opened = async (files, wanted, { first = false } = {}) => {
                if (first) {
                    await page.goto(served.base + 'nothing-here', { waitUntil: 'load' });
                    await forgetAll(page);
                }
                served.asked.length = 0;
                await page.goto(url, { waitUntil: 'load' });
                await settled(page);
                assert.equal(await state(page), wanted, await message(page));
                assert.equal((await counts(page)).files, files);
                return served.asked.filter((a) => a.path.endsWith('.wav'));
            };
            let wavs = await opened(n, 'ready', { first: true });
            assert.equal(wavs.length, 12);
            assert.ok(wavs.every((a) => a.range === null), 'a first opening reads whole files');
            // Opened again: the first 64 KiB of each WAV (its header), and no more.
            wavs = await opened(0, 'ready');
            assert.equal(wavs.length, 12);
            assert.deepEqual([...new Set(wavs.map((a) => a.range))], ['bytes=0-65535']);
            const file = path.join(set, 'song2', 'B.wav');
            changeInPlace(file, 60);
            wavs = await opened(1, 'refused');
            assert.deepEqual(await problems(page), ['song2/B.wav: changed (its SHA-256 is not the one in SHA256SUMS)']);
            assert.deepEqual(wavs.filter((a) => a.range === null).map((a) => a.path), ['song2/B.wav']);
            // A server that says no modification time: every file hashed, every time.
            served.options.lastModified = false;
            changeInPlace(file, 120, fs.readFileSync(path.join(listener, 'song2', 'B.wav')));
            await opened(n, 'ready');
            await opened(n, 'ready');
        } finally {
            await served.close();
        }
    });

    test('a folder the browser keeps opens again by itself, or on one click where the browser asks; another page\'s does not', async () => {
        // The page served alone (nothing beside it), the set in a folder of the origin's
        // private file system, as a picked folder would be; from one origin.
        const root = path.join(work, 'kept');
        fs.rmSync(root, { recursive: true, force: true });
        for (const d of ['page', 'other']) {
            fs.mkdirSync(path.join(root, d), { recursive: true });
            fs.copyFileSync(path.join(listener, 'listen.html'), path.join(root, d, 'listen.html'));
        }
        fs.cpSync(listener, path.join(root, 'set'), { recursive: true });
        const n = toHash(listener);
        const served = await serveFolder(root);
        const url = served.base + 'page/listen.html';
        const asks = [];
        const kept = await chromium.newPage();
        await kept.setViewport({ width: 1100, height: 900 });
        kept.on('pageerror', (e) => errors.push(String(e)));
        await kept.evaluateOnNewDocument(noteProgress);
        // The browser's answers about reading the kept folder, as the test sets them.
        await kept.exposeFunction('askedToRead', (how) => asks.push(how));
        let permission = null;
        try {
            await freshPage(kept, url);
            assert.equal(await state(kept), '');
            assert.equal(await kept.$eval('#reopen', (e) => e.hidden), true);
            // Chromium can keep a folder: it is chosen with the picker, not the plain input.
            assert.deepEqual(await kept.$$eval('#choose-folder, #set-folder', (els) => els.map((e) => e.hidden)), [false, true]);
            const folder = await copyIntoPrivateFolder(kept, served.base + 'set/', relFiles(listener), 'listener');
            await kept.evaluate((h) => window.alignexListen.openFolder(h), folder);
            await settled(kept);
            assert.equal(await state(kept), 'ready', await message(kept));
            assert.equal((await counts(kept)).files, n);

            const reload = async (u = url) => {
                await kept.goto(u, { waitUntil: 'load' });
                await sleep(300);
            };
            await reload();
            await settled(kept);
            assert.equal(await state(kept), 'ready', await message(kept));
            assert.deepEqual([(await counts(kept)).files, asks], [0, []]);
            assert.equal(await kept.$eval('#start-area', (e) => e.hidden), false);
            // Another page of the same origin (another set's) opens nothing of this one's.
            await reload(served.base + 'other/listen.html');
            assert.deepEqual([await state(kept), await kept.$eval('#reopen', (e) => e.hidden)], ['', true]);

            // Where the browser wants a click first: the button, and on it the set, unhashed.
            permission = await kept.evaluateOnNewDocument(() => {
                const answer = sessionStorage.getItem('answer') || 'granted';
                FileSystemHandle.prototype.queryPermission = async () => 'prompt';
                FileSystemHandle.prototype.requestPermission = async () => {
                    window.askedToRead('request');
                    return answer;
                };
            });
            await reload();
            assert.equal(await state(kept), '');
            assert.equal(await kept.$eval('#reopen', (e) => e.hidden), false);
            assert.equal(await kept.$eval('#reopen-name', (e) => e.textContent), 'listener');
            await shoot(kept, 'listen-reopen');
            await kept.click('#reopen-set');
            await settled(kept);
            assert.equal(await state(kept), 'ready', await message(kept));
            assert.deepEqual([(await counts(kept)).files, asks], [0, ['request']]);
            assert.equal(await kept.$eval('#reopen', (e) => e.hidden), true);
            // Refused leave: said, with what to do.
            await kept.evaluate(() => sessionStorage.setItem('answer', 'denied'));
            await reload();
            await kept.click('#reopen-set');
            await kept.waitForFunction(() => document.getElementById('set-status').dataset.state === 'refused');
            assert.equal(await message(kept), 'This browser did not allow reading the folder listener. Choose it with the button below, or drop it onto the box.');
            await kept.evaluate(() => sessionStorage.removeItem('answer'));
            await kept.removeScriptToEvaluateOnNewDocument(permission.identifier);
            permission = null;

            // The picker's folder goes the same way (the picker itself cannot be driven).
            await kept.evaluateOnNewDocument(() => {
                window.showDirectoryPicker = async () => (await navigator.storage.getDirectory()).getDirectoryHandle('listener');
            });
            await forgetAll(kept);
            await reload();
            assert.equal(await state(kept), '');
            await kept.click('#choose-folder');
            await settled(kept);
            assert.equal(await state(kept), 'ready', await message(kept));
            const before = (await counts(kept)).files;
            assert.equal(before, n);
            await reload();
            await settled(kept);
            assert.deepEqual([await state(kept), (await counts(kept)).files], ['ready', 0]);

            // The folder gone: said once, with what to do, and forgotten.
            await kept.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('listener', { recursive: true }));
            await reload();
            await settled(kept);
            assert.equal(await message(kept), 'The folder opened last time, listener, cannot be read now (NotFoundError). Choose it again, or drop it onto the box above.');
            await reload();
            assert.equal(await state(kept), '');
        } finally {
            if (permission) await kept.removeScriptToEvaluateOnNewDocument(permission.identifier).catch(() => {});
            await kept.close();
            await served.close();
        }
    });

    test('the progress is shown while the set is checked, from disk and over HTTP', async () => {
        await freshPage(page, fileUrl(listener));
        await openSet(page, listener);
        assert.equal(await state(page), 'ready');
        await progressShown(page, 'from disk');
        // Over HTTP, held back so that the check can be seen.
        const served = await serveFolder(listener, { delay: 1500 });
        try {
            await freshPage(page, served.base + 'listen.html');
            await page.waitForFunction(() => document.getElementById('set-progress').value > 0.3, { timeout: 20000 });
            assert.equal(await state(page), 'checking');
            assert.equal(await page.$eval('#start-area', (e) => e.hidden), true);
            await shoot(page, 'listen-checking');
            await settled(page);
            assert.equal(await state(page), 'ready');
            await progressShown(page, 'over HTTP');
        } finally {
            await served.close();
        }
    });

    // Each case spoils a copy of the set: the page names what is wrong and ends with what
    // the listener can do about it.
    const AGAIN = 'Unpack the set again from its zip, or ask the organiser for it again.';
    const refusals = [
        { name: 'a changed byte', says: 'one problem', problem: 'song2/B.wav: changed', advice: AGAIN, spoil: (l) => changeInPlace(path.join(l, 'song2', 'B.wav'), 0) },
        { name: 'a missing file', says: 'one problem', problem: 'song1/C.wav: missing', advice: AGAIN, spoil: (l) => fs.rmSync(path.join(l, 'song1', 'C.wav')) },
        {
            name: 'an extra file', says: 'one problem', problem: 'song3/D.wav: an extra file', advice: AGAIN,
            spoil: (l) => fs.copyFileSync(path.join(l, 'song3', 'A.wav'), path.join(l, 'song3', 'D.wav')),
        },
        {
            name: 'test.json and SHA256SUMS changed together', says: '2 problems', problem: 'test.json\'s id is not the SHA-256', advice: AGAIN,
            spoil: (l) => fs.writeFileSync(path.join(l, 'SHA256SUMS'), fs.readFileSync(path.join(l, 'SHA256SUMS'), 'utf8').replace(/^[0-9a-f]{64}(?= {2}song1\/A\.wav)/m, 'f'.repeat(64))),
        },
        {
            name: 'a rate the browser cannot play at', says: 'one problem', problem: 'This browser cannot play sound at 48000 Hz, the rate of song3',
            advice: 'Take the test in another browser (a current Chromium or Firefox).',
            script: () => {
                const Real = window.AudioContext;
                window.AudioContext = function (o) {
                    if (o && o.sampleRate === 48000) throw new DOMException('not this rate', 'NotSupportedError');
                    return new Real(o);
                };
            },
        },
        {
            name: 'a truncated test.json', says: /^test\.json is not JSON: .+$/, advice: AGAIN,
            spoil: (l) => fs.writeFileSync(path.join(l, 'test.json'), fs.readFileSync(path.join(l, 'test.json')).subarray(0, 300)),
        },
        { name: 'a missing SHA256SUMS', says: 'there is no SHA256SUMS beside test.json', advice: AGAIN, spoil: (l) => fs.rmSync(path.join(l, 'SHA256SUMS')) },
        {
            name: 'a line of SHA256SUMS that is not a sum', says: 'line 3 of SHA256SUMS is not "<SHA-256>  <file>"', advice: AGAIN,
            spoil: (l) => {
                const lines = fs.readFileSync(path.join(l, 'SHA256SUMS'), 'utf8').split('\n');
                lines[2] = lines[2].slice(1);
                fs.writeFileSync(path.join(l, 'SHA256SUMS'), lines.join('\n'));
            },
        },
        {
            name: 'the folder without test.json', says: 'there is no test.json',
            advice: 'Choose the folder that holds test.json and this page (unpack the set\'s zip first, if it came as one).',
            spoil: (l) => fs.rmSync(path.join(l, 'test.json')),
        },
        {
            name: 'a test.json of a later format', says: 'test.json has format 3, which this page does not know',
            advice: 'Open the listen.html that came with this set (in its folder), or ask the organiser for the set again.',
            spoil: (l) => fs.writeFileSync(path.join(l, 'test.json'), fs.readFileSync(path.join(l, 'test.json'), 'utf8').replace('"format": 2', '"format": 3')),
        },
        {
            name: 'a changed byte, over HTTP', says: 'one problem', problem: 'song2/B.wav: changed', http: true,
            advice: 'Tell the organiser, who must put the whole set on the server again.',
            spoil: (l) => changeInPlace(path.join(l, 'song2', 'B.wav'), 0),
        },
    ];
    test('every refusal names what is wrong and ends with what to do', async () => {
        for (const c of refusals) {
            const set = copySet(listener, 'refused');
            if (c.spoil) c.spoil(set);
            const script = c.script ? await page.evaluateOnNewDocument(c.script) : null;
            const served = c.http ? await serveFolder(set) : null;
            try {
                if (served) {
                    await freshPage(page, served.base + 'listen.html');
                    await settled(page);
                } else {
                    await freshPage(page, fileUrl(set));
                    await openSet(page, set);
                }
                assert.equal(await state(page), 'refused', c.name);
                const text = await message(page);
                const head = 'This set cannot be used: ';
                assert.ok(text.startsWith(head) && text.endsWith('. ' + c.advice), `${c.name}: ${text}`);
                const says = text.slice(head.length, text.length - c.advice.length - 2);
                if (c.says instanceof RegExp) assert.match(says, c.says, c.name);
                else assert.equal(says, c.says, c.name);
                if (c.problem) assert.ok((await problems(page)).some((p) => p.includes(c.problem)), `${c.name}: ${JSON.stringify(await problems(page))}`);
                assert.equal(await page.$eval('#start-area', (e) => e.hidden), true);
                if (c.name === 'a truncated test.json') await shoot(page, 'listen-refused-advice');
            } finally {
                if (script) await page.removeScriptToEvaluateOnNewDocument(script.identifier);
                if (served) await served.close();
            }
        }
    });

    test('the page asked for nothing elsewhere and raised no error', () => {
        assert.deepEqual(requests.filter((u) => !/^(file:|blob:|data:|http:\/\/127\.0\.0\.1:)/.test(u)), []);
        // The browser's own line for each 404: the page looks for a set beside it, and the
        // storage is cleared from an address with nothing there.
        assert.deepEqual(errors.filter((e) => !/the server responded with a status of 404/.test(e)), []);
    });
});

function firefoxPath() {
    if (process.env.FIREFOX) return process.env.FIREFOX;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, 'firefox-esr');
        if (fs.existsSync(candidate)) return candidate;
    }
    return null;
}

describe('the listener\'s page checks its set fast and once (firefox)', { skip: firefoxPath() ? false : 'no firefox-esr' }, () => {
    let firefox;
    let fx;
    const fxErrors = [];
    before(async () => {
        firefox = await puppeteer.launch({
            browser: 'firefox', executablePath: firefoxPath(), headless: true,
            userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'alignex-firefox-')),
        });
        fx = await firefox.newPage();
        await fx.setViewport({ width: 1100, height: 900 });
        // Over HTTP too, where firefox would ask for /favicon.ico against the page's own
        // policy were the icon not given in the page.
        fx.on('pageerror', (e) => fxErrors.push(String(e)));
        fx.on('console', (m) => {
            if (m.type() === 'error') fxErrors.push(m.text());
        });
        await fx.evaluateOnNewDocument(noteProgress);
    });
    after(async () => {
        if (firefox) await firefox.close();
    });

    test('from disk the workers start and hash as node does; the set passes, hashed by them', async () => {
        await freshPage(fx, fileUrl(listener));
        assert.deepEqual(await workerHashes(fx), patternHashes());
        // Its driver gives the files without their folders.
        await openSet(fx, listener, { asFolder: false });
        assert.equal(await state(fx), 'ready', await message(fx));
        const c = await counts(fx);
        assert.deepEqual([c.files, c.byPage], [LENGTHS.length + toHash(listener), 0]);
        assert.ok(c.workers >= 2, `${c.workers} workers answered`);
        await progressShown(fx, 'firefox from disk');
        // Given again without their folders: every WAV hashed again (a name alone says too
        // little: each sample has an A.wav), the set's own files, known by name, not.
        await fx.goto(fileUrl(listener), { waitUntil: 'load' });
        await openSet(fx, listener, { asFolder: false });
        assert.equal(await state(fx), 'ready');
        assert.equal((await counts(fx)).files, relFiles(listener).filter((f) => f.endsWith('.wav')).length);
    });

    test('over HTTP a set verified before opens again unhashed; a file changed in place is hashed and refused', async () => {
        const set = copySet(listener, 'served-firefox');
        const served = await serveFolder(set);
        try {
            const url = served.base + 'listen.html';
            const opened = async (files, wanted, { first = false } = {}) => {
                if (first) {
                    await fx.goto(served.base + 'nothing-here', { waitUntil: 'load' });
                    await forgetAll(fx);
                }
                await fx.goto(url, { waitUntil: 'load' });
                await settled(fx);
                assert.equal(await state(fx), wanted, await message(fx));
                assert.equal((await counts(fx)).files, files);
            };
            await opened(toHash(set), 'ready', { first: true });
            await opened(0, 'ready');
            changeInPlace(path.join(set, 'song2', 'B.wav'), 60);
            await opened(1, 'refused');
            assert.deepEqual(await problems(fx), ['song2/B.wav: changed (its SHA-256 is not the one in SHA256SUMS)']);
        } finally {
            await served.close();
        }
    });

    test('a folder of the private file system, opened once, opens again by itself unhashed', async () => {
        // Firefox has no folder picker, but keeps such a folder as chromium keeps a picked one.
        const root = path.join(work, 'kept-firefox');
        fs.rmSync(root, { recursive: true, force: true });
        fs.mkdirSync(path.join(root, 'page'), { recursive: true });
        fs.copyFileSync(path.join(listener, 'listen.html'), path.join(root, 'page', 'listen.html'));
        fs.cpSync(listener, path.join(root, 'set'), { recursive: true });
        const served = await serveFolder(root);
        try {
            const url = served.base + 'page/listen.html';
            await freshPage(fx, url);
            const folder = await copyIntoPrivateFolder(fx, served.base + 'set/', relFiles(listener), 'listener');
            await fx.evaluate((h) => window.alignexListen.openFolder(h), folder);
            await settled(fx);
            assert.equal(await state(fx), 'ready', await message(fx));
            assert.equal((await counts(fx)).files, toHash(listener));
            await fx.goto(url, { waitUntil: 'load' });
            await settled(fx);
            assert.deepEqual([await state(fx), (await counts(fx)).files], ['ready', 0]);
            await fx.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('listener', { recursive: true }));
        } finally {
            await served.close();
        }
        assert.deepEqual(fxErrors, []);
    });
});
