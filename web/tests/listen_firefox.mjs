// The listener's page in Debian's firefox-esr, headless, driven by puppeteer, opened from
// disk: the scripted listener takes an ABC/HR test (with a reload in the middle), an ABX
// test and a MUSHRA test with its training by keyboard and saves, and the results file
// holds what was entered and heard, as in chromium (listen_test.mjs, listen_mushra.mjs). The driver can give the page no folder, so the set's files
// are given all at once without their folders, which the page places by name and SHA-256.
// A firefox without a sound output (no sound server on a build machine) cannot run a
// realtime AudioContext; the page then plays to a stand-in on its own clock that keeps
// what the player asks of it (fakeRealtimeAudio), which the test says.
//
//   node --test web/tests/listen_firefox.mjs
//
// Environment: ALIGNEX_BATCH, ALIGNEX_WORK, FIREFOX (else firefox-esr on PATH).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { envPath } from './browser.mjs';
import {
    CONDITIONS, SAMPLES, answerAbxSample, audioLogScript, clearAnswers, continueAs, exactP, expectedAbchr, fakeRealtimeAudio, fingerprints,
    gradeSample, grades, lastStarted, listedListeners, makeMushraSet, makeSet, neutralPrints, openSet, played, press, pressKeys, savedResults,
    sleep, state, waitCurrent, waitSample,
} from './listen_fixture.mjs';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

const work = envPath('ALIGNEX_WORK');

function firefoxPath() {
    if (process.env.FIREFOX) return process.env.FIREFOX;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, 'firefox-esr');
        if (fs.existsSync(candidate)) return candidate;
    }
    throw new Error('firefox-esr not found: put it on PATH or name it in FIREFOX');
}

let browser;
let page;
const errors = [];
const sets = {};

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(path.join(work, 'downloads'), { recursive: true });
    // Music that outlasts the scripted grading on firefox's stand-in clock, so that every
    // key switches while it plays.
    sets.abchr = makeSet(work, { method: 'abchr', seconds: 30 });
    sets.abx = makeSet(work, { method: 'abx', trials: 5 });
    sets.mushra = makeMushraSet(work, { conditions: CONDITIONS, training: true });
    browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: firefoxPath(),
        headless: true,
        userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'alignex-firefox-')),
        // Sound allowed to start; a saved results file goes to the work folder without a
        // downloads panel, which would take the keyboard from the page.
        extraPrefsFirefox: {
            'media.autoplay.default': 0, 'app.update.enabled': false,
            'browser.download.folderList': 2, 'browser.download.dir': path.resolve(work, 'downloads'), 'browser.download.useDownloadDir': true,
            'browser.download.alwaysOpenPanel': false, 'browser.download.panel.shown': true, 'browser.download.start_downloads_in_tmp_dir': false,
        },
    });
    page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
    });
    await page.evaluateOnNewDocument(fakeRealtimeAudio);
});

after(async () => {
    if (browser) await browser.close();
});

let said = false;
// The page (again), with the audio log on whichever AudioContext it will use.
async function load(listener, { clear = false } = {}) {
    await page.goto(pathToFileURL(path.join(listener, 'listen.html')).href, { waitUntil: 'load' });
    if (clear) await clearAnswers(page);
    const standIn = await page.evaluate(() => window.audioStandIn);
    if (standIn && !said) {
        console.log('# firefox could not start a realtime AudioContext (no sound output): the stand-in plays');
        said = true;
    }
    await page.evaluate(audioLogScript);
}

