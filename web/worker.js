// The page's worker: runs one alignex5 command line in a fresh instance of the module
// (createAlignex, from alignex5_web.js, which the site's build puts after this code) and
// reports back as it goes. Messages to the page:
//   {type: 'progress', fraction, stage}     now and then while the program runs
//   {type: 'match', ...}                    a compare file's picture, after its search; its
//                                           curve may come later (curvePending)
//   {type: 'done', code, stdout, outputs, result}
//                                           stdout as bytes; outputs [{name, blob}]: as soon
//                                           as the outputs are written; result: the run's
//                                           results as data (curves.cpp), null if none came
//   {type: 'curve', index, curve}           a pending curve (null: none could be made)
//   {type: 'finished'}                      the module has ended; no more curves come
//   {type: 'failed', message, stdout}       the module stopped or could not start
// The page starts the worker of its next run ahead of time and sends {type: 'prepare'}:
// the module is made then, so that a run does not wait for it; {type: 'run', args, files,
// wav} runs. Tests may add readAheadBytes, readPieceBytes and readWindowBytes (for
// READ_AHEAD_BYTES, the size of the pieces and READ_WINDOW) and curveHelper: false (the
// curves computed by the run itself).
//
// The curves are computed beside the run: the worker starts a helper worker of the same
// code (named HELPER_NAME), with a module of its own, and hands it the samples of each
// curve after its search. The helper's curves come while the program runs; they are passed
// on to the page when it has ended, and 'finished' follows the last of them.
//
// The chosen files are mounted read-only (WORKERFS). Those that fit READ_AHEAD_BYTES
// together are read whole before the run, all at once; the others where they lie, a window
// at a time. The program writes each output next to its input, so the run folder /run is in
// memory (MEMFS) and holds a link to each mounted input under its own name; the outputs
// are made there beside the links, and each becomes a Blob once it has its name.

// Bytes read from a chosen file at a time, and how many files keep their window: the
// browser reads a file in large pieces several times faster than in small ones, the
// analysis reads two files side by side, and no more than this of any file is in memory.
// A file's first window is small (the headers are all read before the samples), the next
// ones large, from the file's start while that holds the position: a file that fits is
// read once for the analysis and its output.
const READ_WINDOW_FIRST = 1 << 20;
const READ_WINDOW = 64 << 20;
const WINDOWS_KEPT = 2;
// The browser reads several files at once about three times as fast as one after the
// other, and a file kept whole is read once for the analysis and its output: the files are
// read so while they take no more than this together (in the order given), each until its
// output is written.
const READ_AHEAD_BYTES = 1 << 30;
// One or two files are read faster in pieces read at once than whole (more files at once
// are not): the files read whole are cut so that about this many pieces are read
// together, none smaller than READ_PIECE_MIN.
const READ_AHEAD_PIECES = 6;
const READ_PIECE_MIN = 4 << 20;
// Messages about progress at most this often (milliseconds).
const PROGRESS_INTERVAL = 100;
// Reads that end within this many bytes of a file's start are those of its header.
const HEADER_BYTES = 1 << 16;
const RUN_DIR = '/run';
const HELPER_NAME = 'alignex5-curves';
// Points of a curve: the searched offsets -4410 .. 8819 (SEARCH_OFFSETS of the program).
const CURVE_POINTS = 13230;

function outputName(inputName, wav) {
    const stem = /\.(wav|WAV)$/.test(inputName) ? inputName.slice(0, -4) : inputName;
    return stem + (wav ? '.final.wav' : '.raw');
}

// Progress through a run: each input is read once for the analysis and once more for its
// output, and each compare file is searched in between (counted as much as reading it,
// about what a search costs on music). The writing starts after the summary's last line.
function makeProgress(files, wav) {
    const sizes = new Map(files.map((f) => [f.name, f.size]));
    const analysisRead = new Map();
    const outputRead = new Map();
    const total = 2 * files.reduce((sum, f) => sum + f.size, 0) + files.slice(1).reduce((sum, f) => sum + f.size, 0) + 1;
    let searched = 0;
    let writing = false;
    let stage = 'Reading the headers';
    let recent = new Set();
    let last = 0;
    const report = (force) => {
        const now = performance.now();
        if (!force && now - last < PROGRESS_INTERVAL) return;
        last = now;
        let done = searched;
        for (const n of analysisRead.values()) done += n;
        for (const n of outputRead.values()) done += n;
        self.postMessage({ type: 'progress', fraction: Math.min(1, done / total), stage });
        recent = new Set();
    };
    return {
        read(name, end) {
            if (!sizes.has(name)) return;
            const seen = writing ? outputRead : analysisRead;
            seen.set(name, Math.max(seen.get(name) || 0, Math.min(end, sizes.get(name))));
            // The headers' reads leave the stage as it is.
            if (end <= HEADER_BYTES) return;
            recent.add(name);
            const names = [...recent];
            stage = writing ? 'Writing ' + names.map((n) => outputName(n, wav)).join(', ') : 'Decoding ' + names.join(' and ');
            report(false);
        },
        searchStarting(index) {
            stage = 'Searching the offset of ' + (files[index] ? files[index].name : 'file ' + index);
            report(true);
        },
        searchDone(index) {
            if (files[index]) searched += files[index].size;
            report(true);
        },
        writingStarts() {
            writing = true;
            stage = 'Writing the outputs';
            report(true);
        },
    };
}

