// The listener's answers as the listener's page keeps them, in Debian's chromium and
// firefox-esr, headless, the page opened from disk on sets made by alignex5-batch --blind:
//   - an answer is on disk a second after it was given: the browser's process killed then
//     and launched again on the same profile, the answer is there;
//   - the writes: at most one in flight, the latest state right after it, all of strict
//     durability, and what waits goes out when the page is left;
//   - several listeners in one browser: each one's answers apart, the opening screen lists
//     them, a name already listed continues that listener, the results file carries its
//     own listener's answers only, and starting one again leaves the others;
//   - the answers an earlier page kept in localStorage are taken over as one listener,
//     once;
//   - without the database the answers are kept in localStorage, and the page says what
//     that costs.
//
//   node --test web/tests/listen_store.mjs
//
// Environment: ALIGNEX_BATCH, ALIGNEX_WORK (a folder of its own), ALIGNEX_SHOTS (where the
// pictures go), CHROMIUM, FIREFOX.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';
import {
    SAMPLES, audioLogScript, clearAnswers, continueAs, expectedAbchr, fakeRealtimeAudio, fingerprints, gradeSample, grades, killBrowser,
    launchFirefox, listedListeners, makeSet, openSet, played, press, savedResults, setGrade, sleep, state, waitSample,
} from './listen_fixture.mjs';

const work = envPath('ALIGNEX_WORK');
const shots = envPath('ALIGNEX_SHOTS');

const sets = {};
before(() => {
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(shots, { recursive: true });
    sets.abchr = makeSet(work, { method: 'abchr' });
    sets.abx = makeSet(work, { method: 'abx', trials: 16 });
});

const url = (listener) => pathToFileURL(path.join(listener, 'listen.html')).href;
const testOf = (listener) => JSON.parse(fs.readFileSync(path.join(listener, 'test.json'), 'utf8'));
let profiles = 0;
const newProfile = (kind) => fs.mkdtempSync(path.join(work, `profile-${kind}-${++profiles}-`));

// How each browser is launched on a profile folder, and how it is given the set: chromium
// a folder, firefox (whose driver gives no folder) every file, without a sound output a
// stand-in for the realtime audio.
const BROWSERS = [
    { kind: 'chromium', launch: (profile) => launchBrowser({ userDataDir: profile }), asFolder: true, prepare: async () => {} },
    {
        kind: 'firefox', launch: (profile) => launchFirefox(profile, path.join(work, 'downloads')), asFolder: false,
        prepare: (page) => page.evaluateOnNewDocument(fakeRealtimeAudio),
    },
];

// Every listener's record in the page's database, as [set, listener, name]; those of
// listeners deleted as [set, listener, null].
const records = (page) => page.evaluate(() => new Promise((resolve, reject) => {
    const r = indexedDB.open('alignex5-listen');
    r.onerror = () => reject(r.error);
    r.onsuccess = () => {
        const all = r.result.transaction('answers').objectStore('answers').getAll();
        all.onsuccess = () => {
            resolve(all.result.map((x) => [x.set, x.listener, x.deleted ? null : x.state.listener]));
            r.result.close();
        };
    };
}));

