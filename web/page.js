// The page: chooses the files and options, runs alignex5 in a Web Worker, and shows what
// it printed, a table, a picture of each match and the outputs to download.
// Scripts loaded before this one: uPlot (charts), fflate (zip), alignex5-worker.js
// (alignexWorker, the worker's whole code, which becomes a Blob: a page opened from disk
// may start no worker from a file) and verdict.js (alignexVerdict, the curve's caption).

'use strict';

(function () {
    const OPTIONS = [
        ['opt-wav', '-wav'],
        ['opt-flat', '-flat'],
        ['opt-clip', '-clip'],
        ['opt-diff', '-diff'],
        ['opt-nosse', '-nosse'],
    ];
    // The program's exit codes: made from src/driver/exit_codes.cpp by exit_code_docs --fix.
    const EXIT_MEANINGS = {
        0: 'success',
        1: 'more than 14 arguments',
        2: 'the processor has no MMX',
        12: 'a file name that cannot be used, or a file that cannot be opened',
        13: 'not a RIFF file, or no fmt chunk',
        14: 'a format other than integer PCM, IEEE float or extensible',
        15: 'not two channels',
        16: 'a sampling rate outside 2000 to 192000 Hz, or a sample width other than 16 or 32 bits',
        17: 'no data chunk, one that starts beyond 2 GiB, or a chunk before it that is longer than the file',
        20: 'an input shorter than 17640 frames',
        21: "an input's sampling rate differs from the original's",
        22: 'no file argument',
        31: 'decoding the original failed: out of memory',
        32: 'decoding the original failed: read error',
        33: 'decoding the original failed: unknown filter',
        41: 'decoding a compare file failed: out of memory',
        42: 'decoding a compare file failed: read error',
        43: 'decoding a compare file failed: unknown filter',
        51: 'the search failed: the sampling rates differ',
        52: 'the search failed: the original is not a number',
        53: 'the search failed: the original is silent (or too short to compare)',
        54: 'the search failed: internal range error',
        55: 'the search failed: a compare file is not a number',
        56: 'the search failed: a compare file is silent',
        57: 'the search failed: index out of bounds',
        60: 'no memory for the -diff reference',
        61: 'an output file cannot be created, or would replace a file it may not',
        62: "a write error while writing a float input's output",
        63: "a write error while writing an integer input's output",
        64: 'a read error while writing the outputs',
    };
    // The end of the exit codes.
    // The program takes at most this many arguments, its options counted among them.
    const MAX_ARGUMENTS = 14;
    // The zip format without its 64-bit extension holds less than 4 GiB.
    const ZIP_LIMIT = 0xffffffff - (1 << 20);
    // Outputs up to this size together are zipped right away.
    const ZIP_AT_ONCE = 512 << 20;
    // Outputs shorter than this part of the original are worth a word.
    const SHORT_OUTPUT = 0.9;
    // The zip's note on the outputs that may not match.
    const ZIP_NOTE = 'alignex5-warnings.txt';

    const $ = (id) => document.getElementById(id);
    const state = {
        original: null,
        compares: [],
        running: false,
        urls: [],
        charts: [],
        matches: new Map(),
        workerUrl: null,
        worker: null,
        spare: null,
        // What the last run said about one of the chosen files: {file, text}.
        fileProblem: null,
        // The last removed compare file, for its undo: {file, index}.
        removed: null,
    };
    // What the last run left, for a look from the browser's console (and the page's test).
    window.alignexLastRun = null;

    function formatSize(bytes) {
        if (bytes >= 1 << 30) return (bytes / (1 << 30)).toFixed(2) + ' GiB';
        if (bytes >= 1 << 20) return (bytes / (1 << 20)).toFixed(1) + ' MiB';
        if (bytes >= 1 << 10) return (bytes / (1 << 10)).toFixed(1) + ' KiB';
        return bytes + ' bytes';
    }

    function shellWord(word) {
        return /^[A-Za-z0-9._+\/-]+$/.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
    }

    function exitMeaning(code) {
        return EXIT_MEANINGS[code] || 'see the manual';
    }

    function plural(n, one, many) {
        return n + ' ' + (n === 1 ? one : many);
    }

    function tickedOptions() {
        return OPTIONS.filter(([id]) => $(id).checked).map(([, option]) => option);
    }

    function commandArgs() {
        const args = tickedOptions();
        if (state.original) args.push(state.original.name);
        for (const f of state.compares) args.push(f.name);
        return args;
    }

    // Compare files that fit beside the original and the ticked options.
    function compareLimit() {
        return MAX_ARGUMENTS - 1 - tickedOptions().length;
    }

    function isWavName(name) {
        return /\.wav$/i.test(name);
    }

    // The program's output name beside the input: ".wav" or ".WAV" (only these) is dropped.
    function outputName(name, wav) {
        const stem = /\.(wav|WAV)$/.test(name) ? name.slice(0, -4) : name;
        return stem + (wav ? '.final.wav' : '.raw');
    }

    // Equal but for the case of ASCII letters: the program takes such names for one file,
    // as every file system that ignores case does.
    function sameButCase(a, b) {
        const fold = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
        return fold(a) === fold(b);
    }

    // What keeps the chosen files from one run: two of one name, outputs of one name (or of
    // names that differ in case alone, which the program refuses with exit code 61), or an
    // output that would replace a chosen file.
    function nameProblem() {
        const files = [state.original, ...state.compares].filter((f) => f);
        const wav = $('opt-wav').checked;
        for (let j = 0; j < files.length; j++) {
            for (let k = 0; k < j; k++) {
                const a = files[k].name;
                const b = files[j].name;
                if (a === b) return 'Two chosen files are both named ' + a + ': their outputs would take one name. Rename one of them.';
                const oa = outputName(a, wav);
                const ob = outputName(b, wav);
                if (oa === ob) {
                    return a + ' and ' + b + ' would both write ' + oa + '. Rename one of them.';
                }
                if (sameButCase(oa, ob)) {
                    return a + ' and ' + b + ' differ only in case: their outputs ' + oa + ' and ' + ob +
                        ' would be one file where case is ignored, so the program refuses them (exit code 61). Rename one of them.';
                }
            }
        }
        for (const f of files) {
            const out = outputName(f.name, wav);
            const input = files.find((g) => g !== f && sameButCase(g.name, out));
            if (input) return 'The output of ' + f.name + ', ' + out + ', would replace the chosen file ' + input.name + '. Rename one of them.';
        }
        return null;
    }

    // Why Run cannot be pressed now, or '' when it can.
    function runReason() {
        if (state.running) return 'A run is under way: wait for its end or cancel it.';
        if (!state.original) return 'Choose the original WAV file first.';
        if (state.compares.length === 0) return 'Add at least one compare file.';
        const limit = compareLimit();
        if (state.compares.length > limit) {
            const options = tickedOptions();
            return 'Too many compare files: the program takes at most ' + MAX_ARGUMENTS + ' arguments, options counted, so with ' +
                (options.length ? options.join(' ') : 'no option') + ' ticked at most ' + plural(limit, 'compare file fits', 'compare files fit') +
                '. Remove ' + (state.compares.length - limit) + ' of them' + (options.length ? ' or untick an option.' : '.');
        }
        const names = nameProblem();
        return names ? names : '';
    }

    function button(text, label, onClick) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = text;
        b.setAttribute('aria-label', label);
        b.addEventListener('click', onClick);
        return b;
    }

    // A move at the end of the list does nothing, but its button keeps the focus: a button
    // that became disabled would drop it onto the next control, Remove.
    function moveButton(text, label, control, blocked, onMove) {
        const b = button(text, label, () => {
            if (b.getAttribute('aria-disabled') !== 'true') onMove();
        });
        b.dataset.control = control;
        if (blocked) b.setAttribute('aria-disabled', 'true');
        return b;
    }

    function problemNote(file) {
        if (!state.fileProblem || state.fileProblem.file !== file) return null;
        return cell('span', state.fileProblem.text, 'file-problem');
    }

    // After a list change the keyboard focus goes back to the same control of the item
    // it concerned; after a removal, to the list.
    function renderChoice(focus) {
        const locked = state.running;
        $('original-name').textContent = state.original
            ? state.original.name + ' (' + formatSize(state.original.size) + ')'
            : 'none chosen';
        const originalNote = $('original-problem');
        originalNote.replaceChildren();
        const note = problemNote(state.original);
        if (note) originalNote.append(note);
        const list = $('compare-list');
        list.replaceChildren();
        state.compares.forEach((f, k) => {
            const li = document.createElement('li');
            li.dataset.file = f.name;
            const name = document.createElement('span');
            name.className = 'file-name';
            name.textContent = f.name + ' (' + formatSize(f.size) + ')';
            li.append(name);
            const controls = document.createElement('span');
            controls.className = 'file-controls';
            const up = moveButton('\u2191', 'Move ' + f.name + ' up', 'up', k === 0, () => move(k, -1, 'up'));
            const down = moveButton('\u2193', 'Move ' + f.name + ' down', 'down', k === state.compares.length - 1, () => move(k, 1, 'down'));
            const original = button('Use as original', 'Use ' + f.name + ' as the original', () => useAsOriginal(k));
            original.dataset.control = 'original';
            const remove = button('Remove', 'Remove ' + f.name, () => removeCompare(k));
            remove.dataset.control = 'remove';
            for (const b of [up, down, original, remove]) b.disabled = locked;
            controls.append(up, down, original, remove);
            li.append(controls);
            const problem = problemNote(f);
            if (problem) li.append(problem);
            list.append(li);
        });
        $('compare-none').hidden = state.compares.length > 0;
        const limit = compareLimit();
        $('compare-limit').textContent = 'up to ' + plural(limit, 'file', 'files') + ' with the ticked options';
        $('original').disabled = locked;
        $('compares').disabled = locked;
        for (const [id] of OPTIONS) $(id).disabled = locked;
        $('undo-remove').hidden = !state.removed || locked;
        if (state.removed) $('undo-remove').textContent = 'Undo: put ' + state.removed.file.name + ' back';

        // A command line without an original would name a compare file as the original.
        $('command-area').hidden = !state.original;
        $('command-line').textContent = state.original ? ['alignex5', ...commandArgs()].map(shellWord).join(' ') : '';
        const names = nameProblem();
        const over = state.compares.length - limit;
        $('choice-problem').textContent = over > 0
            ? plural(state.compares.length, 'compare file is', 'compare files are') + ' chosen, but only ' + limit +
              ' fit with the ticked options: remove ' + over + ' or untick an option.' + (names ? ' ' + names : '')
            : names || '';
        const reason = runReason();
        $('run-reason').textContent = reason;
        $('run').disabled = reason !== '';
        $('cancel').disabled = !state.running;
        if (focus) {
            const item = list.children[focus.index];
            const target = item ? item.querySelector('[data-control="' + focus.control + '"]') : null;
            (target || (list.children.length ? list : $('compares'))).focus();
        }
    }

    function move(k, step, control) {
        const j = k + step;
        if (state.running || j < 0 || j >= state.compares.length) return;
        [state.compares[k], state.compares[j]] = [state.compares[j], state.compares[k]];
        renderChoice({ index: j, control });
    }

    function removeCompare(k) {
        if (state.running) return;
        const [file] = state.compares.splice(k, 1);
        state.removed = { file, index: k };
        setNote('Removed ' + file.name + '.');
        renderChoice({ index: -1, control: 'none' });
    }

    function undoRemove() {
        if (!state.removed || state.running) return;
        const { file, index } = state.removed;
        state.removed = null;
        state.compares.splice(Math.min(index, state.compares.length), 0, file);
        setNote('Put ' + file.name + ' back.');
        renderChoice({ index: Math.min(index, state.compares.length - 1), control: 'remove' });
    }

    // The compare file k becomes the original; the original, if any, takes its place.
    function useAsOriginal(k) {
        if (state.running) return;
        const file = state.compares[k];
        if (state.original) state.compares[k] = state.original;
        else state.compares.splice(k, 1);
        const old = state.original;
        state.original = file;
        $('original').value = '';
        setNote(file.name + ' is now the original' + (old ? '; ' + old.name + ' is a compare file.' : '.'));
        renderChoice({ index: Math.min(k, state.compares.length - 1), control: 'original' });
    }

    function setNote(text) {
        $('choice-note').textContent = text;
    }

    // Only WAV files go into the list; the others are named with the reason.
    function refuseOthers(files) {
        const taken = files.filter((f) => isWavName(f.name));
        const refused = files.filter((f) => !isWavName(f.name));
        const text = refused.length
            ? 'Not added: ' + refused.map((f) => f.name).join(', ') + ' \u2014 only files whose names end in .wav can be aligned; ' +
              'decode ' + (refused.length === 1 ? 'it' : 'them') + ' to WAV first.'
            : '';
        return { taken, text };
    }

    // Dropped files: on the original's box the first is the original; on the compare box
    // all are compare files; elsewhere a file named original.wav, or else the first one
    // when no original is chosen yet, is the original. The note says which.
    function takeDropped(dropped, target, fromFolder) {
        const { taken, text } = refuseOthers(dropped);
        const notes = [];
        if (taken.length) {
            state.removed = null;
            state.fileProblem = null;
            let original = null;
            let why = '';
            if (target === 'original') {
                original = taken[0];
                why = 'the first file dropped on the original\u2019s box';
            } else if (target !== 'compares') {
                original = taken.find((f) => f.name.toLowerCase() === 'original.wav') || null;
                why = 'it is named ' + (original ? original.name : '');
                if (!original && !state.original) {
                    original = taken[0];
                    why = fromFolder ? 'the first WAV file of the folder by name' : 'the first of the dropped files';
                }
            }
            if (original) {
                const old = state.original;
                state.original = original;
                $('original').value = '';
                notes.push(original.name + ' became the original (' + why + ')' +
                    (old ? ' in place of ' + old.name : '') + '. To choose another, press \u201cUse as original\u201d beside it.');
            }
            const compares = taken.filter((f) => f !== original);
            state.compares.push(...compares);
            if (compares.length) notes.push('Added ' + plural(compares.length, 'compare file', 'compare files') + ': ' + compares.map((f) => f.name).join(', ') + '.');
        } else if (fromFolder && !text) {
            notes.push('The dropped folder holds no WAV file.');
        }
        if (text) notes.push(text);
        setNote(notes.join(' '));
        renderChoice();
    }

    // The files of the dropped items: files as they are, folders walked for their WAV
    // files (sorted by name; their other files are passed over). Chromium reads a folder
    // of a page opened from disk only through its handle (the older entries refuse it);
    // both are asked for at once, while the drop's data is still there.
    async function droppedFiles(dataTransfer) {
        const items = [...(dataTransfer.items || [])].filter((item) => item.kind === 'file');
        const plain = [...dataTransfer.files];
        const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
        if (!entries.some((e) => e && e.isDirectory)) return { files: plain, fromFolder: false };
        const handles = items.map((item) => (item.getAsFileSystemHandle ? item.getAsFileSystemHandle() : null));
        const loose = [];
        const inFolders = [];
        const take = (file, inFolder) => {
            if (!inFolder) loose.push(file);
            else if (isWavName(file.name)) inFolders.push(file);
        };
        const walkHandle = async (handle, inFolder) => {
            if (handle.kind === 'directory') {
                for await (const child of handle.values()) await walkHandle(child, true);
            } else if (!inFolder || isWavName(handle.name)) {
                take(await handle.getFile(), inFolder);
            }
        };
        const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
        const children = (dir) => new Promise((resolve, reject) => {
            const reader = dir.createReader();
            const all = [];
            const next = () => reader.readEntries((batch) => {
                if (batch.length === 0) {
                    resolve(all);
                } else {
                    all.push(...batch);
                    next();
                }
            }, reject);
            next();
        });
        const walkEntry = async (entry, inFolder) => {
            if (entry.isDirectory) {
                for (const child of await children(entry)) await walkEntry(child, true);
            } else if (!inFolder || isWavName(entry.name)) {
                take(await fileOf(entry), inFolder);
            }
        };
        for (let k = 0; k < items.length; k++) {
            const handle = handles[k] ? await handles[k].catch(() => null) : null;
            if (handle) await walkHandle(handle, false);
            else if (entries[k]) await walkEntry(entries[k], false);
        }
        inFolders.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
        return { files: [...loose, ...inFolders], fromFolder: true };
    }

    function setUpInputs() {
        // The names below the pickers are what runs: a pick of compare files adds to their
        // list (files from several folders), and that picker is emptied for the next pick.
        $('original').addEventListener('change', (e) => {
            const picked = [...e.target.files];
            if (picked.length) {
                const { taken, text } = refuseOthers(picked);
                if (taken.length) {
                    state.original = taken[0];
                    state.fileProblem = null;
                }
                setNote(text);
                if (!taken.length) e.target.value = '';
            }
            renderChoice();
        });
        $('compares').addEventListener('change', (e) => {
            const { taken, text } = refuseOthers([...e.target.files]);
            state.compares.push(...taken);
            if (taken.length) state.fileProblem = null;
            setNote(text);
            e.target.value = '';
            renderChoice();
        });
        for (const [id] of OPTIONS) $(id).addEventListener('change', () => renderChoice());
        $('undo-remove').addEventListener('click', undoRemove);
        // Files dropped on a picker's area go there; anywhere else they fill the original
        // first when none is chosen.
        let depth = 0;
        document.addEventListener('dragenter', (e) => {
            e.preventDefault();
            depth += 1;
            document.body.classList.add('dragging');
        });
        document.addEventListener('dragleave', () => {
            depth = Math.max(0, depth - 1);
            if (depth === 0) document.body.classList.remove('dragging');
        });
        document.addEventListener('dragover', (e) => {
            e.preventDefault();
            if (e.dataTransfer) e.dataTransfer.dropEffect = state.running ? 'none' : 'copy';
        });
        document.addEventListener('drop', (e) => {
            e.preventDefault();
            depth = 0;
            document.body.classList.remove('dragging');
            if (!e.dataTransfer) return;
            if (state.running) {
                setNote('The files cannot change during a run: cancel it first.');
                return;
            }
            const zone = e.target instanceof Element ? e.target.closest('[data-drop]') : null;
            droppedFiles(e.dataTransfer).then(
                ({ files, fromFolder }) => {
                    if (!state.running) takeDropped(files, zone ? zone.dataset.drop : null, fromFolder);
                },
                (err) => setNote('The dropped folder could not be read: ' + err),
            );
        });
        $('run').addEventListener('click', run);
        $('cancel').addEventListener('click', cancel);
    }

    function workerUrl() {
        if (!state.workerUrl) {
            const code = '(' + alignexWorker.toString() + ')();';
            state.workerUrl = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
        }
        return state.workerUrl;
    }

    // The worker of the next run, started ahead of time so that its module is ready when
    // the run begins. Each run has a fresh one: nothing of an earlier run (or of a run that
    // ran out of memory) is left over, and its memory is returned at the end.
    function startSpare() {
        if (state.spare) return;
        state.spare = new Worker(workerUrl());
        state.spare.postMessage({ type: 'prepare' });
    }

    function takeWorker() {
        startSpare();
        const worker = state.spare;
        state.spare = null;
        return worker;
    }

    function clearResults() {
        for (const url of state.urls) URL.revokeObjectURL(url);
        state.urls = [];
        for (const chart of state.charts) chart.destroy();
        state.charts = [];
        state.matches = new Map();
        $('report').textContent = '';
        $('exit-code').textContent = '';
        $('exit-meaning').textContent = '';
        $('result-command').textContent = '';
        $('result-status').textContent = '';
        $('result-status').className = '';
        $('run-time').textContent = '';
        $('result-body').replaceChildren();
        $('summary').replaceChildren();
        $('downloads').replaceChildren();
        $('downloads-none').hidden = true;
        $('zip-area').replaceChildren();
        $('charts').replaceChildren();
        $('charts-heading').hidden = true;
        $('results').hidden = true;
        if (window.alignexPlayer) window.alignexPlayer.clear();
    }

    function setProgress(fraction, stage) {
        $('progress').value = fraction;
        $('progress').setAttribute('aria-valuetext', Math.round(fraction * 100) + ' percent');
        $('progress-percent').textContent = Math.round(fraction * 100) + ' %';
        if (stage !== undefined) $('stage').textContent = stage;
    }

    // Ends the run under way: its worker is stopped, and nothing of it is shown or offered.
    function cancel() {
        if (!state.running || !state.worker) return;
        state.worker.terminate();
        state.worker = null;
        state.running = false;
        clearResults();
        setProgress(0, 'Cancelled: nothing was written or offered.');
        window.alignexLastRun = { cancelled: true };
        renderChoice();
        startSpare();
        $('run').focus();
    }

    function run() {
        if (runReason() !== '') return;
        // The last run's worker may still be drawing its curves.
        if (state.worker) state.worker.terminate();
        clearResults();
        const args = commandArgs();
        const files = [state.original, ...state.compares];
        const wav = $('opt-wav').checked;
        state.running = true;
        state.fileProblem = null;
        state.removed = null;
        setNote('');
        renderChoice();
        setProgress(0, 'Starting');
        $('progress-area').hidden = false;
        const started = performance.now();
        const worker = takeWorker();
        state.worker = worker;
        // The next run's worker at once: a run may be started again before this one ends.
        startSpare();
        const finish = () => {
            worker.terminate();
            if (state.worker !== worker) return;
            state.worker = null;
            state.running = false;
            renderChoice();
            startSpare();
        };
        const curvesDone = () => {
            // A curve that did not come has none.
            for (const match of state.matches.values()) if (match.curvePending) showCurve(match, null);
            if (window.alignexLastRun) window.alignexLastRun.curvesDone = true;
        };
        // The results are shown once the outputs are written; curves still to come follow.
        let shown = false;
        worker.onmessage = (e) => {
            if (state.worker !== worker) return;
            const m = e.data;
            if (m.type === 'progress') {
                setProgress(m.fraction, m.stage);
            } else if (m.type === 'match') {
                m.name = files[m.index] ? files[m.index].name : m.tag;
                state.matches.set(m.index, m);
                drawMatch(m);
            } else if (m.type === 'curve') {
                const match = state.matches.get(m.index);
                if (match) showCurve(match, m.curve);
            } else if (m.type === 'done') {
                shown = true;
                state.running = false;
                const seconds = (performance.now() - started) / 1000;
                showResult(args, files, m.code, m.stdout, m.outputs, seconds, m.result, wav);
                if (window.alignexPlayer) window.alignexPlayer.show(m.outputs, $('report').textContent);
                renderChoice();
                $('results-heading').focus();
            } else if (m.type === 'finished' || (m.type === 'failed' && shown)) {
                // A failure after the results loses only the curves: the results stand.
                finish();
                curvesDone();
            } else if (m.type === 'failed') {
                finish();
                showFailure(m.message, m.stdout);
                $('results-heading').focus();
            }
        };
        worker.onerror = (e) => {
            e.preventDefault();
            if (state.worker !== worker) return;
            finish();
            showFailure('The worker stopped: ' + (e.message || 'unknown error'));
        };
        worker.postMessage({ type: 'run', args, files, wav });
    }

    function showFailure(message, stdout) {
        $('results').hidden = false;
        setProgress(0, message);
        $('exit-meaning').textContent = message;
        $('result-status').textContent = message;
        $('result-status').className = 'status-bad';
        if (stdout) $('report').textContent = new TextDecoder().decode(stdout).replace(/\r/g, '');
        window.alignexLastRun = { failed: message };
    }

    function cell(tag, text, cls) {
        const c = document.createElement(tag);
        c.textContent = text;
        if (cls) c.className = cls;
        return c;
    }

    // The printout's lines as bytes, without their line ends.
    function byteLines(bytes) {
        const lines = [];
        let start = 0;
        for (let i = 0; i <= bytes.length; i++) {
            if (i === bytes.length || bytes[i] === 10) {
                let end = i;
                if (end > start && bytes[end - 1] === 13) end--;
                if (i < bytes.length || end > start) lines.push(bytes.subarray(start, end));
                start = i + 1;
            }
        }
        return lines;
    }

    // Text from bytes that may not be UTF-8 (the program prints what it found in a file):
    // characters as they are, control characters and stray bytes as \xNN.
    function readableText(bytes) {
        const strict = new TextDecoder('utf-8', { fatal: true });
        let out = '';
        for (let i = 0; i < bytes.length;) {
            const b = bytes[i];
            if (b >= 0x20 && b < 0x7f) {
                out += String.fromCharCode(b);
                i += 1;
                continue;
            }
            const len = b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
            if (len && i + len <= bytes.length) {
                let ch = null;
                try {
                    ch = strict.decode(bytes.subarray(i, i + len));
                } catch {
                    ch = null;
                }
                if (ch !== null && !/[\u0080-\u009f]/.test(ch)) {
                    out += ch;
                    i += len;
                    continue;
                }
            }
            out += '\\x' + b.toString(16).padStart(2, '0').toUpperCase();
            i += 1;
        }
        return out;
    }

    // Lines of a finished part of the printout: the options, the banner, the table, its
    // warnings and the summary. A line about a file begins with its tag, "Int 1>" to
    // "Int13>" and its name.
    function isRoutineLine(line) {
        return /^-\w+, /.test(line) || /^alignex v\./.test(line) || /^\s+Offset\[sample\]/.test(line) ||
            /^\S{3}[ \d]\d>.*>\s+-?\d+\s+\S+\s+\S+\s+\S+\s+\S+$/.test(line) || /^\S{3}[ \d]\d>.*> Warning: /.test(line) ||
            /^(biggest delay|smallest delay|original max amp|global gain|usable length|original rate)\s*:/.test(line);
    }

    // What the program printed about its stop: the lines after its last routine one, but
    // those about other files (which begin with their tags), each without its own tag.
    function stopMessage(stdout, index) {
        const lines = byteLines(stdout).map(readableText);
        const kept = [];
        for (let k = lines.length - 1; k >= 0 && !isRoutineLine(lines[k]); k--) {
            const tagged = /^\S{3}([ \d]\d)>.*?> ?(.*)$/.exec(lines[k]);
            if (tagged && Number(tagged[1]) !== index) continue;
            const text = (tagged ? tagged[2] : lines[k]).trim();
            if (text) kept.unshift(text);
        }
        return kept.join(' \u2014 ');
    }

    // What the first bytes of a file that is no WAV file show it to be.
    async function kindHint(file) {
        try {
            const b = new Uint8Array(await file.slice(0, 12).arrayBuffer());
            const text = String.fromCharCode(...b.subarray(0, 4));
            if (text === 'RIFF' || text === 'RF64') return '';
            if (text.startsWith('ID3') || (b[0] === 0xff && (b[1] & 0xe0) === 0xe0)) return 'It looks like an MP3 file: decode it to WAV first.';
            if (text === 'fLaC') return 'It looks like a FLAC file: decode it to WAV first.';
            if (text === 'OggS') return 'It looks like an Ogg (Vorbis or Opus) file: decode it to WAV first.';
            if (String.fromCharCode(...b.subarray(4, 8)) === 'ftyp') return 'It looks like an MP4/M4A file: decode it to WAV first.';
            return '';
        } catch {
            return '';
        }
    }

    // Each file's warnings in words, from the run's results: those the program gives, a
    // data chunk that claims more than the file holds, and outputs much shorter than the
    // original because of this file.
    function fileWarnings(result, rate) {
        const seconds = (frames) => (rate ? ' (' + (frames / rate).toFixed(1) + ' s)' : '');
        return result.files.map((f, k) => {
            const words = f.warnings.map((w) => w.text.replace(/^Warning:\s*(.)/, (_, c) => c.toUpperCase()));
            if (f.framesClaimed > f.framesHeld) {
                words.push('The data chunk claims ' + f.framesClaimed + ' frames' + seconds(f.framesClaimed) + ', the file holds ' +
                    f.framesHeld + seconds(f.framesHeld) + ': it is cut short.');
            }
            if (result.summarised && k > 0 && k <= result.searched) {
                const original = result.files[0].framesHeld;
                const end = f.framesHeld - f.offset + result.smallestDelay;
                if (result.usableLength < SHORT_OUTPUT * original && end === result.usableLength) {
                    words.push('The outputs are only ' + result.usableLength + ' frames' + seconds(result.usableLength) +
                        ' long, the original ' + original + seconds(original) + ': this file ends early.');
                }
            }
            return words;
        });
    }

    function numberCells(tr, values) {
        for (const v of values) tr.append(cell('td', v, 'num'));
    }

    // One row per chosen file, the original first, from the run's results.
    function showTable(files, result, warnings, failure, rate) {
        const body = $('result-body');
        files.forEach((file, k) => {
            const f = result && k < result.fileCount ? result.files[k] : null;
            const searched = f && k > 0 && k <= result.searched;
            const tr = document.createElement('tr');
            tr.dataset.file = file.name;
            const head = cell('th', '', 'file');
            head.scope = 'row';
            const words = warnings[k] || [];
            const failed = failure && failure.index === k;
            if (failed) {
                tr.className = 'failed';
                head.append(cell('span', '\u2716 ', 'warn-mark'), cell('span', 'Failed: ', 'visually-hidden'));
            } else if (words.length) {
                tr.className = 'warning';
                head.append(cell('span', '\u26a0 ', 'warn-mark'), cell('span', 'Warning: ', 'visually-hidden'));
            }
            head.append(document.createTextNode(file.name));
            if (k === 0) head.append(cell('span', ' (original)', 'role'));
            tr.append(head);
            if (k === 0) {
                numberCells(tr, ['\u2014', '\u2014', '\u2014', '\u2014', result && result.summarised ? f.peak.toFixed(6) : '\u2014']);
            } else if (searched) {
                numberCells(tr, [String(f.offset), f.gain.toFixed(6), (20 * Math.log10(f.gain)).toFixed(6), f.score.toFixed(6), f.peak.toFixed(6)]);
            } else {
                numberCells(tr, ['\u2014', '\u2014', '\u2014', '\u2014', '\u2014']);
            }
            const text = failed ? [failure.text, ...words] : words;
            tr.append(cell('td', text.join(' '), 'warnings'));
            body.append(tr);
        });
        const summary = $('summary');
        if (result && result.summarised) {
            for (const [name, value] of [
                ['biggest delay', result.biggestDelay],
                ['smallest delay', result.smallestDelay],
                ['original max amp', result.files[0].peak.toFixed(6)],
                ['global gain', result.globalGain.toFixed(6)],
                ['usable length', result.usableLength + (rate ? ' frames (' + (result.usableLength / rate).toFixed(2) + ' s)' : '')],
                ...(rate ? [['original rate', rate + ' Hz']] : []),
            ]) summary.append(cell('dt', name), cell('dd', String(value)));
        }
        $('table-area').hidden = body.children.length === 0;
    }

    // A download that may not match: marked, with why beside it.
    function markWarning(a, text) {
        const li = a.closest('li');
        li.classList.add('warning');
        li.append(cell('span', text, 'download-warning'));
    }

    function addDownload(list, name, blob, label) {
        const url = URL.createObjectURL(blob);
        state.urls.push(url);
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.href = url;
        a.download = name;
        a.textContent = label || name;
        li.append(a, document.createTextNode(' (' + formatSize(blob.size) + ')'));
        list.append(li);
        return a;
    }

    // All outputs, stored as they are (PCM hardly compresses), one entry after another,
    // and a note on those that may not match, if any.
    function makeZip(outputs, note) {
        return new Promise((resolve, reject) => {
            const parts = [];
            const zip = new fflate.Zip((err, data, final) => {
                if (err) {
                    reject(err);
                    return;
                }
                parts.push(data);
                if (final) resolve(new Blob(parts, { type: 'application/zip' }));
            });
            (async () => {
                for (const o of outputs) {
                    const entry = new fflate.ZipPassThrough(o.name);
                    zip.add(entry);
                    const reader = o.blob.stream().getReader();
                    for (;;) {
                        const { done, value } = await reader.read();
                        if (done) break;
                        entry.push(value);
                    }
                    entry.push(new Uint8Array(0), true);
                }
                if (note) {
                    const entry = new fflate.ZipPassThrough(ZIP_NOTE);
                    zip.add(entry);
                    entry.push(new TextEncoder().encode(note), true);
                }
                zip.end();
            })().catch(reject);
        });
    }

    // The status beside the exit code, in words.
    function statusText(code, files, warnings, failure) {
        if (code !== 0) {
            if (failure) return 'Stopped at ' + files[failure.index].name + ': ' + failure.text;
            return 'Stopped: ' + exitMeaning(code) + '.';
        }
        const compares = files.length - 1;
        const warned = warnings.slice(1).filter((w) => w.length).length;
        if (warnings[0] && warnings[0].length) {
            return 'Finished, with ' + plural(warned + 1, 'warning', 'warnings') + ': ' + warned + ' of ' + compares +
                ' files may not match the original, and the original itself has a warning. See the marked rows.';
        }
        if (warned) return 'Finished with warnings: ' + warned + ' of ' + compares + ' files may not match the original. See the marked rows.';
        return 'Finished: every file matched without a warning.';
    }

    function showResult(args, files, code, stdout, outputs, seconds, result, wav) {
        const text = new TextDecoder().decode(stdout).replace(/\r/g, '');
        $('results').hidden = false;
        $('report').textContent = text;
        $('exit-code').textContent = String(code);
        $('exit-meaning').textContent = '(' + exitMeaning(code) + ')';
        // The files and options may change after the run; this is what made the result.
        $('result-command').textContent = ['alignex5', ...args].map(shellWord).join(' ');
        $('run-time').textContent = 'The run took ' + seconds.toFixed(2) + ' s.';
        $('run-time').dataset.seconds = String(seconds);
        const matches = [...state.matches.values()].sort((a, b) => a.index - b.index);
        const rate = matches.length ? matches[0].rate : 0;
        const warnings = result ? fileWarnings(result, rate) : files.map(() => []);
        // The file the stop concerns, in words, with what the program printed about it.
        let failure = null;
        if (code !== 0 && result && result.file >= 0 && result.file < files.length) {
            const said = stopMessage(stdout, result.file);
            failure = {
                index: result.file,
                text: 'Exit code ' + code + ': ' + exitMeaning(code) + '.' + (said ? ' The program said: \u201c' + said + '\u201d.' : ''),
            };
            state.fileProblem = { file: files[failure.index], text: failure.text };
        }
        const status = statusText(code, files, warnings, failure);
        const warned = warnings.some((w) => w.length);
        $('result-status').textContent = status;
        $('result-status').className = code !== 0 ? 'status-bad' : warned ? 'status-warn' : 'status-good';
        setProgress(code === 0 ? 1 : $('progress').value, code === 0 ? status : 'Stopped with exit code ' + code);
        showTable(files, result, warnings, failure, rate);

        // Each output is its input's: a warning of the input marks its download.
        const inputOf = new Map(files.map((f, k) => [outputName(f.name, wav), k]));
        const list = $('downloads');
        const noteLines = [];
        for (const o of outputs) {
            const k = inputOf.get(o.name);
            const words = k === undefined ? [] : warnings[k];
            if (!words.length) {
                addDownload(list, o.name, o.blob);
                continue;
            }
            const a = addDownload(list, o.name, o.blob, '\u26a0 ' + o.name);
            a.setAttribute('aria-label', 'Warning: ' + o.name + ' may not match');
            markWarning(a, ' May not match: ' + words.join(' '));
            noteLines.push(o.name + ' (from ' + files[k].name + '): ' + words.join(' '));
        }
        $('downloads-none').hidden = outputs.length > 0;
        $('downloads-none').textContent = code === 0 ? 'The run wrote no files.' : 'No outputs: the run did not finish.';
        const note = noteLines.length
            ? 'alignex5: ' + plural(noteLines.length, 'output', 'outputs') + ' of this run may not match the original.\r\n\r\n' +
              noteLines.join('\r\n') + '\r\n'
            : '';
        const zipArea = $('zip-area');
        const total = outputs.reduce((sum, o) => sum + o.blob.size, 0);
        const record = {
            args, code, result, warnings, status,
            outputs: outputs.map((o) => ({ name: o.name, size: o.blob.size })),
            zip: null, zipNote: note ? ZIP_NOTE : null, seconds, matches,
        };
        window.alignexLastRun = record;
        const offerZip = () => {
            zipArea.textContent = 'Making the zip of all outputs\u2026';
            makeZip(outputs, note).then(
                (blob) => {
                    zipArea.replaceChildren();
                    const ul = document.createElement('ul');
                    const a = addDownload(ul, 'alignex5-outputs.zip', blob,
                        (note ? '\u26a0 ' : '') + 'All outputs as one zip: alignex5-outputs.zip');
                    a.id = 'zip-link';
                    if (note) {
                        markWarning(a, ' ' + plural(noteLines.length, 'output', 'outputs') + ' in it may not match; ' + ZIP_NOTE +
                            ' inside says which.');
                    }
                    zipArea.append(ul);
                    record.zip = 'alignex5-outputs.zip';
                },
                (err) => {
                    zipArea.textContent = 'The zip could not be made: ' + err;
                },
            );
        };
        if (outputs.length > 1 && total < ZIP_AT_ONCE) {
            offerZip();
        } else if (outputs.length > 1 && total < ZIP_LIMIT) {
            // A large zip takes as much memory again as the outputs: only when asked for.
            const label = 'Make one zip of all outputs (' + formatSize(total) + ')';
            zipArea.replaceChildren(button(label, label, offerZip));
        } else if (outputs.length > 1) {
            zipArea.textContent = 'The outputs are ' + formatSize(total) + ' together, too much for one zip file: download them one by one.';
        }
        // The pickers show the stop beside the file it concerns.
        if (failure) renderChoice();
        if (failure && files[failure.index]) {
            kindHint(files[failure.index]).then((hint) => {
                if (!hint || state.fileProblem === null || state.fileProblem.file !== files[failure.index]) return;
                state.fileProblem.text += ' ' + hint;
                const row = $('result-body').children[failure.index];
                if (row) row.querySelector('.warnings').textContent += ' ' + hint;
                $('result-status').textContent += ' ' + hint;
                renderChoice();
            });
        }
    }

    function chartWidth(container) {
        // Less the figure's padding and border, so that no chart is wider than the screen.
        return Math.max(240, Math.min(900, container.clientWidth - 30));
    }

    // A dashed vertical line at the chosen offset, drawn on uPlot's canvas after its series.
    function markerPlugin(offset) {
        return {
            hooks: {
                draw: (u) => {
                    const ctx = u.ctx;
                    const x = Math.round(u.valToPos(offset, 'x', true));
                    ctx.save();
                    ctx.strokeStyle = '#b00020';
                    ctx.lineWidth = 2 * devicePixelRatio;
                    ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
                    ctx.beginPath();
                    ctx.moveTo(x, u.bbox.top);
                    ctx.lineTo(x, u.bbox.top + u.bbox.height);
                    ctx.stroke();
                    ctx.restore();
                },
            },
        };
    }

    function captionParts(m) {
        const parts = ['Chosen offset ' + m.offset + ' frames, score ' + m.score.toFixed(6) + ', gain ' + m.gain.toFixed(6) + '.'];
        if (m.curve) {
            m.verdict = alignexVerdict.curveVerdict(m);
            parts.push(m.verdict.text);
        } else if (m.curvePending) {
            parts.push('The match error against the offset follows.');
        } else {
            parts.push('No curve of the match error: there was not enough memory to make it.');
        }
        return parts;
    }

    // A curve that came after its match: drawn in the place kept for it.
    function showCurve(m, curve) {
        m.curve = curve;
        m.curvePending = false;
        const fig = $('match-' + m.index);
        if (!fig) return;
        const box = fig.querySelector('.curve-chart');
        const parts = captionParts(m);
        if (curve && box) drawCurve(m, box, parts, chartWidth($('charts')));
        else if (box) box.remove();
        fig.querySelector('figcaption').textContent = parts.join(' ');
    }

    function drawCurve(m, box, parts, width) {
        box.setAttribute('role', 'img');
        box.setAttribute('aria-label', 'Match error against the offset for ' + m.name + '. ' + parts.slice(0, 2).join(' '));
        const xs = new Float64Array(m.curve.length);
        const chosen = new Array(m.curve.length).fill(null);
        for (let k = 0; k < xs.length; k++) xs[k] = m.firstOffset + k;
        chosen[m.offset - m.firstOffset] = m.curve[m.offset - m.firstOffset];
        let top = 0;
        for (const v of m.curve) if (v > top) top = v;
        const chart = new uPlot({
            width,
            height: 230,
            title: 'Match error (score) against the offset',
            scales: { x: { time: false }, y: { range: [0, Math.max(0.1, Math.ceil(top * 10) / 10)] } },
            axes: [
                { label: 'Offset [frames]', stroke: '#222', grid: { stroke: '#ddd' } },
                { label: 'Score', stroke: '#222', grid: { stroke: '#ddd' }, size: 60 },
            ],
            series: [
                { label: 'Offset' },
                { label: 'Score at this offset', stroke: '#1a4d99', width: 1.5 },
                { label: 'Chosen offset', stroke: '#b00020', width: 0, paths: () => null,
                  points: { show: true, size: 10, stroke: '#b00020', fill: '#b00020' } },
            ],
            legend: { live: false },
            plugins: [markerPlugin(m.offset)],
        }, [xs, m.curve, chosen], box);
        state.charts.push(chart);
    }

    function drawMatch(m) {
        const charts = $('charts');
        $('results').hidden = false;
        $('charts-heading').hidden = false;
        const fig = document.createElement('figure');
        fig.className = 'match';
        fig.id = 'match-' + m.index;
        fig.dataset.file = m.name;
        const title = document.createElement('h4');
        title.textContent = m.name;
        fig.append(title);
        const caption = document.createElement('figcaption');
        const parts = captionParts(m);
        caption.textContent = parts.join(' ');
        charts.append(fig);
        const width = chartWidth(charts);

        if (m.curve || m.curvePending) {
            const box = document.createElement('div');
            box.className = 'chart curve-chart';
            fig.append(box);
            if (m.curve) drawCurve(m, box, parts, width);
        }

        if (m.original && m.original.length > 1) {
            const box = document.createElement('div');
            box.className = 'chart wave-chart';
            box.setAttribute('role', 'img');
            box.setAttribute('aria-label', 'Waveforms of the original and of ' + m.name + ' aligned, around the loudest moment');
            fig.append(box);
            const ts = new Float64Array(m.original.length);
            for (let k = 0; k < ts.length; k++) ts[k] = ((m.snippetFrame + k) / m.rate) * 1000;
            const chart = new uPlot({
                width,
                height: 200,
                title: 'Around the loudest moment: weighted mono mix, the compare file shifted and scaled',
                scales: { x: { time: false } },
                axes: [
                    { label: 'Time in the original [ms]', stroke: '#222', grid: { stroke: '#ddd' } },
                    { label: 'Level', stroke: '#222', grid: { stroke: '#ddd' }, size: 60 },
                ],
                series: [
                    { label: 'Time [ms]', value: (u, v) => (v == null ? '' : v.toFixed(2)) },
                    // Wide under narrow and dashed: where the two agree, both stay visible.
                    { label: 'Original', stroke: '#1a4d99', width: 3.5 },
                    { label: 'Compare, aligned', stroke: '#a34700', width: 1.25, dash: [5, 3] },
                ],
                legend: { live: false },
            }, [ts, m.original, m.aligned], box);
            state.charts.push(chart);
        }
        fig.append(caption);
    }

    window.addEventListener('resize', () => {
        const width = chartWidth($('charts'));
        for (const chart of state.charts) chart.setSize({ width, height: chart.height });
    });

    setUpInputs();
    renderChoice();
    startSpare();
})();
