// What the listener's page's tests share: a small listening test made by alignex5-batch
// --blind (three samples, three conditions, generated here), the set's files read back,
// the one-sided binomial p by exact sums, and a scripted listener who takes the whole test
// by keyboard, in chromium or firefox alike.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { wavHeader } from './wav.mjs';

export const SAMPLES = [['song1', 44100, 11], ['song2', 44100, 23], ['song3', 48000, 37]];
export const CONDITIONS = [['lame', 0, 0.9], ['opus', 300, 1.05], ['vorbis', 120, 0.8]];
const SECONDS = 3;

// 16-bit stereo WAV of struck tones over a little noise, the notes from `seed`, delayed by
// `delay` frames and scaled by `gain`: an original and its "decodings".
function music(rate, seed, delay, gain, seconds = SECONDS) {
    const frames = seconds * rate;
    const data = Buffer.alloc(frames * 4);
    let s = seed;
    const noise = () => {
        s = (s * 1103515245 + 12345) >>> 0;
        return s / 2 ** 32 - 0.5;
    };
    const noises = Float64Array.from({ length: frames + 10000 }, noise);
    for (let i = 0; i < frames; i++) {
        const t = i - delay;
        const n = Math.floor(Math.max(0, t) / (rate / 5));
        const note = 180 * 2 ** (((n * seed) % 11) / 8);
        const envelope = (n % 3 === 0 ? 1 : 0.5) * Math.exp((-7 * (Math.max(0, t) % (rate / 5))) / rate);
        const tone = t < 0 ? 0 : envelope * (0.6 * Math.sin((2 * Math.PI * note * t) / rate) + 0.2 * Math.sin((6 * Math.PI * note * t) / rate));
        const v = gain * (tone + 0.05 * noises[Math.max(0, t) + 5000]);
        data.writeInt16LE(Math.round(32767 * v), 4 * i);
        data.writeInt16LE(Math.round(32767 * 0.8 * v), 4 * i + 2);
    }
    return Buffer.concat([wavHeader({ rate, dataBytes: data.length }), data]);
}

export const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// TESTDIR of the fixture's samples with `conditions` as their compare files, made once.
function testdirOf(work, conditions, seconds = SECONDS) {
    const testdir = path.join(work, 'tests-' + conditions.length + (seconds === SECONDS ? '' : '-' + seconds + 's'));
    if (!fs.existsSync(testdir)) {
        for (const [name, rate, seed] of SAMPLES) {
            const dir = path.join(testdir, name);
            fs.mkdirSync(dir, { recursive: true });
            fs.writeFileSync(path.join(dir, 'original.wav'), music(rate, seed, 0, 1, seconds));
            for (const [label, delay, gain] of conditions) fs.writeFileSync(path.join(dir, label + '.wav'), music(rate, seed, delay, gain, seconds));
        }
    }
    return testdir;
}

