// The listener's page (listen.html, as the batch puts it in the set) in Debian's chromium,
// headless, opened from disk, on sets made by alignex5-batch --blind: the check of the set
// and what it refuses, a scripted listener taking an ABC/HR and an ABX test by keyboard
// with a reload in the middle, the results file against what was entered and heard, the
// ABX p against exact sums, and on the rendered signal a switch's crossfade (equal gain,
// the level of aligned copies kept) and the loop's crossfaded wrap, switches and pauses.
//
//   node --test web/tests/listen_test.mjs
//
// Environment: ALIGNEX_SITE (the built site, whose listen.html must be the set's), ALIGNEX_BATCH (the native
// alignex5-batch), ALIGNEX_WORK (a folder of its own), ALIGNEX_SHOTS (where the pictures
// go), CHROMIUM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser, watchedPage } from './browser.mjs';
import {
    SAMPLES, answerAbxSample, audioLogScript, clearAnswers, continueAs, copySet, exactP, expectedAbchr, fingerprints, gradeSample, grades,
    listedListeners, makeSet, openSet, played, press, savedResults, sha256, sleep, state, waitCurrent, waitSample,
} from './listen_fixture.mjs';

const site = envPath('ALIGNEX_SITE');
const work = envPath('ALIGNEX_WORK');
const shots = envPath('ALIGNEX_SHOTS');

let browser;
let page;
const errors = [];
const requests = [];
const sets = {};

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(work, { recursive: true });
    fs.mkdirSync(shots, { recursive: true });
    sets.abchr = makeSet(work, { method: 'abchr' });
    sets.abx = makeSet(work, { method: 'abx', trials: 16 });
    browser = await launchBrowser();
    page = await watchedPage(browser, requests, errors);
    await page.evaluateOnNewDocument(audioLogScript);
});

after(async () => {
    if (browser) await browser.close();
});

const url = (listener) => pathToFileURL(path.join(listener, 'listen.html')).href;

