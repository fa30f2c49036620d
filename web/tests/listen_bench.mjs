// How long the listener's page takes to check a set of realistic size, against
// `sha256sum -c SHA256SUMS` in the set, in one run: 12 samples of a reference and 6
// stimuli, 30 s at 44.1 kHz, 16-bit stereo (445 MB, written here as alignex5-batch --blind
// lays a set out, with the page the batch embeds). Each rep times, from the page's
// "checking" to its "ready":
//   - chromium from disk (the folder chosen), over HTTP on 127.0.0.1, and over HTTP with
//     Web Crypto hidden, as on plain HTTP by name, where the page hashes with its own script;
//   - firefox-esr from disk (its driver gives the files without their folders) and over HTTP;
//   - opening the verified set again: chromium from disk (the folder chosen again), over
//     HTTP, and from the folder the page kept (a folder of the origin's private file
//     system, as a folder picker's would be), reloaded.
// The first openings start with nothing verified in the browser. Prints the medians and
// their ratios to sha256sum's.
//
//   node web/tests/listen_bench.mjs
//
// Environment: ALIGNEX_PAGE (listen.html as built), ALIGNEX_WORK, ALIGNEX_BENCH_REPS
// (default 3), ALIGNEX_BENCH_SET (SAMPLESxFILESxSECONDS, default 12x6x30), CHROMIUM,
// FIREFOX (else firefox-esr on PATH; without one, firefox is left out).
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';
import { serveFolder } from './listen_fixture.mjs';
import { wavHeader } from './wav.mjs';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

const pageFile = envPath('ALIGNEX_PAGE');
const work = envPath('ALIGNEX_WORK');
const reps = Math.max(1, Number(process.env.ALIGNEX_BENCH_REPS || 3));
const shape = /^(\d+)x(\d+)x(\d+)$/.exec(process.env.ALIGNEX_BENCH_SET || '12x6x30');
if (!shape) throw new Error('ALIGNEX_BENCH_SET: SAMPLESxFILESxSECONDS');
const [samples, stimuli, seconds] = shape.slice(1).map(Number);
const RATE = 44100;

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The set as the batch lays it out: test.json, SHA256SUMS, README.txt, listen.html and one
// folder per sample. The samples are noise: hashing does not care what it hashes.
function writeSet(dir) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const frames = seconds * RATE;
    const lines = [];
    const list = [];
    const names = ['reference', ...Array.from({ length: stimuli }, (_, k) => String.fromCharCode(65 + k))];
    for (let s = 1; s <= samples; s++) {
        const name = 's' + String(s).padStart(2, '0');
        fs.mkdirSync(path.join(dir, name));
        const files = [];
        for (const n of names) {
            const p = name + '/' + n + '.wav';
            const data = crypto.randomBytes(frames * 4);
            const bytes = Buffer.concat([wavHeader({ rate: RATE, dataBytes: data.length }), data]);
            fs.writeFileSync(path.join(dir, p), bytes);
            lines.push(sha256(bytes) + '  ' + p + '\n');
            if (n !== 'reference') files.push(p);
        }
        list.push({ files, frames, name, rate: RATE, reference: name + '/reference.wav' });
    }
    const wavLines = lines.join('');
    const test = Buffer.from(JSON.stringify({ format: 2, id: sha256(Buffer.from(wavLines)), method: 'abchr', samples: list }, null, 2) + '\n');
    const readme = Buffer.from('Open listen.html in a web browser.\n');
    const page = fs.readFileSync(pageFile);
    fs.writeFileSync(path.join(dir, 'test.json'), test);
    fs.writeFileSync(path.join(dir, 'README.txt'), readme);
    fs.writeFileSync(path.join(dir, 'listen.html'), page);
    const rest = [['listen.html', page], ['README.txt', readme], ['test.json', test]].map(([n, b]) => sha256(b) + '  ' + n + '\n');
    fs.writeFileSync(path.join(dir, 'SHA256SUMS'), wavLines + rest.join(''));
}

function setFiles(dir) {
    const out = [];
    const walk = (d) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
            if (e.isDirectory()) walk(path.join(d, e.name));
            else out.push(path.join(d, e.name));
        }
    };
    walk(dir);
    return out;
}

