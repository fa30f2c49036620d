// The page's worker driven directly, in Debian's chromium, headless, from a page opened from
// disk: each way it reads the chosen files (read whole before the run, in one piece or in
// pieces of a few KiB, or through windows of a few KiB, or both in one run) and each way it computes the curves (in its helper
// worker, or in the run itself) must print, exit and write exactly what the native program
// does, and give every match the same curve.
//
//   node --test web/tests/worker_test.mjs
//
// Environment: ALIGNEX_SITE (the built site folder), ALIGNEX_NATIVE (the native alignex5),
// ALIGNEX_INPUTS_TOOL (the native make_cross_inputs), ALIGNEX_WORK (a folder of its own).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { envPath, launchBrowser } from './browser.mjs';

const site = envPath('ALIGNEX_SITE');
const nativeBin = envPath('ALIGNEX_NATIVE');
const work = envPath('ALIGNEX_WORK');
// Points of a curve: the offsets -4410 .. 8819.
const CURVE_POINTS = 13230;

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The native program on copies of the files in a fresh folder: stdout, exit code, and the
// digest of every file the run added, by name.
function nativeRun(name, files, args) {
    const dir = path.join(work, 'native', name);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const f of files) fs.copyFileSync(f, path.join(dir, path.basename(f)));
    const r = spawnSync(nativeBin, [...args, ...files.map((f) => path.basename(f))], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const inputs = new Set(files.map((f) => path.basename(f)));
    const outputs = {};
    for (const entry of fs.readdirSync(dir).sort()) {
        if (!inputs.has(entry)) outputs[entry] = sha256(fs.readFileSync(path.join(dir, entry)));
    }
    return { stdout: r.stdout, code: r.status, outputs };
}

// One run in a worker of the site's code, as the page starts it, with `extra` added to the
// run's message. Returns what the page would get: stdout, exit code, the outputs' digests,
// each match's curve (hex of its bytes' digest, or null) and the order of the messages.
function workerRun(page, names, args, extra) {
    return page.evaluate(async (names, args, extra) => {
        const byName = new Map([...document.getElementById('test-files').files].map((f) => [f.name, f]));
        const files = names.map((n) => byName.get(n));
        const code = '(' + alignexWorker.toString() + ')();';
        const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
        const hex = async (buffer) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', buffer))]
            .map((b) => b.toString(16).padStart(2, '0')).join('');
        const curves = {};
        const order = [];
        let result = null;
        const pending = [];
        await new Promise((resolve, reject) => {
            worker.onerror = (e) => reject(new Error('worker: ' + e.message));
            worker.onmessage = (e) => {
                const m = e.data;
                if (m.type === 'progress') return;
                order.push(m.type);
                if (m.type === 'match') {
                    if (m.curve) pending.push(hex(m.curve.buffer).then((h) => { curves[m.index] = [h, m.curve.length]; }));
                    else if (!m.curvePending) curves[m.index] = null;
                } else if (m.type === 'curve') {
                    if (m.curve) pending.push(hex(m.curve.buffer).then((h) => { curves[m.index] = [h, m.curve.length]; }));
                    else curves[m.index] = null;
                } else if (m.type === 'done') {
                    result = { code: m.code, stdout: Array.from(m.stdout), outputs: m.outputs };
                } else if (m.type === 'finished') {
                    resolve();
                } else if (m.type === 'failed') {
                    reject(new Error('failed: ' + m.message));
                }
            };
            worker.postMessage(Object.assign({ type: 'run', args: [...args, ...names], files, wav: args.includes('-wav') }, extra));
        });
        worker.terminate();
        await Promise.all(pending);
        const outputs = {};
        for (const o of result.outputs) outputs[o.name] = await hex(await o.blob.arrayBuffer());
        return { code: result.code, stdout: result.stdout, outputs, curves, order };
    }, names, args, extra);
}

let browser;
let page;
const inputs = [];

before(async () => {
    fs.rmSync(work, { recursive: true, force: true });
    const generated = path.join(work, 'inputs');
    fs.mkdirSync(generated, { recursive: true });
    execFileSync(envPath('ALIGNEX_INPUTS_TOOL'), [generated]);
    const codings = path.join(generated, 'codings');
    for (const n of ['original.wav', 'int16.wav', 'float.wav', 'extint32.wav']) inputs.push(path.join(codings, n));
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(pathToFileURL(site).href + '/index.html', { waitUntil: 'load' });
    await page.evaluate(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.multiple = true;
        input.id = 'test-files';
        input.hidden = true;
        document.body.append(input);
    });
    await (await page.$('#test-files')).uploadFile(...inputs);
});

after(async () => {
    if (browser) await browser.close();
});

describe("the page's worker reads and draws as it may", () => {
    const originalBytes = () => fs.statSync(inputs[0]).size;
    // name, the program's options, what the run's message adds.
    const CASES = [
        ['every file read whole, the curves from the helper', ['-wav'], () => ({})],
        ['every file read whole in pieces of 4 KiB', ['-wav'], () => ({ readPieceBytes: 4096 })],
        ['every file read whole in pieces of 65537 bytes', ['-wav'], () => ({ readPieceBytes: 65537 })],
        ['every file through windows of 4 KiB', ['-wav'], () => ({ readAheadBytes: 0, readWindowBytes: 4096 })],
        ['the original read whole, the compare files through windows of 64 KiB', ['-wav'],
            () => ({ readAheadBytes: originalBytes(), readWindowBytes: 65536 })],
        ['-diff with raw outputs, every file through windows of 4 KiB', ['-diff'],
            () => ({ readAheadBytes: 0, readWindowBytes: 4096 })],
        ['-diff with raw outputs, every file read whole', ['-diff'], () => ({})],
        ['the curves computed by the run itself', ['-wav'], () => ({ curveHelper: false })],
        ['windows of 4 KiB and the curves computed by the run itself', ['-wav'],
            () => ({ readAheadBytes: 0, readWindowBytes: 4096, curveHelper: false })],
    ];
    // The curves of the first run with each set of options, which every other must give.
    const firstCurves = new Map();
    const names = () => inputs.map((f) => path.basename(f));

    for (const [name, args, extra] of CASES) {
        test(name, async () => {
            const native = nativeRun(args.join('') || 'plain', inputs, args);
            assert.equal(native.code, 0);
            const got = await workerRun(page, names(), args, extra());
            assert.equal(got.code, native.code);
            assert.deepEqual(Buffer.from(got.stdout), native.stdout);
            assert.deepEqual(got.outputs, native.outputs);
            assert.equal(Object.keys(got.outputs).length, inputs.length);
            // Every compare file has its curve, whole, before the worker says it has ended.
            for (let k = 1; k < inputs.length; k++) {
                assert.ok(got.curves[k], `no curve for compare file ${k}`);
                assert.equal(got.curves[k][1], CURVE_POINTS);
            }
            assert.equal(got.order[got.order.length - 1], 'finished');
            assert.equal(got.order.filter((t) => t === 'match').length, inputs.length - 1);
            const key = args.join(' ');
            if (!firstCurves.has(key)) firstCurves.set(key, got.curves);
            else assert.deepEqual(got.curves, firstCurves.get(key));
        });
    }
});
