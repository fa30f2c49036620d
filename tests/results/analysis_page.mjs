// analysis.html opened from disk in headless chromium: a listener's set from alignex5-batch,
// results files written as the listener's page writes them, alignex5-results run on them;
// the page must draw a picture for all samples and one for each sample (the mean of every
// condition as a point, its interval as a bar), ask for nothing but itself, raise no script
// error, and do the same 400 px wide. Screenshots (the first screen, and the whole page) go
// to ALIGNEX_SHOTS.
//
//   ALIGNEX_OUTDIR=... ALIGNEX_RESULTS=.../alignex5-results ALIGNEX_SHOTS=... node --test analysis_page.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { launchBrowser, envPath, watchedPage } from '../../web/tests/browser.mjs';

const outdir = envPath('ALIGNEX_OUTDIR');
const program = envPath('ALIGNEX_RESULTS');
const shots = envPath('ALIGNEX_SHOTS');

// The set's id as the listener's page takes it: the SHA-256 of the sums' lines of .wav files.
function testId() {
    const lines = fs.readFileSync(path.join(outdir, 'listener', 'SHA256SUMS'), 'utf8').split('\n');
    const wav = lines.filter((l) => l.endsWith('.wav')).map((l) => l + '\n').join('');
    return crypto.createHash('sha256').update(wav).digest('hex');
}

function key() {
    const rows = fs.readFileSync(path.join(outdir, 'key.csv'), 'utf8').trim().split('\n').slice(1);
    return rows.map((r) => {
        const [sample, name, label] = r.split(',');
        return { sample, name, label };
    });
}

// Five listeners who hear the conditions apart, each a little differently.
function writeResults(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const base = { 'hidden reference': 50, lossy1: 38, lossy2: 27 };
    const entries = key();
    const samples = [...new Set(entries.map((e) => e.sample))];
    ['Ann', 'Bob', 'Cy', 'Dee', 'Eve'].forEach((listener, i) => {
        const results = {
            format: 1, test_id: testId(), method: 'abchr', listener, page_version: '5.0.2',
            user_agent: 'test', context_rate: 44100, started: '2027-01-02T10:00:00Z', saved: '2027-01-02T10:40:00Z',
            samples: samples.map((s, k) => ({
                name: s, complete: true, comment: i === 0 ? `${s}: the cymbals give it away` : '', seconds: 200,
                stimuli: entries.filter((e) => e.sample === s).map((e) => {
                    const tenths = Math.max(10, Math.min(50, base[e.label] - ((i + k) % 3) * (e.label === 'hidden reference' ? 0 : 3)));
                    return { file: e.name, slots: [tenths / 10, 5.0], reference_slot: 2, grade: tenths / 10,
                        ranked_reference: false, plays: [2, 1] };
                }),
            })),
        };
        fs.writeFileSync(path.join(dir, `${listener}.json`), JSON.stringify(results, null, 1));
    });
    return samples.length;
}

// Pixels of the points' and bars' blue in each picture, and the columns they fall in.
async function drawn(page) {
    return page.evaluate(() => [...document.querySelectorAll('.chart')].map((el) => {
        const canvas = el.querySelector('canvas');
        if (!canvas) return { blue: 0, columns: 0 };
        const { width, height } = canvas;
        const px = canvas.getContext('2d').getImageData(0, 0, width, height).data;
        let blue = 0;
        const columns = new Set();
        for (let y = 0; y < height; y++) {
            for (let x = 0; x < width; x++) {
                const o = (y * width + x) * 4;
                if (Math.abs(px[o] - 0x1f) < 24 && Math.abs(px[o + 1] - 0x5f) < 24 && Math.abs(px[o + 2] - 0xa8) < 24 &&
                    px[o + 3] > 200) {
                    blue++;
                    columns.add(Math.floor(x / (width / 12)));
                }
            }
        }
        return { blue, columns: columns.size };
    }));
}

test('analysis.html draws its pictures from disk, wide and narrow', async () => {
    const results = path.join(outdir, '..', 'page-results');
    const samples = writeResults(results);
    execFileSync(program, ['-q', outdir, results], { stdio: 'inherit' });
    const file = path.join(outdir, 'analysis', 'analysis.html');
    const browser = await launchBrowser();
    try {
        for (const width of [1100, 400]) {
            const requests = [];
            const errors = [];
            const page = await watchedPage(browser, requests, errors);
            await page.setViewport({ width, height: 900 });
            await page.goto(pathToFileURL(file).href, { waitUntil: 'load' });
            await page.waitForSelector('body[data-charts]');
            assert.deepEqual(errors, [], `script errors at ${width} px`);
            assert.deepEqual(requests, [pathToFileURL(file).href], 'the page asked for something else');
            assert.equal(await page.$eval('body', (b) => b.getAttribute('data-charts')), String(samples + 1));
            const pictures = await drawn(page);
            assert.equal(pictures.length, samples + 1);
            pictures.forEach((p, i) => {
                // Three conditions: three points with their bars, apart from each other.
                assert.ok(p.blue > 150, `picture ${i} at ${width} px has ${p.blue} blue pixels`);
                assert.ok(p.columns >= 3, `picture ${i} at ${width} px has marks in ${p.columns} columns`);
            });
            // No picture wider than the window: nothing to scroll sideways for.
            const widest = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.chart canvas')]
                .map((c) => c.getBoundingClientRect().right)));
            assert.ok(widest <= width, `a picture reaches ${widest} px in a ${width} px window`);
            const text = await page.evaluate(() => document.body.innerText);
            assert.match(text, /the cymbals give it away/);
            assert.match(text, /MIT/);
            await page.screenshot({ path: path.join(shots, `analysis-${width}.png`) });
            await page.screenshot({ path: path.join(shots, `analysis-${width}-full.png`), fullPage: true });
            await page.close();
        }
    } finally {
        await browser.close();
    }
});