// What is read before the run, all at once: the files that fit READ_AHEAD_BYTES whole (in
// pieces), and of the original and the first compare file (which the analysis decodes side
// by side) the first window when they are not read whole. Maps a file's name to {bytes}
// (a window from the start) or {pieces, piece} (the whole file, `piece` bytes a piece). A
// file that cannot be read so is read as ever, and the program meets what that read meets.
function readAhead(files, sizes) {
    let room = sizes.ahead;
    const whole = files.map((f) => {
        const fits = f.size <= room;
        if (fits) room -= f.size;
        return fits;
    });
    const count = Math.max(1, Math.ceil(READ_AHEAD_PIECES / Math.max(1, whole.filter((w) => w).length)));
    return Promise.all(files.map((f, k) => {
        if (whole[k]) {
            const piece = sizes.piece > 0 ? sizes.piece : Math.max(READ_PIECE_MIN, Math.ceil(f.size / count));
            const parts = [];
            for (let at = 0; at < f.size; at += piece) parts.push(f.slice(at, Math.min(f.size, at + piece)).arrayBuffer());
            return Promise.all(parts).then((b) => [f.name, { pieces: b.map((p) => new Uint8Array(p)), piece }], () => null);
        }
        if (k > 1) return null;
        return f.slice(0, Math.min(f.size, sizes.window)).arrayBuffer().then((b) => [f.name, { bytes: new Uint8Array(b) }], () => null);
    })).then((read) => new Map(read.filter((r) => r)));
}

// Reads of mounted files come from the files read whole in `early`, and of the others
// through a window of READ_WINDOW bytes, kept for the files read last (the first one may
// be in `early`). Returns the function that lets go of a file read whole.
function installReads(WORKERFS, progress, early, sizes) {
    const reader = new FileReaderSync();
    const windows = new Map();
    const held = new Map();
    for (const [name, e] of early) {
        if (e.pieces) {
            held.set(name, e);
            early.delete(name);
        }
    }
    WORKERFS.stream_ops.read = function (stream, buffer, offset, length, position) {
        const node = stream.node;
        if (position >= node.size) return 0;
        const end = Math.min(position + length, node.size);
        const whole = held.get(node.name);
        let done = 0;
        if (whole) {
            while (position + done < end) {
                const at = position + done;
                const k = Math.floor(at / whole.piece);
                const piece = whole.pieces[k];
                const from = at - k * whole.piece;
                const n = piece ? Math.min(end - at, piece.length - from) : 0;
                if (n <= 0) break;
                buffer.set(piece.subarray(from, from + n), offset + done);
                done += n;
            }
            progress.read(node.name, end);
            return done;
        }
        while (position + done < end) {
            const at = position + done;
            let win = windows.get(node);
            if (!win && early.has(node.name)) {
                win = { start: 0, bytes: early.get(node.name).bytes };
                early.delete(node.name);
            }
            if (!win || at < win.start || at >= win.start + win.bytes.length) {
                const start = win && at < sizes.window ? 0 : at;
                const stop = Math.min(start + Math.max(win ? sizes.window : sizes.first, end - start), node.size);
                win = { start, bytes: new Uint8Array(reader.readAsArrayBuffer(node.contents.slice(start, stop))) };
            }
            windows.delete(node);
            windows.set(node, win);
            if (windows.size > WINDOWS_KEPT) windows.delete(windows.keys().next().value);
            const from = at - win.start;
            const n = Math.min(end - at, win.bytes.length - from);
            // A file that has become shorter since it was chosen ends here.
            if (n <= 0) break;
            buffer.set(win.bytes.subarray(from, from + n), offset + done);
            done += n;
        }
        progress.read(node.name, end);
        return done;
    };
    return (name) => held.delete(name);
}

