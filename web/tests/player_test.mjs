// The page's player in Debian's chromium, headless, on outputs of short generated runs:
// the AudioBuffers hold the outputs' samples exactly, a key or the file control starts the
// chosen file's buffer where the one playing was, a loop keeps the position inside it, Space
// plays and pauses, and a new run stops it. What the player does is watched on the audio
// graph itself: every AudioBufferSourceNode start and stop is logged, with its buffer.
//
//   node --test web/tests/player_test.mjs
//
// Environment: ALIGNEX_SITE (the built site folder), ALIGNEX_WORK (a folder of its own),
// ALIGNEX_SCREENSHOTS (a folder for the pictures of the player), CHROMIUM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser, watchedPage } from './browser.mjs';
import { wavHeader } from './wav.mjs';

const site = envPath('ALIGNEX_SITE');
const work = envPath('ALIGNEX_WORK');
const shots = envPath('ALIGNEX_SCREENSHOTS');
const siteUrl = pathToFileURL(site).href + '/';
const SECONDS = 6;

// 16-bit stereo WAV of SECONDS of struck tones that change every quarter second, every
// fourth one louder, over a little noise, delayed by `delay` frames and scaled by `gain`: an original and its "decodings".
function wav(rate, delay, gain) {
    const frames = SECONDS * rate;
    const data = Buffer.alloc(frames * 4);
    let seed = 12345;
    const noise = () => {
        seed = (seed * 1103515245 + 12345) >>> 0;
        return seed / 2 ** 32 - 0.5;
    };
    const noises = Float64Array.from({ length: frames + 10000 }, noise);
    for (let i = 0; i < frames; i++) {
        const t = i - delay;
        const n = Math.floor(Math.max(0, t) / (rate / 4));
        const note = 220 * 2 ** ((n % 7) / 6);
        const envelope = (n % 4 === 0 ? 1 : 0.55) * Math.exp((-6 * (Math.max(0, t) % (rate / 4))) / rate);
        const tone = t < 0 ? 0 : envelope * (0.6 * Math.sin((2 * Math.PI * note * t) / rate) + 0.2 * Math.sin((6 * Math.PI * note * t) / rate));
        const v = gain * (tone + 0.05 * noises[Math.max(0, t) + 5000]);
        data.writeInt16LE(Math.round(32767 * v), 4 * i);
        data.writeInt16LE(Math.round(32767 * 0.8 * v), 4 * i + 2);
    }
    return Buffer.concat([wavHeader({ rate, dataBytes: data.length }), data]);
}

// A run of the page: the original and three compare files at `rate`, -wav or not.
const RUNS = [
    { label: 'a .raw run at 48 kHz', rate: 48000, wav: false, ext: '.raw' },
    { label: 'a -wav run at 44.1 kHz', rate: 44100, wav: true, ext: '.final.wav' },
];
const COMPARES = [['late.wav', 300, 0.9], ['early.wav', -120, 1.05], ['quiet.wav', 40, 0.5]];

let browser;
let page;
const pageErrors = [];
const requests = [];

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(shots, { recursive: true });
    for (const run of RUNS) {
        const dir = path.join(work, String(run.rate));
        fs.mkdirSync(dir, { recursive: true });
        run.files = [['original.wav', 0, 1], ...COMPARES].map(([name, delay, gain]) => {
            fs.writeFileSync(path.join(dir, name), wav(run.rate, delay, gain));
            return path.join(dir, name);
        });
        run.names = run.files.map((f) => path.basename(f, '.wav') + run.ext);
    }
    browser = await launchBrowser();
    page = await watchedPage(browser, requests, pageErrors);
    // Every start and stop of a buffer source, as the player calls them.
    await page.evaluateOnNewDocument(() => {
        window.audioLog = [];
        const proto = AudioBufferSourceNode.prototype;
        const { start, stop } = proto;
        proto.start = function (when = 0, offset = 0, ...rest) {
            window.audioLog.push({ op: 'start', node: this, buffer: this.buffer, when, offset, loop: this.loop,
                loopStart: this.loopStart, loopEnd: this.loopEnd, now: this.context.currentTime });
            return start.call(this, when, offset, ...rest);
        };
        proto.stop = function (when = 0) {
            window.audioLog.push({ op: 'stop', node: this, when, now: this.context.currentTime });
            return stop.call(this, when);
        };
    });
    await page.goto(siteUrl + 'index.html', { waitUntil: 'load' });
});

