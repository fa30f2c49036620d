// The listener's page: a blind listening test of the set alignex5-batch --blind writes
// (listener/), by ABC/HR with a hidden reference or by ABX, taken in this page alone.
// It checks every file of the set against SHA256SUMS and test.json before the test starts,
// plays the files through the player's engine (player_engine.js, in this same file), keeps
// every answer in the browser's storage under the set's id as it is given, and saves the
// results as one JSON file for the listener to send. It never learns a condition's name:
// the set holds none.

'use strict';

(function () {
    const E = window.alignexEngine;
    const { el } = E;
    const VERSION = document.querySelector('meta[name="alignex5-version"]').content;
    // The crossfade of a switch, a start and a pause (seconds).
    const CROSSFADE = 0.005;
    // The shortest loop (seconds).
    const LOOP_MIN = 0.5;
    const STORE_PREFIX = 'alignex5-listen:';
    const LABELS = ['', 'Very annoying', 'Annoying', 'Slightly annoying', 'Perceptible, but not annoying', 'Imperceptible'];
    const $ = (id) => document.getElementById(id);

    // The set as checked: its test.json (with method, trials and id), where each file is
    // read from, and the files' sums.
    let set = null;
    // The listener's answers and draws, as kept in storage.
    let state = null;
    // The sample on screen: its buffers and what each key plays.
    let screen = null;
    let storageProblem = '';
    let checking = 0;
    const transport = E.createTransport({ crossfade: CROSSFADE, onChange: () => updatePlayer() });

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

    // ---- Chance: the one-sided binomial p of `correct` or more of `total` by guessing.

    function binomialP(correct, total) {
        let term = 2 ** -total;
        let sum = 0;
        for (let k = 0; k <= total; k++) {
            if (k >= correct) sum += term;
            term = (term * (total - k)) / (k + 1);
        }
        return Math.min(1, sum);
    }

    // ---- Random draws for this listener, from the browser's strong generator.

    function randomBelow(n) {
        const limit = Math.floor(2 ** 32 / n) * n;
        const r = new Uint32Array(1);
        do crypto.getRandomValues(r); while (r[0] >= limit);
        return r[0] % n;
    }

    function shuffled(items) {
        const a = items.slice();
        for (let i = a.length - 1; i > 0; i--) {
            const j = randomBelow(i + 1);
            [a[i], a[j]] = [a[j], a[i]];
        }
        return a;
    }

    const baseName = (p) => p.slice(p.lastIndexOf('/') + 1);
    const nowIso = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');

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
        if (method !== 'abchr' && method !== 'abx') throw new Error('test.json\'s method is ' + JSON.stringify(t.method) + ', not "abchr" or "abx"');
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
        return { format: t.format, id: t.format === 2 ? t.id : null, method, trials, samples };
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
        if (problems.length === 0) {
            for (const rate of new Set(test.samples.map((s) => s.rate))) {
                let ok = false;
                try {
                    const ctx = new AudioContext({ sampleRate: rate });
                    ok = ctx.sampleRate === rate;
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
        return { test, source, sums };
    }

    // ---- Saved state.

    // Under the set's id and its method: the same sounds may be sent out for ABC/HR and for
    // ABX, whose answers must not meet.
    const storeKey = () => STORE_PREFIX + set.test.id + ':' + set.test.method + (set.test.trials ? ':' + set.test.trials : '');

    function save() {
        if (!state) return;
        try {
            localStorage.setItem(storeKey(), JSON.stringify(state));
            storageProblem = '';
        } catch (err) {
            storageProblem = 'This browser does not keep your answers (' + err.name + '): save the results often.';
        }
        if (storageProblem) say(storageProblem, true);
    }

    function loadSaved() {
        try {
            const raw = localStorage.getItem(storeKey());
            if (!raw) return null;
            const s = JSON.parse(raw);
            return s && s.id === set.test.id && s.method === set.test.method && s.samples && s.samples.length === set.test.samples.length ? s : null;
        } catch (err) {
            return null;
        }
    }

    // The draws of a new listener: the order of the stimuli, and for ABC/HR which slot of
    // each pair holds the hidden reference, for ABX which file each X is.
    function freshState() {
        const t = set.test;
        return {
            format: 1,
            id: t.id,
            method: t.method,
            listener: $('listener-name').value.trim(),
            started: null,
            index: 0,
            volume: 0,
            restartOnSwitch: false,
            samples: t.samples.map((s) => {
                const order = shuffled(s.files.map((f, k) => k));
                const sample = { name: s.name, comment: '', seconds: 0, loop: null };
                if (t.method === 'abchr') {
                    sample.referencePlays = 0;
                    sample.pairs = order.map((k) => ({ file: k, reference: 1 + randomBelow(2), grades: [50, 50], plays: [0, 0] }));
                } else {
                    sample.stimuli = order.map((k) => ({
                        file: k,
                        trials: Array.from({ length: t.trials }, () => ({ x: randomBelow(2) ? 'B' : 'A', answer: null, seconds: null })),
                    }));
                }
                return sample;
            }),
        };
    }

    // ---- Results.

    function sampleComplete(k) {
        const s = state.samples[k];
        if (s.pairs) return s.referencePlays > 0 && s.pairs.every((p) => p.plays[0] > 0 && p.plays[1] > 0);
        return s.stimuli.every((st) => st.trials.every((tr) => tr.answer !== null));
    }

    function results() {
        const t = set.test;
        return {
            format: 1,
            test_id: t.id,
            method: t.method,
            listener: state.listener,
            page_version: VERSION,
            user_agent: navigator.userAgent,
            context_rate: transport.context ? transport.context.sampleRate : t.samples[0].rate,
            started: state.started,
            saved: nowIso(),
            samples: state.samples.map((s, k) => {
                const files = t.samples[k].files;
                const out = { name: s.name, complete: sampleComplete(k), comment: s.comment, seconds: Math.round(s.seconds * 10) / 10, rate: t.samples[k].rate };
                if (s.pairs) {
                    out.reference_plays = s.referencePlays;
                    out.stimuli = files.map((f, fk) => {
                        const place = s.pairs.findIndex((p) => p.file === fk);
                        const p = s.pairs[place];
                        const slots = p.grades.map((g) => g / 10);
                        return {
                            file: baseName(f), pair: place + 1, slots, reference_slot: p.reference,
                            grade: slots[2 - p.reference], ranked_reference: slots[p.reference - 1] < 5, plays: p.plays.slice(),
                        };
                    });
                } else {
                    out.stimuli = files.map((f, fk) => {
                        const place = s.stimuli.findIndex((st) => st.file === fk);
                        const answered = s.stimuli[place].trials.filter((tr) => tr.answer !== null);
                        const correct = answered.filter((tr) => tr.answer === tr.x).length;
                        return {
                            file: baseName(f), order: place + 1,
                            trials: answered.map((tr) => ({ x: tr.x, answer: tr.answer, seconds: tr.seconds })),
                            correct, total: answered.length, p: answered.length ? binomialP(correct, answered.length) : null,
                        };
                    });
                }
                return out;
            }),
        };
    }

    let resultsUrl = null;

    function saveResults() {
        if (!state) return;
        const slug = (state.listener || 'anonymous').replace(/[^\p{L}\p{N}._-]+/gu, '_').slice(0, 40) || 'anonymous';
        const name = 'results-' + slug + '-' + set.test.id.slice(0, 8) + '.json';
        const blob = new Blob([JSON.stringify(results(), null, 1) + '\n'], { type: 'application/json' });
        if (resultsUrl) URL.revokeObjectURL(resultsUrl);
        resultsUrl = URL.createObjectURL(blob);
        const link = el('a', { id: 'results-link', href: resultsUrl, download: name }, name);
        const time = new Date().toTimeString().slice(0, 5);
        $('saved-link').replaceChildren('Saved ', link, ' at ' + time + ' (look in your downloads; the link saves it again).');
        link.click();
    }

    // ---- The screens.

    function showOnly(id) {
        for (const s of ['set-screen', 'test-screen', 'end-screen']) $(s).hidden = s !== id;
    }

    function showSampleLine(k) {
        const line = $('sample');
        const count = set.test.samples.length;
        line.hidden = k >= count;
        line.dataset.index = String(k + 1);
        line.dataset.count = String(count);
        line.textContent = 'Sample ' + (k + 1) + ' of ' + count;
    }

    function ready(checked) {
        set = checked;
        const t = set.test;
        const n = t.samples.length;
        const stimuli = t.samples.reduce((a, s) => a + s.files.length, 0);
        const how = t.method === 'abchr'
            ? 'ABC/HR: for each sample you grade each stimulus against the reference'
            : 'ABX: for each stimulus you say ' + t.trials + ' times whether X is A or B';
        setStatus('ready', 'The set is complete and unchanged: ' + n + (n === 1 ? ' sample, ' : ' samples, ') + stimuli +
            (stimuli === 1 ? ' stimulus' : ' stimuli') + '. ' + how + '.');
        const saved = loadSaved();
        $('start-area').hidden = false;
        $('restart').hidden = !saved;
        $('resume-note').hidden = !saved;
        $('restart-confirm')?.remove();
        if (saved) {
            state = saved;
            $('listener-name').value = saved.listener || '';
            const where = saved.index >= n ? 'at the end' : 'at sample ' + (saved.index + 1) + ' of ' + n;
            $('resume-note').textContent = 'This browser has your answers to this test' + (saved.started ? ' (started ' + saved.started.replace('T', ' ').replace('Z', ' UTC') + ')' : '') +
                ': you continue ' + where + '.';
            $('start').textContent = 'Continue the test';
        } else {
            state = null;
            $('start').textContent = 'Start the test';
        }
        $('save-results').hidden = !state;
        document.title = 'Listening test (' + t.id.slice(0, 8) + ')';
    }

    function start() {
        if (!set) return;
        if (!state) state = freshState();
        state.listener = $('listener-name').value.trim();
        if (!state.started) state.started = nowIso();
        save();
        $('save-results').hidden = false;
        $('volume').value = String(state.volume);
        $('restart-on-switch').checked = Boolean(state.restartOnSwitch);
        applyVolume();
        goTo(state.index);
    }

    function askRestart() {
        if ($('restart-confirm')) return;
        const yes = el('button', { type: 'button', id: 'restart-yes' }, 'Yes, delete them and start again');
        const no = el('button', { type: 'button', id: 'restart-no' }, 'No, keep them');
        const box = el('div', { id: 'restart-confirm', class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'restart-question' },
            el('p', { id: 'restart-question' }, 'Delete all your answers to this test in this browser and start from the first sample, with a new order?'), yes, no);
        $('start-area').append(box);
        no.focus();
        no.addEventListener('click', () => {
            box.remove();
            $('restart').focus();
        });
        yes.addEventListener('click', () => {
            try {
                localStorage.removeItem(storeKey());
            } catch (err) {
                // nothing kept to delete
            }
            state = null;
            box.remove();
            ready(set);
            $('start').focus();
        });
    }

    // ---- A sample's screen.

    function goTo(k) {
        const count = set.test.samples.length;
        // Faded out, not cut, when the listener moves on while it plays.
        transport.pause();
        screen = null;
        state.index = Math.max(0, Math.min(count, k));
        save();
        if (state.index >= count) {
            showEnd();
            return;
        }
        showSample(state.index);
    }

    function showEnd() {
        showOnly('end-screen');
        showSampleLine(set.test.samples.length);
        const open = state.samples.map((s, k) => (sampleComplete(k) ? null : s.name)).filter(Boolean);
        $('end-summary').textContent = 'You have been through all ' + set.test.samples.length + ' samples.' +
            (open.length ? ' Not finished: ' + open.join(', ') + '.' : '');
        $('end-heading').focus();
    }

    async function showSample(k) {
        const t = set.test;
        const sample = t.samples[k];
        const saved = state.samples[k];
        showOnly('test-screen');
        showSampleLine(k);
        $('sample-heading').textContent = 'Sample ' + (k + 1) + ' of ' + t.samples.length + ': ' + sample.name;
        $('method-hint').textContent = t.method === 'abchr'
            ? 'Listen to the reference (key 0 or R) and to every numbered slot (keys 1 to 9). In each pair one slot is the reference itself, hidden; ' +
              'grade the one that sounds different by how much it differs, and leave the other at 5.0. Leave both at 5.0 if you hear no difference.'
            : 'A is the reference, B the stimulus, and X is one of them. Listen (keys A, B, X) and answer: X is A (key 1) or X is B (key 2).';
        $('comment').value = saved.comment;
        $('prev').disabled = k === 0;
        $('next').textContent = k === t.samples.length - 1 ? 'Finish \u2192' : 'Next sample \u2192';
        const generation = {};
        screen = { index: k, generation, ready: false, keys: new Map(), current: '', peaks: null, entered: performance.now(), trialStart: performance.now() };
        const mine = () => screen && screen.generation === generation;
        $('slots').replaceChildren(el('p', { class: 'hint' }, 'Preparing the sounds\u2026'));
        say('');
        updatePlayer();
        let buffers;
        try {
            const ctx = transport.open(sample.rate);
            buffers = [];
            for (const p of [sample.reference, ...sample.files]) {
                const bytes = await set.source.read(p);
                if (!mine()) return;
                const where = E.layout(bytes, p, 0);
                if (buffers.length === 0) screen.peaks = E.peaks(bytes, where);
                const b = await E.toBuffer(ctx, bytes, where, sample.frames, mine);
                if (!mine()) return;
                buffers.push(b);
            }
        } catch (err) {
            if (mine()) $('slots').replaceChildren(el('p', { class: 'problem' }, 'The sounds of this sample cannot be played here: ' + err.message + '.'));
            return;
        }
        transport.reset();
        transport.setBuffers(buffers, sample.frames / sample.rate);
        if (saved.loop) transport.setLoop(saved.loop.on ? saved.loop : null);
        screen.loopMarks = saved.loop ? { start: saved.loop.start, end: saved.loop.end } : { start: 0, end: sample.frames / sample.rate };
        $('loop-on').checked = Boolean(saved.loop && saved.loop.on);
        $('wave').setAttribute('aria-valuemax', (sample.frames / sample.rate).toFixed(3));
        screen.ready = true;
        if (t.method === 'abchr') buildAbchr(k);
        else buildAbx(k);
        showLoop();
        updatePlayer();
        $('sample-heading').focus();
    }

    // A slot's button: its key and whether it has been played; nothing else differs.
    function slotButton(key, text, extra = {}) {
        return el('button', { type: 'button', class: 'slot', 'data-slot': key, 'data-played': 'false', 'aria-keyshortcuts': key === 'R' ? '0 R' : key, ...extra },
            el('span', { class: 'slot-key' }, key), el('span', { class: 'slot-text' }, text));
    }

    function buildAbchr(k) {
        const saved = state.samples[k];
        const ref = slotButton('R', 'Reference');
        screen.keys.set('R', 0);
        ref.addEventListener('click', () => activate('R'));
        const pairs = saved.pairs.map((pair, place) => {
            const fieldset = el('fieldset', { class: 'pair' }, el('legend', {}, 'Pair ' + (place + 1)));
            for (const half of [1, 2]) {
                const n = 2 * place + half;
                const key = String(n);
                // The hidden reference plays the reference's buffer: one source of sound
                // for both, so that nothing but the sound itself tells them apart.
                screen.keys.set(key, half === pair.reference ? 0 : 1 + pair.file);
                const button = slotButton(key, 'Slot ' + key);
                button.addEventListener('click', () => activate(key));
                const grade = el('input', {
                    type: 'range', min: '1', max: '5', step: '0.1', id: 'grade-' + key, 'data-grade-slot': key, value: (pair.grades[half - 1] / 10).toFixed(1),
                });
                const shown = el('output', { class: 'grade-value', id: 'grade-value-' + key, for: 'grade-' + key });
                grade.addEventListener('input', () => setGrade(k, place, half, Math.round(Number(grade.value) * 10)));
                const scale = el('div', { class: 'scale', 'aria-hidden': 'true' }, ...[1, 2, 3, 4, 5].map((g) => el('span', {}, String(g))));
                fieldset.append(el('div', { class: 'slot-row' }, button,
                    el('div', { class: 'grade' }, el('label', { for: 'grade-' + key, class: 'visually-hidden' }, 'Grade of slot ' + key), grade, scale, shown)));
            }
            return fieldset;
        });
        const legend = el('p', { class: 'legend' }, 'Grades: 5 imperceptible \u00b7 4 perceptible, but not annoying \u00b7 3 slightly annoying \u00b7 2 annoying \u00b7 1 very annoying');
        $('slots').replaceChildren(el('div', { class: 'reference-row' }, ref), legend, el('div', { class: 'pairs' }, ...pairs));
        showGrades(k);
        showPlayed();
    }

    function setGrade(k, place, half, tenths) {
        const pair = state.samples[k].pairs[place];
        pair.grades[half - 1] = tenths;
        // At most one slot of a pair below 5.0: the other is then taken to be the reference.
        if (tenths < 50) pair.grades[2 - half] = 50;
        save();
        showGrades(k);
    }

    function showGrades(k) {
        state.samples[k].pairs.forEach((pair, place) => {
            for (const half of [1, 2]) {
                const key = String(2 * place + half);
                const g = pair.grades[half - 1];
                const input = document.querySelector('input[data-grade-slot="' + key + '"]');
                if (Math.round(Number(input.value) * 10) !== g) input.value = (g / 10).toFixed(1);
                input.setAttribute('aria-valuetext', (g / 10).toFixed(1) + ', ' + LABELS[Math.floor(g / 10)]);
                $('grade-value-' + key).textContent = (g / 10).toFixed(1) + ' ' + LABELS[Math.floor(g / 10)].toLowerCase();
            }
        });
    }

    function buildAbx(k) {
        const saved = state.samples[k];
        const at = saved.stimuli.findIndex((s) => s.trials.some((tr) => tr.answer === null));
        const done = saved.stimuli.filter((s) => s.trials.every((tr) => tr.answer !== null));
        const list = el('ul', { class: 'abx-done', id: 'abx-done' }, ...done.map((s) => {
            const correct = s.trials.filter((tr) => tr.answer === tr.x).length;
            const n = s.trials.length;
            const p = binomialP(correct, n);
            return el('li', {}, 'Stimulus ' + (saved.stimuli.indexOf(s) + 1) + ': ' + correct + ' of ' + n + ' correct, p = ' + formatP(p) +
                ' (the chance of ' + correct + ' or more by guessing)');
        }));
        const parts = [];
        const progress = el('p', { id: 'abx-progress', class: 'abx-progress' });
        if (at < 0) {
            progress.textContent = 'All ' + saved.stimuli.length + ' stimuli of this sample are done.';
            parts.push(progress);
            screen.abx = null;
        } else {
            const stim = saved.stimuli[at];
            const trial = stim.trials.findIndex((tr) => tr.answer === null);
            progress.textContent = 'Stimulus ' + (at + 1) + ' of ' + saved.stimuli.length + ', trial ' + (trial + 1) + ' of ' + stim.trials.length;
            screen.abx = { stimulus: at, trial, xPlayed: false };
            screen.keys.set('A', 0);
            screen.keys.set('B', 1 + stim.file);
            screen.keys.set('X', stim.trials[trial].x === 'A' ? 0 : 1 + stim.file);
            const a = slotButton('A', 'A: the reference', { id: 'abx-a' });
            const b = slotButton('B', 'B: the stimulus', { id: 'abx-b' });
            const x = slotButton('X', 'X: A or B?', { id: 'abx-x' });
            for (const [button, key] of [[a, 'A'], [b, 'B'], [x, 'X']]) button.addEventListener('click', () => activate(key));
            const answerA = el('button', { type: 'button', id: 'answer-a', class: 'answer', 'aria-keyshortcuts': '1', disabled: true }, 'X is A (key 1)');
            const answerB = el('button', { type: 'button', id: 'answer-b', class: 'answer', 'aria-keyshortcuts': '2', disabled: true }, 'X is B (key 2)');
            answerA.addEventListener('click', () => answer('A'));
            answerB.addEventListener('click', () => answer('B'));
            parts.push(progress, el('div', { class: 'abx-slots' }, a, b, x), el('div', { class: 'abx-answers' }, answerA, answerB));
        }
        $('slots').replaceChildren(...parts, list);
        screen.trialStart = performance.now();
        showPlayed();
    }

    function formatP(p) {
        return p >= 0.001 ? p.toFixed(3) : p.toExponential(1);
    }

    function answer(which) {
        if (!screen || !screen.abx || !screen.abx.xPlayed) return;
        const k = screen.index;
        const stim = state.samples[k].stimuli[screen.abx.stimulus];
        const trial = stim.trials[screen.abx.trial];
        trial.answer = which;
        trial.seconds = Math.round((performance.now() - screen.trialStart) / 100) / 10;
        save();
        // A or B plays on into the next trial; an X stops, as the next X may be the other.
        if (screen.current === 'X') {
            transport.pause();
            screen.current = '';
        }
        buildAbx(k);
        updatePlayer();
        const first = document.querySelector('#slots button:not([disabled])') || $('next');
        if (document.activeElement === document.body || !document.body.contains(document.activeElement)) first.focus();
    }

    // A slot's button or key: that slot plays, from the same moment or, with "restart on
    // switch", from the loop's start; playback starts if it was stopped.
    function activate(key) {
        if (!screen || !screen.ready || !screen.keys.has(key)) return;
        const k = screen.index;
        const saved = state.samples[k];
        const buffer = screen.keys.get(key);
        const changed = key !== screen.current;
        if (transport.playing && !changed) return;
        const restart = $('restart-on-switch').checked && changed && screen.current !== '' ? loopStart() : undefined;
        screen.current = key;
        countPlay(saved, key);
        if (transport.playing) {
            transport.choose(buffer, restart, true);
        } else {
            transport.choose(buffer, restart);
            transport.play().catch((err) => say('The sound cannot be played: ' + err.message + '.', true));
        }
        save();
        showPlayed();
    }

    function countPlay(saved, key) {
        if (saved.pairs) {
            if (key === 'R') saved.referencePlays += 1;
            else {
                const n = Number(key) - 1;
                saved.pairs[Math.floor(n / 2)].plays[n % 2] += 1;
            }
        } else if (screen.abx) {
            if (key === 'X') screen.abx.xPlayed = true;
            screen.abx.played = screen.abx.played || new Set();
            screen.abx.played.add(key);
        }
    }

    const loopStart = () => (transport.loop ? transport.loop.start : 0);

    function togglePlay() {
        if (!screen || !screen.ready) return;
        if (transport.playing) {
            transport.pause();
            return;
        }
        // The first Space of a screen plays the reference (A in ABX), and counts as its play.
        if (screen.current === '') {
            activate(screen.keys.has('R') ? 'R' : 'A');
            return;
        }
        const saved = state.samples[screen.index];
        countPlay(saved, screen.current);
        save();
        showPlayed();
        transport.play().catch((err) => say('The sound cannot be played: ' + err.message + '.', true));
    }

    function showPlayed() {
        if (!screen) return;
        const saved = state.samples[screen.index];
        const unplayed = [];
        for (const b of document.querySelectorAll('#slots [data-slot]')) {
            const key = b.dataset.slot;
            let played;
            if (saved.pairs) {
                played = key === 'R' ? saved.referencePlays > 0 : saved.pairs[Math.floor((Number(key) - 1) / 2)].plays[(Number(key) - 1) % 2] > 0;
            } else {
                played = Boolean(screen.abx && screen.abx.played && screen.abx.played.has(key));
            }
            b.dataset.played = String(played);
            if (!played) unplayed.push(key);
        }
        const complete = sampleComplete(screen.index);
        $('next').disabled = !complete;
        let note = '';
        if (saved.pairs && unplayed.length) note = 'Not played yet: ' + unplayed.join(', ') + '. Listen to every slot before you move on.';
        if (!saved.pairs && screen.abx) {
            const canAnswer = screen.abx.xPlayed;
            $('answer-a').disabled = !canAnswer;
            $('answer-b').disabled = !canAnswer;
            note = canAnswer ? '' : 'Play X (key X) before you answer.';
        }
        if (!saved.pairs && !screen.abx) note = 'This sample is done.';
        $('slot-note').textContent = storageProblem || note;
        $('slot-note').classList.toggle('problem', Boolean(storageProblem));
    }

    // ---- The player's controls.

    function say(text, problem) {
        $('player-status').textContent = text;
        $('player-status').classList.toggle('problem', Boolean(problem));
    }

    function updatePlayer() {
        const player = $('player');
        const playing = transport.playing;
        const at = transport.position();
        player.dataset.current = playing && screen ? screen.current : '';
        player.dataset.position = at.toFixed(3);
        const d = transport.duration;
        $('time').textContent = E.formatTime(at) + ' / ' + E.formatTime(d);
        $('play').textContent = playing ? 'Pause' : 'Play';
        $('play').disabled = !(screen && screen.ready);
        const wave = $('wave');
        wave.setAttribute('aria-valuenow', at.toFixed(3));
        wave.setAttribute('aria-valuetext', E.formatTime(at) + ' of ' + E.formatTime(d));
        for (const b of document.querySelectorAll('#slots [data-slot]')) b.classList.toggle('playing', playing && b.dataset.slot === player.dataset.current);
        drawWave();
    }

    function drawWave(selecting) {
        if ($('test-screen').hidden) return;
        E.drawWave($('wave'), { peaks: screen && screen.peaks, duration: transport.duration, loop: transport.loop, position: transport.position(), selecting });
    }

    function showLoop() {
        const marks = screen && screen.loopMarks;
        $('loop-range').textContent = marks ? E.formatTime(marks.start) + ' to ' + E.formatTime(marks.end) : '';
    }

    // The loop from the marks, if on and long enough; kept for the sample.
    function applyLoop(on) {
        if (!screen || !screen.ready) return;
        const marks = screen.loopMarks;
        let problem = '';
        if (on && !(marks.end - marks.start >= LOOP_MIN - 1e-9)) {
            problem = 'A loop is at least ' + LOOP_MIN + ' s long: this one is ' + Math.max(0, marks.end - marks.start).toFixed(3) + ' s.';
            on = false;
        }
        $('loop-on').checked = on;
        transport.setLoop(on ? marks : null);
        state.samples[screen.index].loop = { start: marks.start, end: marks.end, on };
        save();
        showLoop();
        say(problem, Boolean(problem));
        updatePlayer();
    }

    function markLoop(which) {
        if (!screen || !screen.ready) return;
        const at = transport.position();
        const marks = { ...screen.loopMarks, [which]: at };
        if (!(marks.end - marks.start >= LOOP_MIN - 1e-9)) {
            // The other end moves so that the loop is long enough, within the music.
            const d = transport.duration;
            if (which === 'start') marks.end = Math.min(d, Math.max(marks.end, at + LOOP_MIN));
            else marks.start = Math.max(0, Math.min(marks.start, at - LOOP_MIN));
        }
        screen.loopMarks = marks;
        applyLoop(true);
    }

    function applyVolume() {
        const db = Number($('volume').value);
        $('volume-value').textContent = db + ' dB';
        transport.setVolume(10 ** (db / 20));
        if (state) {
            state.volume = db;
            save();
        }
    }

    const isTextField = (t) => t instanceof HTMLTextAreaElement || (t instanceof HTMLInputElement && (t.type === 'text' || t.type === 'number'));

    function onKey(e) {
        if (e.ctrlKey || e.altKey || e.metaKey || isTextField(e.target)) return;
        // Space ticks a box that has the focus, as the box's own key.
        if (e.key === ' ' && e.target instanceof HTMLInputElement && e.target.type === 'checkbox') return;
        if ($('test-screen').hidden || !screen) return;
        const key = e.key;
        let handled = true;
        if (key === ' ') {
            if (!e.repeat) togglePlay();
        } else if (key === '[') {
            markLoop('start');
        } else if (key === ']') {
            markLoop('end');
        } else if (state.method === 'abchr' && (key === '0' || key === 'r' || key === 'R')) {
            activate('R');
        } else if (state.method === 'abchr' && /^[1-9]$/.test(key)) {
            activate(key);
        } else if (state.method === 'abx' && /^[abxABX]$/.test(key)) {
            activate(key.toUpperCase());
        } else if (state.method === 'abx' && (key === '1' || key === '2')) {
            answer(key === '1' ? 'A' : 'B');
        } else {
            handled = false;
        }
        if (handled) e.preventDefault();
    }

    // ---- Opening the set.

    async function entriesOfDrop(dt) {
        const items = [...(dt.items || [])].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
        if (!items.length || items.some((i) => !i)) return [...dt.files].map((file) => ({ path: '', file }));
        const out = [];
        const walk = async (entry) => {
            if (entry.isFile) {
                const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
                out.push({ path: entry.fullPath.replace(/^\//, ''), file });
            } else if (entry.isDirectory) {
                const reader = entry.createReader();
                for (;;) {
                    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
                    if (!batch.length) break;
                    for (const child of batch) await walk(child);
                }
            }
        };
        for (const entry of items) await walk(entry);
        return out;
    }

    async function open(source) {
        transport.stop();
        screen = null;
        state = null;
        set = null;
        showOnly('set-screen');
        $('sample').hidden = true;
        $('save-results').hidden = true;
        const checked = await checkSet(source);
        if (checked) ready(checked);
    }

    function init() {
        $('set-folder').addEventListener('change', (e) => {
            const list = [...e.target.files].map((file) => ({ path: file.webkitRelativePath || '', file }));
            if (list.length) open(fileSource(list));
        });
        const zone = document.body;
        zone.addEventListener('dragover', (e) => {
            if (!$('set-screen').hidden) {
                e.preventDefault();
                $('drop-zone').classList.add('over');
            }
        });
        zone.addEventListener('dragleave', () => $('drop-zone').classList.remove('over'));
        zone.addEventListener('drop', async (e) => {
            if ($('set-screen').hidden) return;
            e.preventDefault();
            $('drop-zone').classList.remove('over');
            const list = await entriesOfDrop(e.dataTransfer);
            if (list.length) open(fileSource(list));
        });
        $('start').addEventListener('click', start);
        $('restart').addEventListener('click', askRestart);
        $('listener-name').addEventListener('input', () => {
            if (state) {
                state.listener = $('listener-name').value.trim();
                save();
            }
        });
        $('save-results').addEventListener('click', saveResults);
        $('save-results-end').addEventListener('click', saveResults);
        $('prev').addEventListener('click', () => goTo(state.index - 1));
        $('next').addEventListener('click', () => {
            if (sampleComplete(state.index)) goTo(state.index + 1);
        });
        $('back').addEventListener('click', () => goTo(set.test.samples.length - 1));
        $('comment').addEventListener('input', () => {
            if (!screen) return;
            state.samples[screen.index].comment = $('comment').value;
            save();
        });
        $('play').addEventListener('click', togglePlay);
        $('volume').addEventListener('input', applyVolume);
        $('restart-on-switch').addEventListener('change', () => {
            state.restartOnSwitch = $('restart-on-switch').checked;
            save();
        });
        $('loop-on').addEventListener('change', () => applyLoop($('loop-on').checked));
        $('loop-start').addEventListener('click', () => markLoop('start'));
        $('loop-end').addEventListener('click', () => markLoop('end'));
        E.attachWave($('wave'), {
            duration: () => transport.duration,
            position: () => transport.position(),
            loop: () => transport.loop,
            onSeek: (at) => transport.seek(at),
            onSelecting: (band) => drawWave(band),
            onLoop: (a, b) => {
                if (b - a < LOOP_MIN) {
                    say('A loop is at least ' + LOOP_MIN + ' s long: drag over more of the waveform.', true);
                    drawWave();
                    return;
                }
                screen.loopMarks = { start: a, end: b };
                applyLoop(true);
            },
        });
        document.addEventListener('keydown', onKey);
        // Space must not also press the button or tick the box that has the focus.
        document.addEventListener('keyup', (e) => {
            if (e.key === ' ' && !isTextField(e.target) && !(e.target instanceof HTMLInputElement && e.target.type === 'checkbox') &&
                !$('test-screen').hidden) e.preventDefault();
        });
        window.addEventListener('resize', () => drawWave());
        // The time spent on a sample, while its screen is seen.
        setInterval(() => {
            if (!screen || !screen.ready || document.visibilityState !== 'visible') return;
            state.samples[screen.index].seconds += 1;
            save();
        }, 1000);
        if (location.protocol === 'http:' || location.protocol === 'https:') {
            setStatus('checking', 'Reading the set beside this page\u2026');
            httpSource().read('test.json').then(() => open(httpSource()), () => setStatus('', ''));
        }
    }

    window.alignexListen = Object.freeze({
        // For the page's tests: the script SHA-256 (checked against Web Crypto's) and what plays.
        sha256Script,
        binomialP,
        transport: () => transport,
        engine: E,
    });

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
})();