// The module, made once per worker; its callbacks are those of the run under way.
let hooks = null;
let moduleReady = null;
function prepareModule() {
    if (!moduleReady) {
        moduleReady = createAlignex({
            stdin: () => null,
            stdout: (byte) => hooks && hooks.stdout(byte),
            stderr: () => {},
            onSearchStart: (index) => hooks && hooks.onSearchStart(index),
            onMatch: (match) => hooks && hooks.onMatch(match),
            onOutputsWritten: (code) => hooks && hooks.onOutputsWritten(code),
            onCurve: (c) => hooks && hooks.onCurve(c),
            onResult: (r) => hooks && hooks.onResult(r),
            onCurveSamples: (s) => (hooks ? hooks.onCurveSamples(s) : false),
        });
        // A module that did not start is reported by the run that waits for it.
        moduleReady.catch(() => {});
    }
    return moduleReady;
}

// The curve helper of this worker, or null; the indices of the curves handed to it and not
// yet come back, and what waits for them all.
let helper = null;
const helping = new Set();
let helpingDone = null;

function endHelping(index) {
    helping.delete(index);
    if (helping.size === 0 && helpingDone) helpingDone();
}

function startHelper() {
    if (helper || typeof alignexWorker !== 'function') return;
    try {
        // A worker from disk may start another only from a Blob of its own.
        const url = URL.createObjectURL(new Blob(['(' + alignexWorker.toString() + ')();'], { type: 'text/javascript' }));
        helper = new Worker(url, { name: HELPER_NAME });
    } catch (e) {
        helper = null;
        return;
    }
    helper.onmessage = (event) => {
        const m = event.data;
        if (m.type !== 'curve' || !helping.has(m.index)) return;
        self.postMessage({ type: 'curve', index: m.index, curve: m.curve }, m.curve ? [m.curve.buffer] : []);
        endHelping(m.index);
    };
    // A helper that stopped (out of memory, say) leaves its curves undrawn.
    helper.onerror = (event) => {
        event.preventDefault();
        helper = null;
        for (const index of [...helping]) {
            self.postMessage({ type: 'curve', index, curve: null });
            endHelping(index);
        }
    };
    helper.postMessage({ type: 'prepare' });
}

// Every curve handed to the helper has come back.
function helpedCurves() {
    return helping.size === 0 ? Promise.resolve() : new Promise((resolve) => {
        helpingDone = resolve;
    });
}

// The helper: the original's samples come once ({type: 'x'}, again when a longer stretch
// needs more), then each compare file's ({type: 'y'}), and each gives its curve back.
function helperMain() {
    let x = 0;
    let queue = Promise.resolve();
    const curveOf = (module, m) => {
        if (m.type === 'x') {
            module._free(x);
            x = module._malloc(4 * m.x.length);
            if (x) module.HEAPF32.set(m.x, x >>> 2);
            return;
        }
        if (m.type !== 'y') return;
        let curve = null;
        const y = module._malloc(4 * m.y.length);
        const out = module._malloc(4 * CURVE_POINTS);
        if (x && y && out) {
            module.HEAPF32.set(m.y, y >>> 2);
            if (module._web_helper_curve(x, y, m.stretchEnd, out)) {
                curve = module.HEAPF32.slice(out >>> 2, (out >>> 2) + CURVE_POINTS);
            }
        }
        module._free(y);
        module._free(out);
        self.postMessage({ type: 'curve', index: m.index, curve }, curve ? [curve.buffer] : []);
    };
    self.onmessage = (event) => {
        const m = event.data;
        if (!m) return;
        // A module that did not start or stopped gives no curve, and the run is not kept waiting.
        queue = queue.then(() => prepareModule()).then((module) => curveOf(module, m)).catch(() => {
            if (m.type === 'y') self.postMessage({ type: 'curve', index: m.index, curve: null });
        });
    };
}