// The batch at ALIGNEX_BATCH run on `testdir` into a fresh `out` with `args`, seed 7: the
// listener's set, whose test.json has `method`.
function blindSet(testdir, out, method, args) {
    const batch = process.env.ALIGNEX_BATCH;
    if (!batch) throw new Error('ALIGNEX_BATCH is not set');
    fs.rmSync(out, { recursive: true, force: true });
    execFileSync(batch, ['-q', '--blind=7', '--method', method, ...args, testdir, out], { stdio: ['ignore', 'ignore', 'inherit'] });
    const listener = path.join(out, 'listener');
    assert.equal(JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8')).method, method);
    return listener;
}

// TESTDIR made once under `work`, and a listener's set for `method` made from it by the
// batch at ALIGNEX_BATCH, with seed 7: the set's folder.
export function makeSet(work, { method, trials = 16, seconds = SECONDS }) {
    const listener = blindSet(testdirOf(work, CONDITIONS, seconds), path.join(work, 'out-' + method), method,
        method === 'abx' ? ['--abx-trials', String(trials)] : []);
    assert.equal(JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8')).format, 2);
    return listener;
}

// Every file of the set (its path inside the set), as a folder picker gives them.
export function setFiles(listener) {
    const out = [];
    const walk = (dir) => {
        for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
            const p = path.join(dir, e.name);
            if (e.isDirectory()) walk(p);
            else out.push(p);
        }
    };
    walk(listener);
    return out;
}

// A copy of the set to spoil, beside it.
export function copySet(listener, name) {
    const to = path.join(path.dirname(listener), name, 'listener');
    fs.rmSync(path.dirname(to), { recursive: true, force: true });
    fs.cpSync(listener, to, { recursive: true });
    return to;
}

// P(at least `correct` of `total` right by guessing), as an exact fraction's value.
export function exactP(correct, total) {
    let num = 0n;
    let c = 1n;
    for (let k = 0; k <= total; k++) {
        if (k >= correct) num += c;
        c = (c * BigInt(total - k)) / BigInt(k + 1);
    }
    // Scaled by 2^60 before the division so that the quotient keeps its digits.
    return Number((num << 60n) / (1n << BigInt(total))) / 2 ** 60;
}

// The first frames of channel 0 of each WAV of a sample, as the page's buffers hold them
// (value / 32768): which buffer a source played is found by them.
export function fingerprints(listener, sample) {
    const out = {};
    for (const f of fs.readdirSync(path.join(listener, sample))) {
        const b = fs.readFileSync(path.join(listener, sample, f));
        const v = [];
        for (let k = 2000; k < 2016; k++) v.push(b.readInt16LE(44 + 4 * k) / 32768);
        out[f] = v;
    }
    return out;
}

// Logs every buffer source started, with its buffer's frames 2000 to 2015 of channel 0,
// when and from where, and every stop, in window.audioLog.
export function audioLogScript() {
    window.audioLog = [];
    const proto = AudioBufferSourceNode.prototype;
    const { start, stop } = proto;
    proto.start = function (when = 0, offset = 0, ...rest) {
        const d = this.buffer.getChannelData(0);
        window.audioLog.push({ op: 'start', print: Array.from(d.subarray(2000, 2016)), when, offset, now: this.context.currentTime, node: this,
            loop: this.loop, loopStart: this.loopStart, loopEnd: this.loopEnd });
        return start.call(this, when, offset, ...rest);
    };
    proto.stop = function (when = 0) {
        window.audioLog.push({ op: 'stop', when, now: this.context.currentTime, node: this });
        return stop.call(this, when);
    };
}

// The WAV (file name) whose fingerprint a logged start has.
export function whichFile(prints, print) {
    const found = Object.entries(prints).filter(([, v]) => v.every((x, k) => x === print[k])).map(([f]) => f);
    // The hidden reference is the reference's copy: the two cannot be told apart by sound.
    return found.includes('reference.wav') ? 'reference.wav' : found[0];
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- The scripted listener: puppeteer's page and keyboard only, in either browser.

export const state = (page) => page.$eval('#set-status', (e) => e.dataset.state);

// Opens the set: the folder as a folder picker gives it (chromium), or, where the driver
// can give no folder (firefox), all of its files, which the page places by name and sum.
export async function openSet(page, listener, { asFolder = true } = {}) {
    const input = await page.$('#set-folder');
    if (asFolder) await input.uploadFile(listener);
    else await input.uploadFile(...setFiles(listener));
    await page.waitForFunction(() => ['ready', 'refused'].includes(document.getElementById('set-status').dataset.state), { timeout: 60000 });
}

export async function press(page, key) {
    await page.keyboard.press(key);
}

// The file (name) of the source started last.
export async function lastStarted(page, prints) {
    const print = await page.evaluate(() => window.audioLog.filter((e) => e.op === 'start').pop().print);
    return whichFile(prints, print);
}

export async function waitCurrent(page, key) {
    try {
        // Watched by its mutations, not polled: a switch in the music's last moments plays
        // for a few milliseconds only, which a poll may miss.
        await page.waitForFunction((k) => document.getElementById('player').dataset.current === k, { timeout: 10000, polling: 'mutation' }, key);
    } catch (err) {
        const seen = await page.evaluate(() => [document.getElementById('sample').dataset.index, document.getElementById('player').dataset.current,
            document.activeElement && (document.activeElement.id || document.activeElement.tagName), document.getElementById('player-status').textContent]);
        throw new Error(`key ${key} never played: sample, playing, focus, status: ${JSON.stringify(seen)}`);
    }
}

export async function waitSample(page, index) {
    try {
        await page.waitForFunction((i) => document.getElementById('sample').dataset.index === String(i) &&
            document.querySelector('#test-screen [data-slot]') !== null, { timeout: 20000 }, index);
    } catch (err) {
        const seen = await page.evaluate(() => [document.getElementById('sample').dataset.index, document.getElementById('test-screen').hidden,
            document.activeElement && (document.activeElement.id || document.activeElement.tagName), document.getElementById('slots').textContent.slice(0, 200)]);
        throw new Error(`sample ${index} never shown: sample, test screen hidden, focus, slots: ${JSON.stringify(seen)}`);
    }
}

// Focus on a control, then keys; the grade's range moves by its arrow keys, a tenth a press.
export async function setGrade(page, slot, tenths) {
    const selector = `input[data-grade-slot="${slot}"]`;
    await page.focus(selector);
    let now = Math.round(Number(await page.$eval(selector, (e) => e.value)) * 10);
    while (now !== tenths) {
        await page.keyboard.press(now > tenths ? 'ArrowDown' : 'ArrowUp');
        now = Math.round(Number(await page.$eval(selector, (e) => e.value)) * 10);
    }
}

export const grades = (page) => page.$$eval('input[data-grade-slot]', (els) => els.map((e) => Math.round(Number(e.value) * 10)));
export const played = (page) => page.$$eval('#test-screen [data-slot]', (els) => els.map((e) => e.dataset.slot + ':' + e.dataset.played));

// One ABC/HR sample, by keys: every slot played (what each played noted), then in pair p
// the slot `lower` of plan.pairs[p] ('first' or 'second') given plan.pairs[p].tenths, after
// the other one of the pair was lowered first (which holds the sample back, the pair named,
// until it is back at 5.0) and put back, and the comment typed. What it saw: per pair the
// files behind its two slots.
export async function gradeSample(page, prints, plan, { stopAfterPair = Infinity } = {}) {
    const heard = [];
    await page.focus('#sample-heading');
    await press(page, '0');
    await waitCurrent(page, 'R');
    assert.equal(await lastStarted(page, prints), 'reference.wav', 'key 0 plays the reference');
    for (let p = 0; p < plan.pairs.length; p++) {
        const files = [];
        for (const half of [1, 2]) {
            const key = String(2 * p + half);
            await press(page, key);
            await waitCurrent(page, key);
            files.push(await lastStarted(page, prints));
        }
        heard.push(files);
        if (p >= stopAfterPair) continue;
        const { lower, tenths } = plan.pairs[p];
        const mine = 2 * p + (lower === 'first' ? 1 : 2);
        const other = 2 * p + (lower === 'first' ? 2 : 1);
        if (tenths < 50) {
            await setGrade(page, other, 44);
            await setGrade(page, mine, tenths);
            let g = await grades(page);
            assert.deepEqual([g[other - 1], g[mine - 1]], [44, tenths], 'a grade set on one slot changes no other');
            const named = new RegExp(`Pair ${p + 1}: both slots are below 5\\.0`);
            assert.match(await page.$eval('#slot-note', (e) => e.textContent), named);
            assert.equal(await page.$eval('#next', (e) => e.disabled), true, 'a pair with both slots below 5.0 holds the sample back');
            await setGrade(page, other, 50);
            g = await grades(page);
            assert.deepEqual([g[other - 1], g[mine - 1]], [50, tenths]);
            assert.doesNotMatch(await page.$eval('#slot-note', (e) => e.textContent), named);
        }
    }
    if (plan.comment && stopAfterPair === Infinity) {
        await page.focus('#comment');
        await page.keyboard.type(plan.comment);
    }
    return heard;
}

// What the results file of a set taken by gradeSample must say of a sample's stimuli, from
// what was heard behind each slot and the plan.
export function expectedAbchr(heard, plan) {
    return heard.map(([first, second], p) => {
        const { lower, tenths } = plan.pairs[p];
        const slots = [50, 50];
        if (tenths < 50) slots[lower === 'first' ? 0 : 1] = tenths;
        const reference = first === 'reference.wav' ? 1 : 2;
        assert.notEqual(first === 'reference.wav', second === 'reference.wav', `pair ${p + 1}: one slot plays the reference, the other a stimulus`);
        return {
            file: reference === 1 ? second : first, pair: p + 1, slots: slots.map((s) => s / 10), reference_slot: reference,
            grade: slots[2 - reference] / 10, ranked_reference: slots[reference - 1] < 50,
        };
    });
}

// The file the last results link offers, parsed.
export async function savedResults(page) {
    await page.focus('#save-results');
    await press(page, 'Enter');
    await page.waitForSelector('#results-link');
    const { href, name } = await page.$eval('#results-link', (a) => ({ href: a.href, name: a.download }));
    const text = await page.evaluate(async (u) => (await fetch(u)).text(), href);
    return { name, results: JSON.parse(text) };
}

// One ABX sample: every trial of every stimulus, X heard and then answered right for the
// first `correct[s]` trials of stimulus s, wrong after. What it saw: per stimulus, the
// file B played and each trial's X.
export async function answerAbxSample(page, prints, correct, { stopAfter = Infinity } = {}) {
    const seen = [];
    let answered = 0;
    for (let s = 0; ; s++) {
        const progress = await page.$eval('#abx-progress', (e) => e.textContent);
        if (!/trial/.test(progress)) break;
        const number = /^Stimulus (\d+) of/.exec(progress)[1];
        await page.focus('#sample-heading');
        await press(page, 'a');
        await waitCurrent(page, 'A');
        assert.equal(await lastStarted(page, prints), 'reference.wav', 'A is the reference');
        await press(page, 'b');
        await waitCurrent(page, 'B');
        const b = await lastStarted(page, prints);
        assert.notEqual(b, 'reference.wav', 'B is a stimulus');
        const xs = [];
        for (let t = 0; ; t++) {
            const line = await page.$eval('#abx-progress', (e) => e.textContent);
            if (!line.startsWith('Stimulus ' + number + ' ')) break;
            assert.equal(await page.$eval('#answer-a', (e) => e.disabled), true, 'no answer before X is heard');
            await press(page, 'x');
            await waitCurrent(page, 'X');
            const heard = await lastStarted(page, prints);
            assert.ok(heard === 'reference.wav' || heard === b, `X plays A or B, not ${heard}`);
            const x = heard === 'reference.wav' ? 'A' : 'B';
            xs.push(x);
            const right = t < correct[s];
            await press(page, (x === 'A') === right ? '1' : '2');
            await page.waitForFunction((l) => document.getElementById('abx-progress').textContent !== l, { timeout: 5000 }, line);
            if (++answered >= stopAfter) return seen.concat([{ b, xs }]);
        }
        seen.push({ b, xs });
    }
    return seen;
}

// A stand-in for a realtime AudioContext where the browser has no sound output (headless
// firefox without a sound server), on the page's own clock: it keeps the calls the player
// makes and their times, renders nothing. Installed only when a real one cannot start.
export function fakeRealtimeAudio() {
    const Real = window.AudioContext;
    const probe = new Real();
    const started = probe.resume().then(() => true);
    const settled = Promise.race([started, new Promise((resolve) => setTimeout(() => resolve(false), 1500))]);
    window.audioStandIn = settled.then((ok) => {
        probe.close().catch(() => {});
        if (ok) return false;
        class Param {
            constructor(v) { this.value = v; }
            setValueCurveAtTime() { return this; }
            setTargetAtTime(v) { this.value = v; return this; }
            setValueAtTime(v) { this.value = v; return this; }
        }
        class Node {
            constructor(context) { this.context = context; }
            connect(n) { return n; }
            disconnect() {}
        }
        class Source extends Node {
            constructor(context) { super(context); this.loop = false; this.loopStart = 0; this.loopEnd = 0; this.onended = null; }
            start(when = 0, offset = 0) {
                if (!this.loop) {
                    const left = this.buffer.duration - offset + Math.max(0, when - this.context.currentTime);
                    this.timer = setTimeout(() => this.onended && this.onended(), 1000 * left);
                }
            }
            stop() { clearTimeout(this.timer); }
        }
        class StandIn {
            constructor(options = {}) {
                this.sampleRate = options.sampleRate || 44100;
                this.state = 'suspended';
                this.origin = performance.now();
                this.destination = new Node(this);
                this.offline = new OfflineAudioContext(2, 1, this.sampleRate);
            }
            get currentTime() { return this.state === 'running' ? (performance.now() - this.origin) / 1000 : 0; }
            resume() { this.state = 'running'; this.origin = performance.now(); return Promise.resolve(); }
            close() { this.state = 'closed'; return Promise.resolve(); }
            createBuffer(c, n, r) { return this.offline.createBuffer(c, n, r); }
            createBufferSource() { return new Source(this); }
            createGain() { const g = new Node(this); g.gain = new Param(1); return g; }
        }
        window.AudioContext = StandIn;
        window.AudioBufferSourceNode = Source;
        return true;
    });
}

// ---- A set with more slots than there are digits: six conditions and, with
// --hidden-reference, the original once more, so 14 slots a sample. Its TESTDIR is its own.
export const SIX_CONDITIONS = [...CONDITIONS, ['aac', 60, 0.95], ['mp2', 200, 1.1], ['wma', 30, 0.85]];

export function makeSetOf(work, { method = 'abchr', conditions = SIX_CONDITIONS, hiddenReference = true, trials = 16 } = {}) {
    const out = path.join(work, 'out-' + conditions.length + '-' + method + (hiddenReference ? '-hidden' : ''));
    const listener = blindSet(testdirOf(work, conditions), out, method,
        [...(hiddenReference ? ['--hidden-reference'] : []), ...(method === 'abx' ? ['--abx-trials', String(trials)] : [])]);
    const test = JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8'));
    assert.ok(test.samples.every((s) => s.files.length === conditions.length + (hiddenReference ? 1 : 0)));
    return listener;
}

// A key with Shift held ('Shift+Digit3', 'Shift+ArrowDown'), or a key alone.
export async function pressKeys(page, ...keys) {
    for (const k of keys) {
        if (k.startsWith('Shift+')) {
            await page.keyboard.down('Shift');
            await page.keyboard.press(k.slice(6));
            await page.keyboard.up('Shift');
        } else {
            await page.keyboard.press(k);
        }
    }
}

// ---- The listeners who have answers in the browser, as the opening screen lists them.

// Every listener's answers this browser keeps for pages from disk, deleted: those of the
// page (its database) and those of an earlier page or of the fallback (localStorage).
export async function clearAnswers(page) {
    await page.evaluate(async () => {
        localStorage.clear();
        await new Promise((resolve, reject) => {
            const r = indexedDB.deleteDatabase('alignex5-listen');
            r.onsuccess = () => resolve();
            r.onerror = () => reject(r.error);
        });
    });
}

// The list of the opening screen: per listener its id, its name as shown and when it
// started and how far it is.
export const listedListeners = (page) => page.$$eval('#listeners li[data-listener]', (els) => els.map((e) => ({
    id: e.dataset.listener, who: e.querySelector('.who').textContent, howFar: e.querySelector('.how-far').textContent,
})));

// The test continued as the listed listener `id`, by keys.
export async function continueAs(page, id) {
    await page.focus(`#listeners li[data-listener="${id}"] button.continue`);
    await press(page, 'Enter');
}

// firefox-esr ($FIREFOX, else on PATH), headless, driven by puppeteer, on the profile
// folder `profile`: sound allowed to start, and a saved results file put in `downloads`
// without a downloads panel, which would take the keyboard from the page.
export async function launchFirefox(profile, downloads) {
    let executablePath = process.env.FIREFOX;
    for (const dir of executablePath ? [] : (process.env.PATH || '').split(path.delimiter)) {
        if (fs.existsSync(path.join(dir, 'firefox-esr'))) {
            executablePath = path.join(dir, 'firefox-esr');
            break;
        }
    }
    if (!executablePath) throw new Error('firefox-esr not found: put it on PATH or name it in FIREFOX');
    const { createRequire } = await import('node:module');
    const puppeteer = createRequire(import.meta.url)('puppeteer-core');
    fs.mkdirSync(downloads, { recursive: true });
    return puppeteer.launch({
        browser: 'firefox',
        executablePath,
        headless: true,
        userDataDir: profile,
        extraPrefsFirefox: {
            'media.autoplay.default': 0, 'app.update.enabled': false,
            'browser.download.folderList': 2, 'browser.download.dir': path.resolve(downloads), 'browser.download.useDownloadDir': true,
            'browser.download.alwaysOpenPanel': false, 'browser.download.panel.shown': true, 'browser.download.start_downloads_in_tmp_dir': false,
        },
    });
}

// The browser's own process killed (not a tab closed): what it had not written is lost.
export async function killBrowser(browser) {
    const proc = browser.process();
    const gone = new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) resolve();
        else proc.once('exit', resolve);
    });
    proc.kill('SIGKILL');
    await gone;
}

