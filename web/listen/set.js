// The set: where its files are read from (files chosen or dropped, or beside the page over
// HTTP), their SHA-256 against SHA256SUMS, test.json's fields, and each file's header
// against what test.json says of its sample.

'use strict';

(function (L) {
    const { E, el, $, baseName } = L;
    let checking = 0;

    // ---- SHA-256: Web Crypto where the page is a secure context (a file, or HTTPS and
    // localhost), else this, for a set served over plain HTTP.

    const K256 = new Uint32Array([
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    ]);

    function sha256Script(bytes) {
        const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
        const w = new Uint32Array(64);
        const tailLength = bytes.length % 64 < 56 ? 64 : 128;
        const tail = new Uint8Array(tailLength);
        const whole = bytes.length - (bytes.length % 64);
        tail.set(bytes.subarray(whole));
        tail[bytes.length - whole] = 0x80;
        const bits = bytes.length * 8;
        const tv = new DataView(tail.buffer);
        tv.setUint32(tailLength - 8, Math.floor(bits / 2 ** 32));
        tv.setUint32(tailLength - 4, bits >>> 0);
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const block = (v, at) => {
            for (let i = 0; i < 16; i++) w[i] = v.getUint32(at + 4 * i);
            for (let i = 16; i < 64; i++) {
                const a = w[i - 15];
                const b = w[i - 2];
                const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
                const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
                w[i] = w[i - 16] + s0 + w[i - 7] + s1;
            }
            let [a, b, c, d, e, f, g, k] = h;
            for (let i = 0; i < 64; i++) {
                const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
                const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K256[i] + w[i]) | 0;
                const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
                const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
                k = g;
                g = f;
                f = e;
                e = (d + t1) | 0;
                d = c;
                c = b;
                b = a;
                a = (t1 + t2) | 0;
            }
            h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
        };
        for (let at = 0; at < whole; at += 64) block(view, at);
        for (let at = 0; at < tailLength; at += 64) block(tv, at);
        return Array.from(h, (x) => x.toString(16).padStart(8, '0')).join('');
    }

    async function sha256(bytes) {
        if (!(window.crypto && crypto.subtle)) return sha256Script(bytes);
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    // ---- Where the set's files are read from: files the listener chose or dropped, or,
    // over HTTP, beside the page.

    // `list`: {path, file} with the path relative to what was chosen ('' when the browser
    // gives none). The set's root is the folder of the shallowest test.json.
    function fileSource(list) {
        let root = null;
        for (const { path } of list) {
            if (path && baseName(path) === 'test.json') {
                const dir = path.slice(0, path.length - 'test.json'.length);
                if (root === null || dir.split('/').length < root.split('/').length) root = dir;
            }
        }
        const placed = new Map();
        const loose = [];
        for (const { path, file } of list) {
            if (path && root !== null && path.startsWith(root) && path.length > root.length) {
                const rel = path.slice(root.length);
                if (rel.includes('/')) placed.set(rel, file);
                else if (!placed.has(rel) && rel !== 'test.json' && rel !== 'SHA256SUMS') loose.push(file);
                else placed.set(rel, file);
            } else if (!path || !path.includes('/') || root === null) {
                loose.push(file);
            }
        }
        // Without paths the set's own files at its root are known by their names alone.
        for (const name of ['test.json', 'SHA256SUMS', 'README.txt', 'listen.html']) {
            const k = loose.findIndex((f) => f.name === name);
            if (!placed.has(name) && k >= 0) placed.set(name, loose.splice(k, 1)[0]);
        }
        return {
            kind: 'files',
            placed,
            loose: loose.filter((f) => /\.wav$/i.test(f.name)),
            has: (p) => placed.has(p),
            size: (p) => (placed.has(p) ? placed.get(p).size : undefined),
            read: async (p) => {
                if (!placed.has(p)) throw new Error('missing');
                return new Uint8Array(await placed.get(p).arrayBuffer());
            },
        };
    }

    function httpSource() {
        const url = (p) => p.split('/').map(encodeURIComponent).join('/');
        return {
            kind: 'http',
            placed: null,
            loose: [],
            has: () => true,
            size: () => undefined,
            read: async (p) => {
                const r = await fetch(url(p), { cache: 'no-store' });
                if (!r.ok) throw new Error('missing');
                return new Uint8Array(await r.arrayBuffer());
            },
        };
    }

    // ---- The check of the set.

    function setStatus(stateName, message, problems = []) {
        const box = $('set-status');
        box.dataset.state = stateName;
        $('set-message').textContent = message;
        $('set-problems').replaceChildren(...problems.map((p) => el('li', {}, p)));
        $('set-progress').hidden = stateName !== 'checking';
    }

    function parseSums(bytes) {
        const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
        if (text !== '' && !text.endsWith('\n')) throw new Error('SHA256SUMS does not end with a line end');
        const lines = text === '' ? [] : text.slice(0, -1).split('\n');
        const sums = new Map();
        lines.forEach((line, k) => {
            const m = /^([0-9a-f]{64}) {2}(.+)$/.exec(line);
            if (!m) throw new Error('line ' + (k + 1) + ' of SHA256SUMS is not "<SHA-256>  <file>"');
            if (sums.has(m[2])) throw new Error('SHA256SUMS names ' + m[2] + ' twice');
            sums.set(m[2], m[1]);
        });
        const wavLines = lines.filter((l) => l.endsWith('.wav')).map((l) => l + '\n').join('');
        return { sums, wavLines };
    }

    // test.json's fields, format 1 or 2, or the first thing wrong with it.
    function readTest(bytes) {
        let t;
        try {
            t = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
        } catch (err) {
            throw new Error('test.json is not JSON: ' + err.message);
        }
        if (!t || typeof t !== 'object') throw new Error('test.json is not an object');
        if (t.format !== 1 && t.format !== 2) {
            throw new Error('test.json has format ' + JSON.stringify(t.format) + ', which this page does not know: use the page that came with the set');
        }
        const method = t.format === 1 ? 'abchr' : t.method;
        const known = Object.keys(L.methods).map((m) => JSON.stringify(m));
        if (!Object.prototype.hasOwnProperty.call(L.methods, method)) {
            throw new Error('test.json\'s method is ' + JSON.stringify(t.method) + ', not ' + known.slice(0, -1).join(', ') + ' or ' + known[known.length - 1] +
                ': use the page that came with the set');
        }
        // How a switch sounds, and whether a training comes first: the method's own way
        // unless the set says.
        const switching = t.switch === undefined ? L.methods[method].switching || 'crossfade' : t.switch;
        if (switching !== 'fade' && switching !== 'crossfade') {
            throw new Error('test.json\'s switch is ' + JSON.stringify(t.switch) + ', not "fade" or "crossfade": make the set again with alignex5-batch, or ask for it again');
        }
        const training = t.training === undefined ? false : t.training;
        if (typeof training !== 'boolean') {
            throw new Error('test.json\'s training is ' + JSON.stringify(t.training) + ', not true or false: make the set again with alignex5-batch, or ask for it again');
        }
        const trials = method === 'abx' ? t.trials : null;
        if (method === 'abx' && !(Number.isInteger(trials) && trials >= 5 && trials <= 100)) {
            throw new Error('test.json\'s trials is ' + JSON.stringify(t.trials) + ', not a whole number from 5 to 100');
        }
        if (t.format === 2 && !(typeof t.id === 'string' && /^[0-9a-f]{64}$/.test(t.id))) throw new Error('test.json\'s id is not 64 hexadecimal digits');
        if (!Array.isArray(t.samples) || t.samples.length === 0) throw new Error('test.json lists no samples');
        const names = new Set();
        const samples = t.samples.map((s, k) => {
            const where = 'test.json\'s sample ' + (k + 1);
            if (!s || typeof s.name !== 'string' || s.name === '') throw new Error(where + ' has no name');
            if (names.has(s.name)) throw new Error('test.json lists the sample ' + s.name + ' twice');
            names.add(s.name);
            if (typeof s.reference !== 'string' || !Array.isArray(s.files) || s.files.length === 0 || !s.files.every((f) => typeof f === 'string')) {
                throw new Error(where + ' (' + s.name + ') lacks its reference or files');
            }
            if (new Set([s.reference, ...s.files]).size !== s.files.length + 1) throw new Error(where + ' (' + s.name + ') names a file twice');
            if (!(Number.isInteger(s.rate) && s.rate > 0) || !(Number.isInteger(s.frames) && s.frames > 0)) {
                throw new Error(where + ' (' + s.name + ') has no rate or length');
            }
            return { name: s.name, reference: s.reference, files: s.files.slice(), rate: s.rate, frames: s.frames };
        });
        return { format: t.format, id: t.format === 2 ? t.id : null, method, trials, switching, training, samples };
    }

    // A file's header against what test.json says of its sample: problems, or none.
    function headerProblems(path, bytes, size, sample) {
        let where;
        try {
            where = E.layout(bytes, path, 0, size);
        } catch (err) {
            return [path + ': ' + err.message.replace(path + ' ', '')];
        }
        const out = [];
        if (where.rate !== sample.rate) out.push(path + ': ' + where.rate + ' Hz, but test.json says ' + sample.rate + ' Hz for ' + sample.name);
        if (where.frames !== sample.frames || where.dataSize !== 4 * sample.frames) {
            out.push(path + ': ' + where.frames + ' frames, but test.json says ' + sample.frames + ' for ' + sample.name);
        }
        return out;
    }

    // Reads and checks every file; the set, or the problems that stop the test.
    async function checkSet(source) {
        const run = ++checking;
        const current = () => run === checking;
        setStatus('checking', 'Checking the set\u2026');
        $('start-area').hidden = true;
        const progress = $('set-progress');
        progress.value = 0;
        const problems = [];
        let test;
        let sumsInfo;
        try {
            try {
                test = readTest(await source.read('test.json'));
            } catch (err) {
                throw new Error(err.message === 'missing' ? 'there is no test.json: choose the folder that holds test.json and this page' : err.message);
            }
            try {
                sumsInfo = parseSums(await source.read('SHA256SUMS'));
            } catch (err) {
                throw new Error(err.message === 'missing' ? 'there is no SHA256SUMS beside test.json' : err.message);
            }
        } catch (err) {
            if (current()) setStatus('refused', 'This set cannot be used: ' + err.message + '.');
            return null;
        }
        if (!current()) return null;
        const { sums, wavLines } = sumsInfo;
        const id = await sha256(new TextEncoder().encode(wavLines));
        if (test.id !== null && test.id !== id) problems.push('test.json\'s id is not the SHA-256 of SHA256SUMS\'s WAV lines: test.json or SHA256SUMS was changed');
        test.id = id;

        const listed = new Map();
        for (const s of test.samples) {
            for (const p of [s.reference, ...s.files]) {
                listed.set(p, s);
                if (!sums.has(p)) problems.push(p + ': test.json lists it, SHA256SUMS does not');
            }
        }
        // Every file SHA256SUMS names but this page itself, in its order.
        const expected = [...sums.keys()].filter((p) => p !== 'listen.html' && p !== 'SHA256SUMS');
        for (const p of expected) {
            if (p.endsWith('.wav') && !listed.has(p)) problems.push(p + ': SHA256SUMS names it, test.json does not');
        }

        // Files the browser gave without their folder: placed by name and content.
        // By bytes where the sizes are known beforehand (chosen files), else by files.
        const sized = source.kind === 'files';
        const total = sized ? expected.reduce((n, p) => n + (source.size(p) || 0), 0) + source.loose.reduce((n, f) => n + f.size, 0) : expected.length;
        let done = 0;
        const advance = (bytes) => {
            done += sized ? bytes : 1;
            progress.value = total ? Math.min(1, done / total) : 0;
            $('set-message').textContent = 'Checking the set\u2026 ' + Math.floor(100 * progress.value) + ' %';
        };
        const hashes = new Map();
        const looseHash = [];
        for (const f of source.loose) {
            const bytes = new Uint8Array(await f.arrayBuffer());
            looseHash.push({ file: f, hash: await sha256(bytes) });
            advance(bytes.length);
            if (!current()) return null;
        }
        for (const p of expected) {
            if (!source.placed || source.placed.has(p)) continue;
            const name = baseName(p);
            const k = looseHash.findIndex((l) => l.file.name === name && l.hash === sums.get(p));
            if (k >= 0) {
                source.placed.set(p, looseHash[k].file);
                hashes.set(p, looseHash[k].hash);
                looseHash.splice(k, 1);
            }
        }
        for (const p of expected) {
            if (!source.placed || source.placed.has(p)) continue;
            const name = baseName(p);
            const open = expected.filter((q) => baseName(q) === name && !source.placed.has(q));
            const candidates = looseHash.filter((l) => l.file.name === name);
            if (open.length === 1 && candidates.length === 1) {
                source.placed.set(p, candidates[0].file);
                hashes.set(p, candidates[0].hash);
                looseHash.splice(looseHash.indexOf(candidates[0]), 1);
            }
        }
        for (const l of looseHash) problems.push(l.file.name + ': a file of that name that matches none of the set\'s files');
        if (source.placed) {
            const samples = new Set(test.samples.map((s) => s.name));
            for (const p of source.placed.keys()) {
                const dir = p.slice(0, p.lastIndexOf('/'));
                if (/\.wav$/i.test(p) && samples.has(dir) && !listed.has(p)) problems.push(p + ': an extra file, which test.json does not list');
            }
        }

        for (const p of expected) {
            let bytes = null;
            if (!hashes.has(p)) {
                try {
                    bytes = await source.read(p);
                } catch (err) {
                    problems.push(p + ': missing');
                    continue;
                }
                if (!current()) return null;
                hashes.set(p, await sha256(bytes));
                advance(bytes.length);
            }
            if (hashes.get(p) !== sums.get(p)) {
                problems.push(p + ': changed (its SHA-256 is not the one in SHA256SUMS)');
                continue;
            }
            if (listed.has(p)) {
                let size = bytes ? bytes.length : 0;
                if (!bytes) {
                    const file = source.placed.get(p);
                    size = file.size;
                    bytes = new Uint8Array(await file.slice(0, 1 << 16).arrayBuffer());
                }
                problems.push(...headerProblems(p, bytes, size, listed.get(p)));
            }
            if (!current()) return null;
        }
        // A rate the browser cannot open an audio context at stops the test here, before
        // any answer is given.
        let audio = null;
        if (problems.length === 0) {
            audio = audioCheck();
            for (const rate of new Set(test.samples.map((s) => s.rate))) {
                let ok = false;
                try {
                    const ctx = new AudioContext({ sampleRate: rate });
                    ok = ctx.sampleRate === rate;
                    if (ok && typeof ctx.baseLatency === 'number') audio.baseLatency[rate] = ctx.baseLatency;
                    ctx.close().catch(() => {});
                } catch (err) {
                    ok = false;
                }
                if (!ok) {
                    const names = test.samples.filter((s) => s.rate === rate).map((s) => s.name).join(', ');
                    problems.push('This browser cannot play sound at ' + rate + ' Hz, the rate of ' + names +
                        ', without converting it: take the test in another browser (a current Chromium or Firefox).');
                }
            }
        }
        if (!current()) return null;
        if (problems.length) {
            setStatus('refused', 'This set cannot be used: ' + (problems.length === 1 ? 'one problem' : problems.length + ' problems') +
                '. Ask for the set again, or unpack it again from its zip.', problems);
            return null;
        }
        return { test, source, sums, audio };
    }

    // What the browser says of its sound output before the test: the rate an audio context
    // opened without one runs at, which the browsers take from the output device (none
    // tells the device's rate itself), and so the rate the sound is converted to on its
    // way out when a file's differs; null where no such context opens. The latencies are
    // the contexts' own, where the browser gives them.
    function audioCheck() {
        const out = { deviceRate: null, baseLatency: {} };
        try {
            const ctx = new AudioContext();
            if (Number.isFinite(ctx.sampleRate) && ctx.sampleRate > 0) out.deviceRate = ctx.sampleRate;
            ctx.close().catch(() => {});
        } catch (err) {
            // no sound output known
        }
        return out;
    }

    L.set = { sha256Script, sha256, fileSource, httpSource, checkSet, setStatus };
})(window.alignexListenParts);
