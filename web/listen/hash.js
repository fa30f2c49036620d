// The SHA-256 of the set's files, in workers: several files at once, each hashed as it is
// read. Web Crypto where the page has it (a file, HTTPS, localhost), else this script's own
// SHA-256, which plain HTTP leaves the page to. The workers run the code of `kit` from a
// Blob: a page from disk can start a worker from nothing else, and the page is one file.

'use strict';

(function (L) {
    // All a worker needs, in one function with nothing from outside it; the page calls it
    // too, for its own SHA-256 and for hashing where no worker starts.
    function kit(scope) {
        const K = new Int32Array([
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        ]);
        const W = new Int32Array(64);

        // The 64-byte blocks of p from `at` to `end` into the state H. Words are put
        // together from bytes (big-endian, any alignment); the rounds go eight at a
        // step with the eight working words renamed instead of moved.
        function blocks(H, p, at, end) {
            let h0 = H[0], h1 = H[1], h2 = H[2], h3 = H[3], h4 = H[4], h5 = H[5], h6 = H[6], h7 = H[7];
            for (; at < end; at += 64) {
                for (let i = 0, j = at; i < 16; i++, j += 4) W[i] = (p[j] << 24) | (p[j + 1] << 16) | (p[j + 2] << 8) | p[j + 3];
                for (let i = 16; i < 64; i++) {
                    const x = W[i - 15];
                    const y = W[i - 2];
                    W[i] = ((((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)) + W[i - 7] +
                        (((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10)) + W[i - 16]) | 0;
                }
                let a = h0, b = h1, c = h2, d = h3, e = h4, f = h5, g = h6, h = h7;
                for (let i = 0; i < 64; i += 8) {
                    h = (h + (((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) + (g ^ (e & (f ^ g))) + K[i] + W[i]) | 0;
                    d = (d + h) | 0;
                    h = (h + (((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) + ((a & b) | (c & (a | b)))) | 0;
                    g = (g + (((d >>> 6) | (d << 26)) ^ ((d >>> 11) | (d << 21)) ^ ((d >>> 25) | (d << 7))) + (f ^ (d & (e ^ f))) + K[i + 1] + W[i + 1]) | 0;
                    c = (c + g) | 0;
                    g = (g + (((h >>> 2) | (h << 30)) ^ ((h >>> 13) | (h << 19)) ^ ((h >>> 22) | (h << 10))) + ((h & a) | (b & (h | a)))) | 0;
                    f = (f + (((c >>> 6) | (c << 26)) ^ ((c >>> 11) | (c << 21)) ^ ((c >>> 25) | (c << 7))) + (e ^ (c & (d ^ e))) + K[i + 2] + W[i + 2]) | 0;
                    b = (b + f) | 0;
                    f = (f + (((g >>> 2) | (g << 30)) ^ ((g >>> 13) | (g << 19)) ^ ((g >>> 22) | (g << 10))) + ((g & h) | (a & (g | h)))) | 0;
                    e = (e + (((b >>> 6) | (b << 26)) ^ ((b >>> 11) | (b << 21)) ^ ((b >>> 25) | (b << 7))) + (d ^ (b & (c ^ d))) + K[i + 3] + W[i + 3]) | 0;
                    a = (a + e) | 0;
                    e = (e + (((f >>> 2) | (f << 30)) ^ ((f >>> 13) | (f << 19)) ^ ((f >>> 22) | (f << 10))) + ((f & g) | (h & (f | g)))) | 0;
                    d = (d + (((a >>> 6) | (a << 26)) ^ ((a >>> 11) | (a << 21)) ^ ((a >>> 25) | (a << 7))) + (c ^ (a & (b ^ c))) + K[i + 4] + W[i + 4]) | 0;
                    h = (h + d) | 0;
                    d = (d + (((e >>> 2) | (e << 30)) ^ ((e >>> 13) | (e << 19)) ^ ((e >>> 22) | (e << 10))) + ((e & f) | (g & (e | f)))) | 0;
                    c = (c + (((h >>> 6) | (h << 26)) ^ ((h >>> 11) | (h << 21)) ^ ((h >>> 25) | (h << 7))) + (b ^ (h & (a ^ b))) + K[i + 5] + W[i + 5]) | 0;
                    g = (g + c) | 0;
                    c = (c + (((d >>> 2) | (d << 30)) ^ ((d >>> 13) | (d << 19)) ^ ((d >>> 22) | (d << 10))) + ((d & e) | (f & (d | e)))) | 0;
                    b = (b + (((g >>> 6) | (g << 26)) ^ ((g >>> 11) | (g << 21)) ^ ((g >>> 25) | (g << 7))) + (a ^ (g & (h ^ a))) + K[i + 6] + W[i + 6]) | 0;
                    f = (f + b) | 0;
                    b = (b + (((c >>> 2) | (c << 30)) ^ ((c >>> 13) | (c << 19)) ^ ((c >>> 22) | (c << 10))) + ((c & d) | (e & (c | d)))) | 0;
                    a = (a + (((f >>> 6) | (f << 26)) ^ ((f >>> 11) | (f << 21)) ^ ((f >>> 25) | (f << 7))) + (h ^ (f & (g ^ h))) + K[i + 7] + W[i + 7]) | 0;
                    e = (e + a) | 0;
                    a = (a + (((b >>> 2) | (b << 30)) ^ ((b >>> 13) | (b << 19)) ^ ((b >>> 22) | (b << 10))) + ((b & c) | (d & (b | c)))) | 0;
                }
                h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
                h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + h) | 0;
            }
            H[0] = h0; H[1] = h1; H[2] = h2; H[3] = h3; H[4] = h4; H[5] = h5; H[6] = h6; H[7] = h7;
        }

        // A SHA-256 fed piece by piece: what does not fill a block waits for the next piece.
        function hasher() {
            const H = new Int32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
            const held = new Uint8Array(128);
            let heldLength = 0;
            let length = 0;
            return {
                update(bytes) {
                    length += bytes.length;
                    let at = 0;
                    if (heldLength) {
                        at = Math.min(64 - heldLength, bytes.length);
                        held.set(bytes.subarray(0, at), heldLength);
                        heldLength += at;
                        if (heldLength < 64) return;
                        blocks(H, held, 0, 64);
                        heldLength = 0;
                    }
                    const end = at + ((bytes.length - at) & ~63);
                    blocks(H, bytes, at, end);
                    held.set(bytes.subarray(end));
                    heldLength = bytes.length - end;
                },
                hex() {
                    const n = heldLength < 56 ? 64 : 128;
                    held.fill(0, heldLength);
                    held[heldLength] = 0x80;
                    const hi = Math.floor(length / 2 ** 29);
                    const lo = (length * 8) >>> 0;
                    for (let k = 0; k < 4; k++) {
                        held[n - 8 + k] = hi >>> (24 - 8 * k);
                        held[n - 4 + k] = lo >>> (24 - 8 * k);
                    }
                    blocks(H, held, 0, n);
                    return Array.from(H, (x) => (x >>> 0).toString(16).padStart(8, '0')).join('');
                },
            };
        }

        // In pieces: V8 runs a loop that it optimised while inside it at half the speed of
        // a function it optimised between calls.
        function sha256Script(bytes) {
            const h = hasher();
            for (let at = 0; at < bytes.length; at += 1 << 16) h.update(bytes.subarray(at, at + (1 << 16)));
            return h.hex();
        }

        const hexOf = (digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');

        // One file: {id, file} or {id, url}, its first `head` bytes kept for the header's
        // check, hashed by Web Crypto if `crypto` says the page has it (the worker may have
        // it where the page has not). Tells `post` of the bytes read as they come, then
        // the hash, the size and, over HTTP, Last-Modified; or the error.
        async function job(m, post) {
            let modified = null;
            let body = m.file;
            try {
                if (m.url) {
                    const r = await fetch(m.url, { cache: 'no-store' });
                    if (!r.ok) {
                        post({ id: m.id, error: r.status === 404 ? 'missing' : 'HTTP ' + r.status });
                        return;
                    }
                    modified = r.headers.get('last-modified');
                    body = r;
                }
                let hash;
                let head;
                let size = 0;
                if (m.crypto && scope.crypto && scope.crypto.subtle) {
                    const bytes = new Uint8Array(await body.arrayBuffer());
                    post({ id: m.id, progress: bytes.length });
                    hash = hexOf(await scope.crypto.subtle.digest('SHA-256', bytes));
                    head = bytes.slice(0, m.head);
                    size = bytes.length;
                } else {
                    const reader = (m.url ? body.body : body.stream()).getReader();
                    const h = hasher();
                    head = new Uint8Array(m.head);
                    let unsaid = 0;
                    for (;;) {
                        const { done, value } = await reader.read();
                        if (done) break;
                        h.update(value);
                        if (size < m.head) head.set(value.subarray(0, m.head - size), size);
                        size += value.length;
                        unsaid += value.length;
                        // Told by the megabyte: a message per piece read would cost more than its hashing.
                        if (unsaid >= 1 << 20) {
                            post({ id: m.id, progress: unsaid });
                            unsaid = 0;
                        }
                    }
                    if (unsaid) post({ id: m.id, progress: unsaid });
                    hash = h.hex();
                    head = head.slice(0, Math.min(size, m.head));
                }
                post({ id: m.id, hash, head, size, modified }, [head.buffer]);
            } catch (err) {
                post({ id: m.id, error: err.name === 'NotFoundError' ? 'missing' : err.name || String(err) });
            }
        }

        function serve() {
            scope.onmessage = (e) => job(e.data, (message, transfer) => scope.postMessage(message, transfer || []));
        }

        return { sha256Script, hasher, job, serve, hexOf };
    }

    const K = kit(self);
    const HEAD = 1 << 16;
    // Since the page was opened: files hashed, of them by the page itself (no worker
    // started), and workers that answered. The page's tests count them.
    const counts = { files: 0, byPage: 0, workers: 0 };

    async function sha256(bytes) {
        if (!(window.crypto && crypto.subtle)) return K.sha256Script(bytes);
        return K.hexOf(await crypto.subtle.digest('SHA-256', bytes));
    }

    let workerUrl = null;
    function startWorker() {
        if (!workerUrl) workerUrl = URL.createObjectURL(new Blob(['\'use strict\';\n(' + kit.toString() + ')(self).serve();\n'], { type: 'text/javascript' }));
        return new Worker(workerUrl);
    }

    // Enough workers to keep reading and hashing side by side on most machines, and no
    // more: beyond that the disk or the server is the limit.
    const workerCount = () => Math.max(2, Math.min(6, (navigator.hardwareConcurrency || 4) - 1));

    // Hashes `jobs` ({key, file} or {key, url}), several at once; calls onProgress(bytes)
    // as bytes are read and onDone(key, result) for each: {hash, head, size, modified}
    // or {error}. Stops handing out files once `wanted()` turns false. Where no worker
    // starts (a browser or a policy that allows none), the page hashes them itself.
    function hashFiles(jobs, { onProgress = () => {}, onDone = () => {}, wanted = () => true } = {}) {
        const useCrypto = Boolean(window.crypto && crypto.subtle);
        const all = jobs.map((j, id) => ({ ...j, id, done: false }));
        const pending = all.slice();
        let finished = 0;
        return new Promise((resolve) => {
            const workers = [];
            const end = () => {
                for (const w of workers) w.terminate();
                workers.length = 0;
                resolve();
            };
            if (!all.length) {
                end();
                return;
            }
            const message = (j) => ({ id: j.id, file: j.file, url: j.url, head: HEAD, crypto: useCrypto });
            const onMessage = (m) => {
                const j = all[m.id];
                if (j.done || !wanted()) return;
                if (m.progress !== undefined) {
                    onProgress(m.progress);
                    return;
                }
                j.done = true;
                finished += 1;
                onDone(j.key, m.error ? { error: m.error } : { hash: m.hash, head: m.head, size: m.size, modified: m.modified });
                if (finished === all.length) end();
            };
            const take = () => {
                if (!wanted()) {
                    end();
                    return null;
                }
                const j = pending.shift();
                if (j) counts.files += 1;
                return j || null;
            };
            const byPage = async () => {
                for (let j = take(); j; j = take()) {
                    counts.byPage += 1;
                    await K.job(message(j), onMessage);
                }
            };
            // Each worker takes the next file when it has finished one; a worker that fails
            // gives its file back, and the page hashes what is left once none is running.
            const feed = (w) => {
                w.current = take();
                if (w.current) w.postMessage(message(w.current));
            };
            try {
                for (let k = 0; k < Math.min(workerCount(), all.length); k++) {
                    const w = startWorker();
                    w.onmessage = (e) => {
                        if (!w.answered) counts.workers += 1;
                        w.answered = true;
                        onMessage(e.data);
                        if (e.data.progress === undefined && workers.includes(w)) feed(w);
                    };
                    w.onerror = (e) => {
                        e.preventDefault();
                        if (!workers.includes(w)) return;
                        w.terminate();
                        workers.splice(workers.indexOf(w), 1);
                        if (w.current && !w.current.done) {
                            counts.files -= 1;
                            pending.unshift(w.current);
                        }
                        if (!workers.length) byPage();
                    };
                    workers.push(w);
                }
            } catch (err) {
                for (const w of workers) w.terminate();
                workers.length = 0;
            }
            if (!workers.length) byPage();
            else for (const w of workers) feed(w);
        });
    }

    // Blobs hashed as the set's files are: their hashes, in order.
    async function hashBlobs(blobs) {
        const out = [];
        await hashFiles(blobs.map((file, key) => ({ key, file })), { onDone: (key, r) => (out[key] = r.error ? 'error: ' + r.error : r.hash) });
        return out;
    }

    L.hash = { sha256Script: K.sha256Script, sha256, hashFiles, hashBlobs, HEAD, counts: () => ({ ...counts }) };
})(window.alignexListenParts);
