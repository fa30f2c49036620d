// The listener's page's MUSHRA screen in Debian's chromium, headless, opened from disk, on
// MUSHRA sets alignex5-batch --blind --method mushra makes (makeMushraSet): a whole sample by keys and by mouse with only the slider of the signal
// heard moving, Next held until every signal is played, the note when no signal is at
// 100, the results file's fields; the order of the signals drawn per listener and kept
// across a reload; the training before the test and its time; the switch faded out and then
// in on the rendered signal; the note when the sound output's rate is not the files'; and
// what test.json may not say.
//
//   node --test web/tests/listen_mushra.mjs
//
// Environment: ALIGNEX_BATCH (the native alignex5-batch), ALIGNEX_WORK (a folder of its
// own), ALIGNEX_SHOTS (where the pictures go), CHROMIUM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser, watchedPage } from './browser.mjs';
import {
    CONDITIONS, ELEVEN_CONDITIONS, SAMPLES, audioLogScript, clearAnswers, continueAs, copySet, fingerprints, lastStarted, listedListeners,
    makeMushraSet, neutralPrints, openSet, press, pressKeys, savedResults, shootBoth, sleep, state, waitCurrent, waitSample,
} from './listen_fixture.mjs';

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
    sets.mushra = makeMushraSet(work, { conditions: CONDITIONS, training: false });
    sets.training = makeMushraSet(work, { conditions: CONDITIONS, training: true });
    sets.wide = makeMushraSet(work, { conditions: ELEVEN_CONDITIONS, training: false });
    browser = await launchBrowser();
    page = await watchedPage(browser, requests, errors);
    await page.evaluateOnNewDocument(audioLogScript);
});

after(async () => {
    if (browser) await browser.close();
});

const url = (listener) => pathToFileURL(path.join(listener, 'listen.html')).href;
const testOf = (listener) => JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8'));

const TOP_FIELDS = ['format', 'test_id', 'method', 'listener', 'page_version', 'user_agent', 'context_rate', 'device_rate', 'output_latency',
    'base_latency', 'trained_seconds', 'started', 'saved', 'samples'];
const SAMPLE_FIELDS = ['name', 'complete', 'comment', 'seconds', 'rate', 'reference_plays', 'stimuli'];
const STIMULUS_FIELDS = ['file', 'order', 'score', 'plays', 'seconds_heard'];

const scores = () => page.$$eval('input[data-score-slot]', (els) => els.map((e) => Number(e.value)));
const enabled = () => page.$$eval('input[data-score-slot]', (els) => els.map((e) => !e.disabled));
const note = () => page.$eval('#slot-note', (e) => e.textContent);
const nextDisabled = () => page.$eval('#next', (e) => e.disabled);
const status = () => page.$eval('#player-status', (e) => e.textContent);

// The set opened afresh, no listener's answers in the browser.
async function fresh(listener) {
    await page.goto(url(listener), { waitUntil: 'load' });
    await clearAnswers(page);
    await page.reload({ waitUntil: 'load' });
    await openSet(page, listener);
    assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
}

// A new listener named `name` started on the set open now.
async function start(name) {
    await page.focus('#listener-name');
    await page.keyboard.type(name);
    await page.focus('#start');
    await press(page, 'Enter');
}

// The mouse on slider `slot`, a fraction of its width from its left, or pressed there and
// moved to another before it is let go.
async function sliderPoint(slot, fraction) {
    const box = await (await page.$(`input[data-score-slot="${slot}"]`)).boundingBox();
    return { x: box.x + fraction * box.width, y: box.y + box.height / 2 };
}
async function clickSlider(slot, fraction) {
    const p = await sliderPoint(slot, fraction);
    await page.mouse.click(p.x, p.y);
}
async function dragSlider(slot, from, to) {
    const a = await sliderPoint(slot, from);
    const b = await sliderPoint(slot, to);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move(b.x, b.y, { steps: 8 });
    await page.mouse.up();
}

// Key `key` pressed with the focus on the heading; it must play slot `slot`: the neutral
// name that slot plays.
async function playKey(key, slot, prints) {
    await press(page, key);
    await waitCurrent(page, slot);
    return lastStarted(page, prints);
}

// The page, for a test of its engine alone.
async function anyPage() {
    if (!(await page.evaluate(() => Boolean(window.alignexListen)))) await page.goto(url(sets.mushra), { waitUntil: 'load' });
}