describe('the listener\'s page in firefox', () => {
    test('ABC/HR from disk: the files without their folders are placed, graded by keys, reloaded, resumed and saved', async () => {
        const listener = sets.abchr;
        const prints = {};
        for (const [name] of SAMPLES) prints[name] = fingerprints(listener, name);
        const plans = [
            { pairs: [{ lower: 'second', tenths: 36 }, { lower: 'first', tenths: 50 }, { lower: 'first', tenths: 12 }], comment: 'Firefox' },
            { pairs: [{ lower: 'first', tenths: 49 }, { lower: 'second', tenths: 27 }, { lower: 'second', tenths: 50 }], comment: '' },
            { pairs: [{ lower: 'first', tenths: 50 }, { lower: 'second', tenths: 41 }, { lower: 'first', tenths: 33 }], comment: 'end' },
        ];
        await load(listener, { clear: true });
        await openSet(page, listener, { asFolder: false });
        assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
        await page.focus('#listener-name');
        await page.keyboard.type('Bo');
        await page.focus('#start');
        await press(page, 'Enter');
        const heard = [];
        for (let k = 0; k < 3; k++) {
            await waitSample(page, k + 1);
            heard.push(await gradeSample(page, prints[SAMPLES[k][0]], plans[k]));
            if (k === 0) {
                const before = { grades: await grades(page), played: await played(page) };
                await load(listener);
                await openSet(page, listener, { asFolder: false });
                const listed = await listedListeners(page);
                assert.deepEqual(listed.map((x) => x.who), ['Bo']);
                assert.match(listed[0].howFar, /, sample 1 of 3$/);
                await continueAs(page, listed[0].id);
                await waitSample(page, 1);
                assert.deepEqual({ grades: await grades(page), played: await played(page) }, before);
                assert.equal(await page.$eval('#comment', (e) => e.value), plans[0].comment);
            }
            await page.focus('#next');
            await press(page, 'Enter');
        }
        await page.waitForSelector('#end-screen:not([hidden])');
        const { name, results } = await savedResults(page);
        assert.match(name, /^results-Bo-abchr-[0-9a-f]{8}\.json$/);
        // Firefox saved the very file the link holds.
        const saved = path.join(work, 'downloads', name);
        for (let i = 0; i < 100 && !fs.existsSync(saved); i++) await new Promise((resolve) => setTimeout(resolve, 100));
        assert.deepEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), results);
        assert.equal(results.listener, 'Bo');
        assert.match(results.user_agent, /Firefox/);
        for (let k = 0; k < 3; k++) {
            const s = results.samples[k];
            assert.equal(s.comment, plans[k].comment);
            const want = expectedAbchr(heard[k], plans[k]).sort((a, b) => (a.file < b.file ? -1 : 1));
            assert.deepEqual(s.stimuli.map(({ plays, ...rest }) => rest), want, s.name);
        }
        assert.deepEqual(errors, []);
    });

    test('ABX from disk: answers by keys; correct, total and p as answered', async () => {
        const listener = sets.abx;
        const prints = {};
        for (const [name] of SAMPLES) prints[name] = fingerprints(listener, name);
        const correct = [[5, 0, 3], [4, 1, 2], [5, 5, 0]];
        await load(listener, { clear: true });
        await openSet(page, listener, { asFolder: false });
        await page.focus('#start');
        await press(page, 'Enter');
        const seen = [];
        for (let k = 0; k < 3; k++) {
            await waitSample(page, k + 1);
            seen.push(await answerAbxSample(page, prints[SAMPLES[k][0]], correct[k]));
            await page.focus('#next');
            await press(page, 'Enter');
        }
        await page.waitForSelector('#end-screen:not([hidden])');
        const { results } = await savedResults(page);
        for (let k = 0; k < 3; k++) {
            for (let place = 0; place < 3; place++) {
                const st = results.samples[k].stimuli.find((x) => x.file === seen[k][place].b);
                assert.deepEqual(st.trials.map((t) => t.x), seen[k][place].xs);
                assert.deepEqual([st.correct, st.total], [correct[k][place], 5]);
                assert.ok(Math.abs(st.p - exactP(st.correct, 5)) < 1e-12, `${st.correct}/5: ${st.p}`);
            }
        }
        assert.deepEqual(errors, []);
    });

    test('MUSHRA from disk: the training, then every signal by keys with only its slider moving; the scores and the training\'s seconds saved', async () => {
        const listener = sets.mushra;
        const t = JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8'));
        await load(listener, { clear: true });
        await openSet(page, listener, { asFolder: false });
        assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
        await page.focus('#listener-name');
        await page.keyboard.type('Cy');
        await page.focus('#start');
        await press(page, 'Enter');
        await page.waitForSelector('#training:not([hidden])');
        await page.waitForSelector('#test-screen [data-slot="4"]');
        assert.equal(await page.$$eval('input[data-score-slot]', (els) => els.length), 0);
        await page.focus('#sample-heading');
        for (const [key, slot] of [['0', 'R'], ['1', '1'], ['2', '2'], ['n', '3'], ['n', '4']]) {
            await press(page, key);
            await waitCurrent(page, slot);
        }
        assert.equal(await page.$eval('#slot-note', (e) => e.textContent), 'You have heard every signal of this sample.');
        await sleep(1500);
        await page.focus('#end-training');
        await press(page, 'Enter');
        // The scores entered per sample, in screen order, and the keys that enter each.
        const entered = [[100, 20, 55, 70], [90, 100, 10, 41], [30, 50, 100, 69]];
        const keysFor = {
            100: ['Shift+Digit5', 'Shift+ArrowUp'], 20: ['Shift+Digit1', 'Shift+ArrowUp'], 55: ['Shift+Digit3', ...Array(5).fill('ArrowUp')],
            70: ['Shift+Digit4'], 90: ['Shift+Digit5'], 10: ['Shift+Digit1'], 41: ['Shift+Digit3', 'Shift+ArrowDown', 'ArrowUp'],
            30: ['Shift+Digit2'], 50: ['Shift+Digit3'], 69: ['Shift+Digit4', 'ArrowDown'],
        };
        const heard = [];
        for (let k = 0; k < 3; k++) {
            await waitSample(page, k + 1);
            const neutral = neutralPrints(listener, SAMPLES[k][0]);
            await page.focus('#sample-heading');
            await press(page, '0');
            await waitCurrent(page, 'R');
            const files = [];
            for (let n = 1; n <= 4; n++) {
                await press(page, String(n));
                await waitCurrent(page, String(n));
                files.push(await lastStarted(page, neutral));
                assert.deepEqual(await page.$$eval('input[data-score-slot]', (els) => els.map((e) => !e.disabled)), [1, 2, 3, 4].map((m) => m === n));
                await pressKeys(page, ...keysFor[entered[k][n - 1]]);
            }
            assert.deepEqual(await page.$$eval('input[data-score-slot]', (els) => els.map((e) => Number(e.value))), entered[k]);
            heard.push(files);
            await page.focus('#next');
            await press(page, 'Enter');
        }
        await page.waitForSelector('#end-screen:not([hidden])');
        const { name, results } = await savedResults(page);
        assert.equal(name, `results-Cy-mushra-${t.id.slice(0, 8)}.json`);
        assert.equal(results.method, 'mushra');
        assert.ok(Number.isInteger(results.trained_seconds) && results.trained_seconds >= 1 && results.trained_seconds < 60, `trained_seconds ${results.trained_seconds}`);
        for (let k = 0; k < 3; k++) {
            const s = results.samples[k];
            assert.equal(s.complete, true);
            assert.equal(s.reference_plays, 1);
            assert.deepEqual(s.stimuli.map(({ seconds_heard: _, ...rest }) => rest), t.samples[k].files.map((f) => {
                const file = path.basename(f);
                const slot = heard[k].indexOf(file) + 1;
                return { file, order: slot, score: entered[k][slot - 1], plays: 1 };
            }), s.name);
        }
        assert.deepEqual(errors, []);
    });
});
