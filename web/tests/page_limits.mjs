// How long the inputs of the page may be: for each length, writes a pair of 44.1 kHz
// stereo files (a 16-bit original and a delayed, quieter copy, 16-bit or float) and runs
// the page on them in headless chromium, with -wav. Prints per length whether the run
// finished, its exit code, its time, and whether the page printed what the native program
// prints and offered both outputs at their full size. The figures on the page come from it.
//
//   node web/tests/page_limits.mjs MINUTES... [--float]
//
// Environment: ALIGNEX_SITE, ALIGNEX_NATIVE, ALIGNEX_WORK (its files are removed after each
// length). Takes minutes and several GB of disk for long inputs.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';
import { wavHeader } from './wav.mjs';

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const work = envPath('ALIGNEX_WORK');
const float = process.argv.includes('--float');
const lengths = process.argv.slice(2).filter((a) => a !== '--float').map(Number);
const RATE = 44100;
const DELAY = 1105;

function header(bytes, format, frames) {
    return wavHeader({ format, rate: RATE, bytes, dataBytes: frames * 2 * bytes });
}

// Low-passed noise in both channels; the copy is DELAY frames later at 0.8 of the level.
function writePair(dir, frames) {
    const compareBytes = float ? 4 : 2;
    const fo = fs.openSync(path.join(dir, 'original.wav'), 'w');
    const fc = fs.openSync(path.join(dir, 'compare.wav'), 'w');
    fs.writeSync(fo, header(2, 1, frames));
    fs.writeSync(fc, header(compareBytes, float ? 3 : 1, frames));
    let seed = 12345;
    const noise = () => {
        seed = (seed * 1103515245 + 12345) >>> 0;
        return seed / 4294967296 - 0.5;
    };
    const ring = new Float64Array(2 * 2048);
    let l = 0;
    let r = 0;
    const CHUNK = 1 << 20;
    for (let start = 0; start < frames; start += CHUNK) {
        const n = Math.min(CHUNK, frames - start);
        const bo = Buffer.alloc(n * 4);
        const bc = Buffer.alloc(n * 2 * compareBytes);
        for (let i = 0; i < n; i++) {
            const f = start + i;
            l = 0.97 * l + noise() * 0.08;
            r = 0.97 * r + noise() * 0.08;
            ring[2 * (f % 2048)] = l;
            ring[2 * (f % 2048) + 1] = r;
            bo.writeInt16LE(Math.round(l * 32767), 4 * i);
            bo.writeInt16LE(Math.round(r * 32767), 4 * i + 2);
            const j = 2 * ((f - DELAY + 2048 * 1024) % 2048);
            const cl = f >= DELAY ? 0.8 * ring[j] : noise() * 0.01;
            const cr = f >= DELAY ? 0.8 * ring[j + 1] : noise() * 0.01;
            if (float) {
                bc.writeFloatLE(cl, 8 * i);
                bc.writeFloatLE(cr, 8 * i + 4);
            } else {
                bc.writeInt16LE(Math.round(cl * 32767), 4 * i);
                bc.writeInt16LE(Math.round(cr * 32767), 4 * i + 2);
            }
        }
        fs.writeSync(fo, bo);
        fs.writeSync(fc, bc);
    }
    fs.closeSync(fo);
    fs.closeSync(fc);
}

for (const minutes of lengths) {
    const frames = Math.round(minutes * 60 * RATE);
    const dir = path.join(work, `${minutes}min`);
    fs.rmSync(work, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    writePair(dir, frames);
    const native = spawnSync(nativeBin, ['-wav', 'original.wav', 'compare.wav'], { cwd: dir, stdio: ['ignore', 'pipe', 'ignore'] });
    const usable = /usable length\s*:\s*(\d+)/.exec(native.stdout.toString());
    for (const f of ['original.final.wav', 'compare.final.wav']) fs.rmSync(path.join(dir, f), { force: true });
    const browser = await launchBrowser({ protocolTimeout: 3600000 });
    try {
        const page = await browser.newPage();
        await page.goto(pathToFileURL(site).href + '/index.html');
        await (await page.$('#original')).uploadFile(path.join(dir, 'original.wav'));
        await (await page.$('#compares')).uploadFile(path.join(dir, 'compare.wav'));
        await page.click('#run');
        await page.waitForFunction(() => document.getElementById('exit-code').textContent !== '' ||
            (window.alignexLastRun && window.alignexLastRun.failed), { timeout: 3600000, polling: 1000 });
        const r = await page.evaluate(() => ({
            failed: window.alignexLastRun.failed,
            code: document.getElementById('exit-code').textContent,
            report: document.getElementById('report').textContent,
            seconds: window.alignexLastRun.seconds,
            sizes: window.alignexLastRun.outputs ? window.alignexLastRun.outputs.map((o) => o.size) : [],
        }));
        const want = usable ? 4 * Number(usable[1]) + 44 : -1;
        const sizesOk = r.code === '0' && r.sizes.length === 2 && r.sizes.every((n) => n === want);
        const same = r.report === native.stdout.toString('utf8').replace(/\r/g, '');
        console.log(`${minutes} min (${frames} frames, compare ${float ? 'float' : '16-bit'}): ` +
            (r.failed ? `failed: ${r.failed}` : `exit code ${r.code} (native ${native.status}), ${r.seconds.toFixed(1)} s, ` +
                `report ${same ? 'same as native' : 'DIFFERENT'}, ` +
                (sizesOk ? `both outputs of ${want} bytes` : `outputs [${r.sizes}], expected two of ${want} bytes`)));
    } finally {
        await browser.close();
    }
}
fs.rmSync(work, { recursive: true, force: true });
