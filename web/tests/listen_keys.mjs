// The listener's page in Debian's chromium, headless, opened from disk: the keys that reach
// every slot and grade the one chosen, a pair rule that never changes another slot's grade,
// the list of samples and the end's summary of the listener's own answers, the method in
// the results file's name, and the page at 400 px with more slots than there are digits.
// Sets made by alignex5-batch --blind: three conditions (6 slots a sample), and six with
// --hidden-reference (14 slots).
//
//   node --test web/tests/listen_keys.mjs
//
// Environment: ALIGNEX_BATCH (the native alignex5-batch), ALIGNEX_WORK (a folder of its
// own), ALIGNEX_SHOTS (where the pictures go), CHROMIUM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser, watchedPage } from './browser.mjs';
import {
    SAMPLES, audioLogScript, fingerprints, grades, lastStarted, makeSet, makeSetOf, openSet, played, press, pressKeys,
    savedResults, setGrade, sleep, waitCurrent, waitSample, whichFile,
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
    sets.abchr = makeSet(work, { method: 'abchr' });
    sets.abx = makeSet(work, { method: 'abx', trials: 5 });
    sets.wide = makeSetOf(work, { method: 'abchr', hiddenReference: true });
    browser = await launchBrowser();
    page = await watchedPage(browser, requests, errors);
    await page.evaluateOnNewDocument(audioLogScript);
});

after(async () => {
    if (browser) await browser.close();
});

const idOf = (listener) => JSON.parse(fs.readFileSync(path.join(listener, 'test.json'))).id;

// A new listener of `listener`'s set, named `name`, on its first sample.
async function begin(listener, name = '') {
    await page.goto(pathToFileURL(path.join(listener, 'listen.html')).href, { waitUntil: 'load' });
    await page.evaluate(() => localStorage.clear());
    await page.reload({ waitUntil: 'load' });
    await openSet(page, listener);
    await page.focus('#listener-name');
    await page.keyboard.type(name);
    await page.focus('#start');
    await press(page, 'Enter');
    await waitSample(page, 1);
}

// Keys pressed with the focus on the heading, each with the slot it must play.
async function playByKeys(steps, prints) {
    const heard = {};
    await page.focus('#sample-heading');
    for (const [key, slot] of steps) {
        await press(page, key);
        await waitCurrent(page, slot);
        if (prints) heard[slot] = await lastStarted(page, prints);
    }
    return heard;
}

const slotsOf = (count) => ['R', ...Array.from({ length: count }, (_, i) => String(i + 1))];
// R and then the digits 1 to 6: every slot of the three-condition set.
const EVERY_SLOT_OF_SIX = slotsOf(6).map((s) => [s === 'R' ? '0' : s, s]);

const note = () => page.$eval('#slot-note', (e) => e.textContent);
const unsettledPairs = () => page.$$eval('fieldset[data-settled="false"]', (els) => els.map((e) => Number(e.dataset.pair)));
const sampleMarks = () => page.$$eval('#sample-list li[data-index]', (els) => els.map((e) => e.dataset.done === 'true'));
const named = (pair) => `Pair ${pair}: both slots are below 5.0; leave at 5.0 the one you hear as the reference.`;

// Every pair's line of the end's summary as the listener's grades must show it.
const pairLines = (tenths) => Array.from({ length: tenths.length / 2 }, (_, p) =>
    `Pair ${p + 1}: slot ${2 * p + 1} ${(tenths[2 * p] / 10).toFixed(1)} \u00b7 slot ${2 * p + 2} ${(tenths[2 * p + 1] / 10).toFixed(1)}`);

async function shot(name, { fullPage = true } = {}) {
    await page.screenshot({ path: path.join(shots, name + '.png'), fullPage });
}