// Notes when the set's status turns to checking and to ready (or refused), on the page's
// own clock.
function noteStates() {
    window.benchStates = [];
    new MutationObserver((list) => {
        for (const m of list) {
            if (m.target.id === 'set-status') window.benchStates.push({ state: m.target.dataset.state, at: performance.now() });
        }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
}

// The files the page hashes on a first opening: all that SHA256SUMS names but the page.
let toHash = 0;

// Seconds from checking to ready; a first opening must have hashed every file, another
// none.
async function checked(page, first) {
    await page.waitForFunction(() => window.benchStates.some((s) => s.state === 'ready' || s.state === 'refused'), { timeout: 600000, polling: 20 });
    const states = await page.evaluate(() => window.benchStates);
    const end = states.find((s) => s.state === 'ready' || s.state === 'refused');
    if (end.state !== 'ready') throw new Error('the page refused the set: ' + await page.$eval('#set-status', (e) => e.textContent));
    const start = states.find((s) => s.state === 'checking');
    const hashed = await page.evaluate(() => window.alignexListen.hashing().files);
    if (hashed !== (first ? toHash : 0)) throw new Error(`the page hashed ${hashed} files, not ${first ? toHash : 0}`);
    return (end.at - start.at) / 1000;
}

// The page at `url` with nothing verified in this browser (`forget`), or as it was.
async function load(page, url, { forget }) {
    if (forget) {
        await page.goto(url, { waitUntil: 'load' });
        await page.evaluate(() => new Promise((resolve, reject) => {
            const r = indexedDB.deleteDatabase('alignex5-listen-verified');
            r.onsuccess = resolve;
            r.onerror = () => reject(r.error);
        }));
    }
    await page.goto(url, { waitUntil: 'load' });
}

async function fromDisk(page, dir, { forget, asFolder }) {
    await load(page, pathToFileURL(path.join(dir, 'listen.html')).href, { forget });
    const input = await page.$('#set-folder');
    if (asFolder) await input.uploadFile(dir);
    else await input.uploadFile(...setFiles(dir));
    return checked(page, forget);
}

async function overHttp(page, base, { forget }) {
    await load(page, base + 'listen.html', { forget });
    return checked(page, forget);
}

const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function firefoxPath() {
    if (process.env.FIREFOX) return process.env.FIREFOX;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, 'firefox-esr');
        if (fs.existsSync(candidate)) return candidate;
    }
    return null;
}

fs.rmSync(work, { recursive: true, force: true });
const dir = path.join(work, 'listener');
writeSet(dir);
const files = setFiles(dir);
toHash = files.length - 2;
const bytes = files.reduce((n, f) => n + fs.statSync(f).size, 0);
console.log(`a set of ${samples} samples x (reference + ${stimuli}) of ${seconds} s at ${RATE} Hz, 16-bit stereo: ${files.length} files, ${(bytes / 1e6).toFixed(0)} MB; ${reps} reps`);

const rows = [];
const row = (name, times) => {
    rows.push({ name, times });
    console.log(`  ${name.padEnd(46)} median ${median(times).toFixed(3)} s  (${times.map((t) => t.toFixed(3)).join(' ')})`);
};

const sums = [];
for (let k = 0; k < reps + 1; k++) {
    const start = process.hrtime.bigint();
    const r = spawnSync('sha256sum', ['-c', '--quiet', 'SHA256SUMS'], { cwd: dir, stdio: 'inherit' });
    if (r.status !== 0) throw new Error('sha256sum -c failed');
    // The first only brings the files into the cache, as the browsers' first reads find them.
    if (k) sums.push(Number(process.hrtime.bigint() - start) / 1e9);
}
row('sha256sum -c SHA256SUMS', sums);