// A picture of the page as it is, at the tests' width and at 400 px, where nothing may
// stick out sideways.
async function shoot(name) {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
    await page.setViewport({ width: 400, height: 900 });
    await sleep(150);
    const wide = await page.evaluate(() => [...document.querySelectorAll('body *')]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.tagName + '#' + e.id + '.' + e.className));
    assert.deepEqual(wide, [], `${name} at 400 px: these stick out`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${name} scrolls sideways at 400 px`);
    await page.screenshot({ path: path.join(shots, name + '-400.png'), fullPage: true });
    await page.setViewport({ width: 1100, height: 900 });
    await sleep(100);
}

async function fresh(listener) {
    await page.goto(url(listener), { waitUntil: 'load' });
    await clearAnswers(page);
    await page.reload({ waitUntil: 'load' });
}

// Music for the loop's tests, made in the page (`loopMusic.toString()` is put there): two
// voices of struck notes with three harmonics, a new note every 0.3 s on one of them, each
// note rising over 5 ms and dying away, ending smoothly, over a little slow noise. Nothing
// in it steps by more than about 0.03; the loop's ends in the tests are far apart.
function loopMusic(rate, seconds) {
    const frames = Math.round(rate * seconds);
    const x = new Float32Array(frames);
    let seed = 7;
    const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
    const note = Math.round(0.3 * rate);
    let slow = 0;
    for (let n = 0; n < frames; n++) {
        let v = 0;
        for (let k = Math.max(0, Math.floor(n / note) - 1); k <= Math.floor(n / note); k++) {
            const u = (n - k * note) / rate;
            const f = 110 * 2 ** (((k * 5) % 12) / 12);
            const rise = Math.min(1, u / 0.005);
            const fall = u > 0.55 ? Math.max(0, (1 + Math.cos((Math.PI * (u - 0.55)) / 0.05)) / 2) : 1;
            const env = (k % 3 === 0 ? 0.5 : 0.3) * Math.exp(-2 * u) * rise * rise * (3 - 2 * rise) * fall;
            const ph = 2 * Math.PI * f * u;
            v += env * (Math.sin(ph) + 0.35 * Math.sin(2 * ph + 1) + 0.15 * Math.sin(3 * ph + 2));
        }
        slow += 0.02 * (noise() - slow);
        x[n] = v + 0.05 * slow;
    }
    return x;
}

describe('the listener\'s page', () => {
    test('the set as the batch made it is checked and ready; the page is in its SHA256SUMS and its id is that of the WAV lines', async () => {
        const listener = sets.abchr;
        const sums = fs.readFileSync(path.join(listener, 'SHA256SUMS'), 'utf8');
        assert.match(sums, new RegExp(sha256(fs.readFileSync(path.join(listener, 'listen.html'))) + ' {2}listen\\.html\\n'));
        // The page the batch carries is the site's, byte for byte: one build step makes both.
        assert.ok(fs.readFileSync(path.join(listener, 'listen.html')).equals(fs.readFileSync(path.join(site, 'listen.html'))));
        const wavLines = sums.split('\n').filter((l) => l.endsWith('.wav')).map((l) => l + '\n').join('');
        assert.equal(JSON.parse(fs.readFileSync(path.join(listener, 'test.json'))).id, sha256(Buffer.from(wavLines)));
        await fresh(listener);
        assert.equal(await page.$eval('#start-area', (e) => e.hidden), true);
        await openSet(page, listener);
        assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
        assert.equal(await page.$eval('#start', (e) => e.offsetParent !== null), true);
        await shoot('listen-set');
    });

    // Each case spoils a copy of the set; the page must name what is wrong and not start.
    const spoilers = [
        {
            name: 'a changed byte', names: 'song2/B.wav: changed',
            spoil: (l) => {
                const f = path.join(l, 'song2', 'B.wav');
                const b = fs.readFileSync(f);
                b[5000] ^= 1;
                fs.writeFileSync(f, b);
            },
        },
        { name: 'a missing file', names: 'song1/C.wav: missing', spoil: (l) => fs.rmSync(path.join(l, 'song1', 'C.wav')) },
        { name: 'an extra file', names: 'song3/D.wav: an extra file', spoil: (l) => fs.copyFileSync(path.join(l, 'song3', 'A.wav'), path.join(l, 'song3', 'D.wav')) },
        {
            name: 'test.json and SHA256SUMS changed together', names: 'test.json\'s id is not the SHA-256',
            spoil: (l) => {
                const sums = fs.readFileSync(path.join(l, 'SHA256SUMS'), 'utf8').replace(/^[0-9a-f]{64}(?= {2}song1\/A\.wav)/m, 'f'.repeat(64));
                fs.writeFileSync(path.join(l, 'SHA256SUMS'), sums);
            },
        },
        {
            name: 'a rate the browser cannot play at', names: 'This browser cannot play sound at 48000 Hz, the rate of song3',
            before: () => page.evaluateOnNewDocument(() => {
                const Real = window.AudioContext;
                window.AudioContext = function (o) {
                    if (o && o.sampleRate === 48000) throw new DOMException('not this rate', 'NotSupportedError');
                    return new Real(o);
                };
            }),
        },
    ];
    for (const c of spoilers) {
        test(`${c.name} is named and the test does not start`, async () => {
            const listener = copySet(sets.abchr, 'spoilt');
            if (c.spoil) c.spoil(listener);
            let script;
            if (c.before) script = await c.before();
            try {
                await fresh(listener);
                await openSet(page, listener);
                assert.equal(await state(page), 'refused');
                const problems = await page.$$eval('#set-problems li', (els) => els.map((e) => e.textContent));
                assert.ok(problems.some((p) => p.includes(c.names)), `${c.name}: ${JSON.stringify(problems)}`);
                assert.equal(await page.$eval('#start-area', (e) => e.hidden), true);
                assert.equal(await page.$eval('#test-screen', (e) => e.hidden), true);
                if (c.name === 'a changed byte') await shoot('listen-refused');
            } finally {
                if (script) await page.removeScriptToEvaluateOnNewDocument(script.identifier);
            }
        });
    }

    test('ABC/HR: a scripted listener grades by keys, reloads in the middle, resumes, and the results file holds what was entered', async () => {
        const listener = sets.abchr;
        const prints = {};
        for (const [name] of SAMPLES) prints[name] = fingerprints(listener, name);
        const plans = [
            { pairs: [{ lower: 'first', tenths: 42 }, { lower: 'second', tenths: 31 }, { lower: 'first', tenths: 50 }], comment: 'pair 2 hisses' },
            { pairs: [{ lower: 'second', tenths: 10 }, { lower: 'second', tenths: 47 }, { lower: 'first', tenths: 38 }], comment: '' },
            { pairs: [{ lower: 'first', tenths: 25 }, { lower: 'first', tenths: 50 }, { lower: 'second', tenths: 49 }], comment: 'ok' },
        ];
        await fresh(listener);
        await openSet(page, listener);
        await page.focus('#listener-name');
        await page.keyboard.type('Ann');
        await page.focus('#start');
        await press(page, 'Enter');
        const heard = [];
        for (let k = 0; k < 3; k++) {
            await waitSample(page, k + 1);
            assert.equal(await page.$eval('#sample', (e) => e.dataset.count), '3');
            // Moving on needs every slot played: the page says which are not.
            assert.equal(await page.$eval('#next', (e) => e.disabled), true);
            if (k === 1) {
                // Half the sample, then a reload: all of it is kept, and the order too.
                const partial = await gradeSample(page, prints.song2, plans[1], { stopAfterPair: 1 });
                await page.focus('#comment');
                await page.keyboard.type('half');
                const before = { grades: await grades(page), played: await played(page) };
                await page.reload({ waitUntil: 'load' });
                await openSet(page, listener);
                const listed = await listedListeners(page);
                assert.deepEqual(listed.map((x) => x.who), ['Ann']);
                assert.match(listed[0].howFar, /^started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, sample 2 of 3$/);
                await continueAs(page, listed[0].id);
                await waitSample(page, 2);
                assert.deepEqual({ grades: await grades(page), played: await played(page) }, before);
                assert.equal(await page.$eval('#comment', (e) => e.value), 'half');
                await page.focus('#comment');
                for (let i = 0; i < 4; i++) await press(page, 'Backspace');
                const again = await gradeSample(page, prints.song2, plans[1]);
                assert.deepEqual(again, partial, 'the same slots play the same files after the reload');
                heard.push(again);
            } else {
                if (k === 0) {
                    assert.match(await page.$eval('#slot-note', (e) => e.textContent), /Not played yet: R, 1, 2, 3, 4, 5, 6/);
                }
                heard.push(await gradeSample(page, prints[SAMPLES[k][0]], plans[k]));
            }
            assert.equal(await page.$eval('#next', (e) => e.disabled), false);
            assert.deepEqual((await played(page)).filter((p) => p.endsWith(':false')), []);
            if (k === 2) await shoot('listen-abchr');
            await page.focus('#next');
            await press(page, 'Enter');
        }
        await page.waitForSelector('#end-screen:not([hidden])');
        await shoot('listen-end');
        const { name, results } = await savedResults(page);
        const id = JSON.parse(fs.readFileSync(path.join(listener, 'test.json'))).id;
        assert.equal(name, `results-Ann-abchr-${id.slice(0, 8)}.json`);
        assert.deepEqual(Object.keys(results), ['format', 'test_id', 'method', 'listener', 'page_version', 'user_agent',
            'context_rate', 'device_rate', 'output_latency', 'base_latency', 'trained_seconds', 'started', 'saved', 'samples']);
        // No training in a set that asks for none.
        assert.equal(results.trained_seconds, null);
        const version = /project\(alignex5 VERSION ([0-9.]+)/.exec(fs.readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];
        assert.deepEqual([results.format, results.test_id, results.method, results.listener, results.page_version, results.context_rate],
            [1, id, 'abchr', 'Ann', version, 48000]);
        assert.match(results.started, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
        assert.ok(results.saved >= results.started);
        const text = JSON.stringify(results);
        for (const label of ['lame', 'opus', 'vorbis', 'original', 'tests/']) assert.ok(!text.includes(label), `the results name ${label}`);
        for (let k = 0; k < 3; k++) {
            const s = results.samples[k];
            assert.equal(s.name, SAMPLES[k][0]);
            assert.equal(s.complete, true);
            assert.equal(s.comment, plans[k].comment);
            assert.ok(s.seconds >= 0 && s.seconds < 600);
            const want = expectedAbchr(heard[k], plans[k]).sort((a, b) => (a.file < b.file ? -1 : 1));
            const got = s.stimuli.map(({ plays, ...rest }) => rest);
            assert.deepEqual(got, want, `sample ${s.name}`);
            for (const st of s.stimuli) assert.ok(st.plays.every((n) => n >= 1), `${s.name} ${st.file}: ${st.plays}`);
        }
        // Every switch went on where the music was, within a millisecond, and the old
        // source stopped when the crossfade was over.
        const switches = await page.evaluate(() => {
            const log = window.audioLog;
            const out = [];
            for (let i = 1; i < log.length; i++) {
                const e = log[i];
                if (e.op !== 'stop' || i === 0) continue;
                const stopped = log.findLast((s, k) => k < i && s.op === 'start' && s.node === e.node);
                const next = log[i - 1];
                if (next.op !== 'start' || next === stopped || next.node.context !== stopped.node.context || next.loop) continue;
                out.push({ expected: stopped.offset + (next.when - stopped.when), offset: next.offset, stopAt: e.when, startAt: next.when });
            }
            return out;
        });
        // Since the reload: in samples 2 and 3, from R to each of the six slots.
        assert.equal(switches.length, 12);
        for (const s of switches) {
            assert.ok(Math.abs(s.offset - s.expected) < 0.001, `a switch went to ${s.offset} s, the music was at ${s.expected} s`);
            assert.ok(Math.abs(s.stopAt - s.startAt - 0.005) < 1e-9, `the old source stopped ${s.stopAt - s.startAt} s after the new one began`);
        }
        assert.deepEqual(errors, []);
    });

    test('keys and what is on screen never depend on which slot is the reference', async () => {
        // Another listener of the same set: a new draw of the order and of the references.
        const listener = sets.abchr;
        await fresh(listener);
        await openSet(page, listener);
        await page.click('#start');
        await waitSample(page, 1);
        const prints = fingerprints(listener, 'song1');
        const html = await page.$$eval('#slots fieldset', (fs) => fs.map((f) => [...f.querySelectorAll('.slot-row')]
            .map((r) => r.outerHTML.replace(/\d/g, '#'))));
        for (const [a, b] of html) assert.equal(a, b, 'the two slots of a pair differ but for their number');
        const plan = { pairs: [0, 1, 2].map(() => ({ lower: 'first', tenths: 50 })) };
        const heard = await gradeSample(page, prints, plan);
        // Keys 1 to 6 played slots 1 to 6 (gradeSample checked data-current), whichever slot
        // held the reference, and the results say which that was by what was heard.
        const { results } = await savedResults(page);
        const byFile = (list) => Object.fromEntries(list.map((s) => [s.file, s.reference_slot]));
        assert.deepEqual(byFile(results.samples[0].stimuli), byFile(expectedAbchr(heard, plan)));
        assert.equal(results.listener, '');
        assert.match((await page.$eval('#results-link', (a) => a.download)), /^results-anonymous-abchr-[0-9a-f]{8}\.json$/);
        // Restart on switch: a switch starts at the loop's start, set with [ and ].
        await page.focus('#restart-on-switch');
        await press(page, 'Space');
        assert.equal(await page.$eval('#restart-on-switch', (e) => e.checked), true);
        await page.focus('#sample-heading');
        if ((await page.$eval('#player', (p) => p.dataset.current)) === '') await press(page, 'Space');
        await sleep(300);
        await press(page, '[');
        await sleep(700);
        await press(page, ']');
        const loop = await page.evaluate(() => window.alignexListen.transport().loop);
        assert.ok(loop && loop.end - loop.start >= 0.5 && loop.end - loop.start < 1.5, JSON.stringify(loop));
        await press(page, '1');
        await waitCurrent(page, '1');
        const mark = await page.evaluate(() => window.audioLog.length);
        await press(page, '2');
        await waitCurrent(page, '2');
        // The switch starts at the loop's start (on its frame), and the loop goes round in
        // sources of the transport's own, each a round later at the loop's start, which
        // stops when the next one's fade is over: no source loops by itself (that would cut).
        const made = await page.evaluate((m) => {
            const tr = window.alignexListen.transport();
            const rate = tr.context.sampleRate;
            const log = window.audioLog.slice(m);
            const starts = log.filter((e) => e.op === 'start');
            return {
                rate, at: tr.segment.at,
                starts: starts.map((e) => ({ when: e.when, offset: e.offset, loop: e.loop })),
                stops: starts.map((s) => log.filter((e) => e.op === 'stop' && e.node === s.node).map((e) => e.when)),
            };
        }, mark);
        const { rate } = made;
        const lead = Math.ceil(0.005 * rate - 1e-6);
        const round = (Math.round(loop.end * rate) - Math.round(loop.start * rate) - lead) / rate;
        assert.ok(made.starts.length >= 3, `the loop's next rounds are scheduled: ${JSON.stringify(made.starts)}`);
        assert.equal(made.starts[0].when, made.at);
        made.starts.forEach((s, i) => {
            assert.ok(Math.abs(s.offset - loop.start) <= 0.5 / rate && Math.abs(s.offset * rate - Math.round(s.offset * rate)) < 1e-6, `start ${i} at ${s.offset}, the loop's start is ${loop.start}`);
            assert.equal(s.loop, false, `start ${i} loops by itself`);
            if (i > 0) assert.ok(Math.abs(s.when - made.starts[i - 1].when - round) < 1e-9, `round ${i} began ${s.when - made.starts[i - 1].when} s after the last, not ${round}`);
            if (i + 1 < made.starts.length) assert.deepEqual(made.stops[i].map((w) => Math.abs(w - made.starts[i + 1].when - 0.005) < 1e-9), [true], `the stops of round ${i}: ${made.stops[i]}`);
        });
        // Start again asks first; No keeps everything, Yes deletes the listener's answers.
        await page.reload({ waitUntil: 'load' });
        await openSet(page, listener);
        const [only] = await listedListeners(page);
        assert.equal(only.who, 'anonymous');
        const item = `#listeners li[data-listener="${only.id}"]`;
        await page.click(item + ' button.restart');
        await page.click('#restart-no');
        assert.deepEqual(await listedListeners(page), [only]);
        assert.equal(await page.$('#restart-confirm'), null);
        await page.click(item + ' button.restart');
        await page.click('#restart-yes');
        await page.waitForFunction(() => document.getElementById('returning').hidden);
        assert.deepEqual(await listedListeners(page), []);
        assert.equal(await page.$eval('#start', (e) => e.textContent), 'Start the test');
        await page.reload({ waitUntil: 'load' });
        await openSet(page, listener);
        assert.deepEqual(await listedListeners(page), [], 'the deleted answers stay deleted');
    });

    test('ABX: a scripted listener answers by keys; correct, total and p are those of the answers, p by exact sums', async () => {
        const listener = sets.abx;
        const prints = {};
        for (const [name] of SAMPLES) prints[name] = fingerprints(listener, name);
        // Right answers per stimulus, in screen order: known counts of 16.
        const correct = [[12, 16, 0], [9, 8, 15], [13, 4, 10]];
        // The same sounds as an ABC/HR test begun in this browser: the same id, kept apart.
        await fresh(sets.abchr);
        await openSet(page, sets.abchr);
        await page.click('#start');
        await waitSample(page, 1);
        await page.goto(url(listener), { waitUntil: 'load' });
        await openSet(page, listener);
        assert.equal(JSON.parse(fs.readFileSync(path.join(listener, 'test.json'))).id, JSON.parse(fs.readFileSync(path.join(sets.abchr, 'test.json'))).id);
        assert.deepEqual([await page.$eval('#start', (e) => e.textContent), await listedListeners(page)], ['Start the test', []]);
        assert.match(await page.$eval('#set-message', (e) => e.textContent), /ABX: for each stimulus you say 16 times/);
        await page.focus('#start');
        await press(page, 'Enter');
        const seen = [];
        for (let k = 0; k < 3; k++) {
            await waitSample(page, k + 1);
            let mine;
            if (k === 1) {
                // A reload after 20 answers: the 21st trial is next.
                const first = await answerAbxSample(page, prints.song2, correct[1], { stopAfter: 20 });
                const line = await page.$eval('#abx-progress', (e) => e.textContent);
                assert.equal(line, 'Stimulus 2 of 3, trial 5 of 16');
                await page.reload({ waitUntil: 'load' });
                await openSet(page, listener);
                const listed = await listedListeners(page);
                assert.deepEqual(listed.map((x) => x.who), ['anonymous']);
                assert.match(listed[0].howFar, /, sample 2 of 3$/);
                await page.click(`#listeners li[data-listener="${listed[0].id}"] button.continue`);
                await waitSample(page, 2);
                assert.equal(await page.$eval('#abx-progress', (e) => e.textContent), line);
                assert.equal(await page.$$eval('#abx-done li', (l) => l.length), 1);
                // The rest, right for what remains of each count.
                const rest = await answerAbxSample(page, prints.song2, [correct[1][1] - 4, correct[1][2]]);
                mine = [first[0], { b: first[1].b, xs: first[1].xs.concat(rest[0].xs) }, rest[1]];
                assert.equal(first[1].b, rest[0].b);
            } else {
                if (k === 0) {
                    await page.focus('#sample-heading');
                    await press(page, 'a');
                    await waitCurrent(page, 'A');
                    await shoot('listen-abx');
                }
                mine = await answerAbxSample(page, prints[SAMPLES[k][0]], correct[k]);
            }
            seen.push(mine);
            // Every stimulus's score is shown only when its trials are done.
            const done = await page.$$eval('#abx-done li', (l) => l.map((e) => e.textContent));
            assert.deepEqual(done.map((d) => /(\d+) of 16 correct/.exec(d)[1]).map(Number), correct[k]);
            await page.focus('#next');
            await press(page, 'Enter');
        }
        await page.waitForSelector('#end-screen:not([hidden])');
        const { results } = await savedResults(page);
        assert.equal(results.method, 'abx');
        for (let k = 0; k < 3; k++) {
            const s = results.samples[k];
            assert.equal(s.complete, true);
            for (let place = 0; place < 3; place++) {
                const { b, xs } = seen[k][place];
                const st = s.stimuli.find((x) => x.file === b);
                assert.equal(st.order, place + 1);
                assert.deepEqual(st.trials.map((t) => t.x), xs, `${s.name} ${b}: the X of each trial`);
                const right = st.trials.filter((t) => t.x === t.answer).length;
                assert.deepEqual([st.correct, st.total, right], [correct[k][place], 16, correct[k][place]]);
                assert.ok(Math.abs(st.p - exactP(st.correct, 16)) < 1e-12, `${st.correct}/16: p ${st.p}, exactly ${exactP(st.correct, 16)}`);
                assert.ok(st.trials.every((t) => typeof t.seconds === 'number' && t.seconds >= 0));
            }
        }
        assert.ok(Math.abs(exactP(12, 16) - 0.0384) < 5e-5);
        // The page's p for other counts, against the exact sums.
        const table = [[9, 10], [12, 15], [15, 20], [0, 5], [5, 5], [50, 100], [61, 100], [100, 100]];
        const pageP = await page.evaluate((t) => t.map(([c, n]) => window.alignexListen.binomialP(c, n)), table);
        table.forEach(([c, n], i) => assert.ok(Math.abs(pageP[i] - exactP(c, n)) <= 1e-12 * exactP(c, n) + 1e-15, `${c}/${n}: ${pageP[i]}, exactly ${exactP(c, n)}`));
        assert.deepEqual(errors, []);
    });

    test('a switch in the music\'s last moment plays the file chosen from its start, not past the end', async () => {
        const got = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 44100;
            // A and B of 0.3 s, B a ramp that says which frame of it plays; rendered 1 s.
            const ctx = new OfflineAudioContext(1, rate, rate);
            const frames = Math.round(0.3 * rate);
            const a = ctx.createBuffer(1, frames, rate);
            const b = ctx.createBuffer(1, frames, rate);
            a.getChannelData(0).fill(0.25);
            b.getChannelData(0).forEach((_, n, d) => { d[n] = (n + 1) / frames; });
            const tr = E.createTransport({ crossfade: 0.005 });
            tr.use(ctx);
            tr.setBuffers([a, b], 0.3);
            tr.play(0);
            const started = tr.segment.at;
            let after = null;
            // The switch asked for when the music has 10 ms left: it would begin past the end.
            ctx.suspend(128 * Math.round((started + 0.29) * rate / 128) / rate).then(() => {
                tr.choose(1, undefined, true);
                after = { at: tr.segment.at, offset: tr.segment.offset, playing: tr.playing };
                ctx.resume();
            });
            const out = await ctx.startRendering();
            return { after, out: Array.from(out.getChannelData(0)), frames };
        });
        assert.ok(got.after.playing, 'still playing after the switch');
        assert.equal(got.after.offset, 0);
        // From the switch's fade on, B from its first frame: 0.2 s into it, B's frame 0.2 s.
        const at = Math.round(got.after.at * 44100);
        const k = Math.round(0.2 * 44100);
        assert.ok(Math.abs(got.out[at + k] - (k + 1) / got.frames) < 1e-4, `${got.out[at + k]} at 0.2 s after the switch`);
    });

    test('a switch crossfades with equal gain over 5 ms at the same sample, and is silent in silence', async () => {
        const rendered = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 44100;
            const frames = rate;
            // A: a 1 kHz tone, B: the same inverted, where a cut would jump by twice the
            // tone; then noise (B other noise) to find the position by; silence from 0.5 s.
            const ctx = new OfflineAudioContext(2, frames, rate);
            const a = ctx.createBuffer(2, frames, rate);
            const b = ctx.createBuffer(2, frames, rate);
            let seed = 1;
            const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
            for (let c = 0; c < 2; c++) {
                const x = a.getChannelData(c);
                const y = b.getChannelData(c);
                for (let n = 0; n < frames; n++) {
                    const t = n / rate;
                    if (t < 0.25) {
                        x[n] = 0.5 * Math.sin(2 * Math.PI * 1000 * t);
                        y[n] = -x[n];
                    } else if (t < 0.5) {
                        x[n] = 0.4 * noise();
                        y[n] = 0.4 * noise();
                    }
                }
            }
            const tr = E.createTransport({ crossfade: 0.005 });
            tr.use(ctx);
            tr.setBuffers([a, b], 1);
            tr.play(0);
            const starts = [tr.segment.at];
            const at = (t, f) => ctx.suspend(t).then(() => {
                f();
                starts.push(tr.segment.at);
                ctx.resume();
            });
            // Switches at 0.1 s (tone), 0.3 s (noise) and 0.7 s (silence): each begins LEAD later.
            at(0.1, () => tr.choose(1, undefined, true));
            at(0.3, () => tr.choose(0, undefined, true));
            at(0.7, () => tr.choose(1, undefined, true));
            const out = await ctx.startRendering();
            return { out: Array.from(out.getChannelData(0)), a: Array.from(a.getChannelData(0)), b: Array.from(b.getChannelData(0)), starts };
        });
        const { out, a, b, starts } = rendered;
        const rate = 44100;
        const fade = Math.round(0.005 * rate);
        const frameOf = (t) => Math.round(t * rate);
        const near = (x, y) => Math.abs(x - y) < 1e-6;
        // The music began at starts[0] (frame d of the output); each switch at starts[k].
        const d = frameOf(starts[0]);
        const [s1, s2] = [frameOf(starts[1]), frameOf(starts[2])];
        assert.ok(s1 > frameOf(0.1) && s2 > frameOf(0.3) && frameOf(starts[3]) > frameOf(0.7), JSON.stringify(starts));
        // Before the first switch A alone; after its fade B alone, on the same frames.
        for (let n = d + fade + 2; n < s1 - 1; n++) assert.ok(near(out[n], a[n - d]), `frame ${n}: ${out[n]} is not A's ${a[n - d]}`);
        for (let n = s1 + fade + 2; n < d + frameOf(0.25); n++) assert.ok(near(out[n], b[n - d]), `frame ${n}: ${out[n]} is not B's ${b[n - d]}`);
        // Over the fade the two at once, with gains of a raised cosine that add up to one:
        // the tone (A, then B = -A) follows A (1 - 2 rise), from which an equal-power pair,
        // A (cos - sin), is a sixth of the tone away a quarter of the way through.
        const rise = (n) => (1 - Math.cos(Math.PI * Math.min(1, Math.max(0, (n - s1) / (0.005 * rate))))) / 2;
        for (let n = s1; n < s1 + fade; n++) {
            const want = (1 - rise(n)) * a[n - d] + rise(n) * b[n - d];
            assert.ok(Math.abs(out[n] - want) < 1e-3, `frame ${n} of the fade: ${out[n]}, equal gain gives ${want}`);
        }
        // No step larger than the tone's own plus what a 5 ms raised-cosine fade from A to
        // B adds: the largest difference of the two, 1, times the curve's steepest slope.
        let toneStep = 0;
        for (let n = 1; n < frameOf(0.25); n++) toneStep = Math.max(toneStep, Math.abs(a[n] - a[n - 1]));
        const fadeStep = 1 * (Math.PI / 2) / fade;
        let step = 0;
        for (let n = s1 - 10; n < s1 + fade + 10; n++) step = Math.max(step, Math.abs(out[n] - out[n - 1]));
        assert.ok(step <= toneStep + fadeStep + 1e-3, `a step of ${step}: the tone's own is ${toneStep}, the fade adds up to ${fadeStep}`);
        assert.ok(step < 0.2, `a cut would step by about 1, this one by ${step}`);
        // In the noise the position is found by the signal itself: the lag between the
        // output and A after the second switch's fade, searched to 5 ms either way.
        let best = null;
        for (let lag = -220; lag <= 220; lag++) {
            let e = 0;
            for (let n = s2 + fade + 10; n < s2 + fade + 2000; n++) e += (out[n] - a[n - d + lag]) ** 2;
            if (!best || e < best.e) best = { lag, e };
        }
        assert.ok(Math.abs(best.lag) <= rate / 1000, `the music moved by ${best.lag} frames at the switch`);
        assert.equal(best.lag, 0);
        // The switch at 0.7 s, in silence: silent.
        for (let n = d + frameOf(0.5); n < out.length; n++) assert.equal(out[n], 0, `frame ${n}`);
    });

    test('a switch between aligned copies keeps their level: the RMS over the fade within 0.1 dB of theirs (equal power adds 2 dB)', async () => {
        const rendered = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 48000;
            const frames = rate;
            // A: noise; B: the same noise (a copy aligned to it, as a decoding is), C: A at 0.7.
            const ctx = new OfflineAudioContext(2, frames, rate);
            const files = [1, 1, 0.7].map(() => ctx.createBuffer(2, frames, rate));
            let seed = 5;
            const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
            for (let n = 0; n < frames; n++) {
                const v = 0.8 * noise();
                [1, 1, 0.7].forEach((g, k) => {
                    files[k].getChannelData(0)[n] = g * v;
                    files[k].getChannelData(1)[n] = g * v;
                });
            }
            const tr = E.createTransport({ crossfade: 0.005 });
            tr.use(ctx);
            tr.setBuffers(files, 1);
            tr.play(0);
            const starts = [tr.segment.at];
            const at = (t, f) => ctx.suspend(t).then(() => {
                f();
                starts.push(tr.segment.at);
                ctx.resume();
            });
            at(0.2, () => tr.choose(1, undefined, true));
            at(0.5, () => tr.choose(2));
            // Six switches at once: each waits for the last one's fade, and begins on the frame
            // it ends on (at this suspend's frame, 280 render quanta, rounding to a frame
            // would land some of them a hair before it, where a gain curve may not begin).
            const errors = [];
            ctx.suspend((280 * 128) / rate).then(() => {
                for (const k of [0, 1, 0, 1, 0, 1]) {
                    try {
                        tr.choose(k, undefined, true);
                    } catch (err) {
                        errors.push(err.message);
                    }
                    starts.push(tr.segment.at);
                }
                ctx.resume();
            });
            const out = await ctx.startRendering();
            return { out: Array.from(out.getChannelData(0)), a: Array.from(files[0].getChannelData(0)), starts, errors };
        });
        const { out, a, starts, errors } = rendered;
        assert.deepEqual(errors, []);
        const rate = 48000;
        const fade = Math.round(0.005 * rate);
        const [d, s1, s2] = starts.map((t) => Math.round(t * rate));
        const rms = (x, from, to) => Math.sqrt(x.slice(from, to).reduce((e, v) => e + v * v, 0) / (to - from));
        const dB = (x, y) => 20 * Math.log10(x / y);
        const copy = (n) => a[n - d];
        const music = a.map((_, n) => (n >= d ? copy(n) : 0));
        // A to its copy: over the fade, and outside it, the level is the music's: the gains
        // add up to one at every sample, and so the output is the music itself.
        const over = dB(rms(out, s1, s1 + fade), rms(music, s1, s1 + fade));
        const before = dB(rms(out, s1 - 4800, s1), rms(music, s1 - 4800, s1));
        const after = dB(rms(out, s1 + fade, s1 + fade + 4800), rms(music, s1 + fade, s1 + fade + 4800));
        assert.ok(Math.abs(over - before) < 0.1 && Math.abs(over - after) < 0.1 && Math.abs(over) < 0.1,
            `over the fade ${over.toFixed(3)} dB, before it ${before.toFixed(3)} dB, after it ${after.toFixed(3)} dB`);
        for (let n = d + fade; n < s2; n++) assert.ok(Math.abs(out[n] - copy(n)) < 1e-5, `frame ${n}: ${out[n]} is not the music's ${copy(n)}`);
        // What an equal-power pair (sine and cosine) would give on the same frames: 2 dB more,
        // which the 0.1 dB above would not let through.
        let power = 0;
        for (let n = s1; n < s1 + fade; n++) {
            const x = (Math.PI / 2) * ((n - s1) / fade);
            power += (copy(n) * (Math.sin(x) + Math.cos(x))) ** 2;
        }
        const equalPower = dB(Math.sqrt(power / fade), rms(music, s1, s1 + fade));
        assert.ok(equalPower > 1.5, `equal power: ${equalPower} dB`);
        // The copy to one at 0.7: the gain goes from 1 down to 0.7 along the raised cosine,
        // never above 1 (equal power would swell to 1.22 on the way).
        for (let n = s2; n < s2 + fade; n++) {
            const up = (1 - Math.cos((Math.PI * (n - s2)) / (0.005 * rate))) / 2;
            const want = (1 - up + 0.7 * up) * copy(n);
            assert.ok(Math.abs(out[n] - want) < 1e-3 && Math.abs(out[n]) <= Math.abs(copy(n)) + 1e-6, `frame ${n} of the fade to 0.7: ${out[n]}, equal gain gives ${want}`);
        }
        for (let n = s2 + fade; n < starts[3]; n++) assert.ok(Math.abs(out[n] - 0.7 * copy(n)) < 1e-5, `frame ${n} after the fade to 0.7`);
        // Then back to A and five more between the copies, one fade after another: the
        // music itself again, through them all.
        const burst = starts.slice(3).map((t) => Math.round(t * rate));
        assert.equal(burst.length, 6);
        burst.forEach((f, i) => i && assert.ok(f - burst[i - 1] >= 0.005 * rate && f - burst[i - 1] <= 0.005 * rate + 1, `switch ${i} of six at ${f}, the last at ${burst[i - 1]}`));
        for (let n = burst[0] + fade; n < out.length; n++) assert.ok(Math.abs(out[n] - copy(n)) < 1e-5, `frame ${n} after the six switches`);
        console.log(`a switch between copies: ${over.toFixed(4)} dB over the fade (equal power: ${equalPower.toFixed(2)} dB)`);
    });

    test('a loop goes round with its wrap crossfaded: no click at any of 22 wraps, every round exactly where the period says and where position() says', async () => {
        await page.evaluate(`window.loopMusic = ${loopMusic}`);
        const r = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 48000;
            const music = window.loopMusic(rate, 4);
            const loop = { start: 1.07, end: 2.42 };
            const seconds = 32;
            const lead = Math.ceil(0.005 * rate);
            const [S, End] = [Math.round(loop.start * rate), Math.round(loop.end * rate)];
            // Played from 0.4 s, before the loop: into it and round, with a crossfade (the
            // listener's page) or without (the page's player, whose loop is the source's own).
            async function render(crossfade, probes) {
                const ctx = new OfflineAudioContext(2, seconds * rate, rate);
                const buffer = ctx.createBuffer(2, music.length, rate);
                buffer.copyToChannel(music, 0);
                buffer.copyToChannel(music, 1);
                const tr = E.createTransport({ crossfade });
                tr.use(ctx);
                tr.setBuffers([buffer], music.length / rate);
                tr.setLoop(loop);
                tr.seek(0.4);
                tr.play(0);
                const seg = { ...tr.segment };
                const reported = [];
                for (const x of probes) {
                    ctx.suspend(x).then(() => {
                        reported.push({ frame: Math.round(ctx.currentTime * rate), at: tr.position() });
                        ctx.resume();
                    });
                }
                const out = (await ctx.startRendering()).getChannelData(0);
                return { out, seg, reported };
            }
            const largestStep = (x, from, to) => {
                let m = 0;
                for (let n = Math.max(1, from); n < to; n++) m = Math.max(m, Math.abs(x[n] - x[n - 1]));
                return m;
            };
            const own = largestStep(music, 1, music.length);
            const cut = Math.abs(music[S] - music[End - 1]);
            // The wraps, as the period says: at the loop's end less the fade, then every
            // (end - start - fade).
            const A0 = Math.round(0.02 * rate);
            const period = End - S - lead;
            const wraps = [];
            for (let w = A0 + (End - lead - Math.round(0.4 * rate)); w + period < seconds * rate; w += period) wraps.push(w);
            // A look at position() in the middle of each round.
            const probes = wraps.map((w, k) => (w + 0.3 * rate + 128 * k) / rate);
            const { out, seg, reported } = await render(0.005, probes);
            // Where the output's frames at n come from in the music, found by the signal:
            // the offset within 400 frames of `guess` whose 2000 frames match best.
            const locate = (n, guess) => {
                let best = null;
                for (let m = guess - 400; m <= guess + 400; m++) {
                    let e = 0;
                    for (let j = 0; j < 2000; j++) e += (out[n + j] - music[m + j]) ** 2;
                    if (!best || e < best.e) best = { m, e };
                }
                return best;
            };
            const rounds = wraps.map((w, k) => {
                const next = w + period;
                // Between the fades, the music exactly, from the loop's start on.
                let wrong = 0;
                for (let n = w + lead + 1; n < next; n++) if (Math.abs(out[n] - music[S + n - w]) > 1e-6) wrong++;
                // Over the fade, the loop's end fading out while its start fades in, equal gain.
                let fadeError = 0;
                for (let n = w; n < w + lead; n++) {
                    const up = (1 - Math.cos((Math.PI * (n - w)) / lead)) / 2;
                    fadeError = Math.max(fadeError, Math.abs(out[n] - (up * music[S + n - w] + (1 - up) * music[End - lead + n - w])));
                }
                const probe = reported[k];
                const found = locate(probe.frame, S + probe.frame - w);
                return {
                    step: largestStep(out, w - 200, w + lead + 200), wrong, fadeError,
                    expected: S + probe.frame - w, found: found.m, error: found.e, reported: probe.at * rate,
                };
            });
            const cutOut = await render(0, []);
            // Without a crossfade: the source's own loop, wraps every (end - start).
            const cutSteps = [];
            for (let w = A0 + End - Math.round(0.4 * rate); w + 200 < cutOut.out.length; w += End - S) cutSteps.push(largestStep(cutOut.out, w - 200, w + 200));
            return {
                own, cut, rounds, seg, cutSteps, wrapCount: wraps.length,
                everywhere: largestStep(out, A0 + lead, out.length),
                before: Array.from(out.subarray(A0 + lead + 1, wraps[0])).filter((v, i) => Math.abs(v - music[Math.round(0.4 * rate) + lead + 1 + i]) > 1e-6).length,
            };
        });
        // Music whose loop's end and start are far apart: a cut there steps by many times the
        // music's own largest step, as the source's own loop shows.
        assert.ok(r.cut > 8 * r.own, `a cut at the loop's ends steps by ${r.cut}, the music by ${r.own}`);
        assert.ok(r.cutSteps.length >= 20 && r.cutSteps.every((s) => s > 8 * r.own), `without a crossfade: ${r.cutSteps.map((s) => (s / r.own).toFixed(1))} times the music's step`);
        assert.ok(r.wrapCount >= 22, `${r.wrapCount} wraps`);
        assert.equal(r.before, 0, 'before the first wrap: the music from 0.4 s');
        r.rounds.forEach((k, i) => {
            assert.ok(k.step <= 1.5 * r.own, `wrap ${i}: a step of ${k.step}, the music's own largest is ${r.own}`);
            assert.equal(k.wrong, 0, `round ${i}: frames that are not the music's from the loop's start on`);
            assert.ok(k.fadeError < 1e-3, `wrap ${i}: ${k.fadeError} off the equal-gain fade`);
            assert.equal(k.found, k.expected, `round ${i}: the music is at frame ${k.found}, the period says ${k.expected}`);
            assert.ok(k.error < 1e-9, `round ${i}: ${k.error}`);
            assert.ok(Math.abs(k.reported - k.found) < 1e-6, `round ${i}: position() says frame ${k.reported}, the music is at ${k.found}`);
        });
        assert.ok(r.everywhere <= 1.5 * r.own, `a step of ${r.everywhere} somewhere, the music's own largest is ${r.own}`);
        const worst = Math.max(...r.rounds.map((k) => k.step));
        console.log(`the loop's wrap: largest step ${(worst / r.own).toFixed(2)} times the music's own (${r.own.toFixed(4)}); ` +
            `a cut: ${(Math.min(...r.cutSteps) / r.own).toFixed(1)} to ${(Math.max(...r.cutSteps) / r.own).toFixed(1)} times`);
    });

    test('switches, pauses and a seek at and around the loop\'s wraps throw nothing, click nowhere and keep the music where position() says', async () => {
        await page.evaluate(`window.loopMusic = ${loopMusic}`);
        const r = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 48000;
            const music = window.loopMusic(rate, 4);
            let seed = 9;
            const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
            // A and a "decoding" of it: a little quieter, with a little noise of its own.
            const decoded = music.map((v) => 0.9 * v + 0.002 * noise());
            const lead = Math.ceil(0.005 * rate);
            // A round of whole render quanta (128 frames), so that every wrap falls on a time
            // a suspend plus LEAD reaches: a switch can be put on it, or 128 or 256 frames off.
            const S = 51360;
            const End = S + 504 * 128 + lead;
            const period = End - S - lead;
            const loop = { start: S / rate, end: End / rate };
            const seconds = 18;
            const ctx = new OfflineAudioContext(2, seconds * rate, rate);
            const files = [music, decoded].map((x) => {
                const b = ctx.createBuffer(2, x.length, rate);
                b.copyToChannel(x, 0);
                b.copyToChannel(x, 1);
                return b;
            });
            const tr = E.createTransport({ crossfade: 0.005 });
            tr.use(ctx);
            tr.setBuffers(files, music.length / rate);
            tr.setLoop(loop);
            tr.seek(loop.start);
            tr.play(0);
            const lead0 = Math.round(E.LEAD * rate);
            // The line's first wrap, from where its segment began.
            const firstWrap = () => Math.round(tr.segment.at * rate) + End - lead - Math.round(tr.segment.offset * rate);
            // What is done at wrap k of the line (counted from the line's first), d frames off.
            const plan = [
                { k: 0, d: 0, what: 'switch' }, { k: 1, d: -128, what: 'switch' }, { k: 2, d: 128, what: 'switch' },
                { k: 3, d: -256, what: 'switch' }, { k: 4, d: 256, what: 'switch' },
                { k: 5, d: -128, what: 'switch' }, { k: 5, d: 128, what: 'switch' },
                { k: 6, d: 0, what: 'pause' }, { k: 0, d: -128, what: 'pause' }, { k: 0, d: 128, what: 'pause' },
                { k: 1, d: 0, what: 'seek' }, { k: 0, d: 0, what: 'loop' },
            ];
            const errors = [];
            const done = [];
            const probes = [];
            let wrap0 = firstWrap();
            const look = (label) => {
                const frame = Math.round(ctx.currentTime * rate);
                probes.push({ label, frame, playing: tr.playing, file: tr.selected, at: tr.position() });
            };
            // Each step waits for its time, acts and looks 0.1 s later; after a pause it plays
            // again 0.256 s later. The next step is set as soon as its line is known.
            const step = (i) => {
                if (i === plan.length) return;
                const p = plan[i];
                const when = wrap0 + p.k * period + p.d;
                const t0 = (when - lead0) / rate;
                ctx.suspend(t0).then(() => {
                    try {
                        if (p.what === 'switch') tr.choose(1 - tr.selected);
                        else if (p.what === 'pause') tr.pause();
                        else if (p.what === 'seek') tr.seek((S + 188 * 128) / rate);
                        else tr.setLoop(loop);
                        done.push({ ...p, when, started: Math.round((tr.segment ? tr.segment.at : 0) * rate) });
                    } catch (err) {
                        errors.push(p.what + ': ' + err.message);
                    }
                    ctx.suspend(t0 + 0.1).then(() => {
                        look(p.what + ' ' + i);
                        ctx.resume();
                    });
                    if (p.what === 'pause') {
                        ctx.suspend(t0 + 0.256).then(() => {
                            tr.play().catch((err) => errors.push('play: ' + err.message));
                            wrap0 = firstWrap();
                            step(i + 1);
                            ctx.resume();
                        });
                    } else {
                        // A seek or a loop set begins a new line, with wraps of its own.
                        if (p.what !== 'switch') wrap0 = firstWrap();
                        step(i + 1);
                    }
                    ctx.resume();
                });
            };
            step(0);
            const out = (await ctx.startRendering()).getChannelData(0);
            let own = 0;
            for (const x of [music, decoded]) for (let n = 1; n < x.length; n++) own = Math.max(own, Math.abs(x[n] - x[n - 1]));
            let worst = { step: 0, frame: 0 };
            for (let n = lead0 + lead + 1; n < out.length; n++) {
                const s = Math.abs(out[n] - out[n - 1]);
                if (s > worst.step) worst = { step: s, frame: n };
            }
            // At each look: silence while paused, else the chosen file exactly, 1000 frames
            // of it, from where position() says.
            const looked = probes.map((p) => {
                const x = [music, decoded][p.file];
                const m = Math.round(p.at * rate);
                let wrong = 0;
                for (let j = 0; j < 1000; j++) if (Math.abs(out[p.frame + j] - (p.playing ? x[m + j] : 0)) > 1e-6) wrong++;
                return { ...p, wrong, onFrame: Math.abs(p.at * rate - m) < 1e-6 };
            });
            return { errors, done, looked, own, worst, plan: plan.length };
        });
        assert.deepEqual(r.errors, []);
        assert.equal(r.done.length, r.plan, JSON.stringify(r.done));
        // Each was done where it was meant to be: on its wrap, or 128 or 256 frames off.
        for (const d of r.done.filter((x) => x.what === 'switch')) assert.equal(d.started, d.when, `${JSON.stringify(d)}: not moved`);
        assert.ok(r.worst.step <= 1.5 * r.own, `a step of ${r.worst.step} at frame ${r.worst.frame}, the music's own largest is ${r.own}`);
        for (const p of r.looked) {
            assert.equal(p.wrong, 0, `${p.label}: ${p.wrong} of 1000 frames are not ${p.playing ? 'file ' + p.file + ' from ' + p.at + ' s' : 'silent'}`);
            assert.ok(p.onFrame, `${p.label}: ${p.at} s is not on a frame`);
            assert.ok(!p.playing || (p.at >= 0 && p.at < 2.42), `${p.label}: ${p.at} s`);
        }
        assert.deepEqual(r.looked.map((p) => p.playing), r.looked.map((p) => !p.label.startsWith('pause')));
        console.log(`around the wraps: largest step ${(r.worst.step / r.own).toFixed(2)} times the music's own`);
    });

    test('over HTTP the page reads the set beside it by itself; its own SHA-256 is Web Crypto\'s', async () => {
        const listener = sets.abx;
        const server = http.createServer((req, res) => {
            const file = path.join(listener, decodeURIComponent(new URL(req.url, 'http://x').pathname));
            if (!file.startsWith(listener) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
                res.writeHead(404).end();
                return;
            }
            res.writeHead(200, { 'content-type': file.endsWith('.html') ? 'text/html' : 'application/octet-stream' }).end(fs.readFileSync(file));
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        try {
            const base = `http://127.0.0.1:${server.address().port}/`;
            const mark = requests.length;
            await page.goto(base + 'listen.html', { waitUntil: 'load' });
            await page.waitForFunction(() => ['ready', 'refused'].includes(document.getElementById('set-status').dataset.state), { timeout: 30000 });
            assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
            const asked = requests.slice(mark).map((u) => u.slice(base.length));
            assert.deepEqual(asked.filter((u) => !/^(listen\.html|test\.json|SHA256SUMS|README\.txt|song\d\/(reference|[A-C])\.wav)$/.test(u)), []);
            assert.equal(asked.filter((u) => u.endsWith('.wav')).length, 12);
            const wrong = await page.evaluate(async () => {
                const out = [];
                for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000003]) {
                    const bytes = new Uint8Array(n).map((_, i) => (i * 7 + (i >> 8)) & 255);
                    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
                    const want = Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
                    if (window.alignexListen.sha256Script(bytes) !== want) out.push(n);
                }
                return out;
            });
            assert.deepEqual(wrong, [], 'lengths whose SHA-256 differs from Web Crypto\'s');
        } finally {
            server.close();
            // Those to this server were checked above.
            requests.splice(0, requests.length, ...requests.filter((u) => !u.startsWith('http://127.0.0.1:')));
        }
    });

    test('the page asked for nothing but the set\'s own files and raised no error', () => {
        const foreign = requests.filter((u) => !u.startsWith('file:') && !u.startsWith('blob:') && !u.startsWith('data:'));
        assert.deepEqual(foreign, []);
        assert.deepEqual(errors, []);
    });
});
