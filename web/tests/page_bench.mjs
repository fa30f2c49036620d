// The page's run against the native program on the same three-minute 44.1 kHz pair (a
// 16-bit original and a delayed 32-bit float copy), in one process: each rep times the
// native run and then the page's, in headless chromium, from the click on Run until the
// report, the exit code and the link of every output are shown. The page shows them once
// the outputs are written; the curve of each match and the zip of all outputs follow, and
// are not timed. Prints both medians and their ratio (the target is at most 3).
//
//   node web/tests/page_bench.mjs
//
// Environment: ALIGNEX_SITE, ALIGNEX_NATIVE, ALIGNEX_DEMO_TOOL (the native make_demo_set),
// ALIGNEX_WORK, ALIGNEX_BENCH_REPS (default 5), ALIGNEX_BENCH_SECONDS (default 180).
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const work = envPath('ALIGNEX_WORK');
const reps = Math.max(1, Number(process.env.ALIGNEX_BENCH_REPS || 5));
const seconds = Math.max(1, Number(process.env.ALIGNEX_BENCH_SECONDS || 180));

const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
execFileSync(envPath('ALIGNEX_DEMO_TOOL'), [work, String(seconds * 44100)], { stdio: 'ignore' });
const files = ['original.wav', 'lossy1.wav'];
const args = ['-wav', ...files];

function nativeOnce() {
    for (const f of files) fs.rmSync(path.join(work, f.replace(/\.wav$/, '.final.wav')), { force: true });
    const start = process.hrtime.bigint();
    const r = spawnSync(nativeBin, args, { cwd: work, stdio: ['ignore', 'pipe', 'ignore'] });
    const s = Number(process.hrtime.bigint() - start) / 1e9;
    if (r.status !== 0) throw new Error(`native exit code ${r.status}`);
    return { seconds: s, stdout: r.stdout.toString('utf8').replace(/\r/g, '') };
}

const browser = await launchBrowser();
try {
    const page = await browser.newPage();
    await page.goto(pathToFileURL(site).href + '/index.html');
    await (await page.$('#original')).uploadFile(path.join(work, files[0]));
    await (await page.$('#compares')).uploadFile(path.join(work, files[1]));
    const nativeTimes = [];
    const pageTimes = [];
    for (let k = 0; k < reps; k++) {
        const n = nativeOnce();
        nativeTimes.push(n.seconds);
        await page.click('#run');
        await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' ||
            (window.alignexLastRun && window.alignexLastRun.failed), { timeout: 600000 });
        const r = await page.evaluate(() => ({
            code: document.getElementById('exit-code').textContent,
            report: document.getElementById('report').textContent,
            seconds: Number(document.getElementById('run-time').dataset.seconds),
        }));
        if (r.code !== '0' || r.report !== n.stdout) throw new Error('the page did not print what the native run printed');
        pageTimes.push(r.seconds);
    }
    const nat = median(nativeTimes);
    const web = median(pageTimes);
    console.log(`pair: ${files.join(' + ')}, ${seconds} s at 44100 Hz, ${reps} reps`);
    console.log(`native  median ${nat.toFixed(3)} s  (${nativeTimes.map((t) => t.toFixed(3)).join(' ')})`);
    console.log(`page    median ${web.toFixed(3)} s  (${pageTimes.map((t) => t.toFixed(3)).join(' ')})`);
    console.log(`page/native: ${(web / nat).toFixed(2)} (target: at most 3)`);
    console.log('(page: from the click on Run until the report and every output are offered; the curves and the zip follow)');
} finally {
    await browser.close();
}
