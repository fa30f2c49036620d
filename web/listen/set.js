// The set: where its files are read from (files chosen or dropped, a folder the browser
// keeps, or beside the page over HTTP), their SHA-256 against SHA256SUMS (hash.js; a file
// this browser verified before and that has not changed since is not hashed again,
// verified.js), test.json's fields, and each file's header against what test.json says of
// its sample. Every refusal ends with what to do.

'use strict';

(function (L) {
    const { E, el, $, baseName } = L;
    const { HEAD } = L.hash;
    let checking = 0;

    // ---- Where the set's files are read from: files the listener chose or dropped, a
    // folder the browser keeps, or, over HTTP, beside the page. Each source says what a
    // worker is to read a file from (job), and, where it can tell without reading the
    // file, its size and modification time (stat).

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
            folder: null,
            has: (p) => placed.has(p),
            size: (p) => (placed.has(p) ? placed.get(p).size : undefined),
            stat: (p) => (placed.has(p) ? { size: placed.get(p).size, modified: String(placed.get(p).lastModified) } : null),
            job: (p) => ({ file: placed.get(p) }),
            head: async (p) => new Uint8Array(await placed.get(p).slice(0, HEAD).arrayBuffer()),
            read: async (p) => {
                if (!placed.has(p)) throw new Error('missing');
                return new Uint8Array(await placed.get(p).arrayBuffer());
            },
        };
    }

    // A folder's handle (File System Access): its files, with their paths below the
    // folder's name as a folder picker gives them. The source keeps the handle, for the
    // page to keep.
    async function folderSource(handle) {
        const list = [];
        const walk = async (dir, prefix) => {
            const files = [];
            const dirs = [];
            for await (const entry of dir.values()) (entry.kind === 'file' ? files : dirs).push(entry);
            list.push(...await Promise.all(files.map(async (f) => ({ path: prefix + f.name, file: await f.getFile() }))));
            for (const d of dirs) await walk(d, prefix + d.name + '/');
        };
        await walk(handle, handle.name + '/');
        const source = fileSource(list);
        source.folder = handle;
        return source;
    }

    function httpSource() {
        const url = (p) => new URL(p.split('/').map(encodeURIComponent).join('/'), location.href).href;
        return {
            kind: 'http',
            placed: null,
            loose: [],
            folder: null,
            has: () => true,
            size: () => undefined,
            stat: () => null,
            job: (p) => ({ url: url(p) }),
            // Size, Last-Modified and the first bytes from one ranged request, without the
            // rest of the file (read only as far as needed where the server ignores ranges).
            probe: async (p) => {
                const r = await fetch(url(p), { cache: 'no-store', headers: { Range: 'bytes=0-' + (HEAD - 1) } });
                if (!r.ok) throw new Error('missing');
                const total = /\/(\d+)$/.exec(r.headers.get('content-range') || '');
                const size = r.status === 206 ? (total ? Number(total[1]) : NaN) : Number(r.headers.get('content-length') ?? NaN);
                const head = new Uint8Array(HEAD);
                let got = 0;
                const reader = r.body.getReader();
                while (got < HEAD) {
                    const { done, value } = await reader.read();
                    if (done) break;
                    head.set(value.subarray(0, HEAD - got), got);
                    got += value.length;
                }
                reader.cancel().catch(() => {});
                return { size, modified: r.headers.get('last-modified'), head: head.slice(0, Math.min(got, HEAD)) };
            },
            read: async (p) => {
                const r = await fetch(url(p), { cache: 'no-store' });
                if (!r.ok) throw new Error('missing');
                return new Uint8Array(await r.arrayBuffer());
            },
        };
    }

    // f over items, at most n at once; the results in the items' order.
    async function inTurn(items, n, f) {
        const out = new Array(items.length);
        let next = 0;
        const one = async () => {
            while (next < items.length) {
                const k = next++;
                out[k] = await f(items[k]);
            }
        };
        await Promise.all(Array.from({ length: Math.min(n, items.length) }, one));
        return out;
    }

    // ---- The check of the set.

    // What the listener can do about a refusal, said at its end.
    const ADVICE = {
        set: 'Unpack the set again from its zip, or ask the organiser for it again.',
        server: 'Tell the organiser, who must put the whole set on the server again.',
        folder: 'Choose the folder that holds test.json and this page (unpack the set\'s zip first, if it came as one).',
        page: 'Open the listen.html that came with this set (in its folder), or ask the organiser for the set again.',
        browser: 'Take the test in another browser (a current Chromium or Firefox).',
    };
    const damaged = (source) => (source.kind === 'http' ? ADVICE.server : ADVICE.set);

    function refuse(message, advice, problems = []) {
        setStatus('refused', 'This set cannot be used: ' + message + '. ' + advice, problems);
    }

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
        // A set of a later version needs the page that came with it.
        const otherPage = (message) => Object.assign(new Error(message), { advice: ADVICE.page });
        if (t.format !== 1 && t.format !== 2) throw otherPage('test.json has format ' + JSON.stringify(t.format) + ', which this page does not know');
        const method = t.format === 1 ? 'abchr' : t.method;
        const known = Object.keys(L.methods).map((m) => JSON.stringify(m));
        if (!Object.prototype.hasOwnProperty.call(L.methods, method)) {
            throw otherPage('test.json\'s method is ' + JSON.stringify(t.method) + ', not ' + known.slice(0, -1).join(', ') + ' or ' + known[known.length - 1]);
        }
        // How a switch sounds, and whether a training comes first: the method's own way
        // unless the set says.
        const switching = t.switch === undefined ? L.methods[method].switching || 'crossfade' : t.switch;
        if (switching !== 'fade' && switching !== 'crossfade') throw new Error('test.json\'s switch is ' + JSON.stringify(t.switch) + ', not "fade" or "crossfade"');
        const training = t.training === undefined ? false : t.training;
        if (typeof training !== 'boolean') throw new Error('test.json\'s training is ' + JSON.stringify(t.training) + ', not true or false');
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
                if (err.message === 'missing') throw Object.assign(new Error('there is no test.json'), { advice: ADVICE.folder });
                throw err;
            }
            try {
                sumsInfo = parseSums(await source.read('SHA256SUMS'));
            } catch (err) {
                throw new Error(err.message === 'missing' ? 'there is no SHA256SUMS beside test.json' : err.message);
            }
        } catch (err) {
            if (current()) refuse(err.message, err.advice || damaged(source));
            return null;
        }
        if (!current()) return null;
        const { sums, wavLines } = sumsInfo;
        const id = await L.hash.sha256(new TextEncoder().encode(wavLines));
        if (test.id !== null && test.id !== id) problems.push('test.json\'s id is not the SHA-256 of SHA256SUMS\'s WAV lines: test.json or SHA256SUMS was changed');
        test.id = id;
        const known = await L.verified.known(id);
        if (!current()) return null;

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

        // Progress by bytes where the sizes are known beforehand (files), else by files.
        const sized = source.kind === 'files';
        let total = 0;
        let done = 0;
        const advance = (n) => {
            done += n;
            progress.value = total ? Math.min(1, done / total) : 0;
            $('set-message').textContent = 'Checking the set\u2026 ' + Math.floor(100 * progress.value) + ' %';
        };

        // Each file's SHA-256 and its first bytes (for its header), and how it is known.
        const hashes = new Map();
        const heads = new Map();
        const unreadable = new Map();
        const fresh = [];

        // A file verified before in this browser, of the same size and modification time,
        // is taken as it was; over HTTP both come from a ranged request's headers, asked
        // only where there is something to compare them with.
        const toHash = [];
        const stats = await inTurn(expected.filter((p) => source.has(p)), 8, async (p) => {
            let stat = source.stat(p);
            if (!stat && known.has(p) && source.probe) {
                try {
                    stat = await source.probe(p);
                } catch (err) {
                    stat = null;
                }
            }
            return { p, stat };
        });
        if (!current()) return null;
        for (const { p, stat } of stats) {
            const before = known.get(p);
            if (before && stat && stat.modified && before.size === stat.size && before.modified === stat.modified) {
                hashes.set(p, before.hash);
                if (stat.head) heads.set(p, stat.head);
            } else {
                toHash.push(p);
            }
        }

        // Files the browser gave without their folder (placed below by name and content)
        // and those to hash, in one go.
        const jobs = [...source.loose.map((file, k) => ({ key: k, file })), ...toHash.map((p) => ({ key: p, ...source.job(p) }))];
        total = sized ? jobs.reduce((n, j) => n + j.file.size, 0) : jobs.length;
        const hashed = new Map();
        await L.hash.hashFiles(jobs, {
            wanted: current,
            onProgress: (bytes) => sized && advance(bytes),
            onDone: (key, r) => {
                hashed.set(key, r);
                if (!sized) advance(1);
            },
        });
        if (!current()) return null;

        const looseHash = source.loose.map((file, k) => ({ file, ...hashed.get(k) }));
        for (const l of looseHash.filter((x) => x.error)) problems.push(l.file.name + ': cannot be read (' + l.error + ')');
        looseHash.splice(0, looseHash.length, ...looseHash.filter((x) => !x.error));
        const place = (p, l) => {
            source.placed.set(p, l.file);
            hashes.set(p, l.hash);
            heads.set(p, l.head);
            fresh.push({ path: p, size: l.file.size, modified: String(l.file.lastModified), hash: l.hash });
            looseHash.splice(looseHash.indexOf(l), 1);
        };
        for (const p of expected) {
            if (!source.placed || source.placed.has(p)) continue;
            const name = baseName(p);
            const l = looseHash.find((x) => x.file.name === name && x.hash === sums.get(p));
            if (l) place(p, l);
        }
        for (const p of expected) {
            if (!source.placed || source.placed.has(p)) continue;
            const name = baseName(p);
            const open = expected.filter((q) => baseName(q) === name && !source.placed.has(q));
            const candidates = looseHash.filter((x) => x.file.name === name);
            if (open.length === 1 && candidates.length === 1) place(p, candidates[0]);
        }
        for (const l of looseHash) problems.push(l.file.name + ': a file of that name that matches none of the set\'s files');
        if (source.placed) {
            const samples = new Set(test.samples.map((s) => s.name));
            for (const p of source.placed.keys()) {
                const dir = p.slice(0, p.lastIndexOf('/'));
                if (/\.wav$/i.test(p) && samples.has(dir) && !listed.has(p)) problems.push(p + ': an extra file, which test.json does not list');
            }
        }

        for (const p of toHash) {
            const r = hashed.get(p) || { error: 'missing' };
            if (r.error) {
                unreadable.set(p, r.error);
                continue;
            }
            hashes.set(p, r.hash);
            heads.set(p, r.head);
            const stat = source.stat(p);
            const modified = stat ? stat.modified : r.modified;
            if (modified) fresh.push({ path: p, size: stat ? stat.size : r.size, modified, hash: r.hash });
        }

        for (const p of expected) {
            if (!hashes.has(p)) {
                const error = unreadable.get(p);
                problems.push(p + (!source.has(p) || !error || error === 'missing' ? ': missing' : ': cannot be read (' + error + ')'));
                continue;
            }
            if (hashes.get(p) !== sums.get(p)) {
                problems.push(p + ': changed (its SHA-256 is not the one in SHA256SUMS)');
                continue;
            }
            if (listed.has(p)) {
                let head = heads.get(p);
                let size = source.size(p);
                try {
                    if (!head) head = await source.head(p);
                } catch (err) {
                    problems.push(p + ': cannot be read (' + err.name + ')');
                    continue;
                }
                if (size === undefined) {
                    const r = hashed.get(p);
                    size = r ? r.size : stats.find((x) => x.p === p).stat.size;
                }
                problems.push(...headerProblems(p, head, size, listed.get(p)));
            }
            if (!current()) return null;
        }
        await L.verified.remember(id, fresh.filter((f) => f.hash === sums.get(f.path)));
        const fileProblems = problems.length;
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
            refuse(problems.length === 1 ? 'one problem' : problems.length + ' problems', fileProblems ? damaged(source) : ADVICE.browser, problems);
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

    L.set = { sha256Script: L.hash.sha256Script, sha256: L.hash.sha256, fileSource, folderSource, httpSource, checkSet, setStatus };
})(window.alignexListenParts);