describe('the listener\'s page: MUSHRA', () => {
    test('a whole sample by keys and by mouse: only the slider of the signal heard moves, Next waits for every signal, a note when none is at 100; the results file holds exactly that', async () => {
        const listener = sets.mushra;
        const t = testOf(listener);
        await fresh(listener);
        assert.match(await page.$eval('#set-message', (e) => e.textContent), /MUSHRA: for each sample you score every signal from 0 to 100/);
        await start('Mia');
        await waitSample(page, 1);
        const prints = fingerprints(listener, 'song1');
        const neutral = neutralPrints(listener, 'song1');
        assert.deepEqual(await page.$$eval('#test-screen [data-slot]', (els) => els.map((e) => e.dataset.slot)), ['R', '1', '2', '3', '4']);
        assert.deepEqual(await page.$$eval('input[data-score-slot]', (els) => els.map((e) => [e.dataset.scoreSlot, e.min, e.max, e.step])),
            [1, 2, 3, 4].map((n) => [String(n), '0', '100', '1']));
        assert.deepEqual(await page.$eval('.bands', (e) => [...e.children].map((c) => c.textContent)), ['Bad', 'Poor', 'Fair', 'Good', 'Excellent']);
        assert.deepEqual([await scores(), await enabled(), await nextDisabled()], [[0, 0, 0, 0], [false, false, false, false], true]);
        assert.equal(await note(), 'Not played yet: R, 1, 2, 3, 4. Listen to the reference and every signal before you move on.');
        const plays = { R: 0, 1: 0, 2: 0, 3: 0, 4: 0 };
        const heard = {};
        await page.focus('#sample-heading');
        // The reference: no slider moves, and the page says why.
        assert.equal(await playKey('0', 'R', prints), 'reference.wav');
        plays.R++;
        await pressKeys(page, 'ArrowUp', 'Shift+Digit4');
        assert.deepEqual([await scores(), await enabled()], [[0, 0, 0, 0], [false, false, false, false]]);
        assert.match(await status(), /^Play a signal first/);
        // Signal 1 by keys: a band's middle, then by 1 and by 10.
        heard[1] = await playKey('1', '1', neutral);
        plays[1]++;
        assert.equal(await status(), '');
        assert.deepEqual(await enabled(), [true, false, false, false]);
        await pressKeys(page, 'Shift+Digit4', 'ArrowUp', 'ArrowUp', 'Shift+ArrowDown');
        assert.deepEqual(await scores(), [62, 0, 0, 0]);
        assert.equal(await page.$eval('#score-value-1', (e) => e.textContent), '62 good');
        // Another signal's slider does not move: not clicked, nor sent an input of its own.
        await clickSlider(3, 0.7);
        await page.$eval('input[data-score-slot="3"]', (e) => {
            e.value = '55';
            e.dispatchEvent(new Event('input', { bubbles: true }));
        });
        assert.deepEqual(await scores(), [62, 0, 0, 0]);
        // Signal 2 by the mouse: its button, its slider clicked at 80 % and dragged past its end.
        await page.click('[data-slot="2"]');
        await waitCurrent(page, '2');
        heard[2] = await lastStarted(page, neutral);
        plays[2]++;
        assert.deepEqual(await enabled(), [false, true, false, false]);
        await clickSlider(2, 0.8);
        const clicked = (await scores())[1];
        assert.ok(clicked >= 75 && clicked <= 85, `slider 2 clicked at 80 %: ${clicked}`);
        await dragSlider(2, 0.5, 1.3);
        assert.deepEqual(await scores(), [62, 100, 0, 0]);
        assert.equal(await page.$eval('#score-value-2', (e) => e.textContent), '100 excellent');
        // Slider 1 is no longer the one heard: it does not move.
        await clickSlider(1, 0.1);
        await dragSlider(1, 0.6, 0.2);
        assert.deepEqual(await scores(), [62, 100, 0, 0]);
        // N to signals 3 and 4: Next waits for the last.
        await page.focus('#sample-heading');
        heard[3] = await playKey('n', '3', neutral);
        plays[3]++;
        assert.deepEqual([await enabled(), await nextDisabled()], [[false, false, true, false], true]);
        assert.equal(await note(), 'Not played yet: 4. Listen to the reference and every signal before you move on.');
        heard[4] = await playKey('n', '4', neutral);
        plays[4]++;
        assert.deepEqual([await nextDisabled(), await note()], [false, '']);
        assert.deepEqual(Object.values(heard).sort(), t.samples[0].files.map((f) => path.basename(f)).sort(), 'each signal plays a file of its own');
        // Paused, the signal played last keeps its slider, and its keys.
        await press(page, 'Space');
        await waitCurrent(page, '');
        assert.deepEqual(await enabled(), [false, false, false, true]);
        await pressKeys(page, 'ArrowDown', 'Shift+Digit2', 'ArrowUp');
        assert.deepEqual(await scores(), [62, 100, 0, 31]);
        // None at 100: a note, which holds nothing back.
        await playKey('2', '2', neutral);
        plays[2]++;
        await pressKeys(page, 'ArrowDown');
        assert.deepEqual(await scores(), [62, 99, 0, 31]);
        assert.equal(await note(), 'No signal is at 100. One of them is the reference itself, hidden: give 100 to any you cannot tell from the reference.');
        assert.equal(await nextDisabled(), false);
        await shootBoth(page, shots, 'mushra-note');
        await page.focus('#sample-heading');
        await pressKeys(page, 'Shift+ArrowUp', 'Shift+ArrowUp');
        assert.deepEqual([await scores(), await note()], [[62, 100, 0, 31], '']);
        // The seconds a signal is heard: paused, then signal 3 for a second and a half, the
        // others not.
        await press(page, 'Space');
        await waitCurrent(page, '');
        const before = (await savedResults(page)).results.samples[0].stimuli;
        await page.focus('#sample-heading');
        await playKey('3', '3', neutral);
        plays[3]++;
        const t0 = Date.now();
        await sleep(1500);
        await press(page, 'Space');
        const listened = (Date.now() - t0) / 1000;
        await waitCurrent(page, '');
        const { name, results } = await savedResults(page);
        assert.equal(name, `results-Mia-mushra-${t.id.slice(0, 8)}.json`);
        const s = results.samples[0];
        const delta = Object.fromEntries(s.stimuli.map((st, i) => [st.file, Math.round((st.seconds_heard - before[i].seconds_heard) * 10) / 10]));
        for (const [file, d] of Object.entries(delta)) {
            if (file === heard[3]) assert.ok(Math.abs(d - listened) <= 0.25, `signal 3 heard ${d} s more, it played ${listened} s`);
            else assert.equal(d, 0, `${file} was not heard meanwhile`);
        }
        console.log(`signal 3 heard ${delta[heard[3]]} s more while it played ${listened.toFixed(3)} s; the output: ${results.device_rate} Hz, ` +
            `output latency ${results.output_latency} s, base latency ${results.base_latency} s`);
        // The file's fields, exactly.
        assert.deepEqual(Object.keys(results), TOP_FIELDS);
        assert.deepEqual([results.format, results.method, results.listener, results.test_id, results.trained_seconds, results.context_rate],
            [1, 'mushra', 'Mia', t.id, null, 44100]);
        assert.ok(Number.isInteger(results.device_rate) && results.device_rate > 0, `device_rate ${results.device_rate}`);
        for (const k of ['output_latency', 'base_latency']) assert.ok(results[k] === null || (typeof results[k] === 'number' && results[k] >= 0), `${k} ${results[k]}`);
        assert.deepEqual(Object.keys(s), SAMPLE_FIELDS);
        assert.deepEqual([s.name, s.complete, s.reference_plays, s.rate], ['song1', true, plays.R, 44100]);
        const entered = [62, 100, 0, 31];
        const slotOf = (file) => Number(Object.keys(heard).find((k) => heard[k] === file));
        assert.deepEqual(s.stimuli.map((st) => Object.keys(st)), s.stimuli.map(() => STIMULUS_FIELDS));
        assert.deepEqual(s.stimuli.map(({ seconds_heard: _, ...rest }) => rest), t.samples[0].files.map((f) => {
            const file = path.basename(f);
            const slot = slotOf(file);
            return { file, order: slot, score: entered[slot - 1], plays: plays[slot] };
        }));
        for (const st of s.stimuli) assert.ok(st.seconds_heard >= 0 && Math.round(st.seconds_heard * 10) / 10 === st.seconds_heard, `${st.file}: ${st.seconds_heard}`);
        // The other two samples by keys alone, to the end and its summary.
        const more = { 2: [90, 50, 10, 30], 3: [70, 90, 30, 10] };
        const bandKey = { 10: 'Shift+Digit1', 30: 'Shift+Digit2', 50: 'Shift+Digit3', 70: 'Shift+Digit4', 90: 'Shift+Digit5' };
        for (const k of [2, 3]) {
            await page.focus('#next');
            await press(page, 'Enter');
            await waitSample(page, k);
            await page.focus('#sample-heading');
            await playKey('r', 'R', fingerprints(listener, SAMPLES[k - 1][0]));
            for (let n = 1; n <= 4; n++) {
                await playKey(String(n), String(n), neutralPrints(listener, SAMPLES[k - 1][0]));
                await pressKeys(page, bandKey[more[k][n - 1]]);
            }
            assert.deepEqual(await scores(), more[k]);
            assert.match(await note(), /^No signal is at 100/);
        }
        await page.focus('#next');
        await press(page, 'Enter');
        await page.waitForSelector('#end-screen:not([hidden])');
        const lines = await page.$$eval('#end-answers .answers', (els) => els.map((e) => [...e.querySelectorAll('li')].map((li) => li.textContent)));
        assert.deepEqual(lines, [['Signal 1: 62 good', 'Signal 2: 100 excellent', 'Signal 3: 0 bad', 'Signal 4: 31 poor'],
            ['Signal 1: 90 excellent', 'Signal 2: 50 fair', 'Signal 3: 10 bad', 'Signal 4: 30 poor'],
            ['Signal 1: 70 good', 'Signal 2: 90 excellent', 'Signal 3: 30 poor', 'Signal 4: 10 bad']]);
        const end = (await savedResults(page)).results;
        assert.deepEqual(end.samples.map((x) => x.complete), [true, true, true]);
        assert.deepEqual(end.samples.slice(1).map((x) => x.stimuli.map((st) => st.score).sort((a, b) => a - b)), [[10, 30, 50, 90], [10, 30, 70, 90]]);
        const text = JSON.stringify(end);
        for (const label of ['lame', 'opus', 'vorbis', 'original', 'hidden', 'anchor']) assert.ok(!text.includes(label), `the results name ${label}`);
        assert.deepEqual(errors, []);
    });

    test('the order of the signals is drawn per listener: two listeners differ, one keeps it across a reload; 12 signals on one screen', async () => {
        const listener = sets.wide;
        const files = testOf(listener).samples[0].files.map((f) => path.basename(f));
        assert.equal(files.length, 12);
        const neutral = neutralPrints(listener, 'song1');
        // What each of the 12 signals plays: 1 to 9 by digit, then N.
        const order = async () => {
            await page.focus('#sample-heading');
            const out = [];
            for (let n = 1; n <= 12; n++) out.push(await playKey(n <= 9 ? String(n) : 'n', String(n), neutral));
            return out;
        };
        await fresh(listener);
        await start('Ann');
        await waitSample(page, 1);
        assert.equal(await page.$$eval('input[data-score-slot]', (els) => els.length), 12);
        const ann = await order();
        assert.deepEqual(ann.slice().sort(), files.slice().sort());
        await pressKeys(page, 'Shift+Digit5', 'ArrowUp', 'ArrowUp');
        assert.deepEqual(await enabled(), Array.from({ length: 12 }, (_, i) => i === 11));
        await shootBoth(page, shots, 'mushra-12');
        await page.reload({ waitUntil: 'load' });
        await openSet(page, listener);
        const [listed] = await listedListeners(page);
        await continueAs(page, listed.id);
        await waitSample(page, 1);
        assert.deepEqual((await scores())[11], 92);
        assert.deepEqual(await order(), ann, 'the same listener, the same order after a reload');
        // A second listener in the same browser: an order of its own.
        await page.reload({ waitUntil: 'load' });
        await openSet(page, listener);
        await start('Ben');
        await waitSample(page, 1);
        const ben = await order();
        assert.notDeepEqual(ben, ann, 'two listeners, one order');
        const { results } = await savedResults(page);
        assert.equal(results.listener, 'Ben');
        assert.deepEqual(results.samples[0].stimuli.map((st) => [st.file, st.order]), files.map((f) => [f, ben.indexOf(f) + 1]));
        assert.deepEqual(errors, []);
    });

    test('training: every signal of every sample to hear, nothing graded, before the first sample; its seconds in the results and kept', async () => {
        const listener = sets.training;
        const t = testOf(listener);
        await fresh(listener);
        await start('Tia');
        await page.waitForSelector('#training:not([hidden])');
        const t0 = Date.now();
        assert.deepEqual(await page.$eval('#sample', (e) => [e.dataset.index, e.textContent]), ['0', 'Training']);
        assert.equal(await page.$$eval('input[data-score-slot]', (els) => els.length), 0, 'nothing to grade');
        assert.deepEqual(await page.$$eval('#sample-buttons, #comment-box, #sample-nav', (els) => els.map((e) => e.hidden)), [true, true, true]);
        for (let k = 0; k < 3; k++) {
            const sample = SAMPLES[k][0];
            if (k > 0) {
                await page.click(`#training-samples button[data-index="${k + 1}"]`);
                await page.waitForFunction((h) => document.getElementById('sample-heading').textContent === h &&
                    document.querySelector('#test-screen [data-slot]') !== null, { timeout: 20000 }, `Training: sample ${k + 1} of 3: ${sample}`);
            } else {
                assert.equal(await page.$eval('#sample-heading', (e) => e.textContent), 'Training: sample 1 of 3: song1');
            }
            await page.focus('#sample-heading');
            assert.equal(await playKey('0', 'R', fingerprints(listener, sample)), 'reference.wav');
            const heard = [];
            for (let n = 1; n <= 4; n++) heard.push(await playKey(n === 4 ? 'n' : String(n), String(n), neutralPrints(listener, sample)));
            assert.deepEqual(heard.slice().sort(), t.samples[k].files.map((f) => path.basename(f)).sort(), `${sample}: every signal heard`);
            assert.equal(await note(), 'You have heard every signal of this sample.');
            if (k === 1) await shootBoth(page, shots, 'mushra-training');
        }
        await sleep(Math.max(0, 3000 - (Date.now() - t0)));
        await page.click('#end-training');
        await waitSample(page, 1);
        const spent = (Date.now() - t0) / 1000;
        assert.equal(await page.$eval('#training', (e) => e.hidden), true);
        assert.equal(await page.$$eval('input[data-score-slot]', (els) => els.length), 4);
        const { results } = await savedResults(page);
        assert.ok(Number.isInteger(results.trained_seconds) && results.trained_seconds >= Math.floor(spent) - 2 && results.trained_seconds <= spent + 1,
            `trained_seconds ${results.trained_seconds}, the training took ${spent} s`);
        assert.deepEqual(results.samples.map((s) => s.reference_plays), [0, 0, 0], 'the training counts no play of the test');
        // Continued after a reload: the test, not the training again, and its time kept.
        await page.reload({ waitUntil: 'load' });
        await openSet(page, listener);
        const [listed] = await listedListeners(page);
        await continueAs(page, listed.id);
        await waitSample(page, 1);
        assert.equal(await page.$eval('#training', (e) => e.hidden), true);
        assert.equal((await savedResults(page)).results.trained_seconds, results.trained_seconds);
        assert.deepEqual(errors, []);
    });

    test('a switch by "fade": out over 5 ms on a raised cosine, then the next file in, never both at once, the music where it would be', async () => {
        await anyPage();
        const r = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const out = [];
            for (const rate of [44100, 48000]) {
                const seconds = 1.2;
                const frames = Math.round(seconds * rate);
                const ctx = new OfflineAudioContext(2, frames, rate);
                // A and B: noises of their own, so that any of B heard with A shows.
                let seed = 3;
                const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
                const files = [0, 1].map(() => {
                    const b = ctx.createBuffer(2, frames, rate);
                    const x = b.getChannelData(0);
                    for (let n = 0; n < frames; n++) x[n] = 0.8 * noise();
                    b.copyToChannel(x, 1);
                    return b;
                });
                const tr = E.createTransport({ crossfade: 0.005, switching: 'fade' });
                tr.use(ctx);
                tr.setBuffers(files, seconds);
                tr.play(0);
                const marks = [{ at: tr.segment.at, offset: tr.segment.offset }];
                const probes = [];
                // A switch at 0.2 s, and one that restarts at 0.1 s at 0.6 s; position() looked
                // at meanwhile.
                const act = (time, f) => ctx.suspend(time).then(() => {
                    f();
                    marks.push({ asked: time, at: tr.segment.at, offset: tr.segment.offset });
                    ctx.resume();
                });
                const look = (time) => ctx.suspend(time).then(() => {
                    probes.push({ time, at: tr.position(), file: tr.selected });
                    ctx.resume();
                });
                act((128 * Math.round(0.2 * rate / 128)) / rate, () => tr.choose(1, undefined, true));
                look((128 * Math.round(0.4 * rate / 128)) / rate);
                act((128 * Math.round(0.6 * rate / 128)) / rate, () => tr.choose(0, 0.1));
                look((128 * Math.round(0.9 * rate / 128)) / rate);
                const rendered = (await ctx.startRendering()).getChannelData(0);
                out.push({ rate, lead: E.LEAD, marks, probes, out: Array.from(rendered), a: Array.from(files[0].getChannelData(0)), b: Array.from(files[1].getChannelData(0)) });
            }
            return out;
        });
        for (const { rate, lead, marks, probes, out, a, b } of r) {
            const x = [a, b];
            const fade = 0.005 * rate;
            const d = Math.round(marks[0].at * rate);
            let worstShape = 0;
            const check = (from, to, want, what) => {
                for (let n = from; n < to; n++) {
                    const e = Math.abs(out[n] - want(n));
                    if (e > 1e-3) assert.fail(`${rate} Hz, ${what}, frame ${n}: ${out[n]}, not ${want(n)}`);
                    worstShape = Math.max(worstShape, e);
                }
            };
            // Each switch: the fade out begins on the first frame LEAD after it was asked for;
            // the new file begins on the first frame after the fade out's end.
            let music = (n) => a[n - d];
            // After the start's own fade in.
            let mark = Math.ceil(d + fade);
            for (const [i, m] of marks.slice(1).entries()) {
                const s = Math.ceil((m.asked + lead) * rate - 1e-6);
                const begin = Math.round(m.at * rate);
                assert.equal(begin, Math.ceil(s + fade - 1e-6), `${rate} Hz, switch ${i + 1}: the next file begins at ${begin}, the fade out began at ${s}`);
                check(mark, s, music, `before switch ${i + 1}`);
                const down = (n) => (1 + Math.cos((Math.PI * (n - s)) / fade)) / 2;
                check(s, s + fade, (n) => down(n) * music(n), `the fade out of switch ${i + 1}`);
                for (let n = Math.ceil(s + fade); n < begin; n++) assert.ok(Math.abs(out[n]) < 1e-6, `${rate} Hz, frame ${n} between the fades: ${out[n]}`);
                // The new file from where the music is then: the first follows on (nothing
                // skipped or repeated), the second restarts at 0.1 s.
                const k = i === 0 ? 1 : 0;
                const from = i === 0 ? begin - d : Math.round(0.1 * rate);
                assert.equal(Math.round(m.offset * rate), from, `${rate} Hz, switch ${i + 1} goes on at ${m.offset} s`);
                const next = (n) => x[k][from + n - begin];
                const up = (n) => (1 - Math.cos((Math.PI * (n - begin)) / fade)) / 2;
                check(begin, Math.floor(begin + fade), (n) => up(n) * next(n), `the fade in of switch ${i + 1}`);
                music = next;
                mark = Math.ceil(begin + fade);
            }
            check(mark, out.length - 1, (n) => music(n), 'after the last switch');
            // position() meanwhile: where the music heard is.
            const [p1, p2] = probes;
            const b1 = Math.round(marks[1].at * rate);
            assert.deepEqual([p1.file, Math.round(p1.at * rate)], [1, Math.round(p1.time * rate) - d], `${rate} Hz: position() after the first switch`);
            const b2 = Math.round(marks[2].at * rate);
            assert.deepEqual([p2.file, Math.round(p2.at * rate)], [0, Math.round(0.1 * rate) + Math.round(p2.time * rate) - b2], `${rate} Hz: after the second`);
            assert.ok(b1 > d && b2 > b1);
            console.log(`a switch by fade at ${rate} Hz: off the raised cosine by at most ${worstShape.toExponential(2)}, silent between the fades`);
        }
    });

    test('by "fade" the loop\'s wrap is still a crossfade of equal gain, not a switch', async () => {
        await anyPage();
        const r = await page.evaluate(async () => {
            const E = window.alignexListen.engine;
            const rate = 48000;
            const frames = 3 * rate;
            const ctx = new OfflineAudioContext(2, frames, rate);
            let seed = 11;
            const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
            const buffer = ctx.createBuffer(2, frames, rate);
            const x = buffer.getChannelData(0);
            for (let n = 0; n < frames; n++) x[n] = 0.5 * noise();
            buffer.copyToChannel(x, 1);
            const tr = E.createTransport({ crossfade: 0.005, switching: 'fade' });
            tr.use(ctx);
            tr.setBuffers([buffer], 3);
            tr.setLoop({ start: 0.5, end: 1.1 });
            tr.seek(0.5);
            tr.play(0);
            const at = Math.round(tr.segment.at * rate);
            const out = (await ctx.startRendering()).getChannelData(0);
            return { at, out: Array.from(out), x: Array.from(x) };
        });
        const rate = 48000;
        const lead = 240;
        const [S, End] = [Math.round(0.5 * rate), Math.round(1.1 * rate)];
        const w = r.at + End - lead - S;
        let worst = 0;
        for (let n = w; n < w + lead; n++) {
            const up = (1 - Math.cos((Math.PI * (n - w)) / lead)) / 2;
            worst = Math.max(worst, Math.abs(r.out[n] - (up * r.x[S + n - w] + (1 - up) * r.x[End - lead + n - w])));
        }
        assert.ok(worst < 1e-3, `the wrap is off the equal-gain crossfade by ${worst}`);
        for (let n = w + lead; n < w + lead + 2000; n++) assert.ok(Math.abs(r.out[n] - r.x[S + n - w]) < 1e-6, `frame ${n} after the wrap`);
    });

    // The rate of a context opened without one (the sound output's, as the browsers give
    // it) made `device` by a stand-in (null: none opens); the files are at 44100 Hz (song1,
    // song2) and 48000 Hz (song3).
    const rates = [
        { device: 96000, says: 'This browser\'s sound output runs at 96000 Hz, and song1, song2 are at 44100 Hz; song3 is at 48000 Hz: the browser converts those to 96000 Hz' },
        { device: 48000, says: 'This browser\'s sound output runs at 48000 Hz, and song1, song2 are at 44100 Hz: the browser converts those to 48000 Hz' },
        { device: null, says: null },
    ];
    for (const c of rates) {
        test(`a sound output at ${c.device} Hz: ${c.says ? 'said on the start screen, and the test starts' : 'nothing said'}; recorded in the results`, async () => {
            const script = await page.evaluateOnNewDocument((device) => {
                const Real = window.AudioContext;
                window.AudioContext = class extends Real {
                    constructor(o) {
                        if (o && o.sampleRate) super(o);
                        else if (device === null) throw new DOMException('no output', 'NotSupportedError');
                        else super({ sampleRate: device });
                    }
                };
            }, c.device);
            try {
                await fresh(sets.mushra);
                const shown = await page.$eval('#rate-note', (e) => (e.hidden ? null : e.textContent));
                if (c.says) {
                    assert.ok(shown && shown.startsWith(c.says), `the note: ${shown}`);
                    if (c.device === 96000) await shootBoth(page, shots, 'mushra-rate-note');
                } else {
                    assert.equal(shown, null);
                }
                await start('Rae');
                await waitSample(page, 1);
                const { results } = await savedResults(page);
                assert.deepEqual([results.device_rate, results.context_rate], [c.device, 44100]);
            } finally {
                await page.removeScriptToEvaluateOnNewDocument(script.identifier);
            }
        });
    }

    // What test.json may not say of a MUSHRA set: named with what to do, and the test does
    // not start.
    const AGAIN = 'Unpack the set again from its zip, or ask the organiser for it again.';
    const OTHER_PAGE = 'Open the listen.html that came with this set (in its folder), or ask the organiser for the set again.';
    const refused = [
        { field: 'switch', value: 'cut', says: 'test.json\'s switch is "cut", not "fade" or "crossfade". ' + AGAIN },
        { field: 'training', value: 'yes', says: 'test.json\'s training is "yes", not true or false. ' + AGAIN },
        { field: 'method', value: 'mushra2', says: 'test.json\'s method is "mushra2", not "abchr", "abx" or "mushra". ' + OTHER_PAGE },
    ];
    for (const c of refused) {
        test(`test.json's ${c.field} ${JSON.stringify(c.value)} is refused with what to do`, async () => {
            const listener = copySet(sets.mushra, 'refused');
            const file = path.join(listener, 'test.json');
            fs.writeFileSync(file, JSON.stringify({ ...testOf(listener), [c.field]: c.value }));
            await page.goto(url(listener), { waitUntil: 'load' });
            await openSet(page, listener);
            assert.equal(await state(page), 'refused');
            assert.equal(await page.$eval('#set-message', (e) => e.textContent), 'This set cannot be used: ' + c.says);
            assert.equal(await page.$eval('#start-area', (e) => e.hidden), true);
        });
    }

    // From the batch to the answer: a set with its anchors, every signal scored by keys as
    // its label says, the results file unblinded and analysed by alignex5-results.
    test('a set the batch made with its anchors, taken whole, is what alignex5-results analyses', async () => {
        const listener = makeMushraSet(work, { conditions: CONDITIONS, training: false, anchors: '3.5,7' });
        const outdir = path.dirname(listener);
        const t = testOf(listener);
        const key = new Map(fs.readFileSync(path.join(outdir, 'key.csv'), 'utf8').trim().split('\n').slice(1)
            .map((l) => l.split(',')).map(([sample, name, label]) => [sample + '/' + name, label]));
        const labels = [...new Set(key.values())].sort();
        assert.deepEqual(labels, ['anchor3.5', 'anchor7', 'hidden reference', 'lame', 'opus', 'vorbis']);
        assert.ok(t.samples.every((s) => s.files.length === 6), 'the hidden reference, two anchors and three compare files a screen');
        // A score for each label, in tens (Shift+ArrowUp), and one point less in song2.
        const want = { 'hidden reference': 100, 'anchor3.5': 20, 'anchor7': 40, lame: 70, opus: 60, vorbis: 50 };
        await fresh(listener);
        await start('Eve');
        for (const [k, sample] of t.samples.entries()) {
            await waitSample(page, k + 1);
            const neutral = neutralPrints(listener, sample.name);
            await page.focus('#sample-heading');
            await playKey('0', 'R', fingerprints(listener, sample.name));
            for (let n = 1; n <= 6; n++) {
                const file = await playKey(String(n), String(n), neutral);
                const score = want[key.get(sample.name + '/' + file)] - (sample.name === 'song2' ? 1 : 0);
                await pressKeys(page, ...Array(Math.floor(score / 10)).fill('Shift+ArrowUp'), ...Array(score % 10).fill('ArrowUp'));
                assert.equal(await page.$eval(`input[data-score-slot="${n}"]`, (e) => Number(e.value)), score);
            }
            assert.equal(await nextDisabled(), false);
            await page.click('#next');
        }
        const { name, results } = await savedResults(page);
        const folder = path.join(work, 'results-eve');
        fs.rmSync(folder, { recursive: true, force: true });
        fs.mkdirSync(folder);
        fs.writeFileSync(path.join(folder, name), JSON.stringify(results, null, 1) + '\n');
        const tool = path.join(path.dirname(process.env.ALIGNEX_BATCH), 'alignex5-results');
        execFileSync(tool, [outdir, folder], { stdio: ['ignore', 'ignore', 'inherit'] });
        const analysis = JSON.parse(fs.readFileSync(path.join(outdir, 'analysis', 'analysis.json'), 'utf8'));
        assert.equal(analysis.method, 'mushra');
        assert.deepEqual(analysis.inputs.map((i) => [i.listener, i.used]), [['Eve', true]]);
        // Each label's three scores, as entered: its median and mean are those.
        const per = new Map([...analysis.all.per_condition, analysis.all.hidden_reference].map((c) => [c.condition, c]));
        for (const [label, score] of Object.entries(want)) {
            const c = per.get(label);
            assert.ok(c, `${label} is analysed: ${[...per.keys()]}`);
            assert.deepEqual([c.n, c.median, c.min, c.max], [3, score, score - 1, score], label);
            assert.ok(Math.abs(c.mean - (score - 1 / 3)) < 1e-9, `${label}: mean ${c.mean}`);
        }
        // The reference at 99 and 100, the mid anchor at 40: nobody screened out.
        const [eve] = analysis.mushra_screening.listeners;
        assert.deepEqual([eve.listener, eve.reference.past, eve.anchor.past, eve.reference.over || eve.anchor.over], ['Eve', 0, 0, false]);
    });

    test('the page asked for nothing but the set\'s own files and raised no error', () => {
        assert.deepEqual(requests.filter((u) => !u.startsWith('file:') && !u.startsWith('blob:') && !u.startsWith('data:')), []);
        assert.deepEqual(errors, []);
    });
});
