// Headless chromium for the page's tests and measurements, and the paths they are given.
// The browser is the one found as $CHROMIUM or on PATH, with a fresh profile and without
// the background requests that a closed network refuses. The sandbox cannot start as
// root, so it is turned off only then.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const puppeteer = require('puppeteer-core');

export function chromiumPath() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
        const candidate = path.join(dir, 'chromium');
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {
            // not in this folder
        }
    }
    throw new Error('chromium not found: put it on PATH or name it in CHROMIUM');
}

export function launchBrowser(options = {}) {
    const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--disable-gpu', '--disable-quic'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return puppeteer.launch({
        executablePath: chromiumPath(),
        headless: true,
        userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'alignex-chromium-')),
        args,
        ...options,
    });
}

// The path that environment variable `name` names, made absolute; it must be set.
export function envPath(name) {
    if (!process.env[name]) throw new Error(`${name} is not set`);
    return path.resolve(process.env[name]);
}

// A page of `browser` at the tests' size that notes every request it makes in `requests`
// (its workers' too; not the blob: URLs it makes itself) and every script error in
// `errors`. Noted, not intercepted: with interception on, a worker's fetch now and then
// waits for ever.
export async function watchedPage(browser, requests, errors) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    page.on('request', (r) => {
        if (!r.url().startsWith('blob:')) requests.push(r.url());
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
    });
    return page;
}

// The bytes behind `href` (a download's blob URL), fetched in `page`.
export async function fetchBytes(page, href) {
    const b64 = await page.evaluate(async (u) => {
        const bytes = new Uint8Array(await (await fetch(u)).arrayBuffer());
        let s = '';
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(s);
    }, href);
    return Buffer.from(b64, 'base64');
}
