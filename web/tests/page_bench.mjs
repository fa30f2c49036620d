// The page's run against the native program on the same files, in one process, for runs of
// one and of many compare files: 1 compare file of three minutes, 5 of three minutes and 12
// of forty seconds (44.1 kHz; a 16-bit original, compare files delayed, alternately 32-bit
// float and 32-bit integer). Each rep times the native run (alignex5 -wav) and then the
// page's, in headless chromium, from the click on Run
//   - until the report, the exit code and the link of every output are shown ("outputs":
//     the page shows them once the outputs are written), and
//   - until the page has taken in the curve of every match too ("curves": its handling of
//     the worker's last message, which follows every curve); the zip is not timed.
// Prints the medians and their ratios to the native run's (the target is at most 3).
//
//   node web/tests/page_bench.mjs
//
// Environment: ALIGNEX_SITE, ALIGNEX_NATIVE, ALIGNEX_DEMO_TOOL (the native make_demo_set),
// ALIGNEX_WORK, ALIGNEX_BENCH_REPS (default 5), ALIGNEX_BENCH_CASES (a comma-separated
// list of COMPARESxSECONDS, default 1x180,5x180,12x40).
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const demoTool = envPath('ALIGNEX_DEMO_TOOL');
const work = envPath('ALIGNEX_WORK');
const reps = Math.max(1, Number(process.env.ALIGNEX_BENCH_REPS || 5));
const cases = (process.env.ALIGNEX_BENCH_CASES || '1x180,5x180,12x40').split(',').map((c) => {
    const m = /^(\d+)x(\d+)$/.exec(c.trim());
    if (!m || Number(m[1]) < 1 || Number(m[1]) > 13 || Number(m[2]) < 1) throw new Error(`bad case ${c}: COMPARESxSECONDS`);
    return { compares: Number(m[1]), seconds: Number(m[2]) };
});
// How often the page is asked whether every curve has come (milliseconds).
const POLL = 10;

// Notes when the page is handed its worker's last message: the page's own handler of it
// runs right after, in the same task, so that work the page does later (the zip) and
// the polling do not count.
function noteFinished() {
    const Native = window.Worker;
    window.Worker = class extends Native {
        constructor(...args) {
            super(...args);
            this.addEventListener('message', (e) => {
                if (e.data && (e.data.type === 'finished' || e.data.type === 'failed')) window.alignexBenchFinished = performance.now();
            });
        }
    };
}

const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const list = (v) => v.map((t) => t.toFixed(3)).join(' ');

// The case's files in a folder of its own: the demo set's two compare files, copied under
// one name each as often as the case has compare files.
function makeFiles(c, dir) {
    fs.mkdirSync(dir, { recursive: true });
    execFileSync(demoTool, [dir, String(c.seconds * 44100)], { stdio: 'ignore' });
    const compares = [];
    for (let k = 0; k < c.compares; k++) {
        const name = `c${String(k + 1).padStart(2, '0')}.wav`;
        fs.copyFileSync(path.join(dir, k % 2 ? 'lossy2.wav' : 'lossy1.wav'), path.join(dir, name));
        compares.push(name);
    }
    fs.rmSync(path.join(dir, 'lossy1.wav'));
    fs.rmSync(path.join(dir, 'lossy2.wav'));
    return ['original.wav', ...compares];
}

function nativeOnce(dir, files) {
    for (const f of files) fs.rmSync(path.join(dir, f.replace(/\.wav$/, '.final.wav')), { force: true });
    const start = process.hrtime.bigint();
    const r = spawnSync(nativeBin, ['-wav', ...files], { cwd: dir, stdio: ['ignore', 'pipe', 'ignore'] });
    const s = Number(process.hrtime.bigint() - start) / 1e9;
    if (r.status !== 0) throw new Error(`native exit code ${r.status}`);
    return { seconds: s, stdout: r.stdout.toString('utf8').replace(/\r/g, '') };
}

async function pageOnce(page, n, compares) {
    const clicked = await page.evaluate(() => {
        window.alignexBenchFinished = null;
        document.getElementById('run').click();
        return performance.now();
    });
    await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' ||
        (window.alignexLastRun && window.alignexLastRun.failed), { timeout: 600000 });
    const r = await page.evaluate(() => ({
        code: document.getElementById('exit-code').textContent,
        report: document.getElementById('report').textContent,
        seconds: Number(document.getElementById('run-time').dataset.seconds),
        outputs: window.alignexLastRun.outputs.length,
    }));
    if (r.code !== '0' || r.report !== n.stdout) throw new Error('the page did not print what the native run printed');
    if (r.outputs !== compares + 1) throw new Error(`the page offered ${r.outputs} outputs, not ${compares + 1}`);
    // The record of this run (set when the outputs were shown) tells when the curves are in.
    const curvesAt = await page.waitForFunction(() => window.alignexLastRun.curvesDone && window.alignexBenchFinished,
        { timeout: 600000, polling: POLL });
    const curves = ((await curvesAt.jsonValue()) - clicked) / 1000;
    const drawn = await page.evaluate(() => window.alignexLastRun.matches.filter((m) => m.curve).length);
    if (drawn !== compares) throw new Error(`the page drew ${drawn} curves, not ${compares}`);
    return { outputs: r.seconds, curves };
}

const browser = await launchBrowser();
const rows = [];
try {
    fs.rmSync(work, { recursive: true, force: true });
    for (const c of cases) {
        const dir = path.join(work, `${c.compares}x${c.seconds}`);
        const files = makeFiles(c, dir);
        const page = await browser.newPage();
        await page.evaluateOnNewDocument(noteFinished);
        await page.goto(pathToFileURL(site).href + '/index.html');
        await (await page.$('#original')).uploadFile(path.join(dir, files[0]));
        await (await page.$('#compares')).uploadFile(...files.slice(1).map((f) => path.join(dir, f)));
        const nativeTimes = [];
        const outputTimes = [];
        const curveTimes = [];
        for (let k = 0; k < reps; k++) {
            const n = nativeOnce(dir, files);
            nativeTimes.push(n.seconds);
            const p = await pageOnce(page, n, c.compares);
            outputTimes.push(p.outputs);
            curveTimes.push(p.curves);
        }
        await page.close();
        fs.rmSync(dir, { recursive: true, force: true });
        const row = { c, native: median(nativeTimes), outputs: median(outputTimes), curves: median(curveTimes) };
        rows.push(row);
        console.log(`${c.compares} compare file(s) of ${c.seconds} s at 44100 Hz, ${reps} reps`);
        console.log(`  native          median ${row.native.toFixed(3)} s  (${list(nativeTimes)})`);
        console.log(`  page, outputs   median ${row.outputs.toFixed(3)} s  (${list(outputTimes)})`);
        console.log(`  page, curves    median ${row.curves.toFixed(3)} s  (${list(curveTimes)})`);
    }
    console.log('page/native (target: at most 3)    outputs  curves');
    for (const r of rows) {
        const label = `${r.c.compares} x ${r.c.seconds} s`.padEnd(34);
        console.log(`  ${label}  ${(r.outputs / r.native).toFixed(2).padStart(6)}  ${(r.curves / r.native).toFixed(2).padStart(6)}`);
    }
    console.log('(page: from the click on Run until the report and every output are offered, and until it has every curve)');
} finally {
    await browser.close();
}