after(async () => {
    if (browser) await browser.close();
});

const attr = (name) => page.$eval('#player', (p, n) => p.getAttribute(n), name);
const current = () => attr('data-current');
const position = async () => Number(await attr('data-position'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const logLength = () => page.evaluate(() => window.audioLog.length);
// The outputs' length: the part of the music all inputs hold, a little under SECONDS.
const length = async () => Number(await page.$eval('#player-wave', (c) => c.getAttribute('aria-valuemax')));

async function waitPlaying(name) {
    await page.waitForFunction((n) => document.getElementById('player').dataset.current === n, { timeout: 20000 }, name);
}

// Playing from the start, without a loop, whatever the last test left.
async function playFromStart() {
    if ((await current()) !== '') {
        await page.click('#player-play');
        await page.waitForFunction(() => document.getElementById('player').dataset.current === '');
    }
    if (await page.$eval('#player-loop', (e) => e.checked)) await page.click('#player-loop');
    await page.focus('#player-wave');
    await page.keyboard.press('Home');
    assert.equal(await position(), 0);
    await page.click('#player-play');
    await page.waitForFunction(() => document.getElementById('player').dataset.current !== '');
}

async function runPage(run, started = async () => {}) {
    while (await page.$('#compare-list button[aria-label^="Remove"]')) await page.click('#compare-list button[aria-label^="Remove"]');
    await (await page.$('#original')).uploadFile(run.files[0]);
    await (await page.$('#compares')).uploadFile(...run.files.slice(1));
    if ((await page.$eval('#opt-wav', (e) => e.checked)) !== run.wav) await page.click('#opt-wav');
    await page.click('#run');
    await started();
    await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' &&
        window.alignexLastRun && window.alignexLastRun.curvesDone, { timeout: 120000 });
    assert.equal(await page.$eval('#exit-code', (e) => e.textContent), '0');
    await page.waitForFunction(() => !document.getElementById('player').hidden &&
        document.querySelectorAll('#player input[name="player-file"]').length > 0, { timeout: 20000 });
}

// The start and stop calls after the first `from` entries of the log, with the buffer of
// each start named by the output it belongs to, and the stop's node as the index of its start.
function calls(from) {
    return page.evaluate((k) => {
        const buffers = window.alignexPlayer.state().buffers;
        const nameOf = (b) => [...buffers].find(([, v]) => v === b)?.[0] ?? null;
        const starts = window.audioLog.filter((e) => e.op === 'start');
        return window.audioLog.slice(k).map((e) => (e.op === 'start'
            ? { op: 'start', file: nameOf(e.buffer), when: e.when, offset: e.offset, loop: e.loop, loopStart: e.loopStart, loopEnd: e.loopEnd, now: e.now, index: starts.indexOf(e) }
            : { op: 'stop', when: e.when, now: e.now, of: starts.findIndex((s) => s.node === e.node) }));
    }, from);
}

async function lastStart() {
    const all = await calls(0);
    return all.filter((c) => c.op === 'start').pop();
}

describe('the player', () => {
    test('the outputs of a .raw and a -wav run become exact AudioBuffers at the run\'s rate; a new run stops the last', async () => {
        for (const run of RUNS) {
            if (run !== RUNS[0]) {
                assert.notEqual(await current(), '', 'the last run\'s output plays');
                // Started with the last run's player playing: it stops as the new run starts.
                const mark = await logLength();
                let stopped;
                await runPage(run, async () => {
                    const made = await calls(mark);
                    stopped = { current: await current(), hidden: await page.$eval('#player', (p) => p.hidden), calls: made.map((c) => c.op) };
                });
                // At once, not when the new outputs come.
                assert.deepEqual(stopped, { current: '', hidden: true, calls: ['stop'] }, run.label);
                assert.deepEqual((await calls(mark)).map((c) => c.op), ['stop'], run.label);
            } else {
                await runPage(run);
            }
            assert.deepEqual(await page.$$eval('#player input[name="player-file"]', (rs) => rs.map((r) => r.dataset.file)), run.names);
            assert.equal(await current(), '');
            if (run.wav) await shoot('player-stopped.png');
            await page.click('#player-play');
            await waitPlaying(run.names[0]);
            const found = await page.evaluate(async () => {
                const { buffers, context } = window.alignexPlayer.state();
                const out = [];
                for (const a of document.querySelectorAll('#downloads a')) {
                    const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
                    const view = new DataView(bytes.buffer);
                    // The program's WAV header is 44 bytes long.
                    const offset = a.download.endsWith('.wav') ? 44 : 0;
                    const frames = (bytes.length - offset) / 4;
                    const b = buffers.get(a.download);
                    let wrong = 0;
                    for (let c = 0; c < 2; c++) {
                        const data = b.getChannelData(c);
                        for (let k = 0; k < frames; k++) if (data[k] * 32768 !== view.getInt16(offset + 4 * k + 2 * c, true)) wrong++;
                    }
                    let loud = 0;
                    for (let k = 0; k < frames; k++) loud = Math.max(loud, Math.abs(b.getChannelData(0)[k]));
                    out.push({ name: a.download, frames, length: b.length, rate: b.sampleRate, wrong, loud });
                }
                return { out, contextRate: context.sampleRate };
            });
            assert.equal(found.contextRate, run.rate, run.label);
            assert.deepEqual(found.out.map((o) => o.name), run.names);
            for (const o of found.out) {
                assert.equal(o.rate, run.rate, `${run.label}: ${o.name}`);
                assert.equal(o.length, o.frames, `${run.label}: ${o.name}`);
                assert.ok(o.frames > (SECONDS - 0.1) * run.rate, `${run.label}: ${o.name} has ${o.frames} frames`);
                assert.equal(o.wrong, 0, `${run.label}: ${o.name}`);
                assert.ok(o.loud > 0.1, `${run.label}: ${o.name} is silent`);
            }
            // The music moves on in the context's clock.
            const p0 = await position();
            await sleep(300);
            const moved = (await position()) - p0;
            assert.ok(moved > 0.15 && moved < 0.6, `moved ${moved} s in 0.3 s`);
        }
    });

    test('a number key and the file control switch at the same moment of the music, with no gap', async () => {
        const names = RUNS[1].names;
        await playFromStart();
        const switches = [
            { how: 'key 2', act: () => page.keyboard.press('2'), file: 2 },
            { how: 'a click on the control', act: () => page.click('#player input[data-file="' + names[1] + '"]'), file: 1 },
            { how: 'ArrowRight on the control', act: () => page.keyboard.press('ArrowRight'), file: 2 },
            { how: 'key 3', act: () => page.keyboard.press('3'), file: 3 },
            { how: 'key 0', act: () => page.keyboard.press('0'), file: 0 },
            { how: 'key 9, no such file', act: () => page.keyboard.press('9'), file: 0 },
        ];
        await page.focus('#player-play');
        for (const s of switches) {
            const was = await current();
            const mark = await logLength();
            // The position against the context's clock, as often as the page allows, from
            // before the switch until well after the new source has begun.
            // Also at once after the player has handled the key or the change: the new
            // source has not begun yet, the old one is still heard.
            await page.evaluate(() => {
                window.drift = [];
                window.look = () => {
                    const { position, contextTime } = window.alignexPlayer.state();
                    window.drift.push(position - contextTime);
                };
                window.sampler = setInterval(window.look, 1);
                window.addEventListener('keydown', window.look);
                window.addEventListener('change', window.look);
            });
            await sleep(20);
            await s.act();
            await waitPlaying(names[s.file]);
            await sleep(60);
            const drift = await page.evaluate(() => {
                clearInterval(window.sampler);
                window.removeEventListener('keydown', window.look);
                window.removeEventListener('change', window.look);
                return window.drift;
            });
            const made = await calls(mark);
            // Position kept: it moved on with the clock through the switch, never jumped.
            const spread = Math.max(...drift) - Math.min(...drift);
            assert.ok(drift.length >= 10 && spread < 0.01, `${s.how}: the position jumped by ${spread} s (${drift.length} looks)`);
            if (was === names[s.file]) {
                assert.deepEqual(made, [], `${s.how}: nothing is restarted`);
                continue;
            }
            assert.deepEqual(made.map((c) => c.op), ['start', 'stop'], s.how);
            const [start, stop] = made;
            const previous = (await calls(0)).filter((c) => c.op === 'start')[stop.of];
            assert.equal(start.file, names[s.file], `${s.how}: the started source plays the chosen file`);
            assert.equal(previous.file, was, `${s.how}: the stopped source was the one playing`);
            assert.equal(stop.when, start.when, `${s.how}: the old one stops as the new one starts`);
            assert.ok(start.when > start.now, `${s.how}: scheduled ahead, not late`);
            const expected = previous.offset + (start.when - previous.when);
            assert.ok(Math.abs(start.offset - expected) < 0.01, `${s.how}: offset ${start.offset}, the music was at ${expected}`);
        }
    });

    test('Space plays and pauses, whichever control in the player has the focus', async () => {
        const names = RUNS[1].names;
        await playFromStart();
        for (const target of ['#player-play', '#player input[name="player-file"]:checked', '#player-loop', '#player-wave']) {
            const before = await page.evaluate(() => ({
                file: document.querySelector('#player input[name="player-file"]:checked').value,
                loop: document.getElementById('player-loop').checked,
            }));
            await page.focus(target);
            assert.equal(await current(), names[0], target);
            await page.keyboard.press('Space');
            await page.waitForFunction(() => document.getElementById('player').dataset.current === '', { timeout: 5000 });
            const paused = await position();
            await sleep(200);
            assert.equal(await position(), paused, `${target}: the position stands while paused`);
            const mark = await logLength();
            await page.keyboard.press('Space');
            await waitPlaying(names[0]);
            const made = await calls(mark);
            assert.deepEqual(made.map((c) => c.op), ['start'], target);
            assert.equal(made[0].file, names[0], target);
            assert.ok(Math.abs(made[0].offset - paused) < 0.002, `${target}: resumed at ${made[0].offset}, paused at ${paused}`);
            // Space did nothing else to the control it was on.
            const after = await page.evaluate(() => ({
                file: document.querySelector('#player input[name="player-file"]:checked').value,
                loop: document.getElementById('player-loop').checked,
            }));
            assert.deepEqual(after, before, target);
        }
    });

    test('a loop dragged on the waveform or typed keeps the position inside it, past its end', async () => {
        await playFromStart();
        const box = await (await page.$('#player-wave')).boundingBox();
        const seconds = await length();
        assert.ok(seconds > SECONDS - 0.02 && seconds <= SECONDS, `${seconds} s`);
        assert.ok(await position() < 0.1 * seconds);
        const loops = [
            {
                how: 'dragged', start: 0.1 * seconds, end: 0.25 * seconds, tolerance: seconds / box.width,
                act: async () => {
                    const y = box.y + box.height / 2;
                    await page.mouse.move(box.x + 0.1 * box.width, y);
                    await page.mouse.down();
                    await page.mouse.move(box.x + 0.2 * box.width, y, { steps: 4 });
                    await page.mouse.move(box.x + 0.25 * box.width, y, { steps: 4 });
                    await page.mouse.up();
                },
            },
            { how: 'typed', start: 2.1, end: 2.5, tolerance: 1e-9, act: () => typeLoop('2.1', '2.5') },
            // Behind the position: playing goes to the loop's start at once. The end is typed
            // first: a start typed first would make a loop of 0.3 to 2.5 for a moment, whose
            // wrap could carry the position into 0.3 to 0.7 before the end is typed.
            { how: 'typed behind the position', start: 0.3, end: 0.7, tolerance: 1e-9, act: () => typeLoop('0.3', '0.7', true) },
        ];
        for (const l of loops) {
            const mark = await logLength();
            await l.act();
            const set = await page.evaluate(() => [document.getElementById('player-loop').checked,
                Number(document.getElementById('player-loop-from').value), Number(document.getElementById('player-loop-to').value)]);
            assert.equal(set[0], true, l.how);
            assert.ok(Math.abs(set[1] - l.start) <= l.tolerance + 0.001 && Math.abs(set[2] - l.end) <= l.tolerance + 0.001, `${l.how}: ${set}`);
            const started = (await calls(mark)).filter((c) => c.op === 'start').pop();
            assert.ok(started, `${l.how}: the source restarts with the loop`);
            assert.deepEqual([started.loop, started.loopStart, started.loopEnd], [true, set[1], set[2]], l.how);
            if (l.how.includes('behind')) assert.equal(started.offset, set[1], l.how);
            else assert.ok(started.offset < set[2], `${l.how}: started at ${started.offset}`);
            await page.waitForFunction((a, b) => {
                const p = Number(document.getElementById('player').dataset.position);
                return p >= a && p <= b;
            }, { timeout: 5000 }, set[1], set[2]);
            const seen = [];
            const until = Date.now() + 2000 * (set[2] - set[1]) + 400;
            while (Date.now() < until) {
                seen.push(await position());
                await sleep(25);
            }
            const outside = seen.filter((p) => p < set[1] - 0.001 || p > set[2] + 0.001);
            assert.deepEqual(outside, [], `${l.how}: positions outside ${set[1]} to ${set[2]}`);
            assert.ok(seen.some((p, k) => k > 0 && p < seen[k - 1]), `${l.how}: it went round: ${seen}`);
            assert.notEqual(await current(), '', l.how);
        }
        await shoot('player-loop.png');
        // Unticked, the next source plays on through.
        const mark = await logLength();
        await page.click('#player-loop');
        const started = (await calls(mark)).filter((c) => c.op === 'start');
        assert.equal(started.length, 1);
        assert.equal(started[0].loop, false);
    });

    test('the waveform moves the position with the arrow keys and a click', async () => {
        await playFromStart();
        await page.focus('#player-play');
        await page.keyboard.press('Space');
        await page.waitForFunction(() => document.getElementById('player').dataset.current === '');
        await page.focus('#player-wave');
        await page.keyboard.press('Home');
        const seconds = await length();
        const steps = [['ArrowRight', 1], ['ArrowRight', 2], ['ArrowLeft', 1], ['Shift+ArrowRight', 1.1], ['End', seconds], ['Home', 0]];
        for (const [key, want] of steps) {
            if (key.startsWith('Shift+')) {
                await page.keyboard.down('Shift');
                await page.keyboard.press(key.slice(6));
                await page.keyboard.up('Shift');
            } else {
                await page.keyboard.press(key);
            }
            assert.ok(Math.abs((await position()) - want) < 1e-6, `${key}: ${await position()}, not ${want}`);
            assert.equal(Number(await page.$eval('#player-wave', (c) => c.getAttribute('aria-valuenow'))), want, key);
        }
        const box = await (await page.$('#player-wave')).boundingBox();
        await page.mouse.click(box.x + 0.75 * box.width, box.y + box.height / 2);
        assert.ok(Math.abs((await position()) - 0.75 * seconds) < seconds / box.width, `clicked: ${await position()}`);
        const mark = await logLength();
        await page.click('#player-play');
        await waitPlaying(RUNS[1].names[0]);
        const [start] = await calls(mark);
        assert.ok(Math.abs(start.offset - 0.75 * seconds) < seconds / box.width, `played from ${start.offset}`);
        await shoot('player-playing.png');
    });

    test('at 400 px the player fits the window, and every control in it has a name', async () => {
        await page.setViewport({ width: 400, height: 900 });
        await sleep(200);
        const wide = await page.evaluate(() => [document.getElementById('player'), ...document.querySelectorAll('#player *')]
            .filter((e) => e.getBoundingClientRect().right > window.innerWidth || e.scrollWidth > e.clientWidth + 1)
            .map((e) => e.outerHTML.slice(0, 80)));
        assert.deepEqual(wide, []);
        const unnamed = await page.$$eval('#player input, #player button, #player canvas', (els) => els
            .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
            .map((e) => e.outerHTML));
        assert.deepEqual(unnamed, []);
        await shoot('player-400.png');
        await page.setViewport({ width: 1100, height: 900 });
    });

    test('the player asked for nothing but the page\'s own files and raised no error', () => {
        const foreign = requests.filter((u) => !u.startsWith(siteUrl) && !u.startsWith('blob:') && !u.startsWith('data:'));
        assert.deepEqual(foreign, []);
        assert.deepEqual(pageErrors, []);
    });
});

// Types a loop's two times, each confirmed by leaving its field.
async function typeLoop(from, to, endFirst = false) {
    const fields = [['#player-loop-from', from], ['#player-loop-to', to]];
    if (endFirst) fields.reverse();
    for (const [id, v] of fields) {
        await page.click(id, { clickCount: 3 });
        await page.keyboard.type(v);
        await page.keyboard.press('Tab');
    }
}

async function shoot(name) {
    await (await page.$('#player')).screenshot({ path: path.join(shots, name) });
}