// The set, and beside it the page alone (which then opens the folder it kept), from one
// origin.
fs.mkdirSync(path.join(work, 'page-only'), { recursive: true });
fs.copyFileSync(pageFile, path.join(work, 'page-only', 'listen.html'));
const server = await serveFolder(work);
const base = server.base + 'listener/';
const pageOnlyBase = server.base + 'page-only/';
try {
    const chromium = await launchBrowser();
    try {
        const page = await chromium.newPage();
        await page.evaluateOnNewDocument(noteStates);
        const disk = [];
        const diskAgain = [];
        const web = [];
        const webAgain = [];
        for (let k = 0; k < reps; k++) {
            disk.push(await fromDisk(page, dir, { forget: true, asFolder: true }));
            diskAgain.push(await fromDisk(page, dir, { forget: false, asFolder: true }));
            web.push(await overHttp(page, base, { forget: true }));
            webAgain.push(await overHttp(page, base, { forget: false }));
        }
        row('chromium from disk', disk);
        row('chromium over HTTP (127.0.0.1)', web);
        await page.close();

        const plain = await chromium.newPage();
        await plain.evaluateOnNewDocument(noteStates);
        await plain.evaluateOnNewDocument(() => Object.defineProperty(window.crypto, 'subtle', { value: undefined }));
        const script = [];
        for (let k = 0; k < reps; k++) script.push(await overHttp(plain, base, { forget: true }));
        if (await plain.evaluate(() => Boolean(window.crypto.subtle))) throw new Error('Web Crypto was not hidden');
        row('chromium over HTTP, no Web Crypto (script)', script);
        await plain.close();

        // The set copied into the origin's private file system, opened as a chosen folder
        // is, then the page reloaded: it opens the kept folder by itself.
        const kept = await chromium.newPage();
        await kept.evaluateOnNewDocument(noteStates);
        await kept.goto(pageOnlyBase + 'listen.html', { waitUntil: 'load' });
        const rel = files.map((f) => path.relative(dir, f).split(path.sep).join('/'));
        await kept.evaluate(async (setBase, list) => {
            const root = await navigator.storage.getDirectory();
            await root.removeEntry('listener', { recursive: true }).catch(() => {});
            const top = await root.getDirectoryHandle('listener', { create: true });
            for (const p of list) {
                let d = top;
                const parts = p.split('/');
                for (const part of parts.slice(0, -1)) d = await d.getDirectoryHandle(part, { create: true });
                const w = await (await d.getFileHandle(parts.at(-1), { create: true })).createWritable();
                await (await fetch(setBase + p)).body.pipeTo(w);
            }
            await window.alignexListen.openFolder(top);
        }, base, rel);
        await checked(kept, true);
        const folderAgain = [];
        for (let k = 0; k < reps; k++) {
            await kept.goto(pageOnlyBase + 'listen.html', { waitUntil: 'load' });
            folderAgain.push(await checked(kept, false));
        }
        await kept.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('listener', { recursive: true }));
        await kept.close();
        rows.push({ gap: true });
        row('chromium, opened again from disk', diskAgain);
        row('chromium, opened again over HTTP', webAgain);
        row('chromium, opened again from the kept folder', folderAgain);
        rows.push({ gap: true });
    } finally {
        await chromium.close();
    }

    const firefox = firefoxPath();
    if (firefox) {
        const browser = await puppeteer.launch({
            browser: 'firefox', executablePath: firefox, headless: true,
            userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'alignex-firefox-')),
        });
        try {
            const page = await browser.newPage();
            await page.evaluateOnNewDocument(noteStates);
            const disk = [];
            const web = [];
            const webAgain = [];
            for (let k = 0; k < reps; k++) {
                disk.push(await fromDisk(page, dir, { forget: true, asFolder: false }));
                web.push(await overHttp(page, base, { forget: true }));
                webAgain.push(await overHttp(page, base, { forget: false }));
            }
            row('firefox-esr from disk (files without folders)', disk);
            row('firefox-esr over HTTP (127.0.0.1)', web);
            row('firefox-esr, opened again over HTTP', webAgain);
        } finally {
            await browser.close();
        }
    } else {
        console.log('  (no firefox-esr: firefox left out)');
    }
} finally {
    await server.close();
}

const reference = median(sums);
console.log('median / sha256sum -c (first openings: at most 2 from disk, 3 over HTTP; opened again: at most 1 s)');
for (const r of rows) {
    if (r.gap || r.name.startsWith('sha256sum')) continue;
    console.log(`  ${r.name.padEnd(46)} ${(median(r.times) / reference).toFixed(2).padStart(6)}`);
}
fs.rmSync(work, { recursive: true, force: true });