describe('the listener\'s page: keys, pairs, the list of samples, the end', () => {
    test('a grade set on one slot never changes another: a pair with both slots below 5.0 is named and holds the sample back', async () => {
        await begin(sets.abchr, 'Pat');
        await playByKeys(EVERY_SLOT_OF_SIX);
        assert.equal(await page.$eval('#next', (e) => e.disabled), false, 'every slot played, nothing below 5.0');
        await setGrade(page, 1, 30);
        await page.focus('input[data-grade-slot="2"]');
        await press(page, 'ArrowLeft');
        assert.deepEqual(await grades(page), [30, 49, 50, 50, 50, 50], 'slot 1 keeps 3.0');
        assert.equal(await note(), named(1));
        assert.deepEqual(await unsettledPairs(), [1]);
        assert.equal(await page.$eval('#next', (e) => e.disabled), true);
        assert.deepEqual(await sampleMarks(), [false, false, false]);
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot('keys-pair-unsettled');
        // A second such pair is named too; saved meanwhile, the sample is not complete and
        // holds the grades as they stand.
        await setGrade(page, 4, 42);
        await setGrade(page, 3, 47);
        assert.equal(await note(), named(1) + ' ' + named(2));
        const { results } = await savedResults(page);
        const song1 = results.samples[0];
        assert.equal(song1.complete, false);
        assert.deepEqual(song1.stimuli.map((s) => [s.pair, s.slots]).sort(), [[1, [3, 4.9]], [2, [4.7, 4.2]], [3, [5, 5]]]);
        // Moving on is refused however it is asked for.
        await page.$eval('#next', (b) => b.click());
        assert.equal(await page.$eval('#sample', (e) => e.dataset.index), '1');
        await setGrade(page, 4, 50);
        await setGrade(page, 1, 50);
        assert.deepEqual(await grades(page), [50, 49, 47, 50, 50, 50]);
        assert.equal(await note(), '');
        assert.deepEqual(await unsettledPairs(), []);
        assert.equal(await page.$eval('#next', (e) => e.disabled), false);
        assert.deepEqual(await sampleMarks(), [true, false, false]);
    });

    test('the keys drive a whole sample of 14 slots: every slot played by key, graded by the grade keys, and the results file holds those grades', async () => {
        const listener = sets.wide;
        const prints = fingerprints(listener, 'song1');
        await begin(listener, 'Kim');
        assert.equal(await page.$$eval('#test-screen [data-slot]', (els) => els.length), 15);
        assert.match(await page.$eval('#key-legend', (e) => e.textContent), /N next slot, P previous slot/);
        // Every slot by key: the digits, then N past them, P back, N again.
        const heard = await playByKeys([['0', 'R'], ...slotsOf(9).slice(1).map((s) => [s, s]),
            ['n', '10'], ['n', '11'], ['n', '12'], ['n', '13'], ['n', '14'], ['n', '14'], ['p', '13'], ['p', '12'], ['n', '13'], ['n', '14']], prints);
        assert.deepEqual(Object.keys(heard).sort(), slotsOf(14).sort());
        assert.deepEqual((await played(page)).filter((p) => p.endsWith(':false')), []);
        assert.equal(await page.$eval('#next', (e) => e.disabled), false);

        // Each step: where the focus is (the heading, unless a slider is named), the keys,
        // and then the grades that changed; every other grade must be as it was.
        const steps = [
            { keys: ['1', 'Shift+Digit3'], set: { 1: 30 } },
            { keys: ['ArrowUp', 'ArrowUp'], set: { 1: 32 } },
            { keys: ['4', 'Shift+ArrowDown'], set: { 4: 40 } },
            { keys: ['ArrowDown'], set: { 4: 39 } },
            { keys: ['7', 'Shift+Digit1', 'ArrowDown'], set: { 7: 10 } },
            { keys: ['Shift+ArrowUp'], set: { 7: 20 } },
            { keys: ['9', 'n', 'Shift+Digit2'], set: { 10: 20 } },
            { keys: ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp'], set: { 10: 25 } },
            { keys: ['n', 'n', 'Shift+ArrowUp', 'ArrowUp'], set: {} },
            { keys: ['Shift+Digit4', 'Shift+Digit5', 'ArrowDown'], set: { 12: 49 } },
            { keys: ['n', 'Shift+ArrowDown'], set: { 13: 40 } },
            { keys: ['n', 'Shift+ArrowDown'], set: { 14: 40 }, unsettled: [7] },
            { keys: ['Shift+Digit5'], set: { 14: 50 } },
            { keys: ['p', 'p', 'p', 'Shift+Digit4'], set: { 11: 40 }, unsettled: [6] },
            { keys: ['n', 'Shift+Digit5'], set: { 12: 50 } },
            // A focused slider: its own arrows, and the grade keys act on its slot.
            { focus: 5, keys: ['Shift+ArrowDown'], set: { 5: 40 } },
            { focus: 5, keys: ['ArrowDown', 'ArrowLeft'], set: { 5: 38 } },
            { focus: 5, keys: ['Shift+Digit5'], set: { 5: 50 } },
            // The reference chosen: nothing to grade, and the page says so.
            { keys: ['0', 'ArrowDown', 'Shift+ArrowDown', 'Shift+Digit2'], set: {}, status: /^Choose a slot first/ },
            { keys: ['r', '6', 'Shift+Digit4', 'ArrowUp'], set: { 6: 41 }, status: /^$/ },
        ];
        const want = Array(14).fill(50);
        let selected = '14';
        for (const step of steps) {
            await page.focus(step.focus ? `input[data-grade-slot="${step.focus}"]` : '#sample-heading');
            await pressKeys(page, ...step.keys);
            for (const [slot, tenths] of Object.entries(step.set)) want[slot - 1] = tenths;
            for (const k of step.keys) {
                if (/^[0-9]$/.test(k)) selected = k === '0' ? 'R' : k;
                else if (k === 'r') selected = 'R';
                else if (k === 'n' || k === 'p') selected = String(Math.max(0, Math.min(14, (selected === 'R' ? 0 : Number(selected)) + (k === 'n' ? 1 : -1)))).replace(/^0$/, 'R');
            }
            const what = JSON.stringify(step);
            assert.deepEqual(await grades(page), want, what);
            assert.deepEqual(await page.$$eval('[data-selected="true"]', (els) => els.map((e) => e.dataset.slot)), [selected], what);
            assert.deepEqual(await unsettledPairs(), step.unsettled || [], what);
            assert.equal(await note(), (step.unsettled || []).map(named).join(' '), what);
            assert.equal(await page.$eval('#next', (e) => e.disabled), Boolean(step.unsettled), what);
            if (step.status) assert.match(await page.$eval('#player-status', (e) => e.textContent), step.status, what);
        }
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot('keys-abchr14');
        await page.focus('#next');
        await press(page, 'Enter');
        await waitSample(page, 2);
        const { name, results } = await savedResults(page);
        assert.equal(name, `results-Kim-abchr-${idOf(listener).slice(0, 8)}.json`);
        const song1 = results.samples[0];
        assert.equal(song1.complete, true);
        assert.equal(song1.stimuli.length, 7);
        for (const st of song1.stimuli) {
            const p = st.pair;
            const slots = [want[2 * p - 2], want[2 * p - 1]];
            assert.deepEqual(st.slots, slots.map((g) => g / 10), `pair ${p}`);
            // The slot that is not the reference played this stimulus's file (the hidden
            // reference's copy sounds as the reference, and is found as it).
            assert.equal(heard[String(2 * p - 2 + st.reference_slot)], 'reference.wav', `pair ${p}`);
            assert.equal(heard[String(2 * p + 1 - st.reference_slot)], whichFile(prints, prints[st.file]), `pair ${p}`);
            assert.equal(st.grade, slots[2 - st.reference_slot] / 10);
            assert.equal(st.ranked_reference, slots[st.reference_slot - 1] < 50);
        }
        assert.deepEqual(song1.stimuli.map((s) => s.pair).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7]);
    });

    test('the list of samples goes to any sample and back, marks those done, and the end sums up the grades as entered', async () => {
        await begin(sets.abchr, 'Lu');
        const entered = [];
        // Song 1 whole, then song 3 by the list, then the end; song 2 is left for later.
        await playByKeys(EVERY_SLOT_OF_SIX);
        await pressKeys(page, '1', 'Shift+Digit4', '4', 'Shift+Digit2', 'ArrowUp');
        entered[0] = [40, 50, 50, 21, 50, 50];
        assert.deepEqual(await grades(page), entered[0]);
        assert.deepEqual(await sampleMarks(), [true, false, false]);
        assert.equal(await page.$eval('#sample-list li[data-index="1"] button', (b) => b.getAttribute('aria-current')), 'step');
        await page.click('#sample-list li[data-index="3"] button');
        await waitSample(page, 3);
        assert.match(await page.$eval('#sample-heading', (e) => e.textContent), /^Sample 3 of 3: song3$/);
        assert.deepEqual(await page.$$eval('#sample-list button[aria-current]', (els) => els.map((b) => b.closest('li').dataset.index)), ['3']);
        await playByKeys(EVERY_SLOT_OF_SIX);
        await pressKeys(page, '6', 'Shift+Digit3');
        entered[2] = [50, 50, 50, 50, 50, 30];
        assert.deepEqual(await sampleMarks(), [true, false, true]);
        await page.focus('#comment');
        await page.keyboard.type('hiss in 6');
        await page.focus('#next');
        await press(page, 'Enter');
        await page.waitForSelector('#end-screen:not([hidden])');
        entered[1] = [50, 50, 50, 50, 50, 50];
        const summary = () => page.$$eval('#end-answers .answers', (els) => els.map((e) => ({
            index: e.dataset.index, done: e.dataset.done, heading: e.querySelector('h4').textContent,
            lines: [...e.querySelectorAll('li')].map((li) => li.textContent), comment: e.querySelector('.answers-comment')?.textContent || '',
        })));
        const expected = (done) => SAMPLES.map(([name], k) => ({
            index: String(k + 1), done: String(done[k]), heading: `${k + 1}. ${name}${done[k] ? '' : ' (not finished)'}`,
            lines: pairLines(entered[k]), comment: k === 2 ? 'Your comment: hiss in 6' : '',
        }));
        assert.equal(await page.$eval('#end-summary', (e) => e.textContent),
            'You have finished 2 of 3 samples. Not finished: song2; go back to them from the list of samples below.');
        assert.deepEqual(await summary(), expected([true, false, true]));
        assert.deepEqual(await sampleMarks(), [true, false, true]);
        assert.deepEqual(await page.$$eval('#sample-list button[aria-current]', (els) => els.length), 0);
        const text = await page.$eval('#end-answers', (e) => e.textContent);
        assert.doesNotMatch(text, /\.wav|reference|hidden/i, 'the summary says nothing of what a slot holds');
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot('keys-end-open');
        await page.setViewport({ width: 400, height: 900 });
        await sleep(150);
        await shot('keys-end-open-400');
        await page.setViewport({ width: 1100, height: 900 });
        // Saving changes nothing of it; the file says the same.
        const { results } = await savedResults(page);
        assert.deepEqual(results.samples.map((s) => s.complete), [true, false, true]);
        assert.deepEqual(await summary(), expected([true, false, true]));
        // From the end to song 2 by the list (by keys), done, then on to song 3 as it was.
        await page.focus('#sample-list li[data-index="2"] button');
        await press(page, 'Enter');
        await waitSample(page, 2);
        await playByKeys(EVERY_SLOT_OF_SIX);
        await pressKeys(page, '3', 'Shift+Digit1', 'ArrowUp', 'ArrowUp', 'ArrowUp');
        entered[1] = [50, 50, 13, 50, 50, 50];
        await page.focus('#next');
        await press(page, 'Enter');
        await waitSample(page, 3);
        assert.deepEqual(await grades(page), entered[2]);
        assert.equal(await page.$eval('#comment', (e) => e.value), 'hiss in 6');
        await page.click('#next');
        await page.waitForSelector('#end-screen:not([hidden])');
        assert.equal(await page.$eval('#end-summary', (e) => e.textContent), 'You have finished 3 of 3 samples.');
        assert.deepEqual(await summary(), expected([true, true, true]));
        assert.deepEqual(await sampleMarks(), [true, true, true]);
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot('keys-end');
        await page.setViewport({ width: 400, height: 900 });
        await sleep(150);
        await shot('keys-end-400');
        await page.setViewport({ width: 1100, height: 900 });
    });

    test('the results file\'s name carries the method: an ABC/HR and an ABX test of the same sounds save under other names', async () => {
        assert.equal(idOf(sets.abchr), idOf(sets.abx));
        const id = idOf(sets.abchr).slice(0, 8);
        const names = [];
        for (const [listener, method] of [[sets.abchr, 'abchr'], [sets.abx, 'abx']]) {
            await begin(listener, 'Cy');
            const { name, results } = await savedResults(page);
            assert.equal(results.method, method);
            names.push(name);
        }
        assert.deepEqual(names, [`results-Cy-abchr-${id}.json`, `results-Cy-abx-${id}.json`]);
    });

    test('with 14 slots, at 1100 and 400 px, the player and the reference stay in view down to the last pair, and the slots line up', async () => {
        await begin(sets.wide);
        await playByKeys([['0', 'R'], ['1', '1']]);
        const icon = await page.$eval('link[rel="icon"]', (l) => l.getAttribute('href'));
        assert.equal(icon, 'data:,', 'no icon to fetch, which the policy would refuse');
        for (const width of [1100, 400]) {
            await page.setViewport({ width, height: 800 });
            await sleep(150);
            await page.evaluate(() => window.scrollTo(0, 0));
            await shot(`keys-layout-${width}`);
            const measure = () => page.evaluate(() => {
                const rect = (e) => {
                    const r = e.getBoundingClientRect();
                    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
                };
                const bar = document.querySelector('header.bar');
                return {
                    scrolled: window.scrollY, height: window.innerHeight, width: document.documentElement.clientWidth,
                    scrollWidth: document.documentElement.scrollWidth,
                    barBottom: getComputedStyle(bar).position === 'sticky' ? rect(bar).bottom : 0,
                    player: rect(document.getElementById('player')), play: rect(document.getElementById('play')),
                    reference: rect(document.querySelector('[data-slot="R"]')),
                    pairs: [...document.querySelectorAll('fieldset.pair')].map(rect),
                    rows: Object.fromEntries([...document.querySelectorAll('.pair .slot-row')].map((r) => [r.querySelector('[data-slot]').dataset.slot, rect(r)])),
                    // Each slot's button and slider, against its pair's box.
                    slots: [...document.querySelectorAll('.pair .slot')].map((b) => {
                        const pair = b.closest('fieldset').getBoundingClientRect();
                        const slider = document.querySelector(`input[data-grade-slot="${b.dataset.slot}"]`).getBoundingClientRect();
                        return { slot: b.dataset.slot, button: b.getBoundingClientRect().width, key: b.querySelector('.slot-key').getBoundingClientRect().width,
                            slider: slider.left - pair.left, sliderWidth: slider.width, absolute: slider.left };
                    }),
                };
            });
            const inView = (m, r, what) => {
                assert.ok(r.top >= m.barBottom - 0.5 && r.bottom <= m.height + 0.5, `${width} px: ${what} at ${r.top} to ${r.bottom}, the view ${m.barBottom} to ${m.height}`);
            };
            await page.evaluate(() => document.querySelector('fieldset[data-pair="7"]').scrollIntoView({ block: 'end' }));
            await sleep(100);
            const m = await measure();
            assert.ok(m.scrolled > 0, `${width} px: the page does not scroll to the last pair`);
            assert.equal(m.pairs.length, 7);
            inView(m, m.play, 'the play button');
            inView(m, m.reference, 'the reference');
            inView(m, m.pairs[6], 'the last pair');
            assert.ok(m.pairs[6].top >= m.player.bottom - 0.5, `${width} px: the player's bar covers the last pair`);
            assert.ok(m.scrollWidth <= m.width, `${width} px: the page scrolls sideways`);
            // One width for every slot's button and key, one place and width for every slider
            // in its pair (within a 20th of a pixel: the grid's columns fall on fractions).
            const same = (what, values) => assert.ok(Math.max(...values.map((v) => v[1])) - Math.min(...values.map((v) => v[1])) < 0.05,
                `${width} px: ${what} ${JSON.stringify(values)}`);
            same('slot buttons\' widths', m.slots.map((s) => [s.slot, s.button]));
            same('keys\' widths', m.slots.map((s) => [s.slot, s.key]));
            same('sliders\' places in their pairs', m.slots.map((s) => [s.slot, s.slider]));
            same('sliders\' widths', m.slots.map((s) => [s.slot, s.sliderWidth]));
            if (width === 400) same('sliders\' places in the one column', m.slots.map((s) => [s.slot, s.absolute]));
            await shot(`keys-layout-${width}-last-pair`, { fullPage: false });
            // A slot chosen by key comes into view below the player's bar, down and back up.
            for (const [keys, slot] of [[['9', 'n', 'n', 'n', 'n'], '13'], [['1'], '1']]) {
                await page.focus('#sample-heading');
                await page.evaluate((s) => window.scrollTo(0, s === '13' ? 0 : document.documentElement.scrollHeight), slot);
                await pressKeys(page, ...keys);
                await waitCurrent(page, slot);
                await sleep(100);
                const n = await measure();
                assert.ok(n.rows[slot].top >= n.player.bottom - 0.5 && n.rows[slot].bottom <= n.height + 0.5,
                    `${width} px: slot ${slot} chosen by key at ${n.rows[slot].top} to ${n.rows[slot].bottom}, below the bar from ${n.player.bottom} to ${n.height}`);
            }
        }
        await page.setViewport({ width: 1100, height: 900 });
    });

    test('the page asked for nothing but the set\'s own files and raised no error', () => {
        const foreign = requests.filter((u) => !u.startsWith('file:') && !u.startsWith('blob:') && !u.startsWith('data:'));
        assert.deepEqual(foreign, []);
        assert.deepEqual(errors, []);
    });
});