async function runOnce(request) {
    const { args, files, wav } = request;
    const windowBytes = request.readWindowBytes > 0 ? request.readWindowBytes : READ_WINDOW;
    const sizes = {
        ahead: request.readAheadBytes >= 0 ? request.readAheadBytes : READ_AHEAD_BYTES,
        piece: request.readPieceBytes > 0 ? request.readPieceBytes : 0,
        window: windowBytes,
        first: Math.min(READ_WINDOW_FIRST, windowBytes),
    };
    const useHelper = request.curveHelper !== false;
    const early = readAhead(files, sizes);
    const progress = makeProgress(files, wav);
    // Each output's input, which nothing reads once the output is written.
    const expected = new Map(files.map((f) => [outputName(f.name, wav), f.name]));
    const finished = new Map();
    const stdout = [];
    let line = [];
    let outputBytes = 0;
    // stdout comes line by line: the summary tells the length of every output, so that
    // each is given its whole size at once instead of growing (and being copied) step by step.
    const onLine = (text) => {
        const length = /^usable length\s*:\s*(\d+)/.exec(text);
        if (length) outputBytes = 4 * Number(length[1]) + (wav ? 44 : 0);
        if (/^original rate\s*:/.test(text)) progress.writingStarts();
    };
    let done = false;
    let result = null;
    let module;
    // Outputs are offered only for a finished run, in command-line order.
    const reportDone = (code) => {
        if (done) return;
        done = true;
        const outputs = [];
        if (code === 0) {
            for (const f of files) {
                const name = outputName(f.name, wav);
                if (finished.has(name) && !outputs.some((o) => o.name === name)) outputs.push({ name, blob: finished.get(name) });
            }
        }
        self.postMessage({ type: 'done', code, stdout: new Uint8Array(stdout), outputs, result });
    };
    hooks = {
        stdout: (byte) => {
            if (byte === null) return;
            stdout.push(byte);
            line.push(byte);
            if (byte === 10) {
                onLine(new TextDecoder().decode(new Uint8Array(line)));
                line = [];
            }
        },
        onSearchStart: (index) => progress.searchStarting(index),
        onMatch: (match) => {
            progress.searchDone(match.index);
            const transfer = [match.curve, match.original, match.aligned].filter((a) => a).map((a) => a.buffer);
            self.postMessage(Object.assign({ type: 'match' }, match), transfer);
        },
        // The program's last step is the writer: its result is the exit code. Which file a
        // failed write concerns is known when the program returns, and reported then.
        onOutputsWritten: (code) => {
            if (code === 0) reportDone(code);
        },
        onResult: (r) => {
            result = r;
        },
        onCurve: (c) => self.postMessage({ type: 'curve', index: c.index, curve: c.curve }, c.curve ? [c.curve.buffer] : []),
        // Copies of the samples to the helper (the original's only when it has too few).
        // Without memory for them the run makes the curve itself, as without a helper; the
        // original's copy is sent with the first curve that the helper gets.
        onCurveSamples: (s) => {
            if (!helper || !useHelper) return false;
            const heap = module.HEAPF32;
            let x = null;
            let y = null;
            try {
                if (s.xLen > 0) x = heap.slice(s.x >>> 2, (s.x >>> 2) + s.xLen);
                y = heap.slice(s.y >>> 2, (s.y >>> 2) + s.yLen);
            } catch (e) {
                return false;
            }
            if (x) helper.postMessage({ type: 'x', x }, [x.buffer]);
            helper.postMessage({ type: 'y', index: s.index, y, stretchEnd: s.stretchEnd }, [y.buffer]);
            helping.add(s.index);
            return true;
        },
    };
    try {
        module = await prepareModule();
    } catch (e) {
        self.postMessage({ type: 'failed', message: 'The WebAssembly module did not start: ' + e });
        return;
    }
    const FS = module.FS;
    const { MEMFS, WORKERFS } = FS.filesystems;
    const release = installReads(WORKERFS, progress, await early, sizes);
    FS.mkdir('/in');
    FS.mount(WORKERFS, { files }, '/in');
    const runDir = FS.mkdir(RUN_DIR);
    for (const f of files) FS.symlink('/in/' + f.name, RUN_DIR + '/' + f.name);
    FS.chdir(RUN_DIR);

    const expand = MEMFS.expandFileStorage;
    MEMFS.expandFileStorage = function (node, capacity) {
        return expand.call(this, node, node.parent === runDir ? Math.max(capacity, outputBytes) : capacity);
    };
    // An output takes its name only once it is complete (the program writes a temporary
    // file and renames it); from then on it lives in a Blob, not in the module's folder.
    const rename = FS.rename;
    FS.rename = function (from, to) {
        rename.call(this, from, to);
        const name = to.startsWith(RUN_DIR + '/') ? to.slice(RUN_DIR.length + 1) : to;
        if (!expected.has(name)) return;
        const node = FS.lookupPath(RUN_DIR + '/' + name, { follow: false }).node;
        const bytes = node.contents ? node.contents.subarray(0, node.usedBytes) : new Uint8Array(0);
        finished.set(name, new Blob([bytes], { type: wav ? 'audio/wav' : 'application/octet-stream' }));
        node.contents = null;
        node.usedBytes = 0;
        release(expected.get(name));
    };

    let code;
    try {
        code = module.callMain(args);
    } catch (e) {
        // An abort (for example memory exhausted at 4 GiB) ends the instance, not the page.
        if (done) {
            await helpedCurves();
            self.postMessage({ type: 'finished' });
        } else {
            self.postMessage({ type: 'failed', message: 'The program stopped: ' + e, stdout: new Uint8Array(stdout) });
        }
        return;
    }
    reportDone(code);
    await helpedCurves();
    self.postMessage({ type: 'finished' });
}

if (self.name === HELPER_NAME) {
    helperMain();
} else {
    self.onmessage = (event) => {
        if (!event.data) return;
        if (event.data.type === 'prepare' || event.data.type === 'run') startHelper();
        if (event.data.type === 'prepare') prepareModule();
        if (event.data.type === 'run') runOnce(event.data);
    };
}