// A picture of the page at 1100 px and at 400 px, where nothing may stick out sideways.
async function shoot(page, name) {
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

// The answers an earlier page kept for a set, one listener's, under its old key: sample 2
// of 3 was on screen. Each method's state as that page wrote it.
const EARLIER = [
    {
        method: 'abchr', key: (t) => `alignex5-listen:${t.id}:abchr`,
        state: (t) => ({
            format: 1, id: t.id, method: 'abchr', listener: 'Old', started: '2026-03-04T05:06:07Z', index: 1, volume: -6, restartOnSwitch: true,
            samples: t.samples.map((s, k) => ({
                name: s.name, comment: 'old ' + k, seconds: 10 + k, loop: null, referencePlays: 1,
                pairs: s.files.map((f, i) => ({ file: (i + k) % s.files.length, reference: 1 + ((i + k) % 2), grades: [50, i === 0 ? 30 + k : 50], plays: [1, 1] })),
            })),
        }),
        // The stimuli of sample k in the results file, from that state.
        results: (st, t, k) => t.samples[k].files.map((f, fk) => {
            const place = st.samples[k].pairs.findIndex((p) => p.file === fk);
            const p = st.samples[k].pairs[place];
            return { file: path.basename(f), pair: place + 1, slots: p.grades.map((g) => g / 10), reference_slot: p.reference, plays: p.plays };
        }),
        pick: (s) => s.stimuli.map(({ file, pair, slots, reference_slot: r, plays }) => ({ file, pair, slots, reference_slot: r, plays })),
        screen: async (page) => ({ grades: await grades(page) }),
        onScreen: (st, k) => ({ grades: st.samples[k].pairs.flatMap((p) => p.grades) }),
    },
    {
        method: 'abx', trials: 16, key: (t) => `alignex5-listen:${t.id}:abx:16`,
        state: (t) => ({
            format: 1, id: t.id, method: 'abx', listener: 'Old', started: '2026-03-04T05:06:07Z', index: 1, volume: -6, restartOnSwitch: false,
            samples: t.samples.map((s, k) => ({
                name: s.name, comment: 'old ' + k, seconds: 10 + k, loop: null,
                stimuli: s.files.map((f, i) => ({
                    file: (i + k) % s.files.length,
                    trials: Array.from({ length: 16 }, (_, n) => ({ x: n % 3 ? 'A' : 'B', answer: k === 0 || (k === 1 && i === 0 && n < 3) ? 'A' : null, seconds: null })),
                })),
            })),
        }),
        results: (st, t, k) => t.samples[k].files.map((f, fk) => {
            const place = st.samples[k].stimuli.findIndex((x) => x.file === fk);
            const answered = st.samples[k].stimuli[place].trials.filter((tr) => tr.answer !== null);
            return { file: path.basename(f), order: place + 1, correct: answered.filter((tr) => tr.answer === tr.x).length, total: answered.length };
        }),
        pick: (s) => s.stimuli.map(({ file, order, correct, total }) => ({ file, order, correct, total })),
        screen: async (page) => ({ progress: await page.$eval('#abx-progress', (e) => e.textContent) }),
        onScreen: () => ({ progress: 'Stimulus 1 of 3, trial 4 of 16' }),
    },
];

for (const B of BROWSERS) {
    describe(`the answers kept in ${B.kind}`, () => {
        let browser;
        const errors = [];
        before(async () => {
            browser = await B.launch(newProfile(B.kind));
        });
        after(async () => {
            if (browser) await browser.close();
        });

        // A new page of the browser (its own preload scripts), the set's page on it.
        async function pageOn(listener, { into = browser, script = null, clear = false } = {}) {
            const page = await into.newPage();
            await page.setViewport({ width: 1100, height: 900 });
            page.on('pageerror', (e) => errors.push(String(e)));
            page.on('console', (m) => {
                if (m.type() === 'error') errors.push(m.text());
            });
            await B.prepare(page);
            if (script) await page.evaluateOnNewDocument(script);
            await page.goto(url(listener), { waitUntil: 'load' });
            if (clear) {
                await clearAnswers(page);
                await page.reload({ waitUntil: 'load' });
            }
            await page.evaluate(() => window.audioStandIn);
            await page.evaluate(audioLogScript);
            return page;
        }

        async function reopen(page, listener) {
            await page.goto(url(listener), { waitUntil: 'load' });
            await page.evaluate(() => window.audioStandIn);
            await page.evaluate(audioLogScript);
            await openSet(page, listener, { asFolder: B.asFolder });
            assert.equal(await state(page), 'ready', await page.$eval('#set-status', (e) => e.textContent));
        }

        async function startAs(page, name) {
            await page.focus('#listener-name');
            await page.keyboard.type(name);
            await page.focus('#start');
            await press(page, 'Enter');
            await waitSample(page, 1);
        }

        test('the browser killed a second after the last answer: launched again on its profile, the answer is there', async () => {
            const profile = newProfile(B.kind + '-kill');
            const first = await B.launch(profile);
            let page;
            try {
                page = await pageOn(sets.abchr, { into: first });
                await openSet(page, sets.abchr, { asFolder: B.asFolder });
                await startAs(page, 'Kim');
                await setGrade(page, 3, 37);
                await page.focus('#comment');
                await page.keyboard.type('kept?');
                await sleep(1000);
            } finally {
                await killBrowser(first);
            }
            const second = await B.launch(profile);
            try {
                page = await pageOn(sets.abchr, { into: second });
                await openSet(page, sets.abchr, { asFolder: B.asFolder });
                const listed = await listedListeners(page);
                assert.deepEqual(listed.map((x) => [x.who, x.howFar.replace(/^started [^,]+, /, '')]), [['Kim', 'sample 1 of 3']]);
                await continueAs(page, listed[0].id);
                await waitSample(page, 1);
                assert.deepEqual([(await grades(page))[2], await page.$eval('#comment', (e) => e.value)], [37, 'kept?']);
            } finally {
                await second.close();
            }
        });

        test('one write in flight, of strict durability, the latest state right after it; what waits goes out when the page is left', async () => {
            // Every read-write transaction of the page on its answers' database (not on the
            // sets it verified): its durability, whether another was still in flight when it
            // began, and the first sample's comment of each state put.
            const page = await pageOn(sets.abchr, {
                clear: true,
                script: () => {
                    window.writes = [];
                    const transaction = IDBDatabase.prototype.transaction;
                    IDBDatabase.prototype.transaction = function (stores, mode, ...rest) {
                        const tx = transaction.call(this, stores, mode, ...rest);
                        if (mode !== 'readwrite' || this.name !== 'alignex5-listen') return tx;
                        const w = { durability: tx.durability, overlapped: window.writes.some((x) => !x.done), comments: [], done: false, t0: performance.now() };
                        window.writes.push(w);
                        const end = () => {
                            w.done = true;
                            w.ms = performance.now() - w.t0;
                        };
                        tx.addEventListener('complete', end);
                        tx.addEventListener('abort', end);
                        return tx;
                    };
                    const put = IDBObjectStore.prototype.put;
                    IDBObjectStore.prototype.put = function (value, ...rest) {
                        if (value && value.state) window.writes.at(-1).comments.push(value.state.samples[0].comment);
                        return put.call(this, value, ...rest);
                    };
                },
            });
            await openSet(page, sets.abchr, { asFolder: B.asFolder });
            await startAs(page, 'Cy');
            const idle = () => page.waitForFunction(() => window.writes.every((w) => w.done), { timeout: 10000 });
            // Fifty changes in one task, when no write is in flight (the time spent on the
            // sample is written once a second): the first is written at once, the other 49
            // wait for it and go as one, the latest.
            const mark = await page.evaluate(() => new Promise((resolve) => {
                const when = () => {
                    if (window.writes.some((w) => !w.done)) {
                        setTimeout(when, 0);
                        return;
                    }
                    const box = document.getElementById('comment');
                    const at = window.writes.length;
                    for (let i = 1; i <= 50; i++) {
                        box.value = 'c' + i;
                        box.dispatchEvent(new Event('input'));
                    }
                    resolve(at);
                };
                when();
            }));
            await idle();
            const writes = await page.evaluate((m) => window.writes.slice(m), mark);
            assert.deepEqual(writes.slice(0, 2).map((w) => w.comments), [['c1'], ['c50']]);
            // Later ones are the time spent on the sample, once a second, with the same comment.
            assert.deepEqual(writes.slice(2).filter((w) => w.comments.join() !== 'c50'), []);
            const all = await page.evaluate(() => window.writes);
            assert.deepEqual(all.filter((w) => w.overlapped), [], 'no write began while another was in flight');
            assert.deepEqual([...new Set(all.map((w) => w.durability))], ['strict']);
            const ms = all.map((w) => w.ms).sort((a, b) => a - b);
            console.log(`# ${B.kind}: ${ms.length} writes of strict durability, median ${ms[ms.length >> 1].toFixed(1)} ms, longest ${ms.at(-1).toFixed(1)} ms`);
            // Changes while a write is in flight (held by a transaction of the test's own on
            // the same store, which lasts as long as the page), and the page left: the
            // latest is not lost with the page.
            await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.evaluate(async () => {
                const other = await new Promise((resolve, reject) => {
                    const r = indexedDB.open('alignex5-listen');
                    r.onsuccess = () => resolve(r.result);
                    r.onerror = () => reject(r.error);
                });
                const store = other.transaction('answers', 'readwrite').objectStore('answers');
                const spin = () => {
                    store.count().onsuccess = spin;
                };
                spin();
                const box = document.getElementById('comment');
                for (let i = 1; i <= 20; i++) {
                    box.value = 'd' + i;
                    box.dispatchEvent(new Event('input'));
                }
                setTimeout(() => location.reload(), 200);
            })]);
            await reopen(page, sets.abchr);
            const [cy] = await listedListeners(page);
            await continueAs(page, cy.id);
            await waitSample(page, 1);
            assert.equal(await page.$eval('#comment', (e) => e.value), 'd20');
            await page.close();
            assert.deepEqual(errors, []);
        });

        test('two listeners in one browser: each one\'s answers apart, listed, continued by name, saved alone, started again alone', async () => {
            const listener = sets.abchr;
            const t = testOf(listener);
            const prints = fingerprints(listener, 'song1');
            const plan = { pairs: [{ lower: 'first', tenths: 42 }, { lower: 'second', tenths: 31 }, { lower: 'first', tenths: 50 }], comment: 'ann one' };
            const page = await pageOn(listener, { clear: true });
            await openSet(page, listener, { asFolder: B.asFolder });
            assert.deepEqual(await listedListeners(page), []);
            assert.equal(await page.$eval('#start', (e) => e.textContent), 'Start the test');
            await startAs(page, 'Ann');
            const heard = await gradeSample(page, prints, plan);
            await page.focus('#next');
            await press(page, 'Enter');
            await waitSample(page, 2);
            await page.focus('#comment');
            await page.keyboard.type('ann two');

            // The second listener: the first is listed, and a new one starts fresh.
            await reopen(page, listener);
            const [ann] = await listedListeners(page);
            assert.deepEqual([ann.who, ann.howFar.replace(/^started [^,]+, /, '')], ['Ann', 'sample 2 of 3']);
            assert.equal(await page.$eval('#start', (e) => e.textContent), 'Start as a new listener');
            await startAs(page, 'Bea');
            assert.deepEqual(await grades(page), [50, 50, 50, 50, 50, 50]);
            assert.deepEqual((await played(page)).filter((p) => !p.endsWith(':false')), []);
            assert.equal(await page.$eval('#comment', (e) => e.value), '');
            await setGrade(page, 2, 25);
            await page.focus('#comment');
            await page.keyboard.type('bea one');
            const bea = (await savedResults(page)).results;
            assert.equal(bea.listener, 'Bea');
            assert.deepEqual(bea.samples.map((s) => s.comment), ['bea one', '', '']);
            assert.deepEqual(bea.samples[0].stimuli.flatMap((s) => s.plays), [0, 0, 0, 0, 0, 0]);
            assert.deepEqual(bea.samples[0].stimuli.flatMap((s) => s.slots).filter((g) => g !== 5), [2.5]);

            // Both listed, the earlier first; a name already listed (whatever its case)
            // continues that listener, and the page says so before.
            await reopen(page, listener);
            const both = await listedListeners(page);
            assert.deepEqual(both.map((x) => [x.who, x.howFar.replace(/^started [^,]+, /, '')]), [['Ann', 'sample 2 of 3'], ['Bea', 'sample 1 of 3']]);
            assert.equal(both[0].id, ann.id);
            const stored = await records(page);
            const key = `${t.id}:abchr`;
            assert.deepEqual(stored.filter((r) => r[0] === key).map((r) => r.slice(1)).sort(), both.map((x) => [x.id, x.who]).sort());
            if (B.kind === 'chromium') await shoot(page, 'listen-listeners');
            await page.focus('#listener-name');
            await page.keyboard.type('ann');
            assert.equal(await page.$eval('#start', (e) => e.textContent), 'Continue as Ann');
            assert.match(await page.$eval('#start-note', (e) => e.textContent), /^Ann has answers to this test in this browser \(started .*, sample 2 of 3\): this name continues them/);
            if (B.kind === 'chromium') await shoot(page, 'listen-listener-known');
            await page.focus('#start');
            await press(page, 'Enter');
            await waitSample(page, 2);
            assert.equal(await page.$eval('#comment', (e) => e.value), 'ann two');
            await page.focus('#prev');
            await press(page, 'Enter');
            await waitSample(page, 1);
            assert.equal(await page.$eval('#comment', (e) => e.value), 'ann one');
            const annResults = (await savedResults(page)).results;
            assert.equal(annResults.listener, 'Ann');
            assert.ok(annResults.started <= bea.started, `Ann started ${annResults.started}, Bea ${bea.started}`);
            assert.deepEqual(annResults.samples.map((s) => s.comment), ['ann one', 'ann two', '']);
            const want = expectedAbchr(heard, plan).sort((a, b) => (a.file < b.file ? -1 : 1));
            assert.deepEqual(annResults.samples[0].stimuli.map(({ plays, ...rest }) => rest), want);
            // Bea's draws are her own: the same as Ann's in all three samples by chance
            // once in 48³.
            const draws = (r) => JSON.stringify(r.samples.map((s) => s.stimuli.map((x) => [x.pair, x.reference_slot])));
            assert.notEqual(draws(bea), draws(annResults));

            // Bea started again: asked first, then only her answers are gone, and a copy of
            // them that a page left behind in localStorage does not bring them back.
            await reopen(page, listener);
            const copy = await page.evaluate((k) => new Promise((resolve) => {
                indexedDB.open('alignex5-listen').onsuccess = (e) => {
                    e.target.result.transaction('answers').objectStore('answers').get(k).onsuccess = (g) => {
                        resolve(JSON.stringify({ saved: g.target.result.saved, state: g.target.result.state }));
                        e.target.result.close();
                    };
                };
            }), [key, both[1].id]);
            const beaItem = `#listeners li[data-listener="${both[1].id}"]`;
            await page.click(beaItem + ' button.restart');
            assert.match(await page.$eval('#restart-question', (e) => e.textContent), /^Delete all the answers of Bea to this test/);
            if (B.kind === 'chromium') await shoot(page, 'listen-listener-restart');
            await page.click('#restart-yes');
            await page.waitForFunction((s) => !document.querySelector(s), {}, beaItem);
            assert.deepEqual((await listedListeners(page)).map((x) => x.who), ['Ann']);
            assert.equal(await page.$eval('#listener-name', (e) => e.value), 'Bea');
            assert.equal(await page.$eval('#start', (e) => e.textContent), 'Start as a new listener');
            await page.evaluate((k, v) => localStorage.setItem(k, v), `alignex5-listen:${key}/${both[1].id}`, copy);
            await reopen(page, listener);
            assert.deepEqual((await listedListeners(page)).map((x) => x.who), ['Ann']);
            await continueAs(page, ann.id);
            await waitSample(page, 1);
            assert.equal(await page.$eval('#comment', (e) => e.value), 'ann one');
            await page.close();
            assert.deepEqual(errors, []);
        });

        for (const E of EARLIER) {
            test(`${E.method}: the answers an earlier page kept are taken over as one listener, once`, async () => {
                const listener = sets[E.method];
                const t = testOf(listener);
                const old = E.state(t);
                const page = await pageOn(listener, { clear: true });
                await page.evaluate((k, v) => localStorage.setItem(k, v), E.key(t), JSON.stringify(old));
                await openSet(page, listener, { asFolder: B.asFolder });
                const listed = await listedListeners(page);
                assert.deepEqual(listed.map((x) => [x.who, x.howFar]), [['Old', 'started 2026-03-04 05:06:07 UTC, sample 2 of 3']]);
                assert.equal(await page.evaluate((k) => localStorage.getItem(k), E.key(t)), null, 'the old key is removed once taken over');
                await continueAs(page, listed[0].id);
                await waitSample(page, 2);
                assert.deepEqual(await E.screen(page), E.onScreen(old, 1));
                assert.equal(await page.$eval('#comment', (e) => e.value), 'old 1');
                const { results } = await savedResults(page);
                assert.deepEqual([results.listener, results.started], ['Old', old.started]);
                assert.deepEqual(results.samples.map((s) => [s.comment, s.seconds >= 10 + results.samples.indexOf(s)]), [['old 0', true], ['old 1', true], ['old 2', true]]);
                for (let k = 0; k < 3; k++) assert.deepEqual(E.pick(results.samples[k]), E.results(old, t, k), `sample ${k + 1}`);
                await page.focus('#comment');
                await page.keyboard.type(' and new');
                // The old key back, as a removal that never reached the disk would leave it:
                // not taken over again, not over what came since.
                await sleep(300);
                await page.evaluate((k, v) => localStorage.setItem(k, v), E.key(t), JSON.stringify(old));
                await reopen(page, listener);
                const again = await listedListeners(page);
                assert.deepEqual(again.map((x) => x.id), [listed[0].id]);
                assert.equal(await page.evaluate((k) => localStorage.getItem(k), E.key(t)), null);
                await continueAs(page, again[0].id);
                await waitSample(page, 2);
                assert.equal(await page.$eval('#comment', (e) => e.value), 'old 1 and new');
                await page.close();
                assert.deepEqual(errors, []);
            });
        }

        test('without the database the answers are kept in localStorage, each listener\'s apart, and the page says what that costs', async () => {
            const listener = sets.abchr;
            const t = testOf(listener);
            const page = await pageOn(listener, {
                clear: true,
                script: () => {
                    IDBFactory.prototype.open = () => {
                        throw new DOMException('No database for this page', 'SecurityError');
                    };
                },
            });
            await openSet(page, listener, { asFolder: B.asFolder });
            assert.match(await page.$eval('#store-note', (e) => (e.hidden ? '' : e.textContent)), /kept in its local storage.*Save the results often/);
            if (B.kind === 'chromium') await shoot(page, 'listen-local-storage');
            await startAs(page, 'Lee');
            await setGrade(page, 1, 44);
            await reopen(page, listener);
            await startAs(page, 'Max');
            await setGrade(page, 4, 21);
            const keys = await page.evaluate(() => Object.keys(localStorage).sort());
            assert.equal(keys.length, 2);
            for (const k of keys) assert.match(k, new RegExp(`^alignex5-listen:${t.id}:abchr/[0-9a-f]{32}$`));
            await reopen(page, listener);
            const listed = await listedListeners(page);
            assert.deepEqual(listed.map((x) => x.who), ['Lee', 'Max']);
            await continueAs(page, listed[0].id);
            await waitSample(page, 1);
            assert.deepEqual(await grades(page), [44, 50, 50, 50, 50, 50]);
            await reopen(page, listener);
            await continueAs(page, listed[1].id);
            await waitSample(page, 1);
            assert.deepEqual(await grades(page), [50, 50, 50, 21, 50, 50]);
            await page.close();
            assert.deepEqual(errors, []);
        });
    });
}