// ---- A set over HTTP and in a folder the browser keeps.

// A static server of `root` on 127.0.0.1 as a plain web server is (Content-Length,
// Last-Modified, byte ranges), noting each request in `asked` ({path, range}). What it does
// may be changed between requests through `options`: `lastModified` false leaves that
// header out, `delay` holds each WAV back so many milliseconds.
export async function serveFolder(root, options = {}) {
    const { default: http } = await import('node:http');
    const served = { asked: [], options: { lastModified: true, delay: 0, ...options } };
    const server = http.createServer((req, res) => {
        const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
        const file = path.join(root, rel);
        served.asked.push({ path: rel, range: req.headers.range || null });
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            // With a body, which a browser shows as a page of this origin, not one of its own.
            res.writeHead(404, { 'content-type': 'text/plain' }).end('not here\n');
            return;
        }
        const st = fs.statSync(file);
        const headers = { 'content-type': file.endsWith('.html') ? 'text/html' : 'application/octet-stream', 'accept-ranges': 'bytes' };
        if (served.options.lastModified) headers['last-modified'] = st.mtime.toUTCString();
        const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
        const send = () => {
            if (range) {
                const from = Number(range[1]);
                const to = Math.min(st.size - 1, range[2] ? Number(range[2]) : st.size - 1);
                res.writeHead(206, { ...headers, 'content-range': `bytes ${from}-${to}/${st.size}`, 'content-length': to - from + 1 });
                fs.createReadStream(file, { start: from, end: to }).pipe(res);
            } else {
                res.writeHead(200, { ...headers, 'content-length': st.size });
                fs.createReadStream(file).pipe(res);
            }
        };
        if (served.options.delay && file.endsWith('.wav')) setTimeout(send, served.options.delay);
        else send();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    served.base = `http://127.0.0.1:${server.address().port}/`;
    served.close = () => {
        server.closeAllConnections();
        return new Promise((resolve) => server.close(resolve));
    };
    return served;
}

// In the page: the files at `base` + each of `paths` copied into a folder `name` of the
// origin's private file system; that folder's handle, as a folder picker gives one.
export async function copyIntoPrivateFolder(page, base, paths, name) {
    return page.evaluateHandle(async (from, list, top) => {
        const root = await navigator.storage.getDirectory();
        await root.removeEntry(top, { recursive: true }).catch(() => {});
        const folder = await root.getDirectoryHandle(top, { create: true });
        for (const p of list) {
            let dir = folder;
            const parts = p.split('/');
            for (const part of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(part, { create: true });
            const writable = await (await dir.getFileHandle(parts.at(-1), { create: true })).createWritable();
            await (await fetch(from + p)).body.pipeTo(writable);
        }
        return folder;
    }, base, paths, name);
}

// Forgets all the page keeps in this browser: the sets verified, the folders, the answers.
export async function forgetAll(page) {
    await clearAnswers(page);
    await page.evaluate(() => new Promise((resolve, reject) => {
        const r = indexedDB.deleteDatabase('alignex5-listen-verified');
        r.onsuccess = resolve;
        r.onerror = () => reject(r.error);
    }));
}

// ---- A MUSHRA set as the batch makes it: on each screen the hidden reference, the anchors
// (`anchors`: '3.5,7', the batch's own, or 'none') and every compare file. Its folder is its
// own, beside the ABC/HR set's. Eleven conditions and the hidden reference, without
// anchors, are the most a MUSHRA screen holds: 12.
export const ELEVEN_CONDITIONS = [...SIX_CONDITIONS, ['ac3', 90, 0.92], ['dts', 150, 1.02], ['ogg', 45, 0.88], ['spx', 250, 0.97], ['amr', 15, 1.08]];

export function makeMushraSet(work, { conditions = CONDITIONS, training = true, switching = 'fade', anchors = 'none' } = {}) {
    const out = path.join(work, 'out-' + conditions.length + '-mushra' + (training ? '-training' : '') + '-' + switching + '-' + anchors);
    const listener = blindSet(testdirOf(work, conditions), out, 'mushra',
        ['--switch', switching, '--anchors', anchors, ...(training ? ['--training'] : [])]);
    const test = JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8'));
    assert.deepEqual([test.switch, test.training], [switching, training]);
    return listener;
}

// The fingerprints of a sample's neutral names alone: whichFile with them names the neutral
// name a signal plays, the hidden reference's too (whose sound is reference.wav's).
export function neutralPrints(listener, sample) {
    const prints = fingerprints(listener, sample);
    delete prints['reference.wav'];
    return prints;
}

// A picture of `page` as it is, at 1100 px and at 400 px, where nothing may stick out
// sideways.
export async function shootBoth(page, dir, name) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: true });
    await page.setViewport({ width: 400, height: 900 });
    await sleep(150);
    const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.tagName + '#' + e.id + '.' + e.className));
    assert.deepEqual(wide, [], `${name} at 400 px: these stick out`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${name} scrolls sideways at 400 px`);
    await page.screenshot({ path: path.join(dir, name + '-400.png'), fullPage: true });
    await page.setViewport({ width: 1100, height: 900 });
    await sleep(100);
}
