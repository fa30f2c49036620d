// The listener's page (listen.html, as the batch puts it in the set) in Debian's chromium,
// headless, opened from disk, on sets made by alignex5-batch --blind: the check of the set
// and what it refuses, a scripted listener taking an ABC/HR and an ABX test by keyboard
// with a reload in the middle, the results file against what was entered and heard, the
// ABX p against exact sums, and a switch's crossfade on the rendered signal.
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
        assert.equal(name, `results-Ann-${id.slice(0, 8)}.json`);
        assert.deepEqual(Object.keys(results).slice(0, 10), ['format', 'test_id', 'method', 'listener', 'page_version', 'user_agent',
            'context_rate', 'started', 'saved', 'samples']);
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
        assert.match((await page.$eval('#results-link', (a) => a.download)), /^results-anonymous-[0-9a-f]{8}\.json$/);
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
        await press(page, '2');
        await waitCurrent(page, '2');
        const start = await page.evaluate(() => window.audioLog.filter((e) => e.op === 'start').pop());
        assert.equal(start.offset, loop.start);
        assert.deepEqual([start.loop, start.loopStart, start.loopEnd], [true, loop.start, loop.end]);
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

    test('a switch crossfades with equal power over 5 ms at the same sample, and is silent in silence', async () => {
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
        // No step larger than the tone's own plus what a 5 ms equal-power fade of it adds.
        let toneStep = 0;
        for (let n = 1; n < frameOf(0.25); n++) toneStep = Math.max(toneStep, Math.abs(a[n] - a[n - 1]));
        const fadeStep = Math.SQRT2 * 0.5 * (Math.PI / 2) / fade;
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
