// The page: chooses the files and options, runs alignex5 in a Web Worker, and shows what
// it printed, a table, a picture of each match and the outputs to download.
// Scripts loaded before this one: uPlot (charts), fflate (zip) and alignex5-worker.js
// (alignexWorker, the worker's whole code, which becomes a Blob: a page opened from disk
// may start no worker from a file).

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
    // Offsets closer than this to the chosen one belong to its own dip.
    const DIP_WIDTH = 100;
    // The zip format without its 64-bit extension holds less than 4 GiB.
    const ZIP_LIMIT = 0xffffffff - (1 << 20);
    // Outputs up to this size together are zipped right away.
    const ZIP_AT_ONCE = 512 << 20;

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

    function commandArgs() {
        const args = OPTIONS.filter(([id]) => $(id).checked).map(([, option]) => option);
        if (state.original) args.push(state.original.name);
        for (const f of state.compares) args.push(f.name);
        return args;
    }

    // Two chosen files of one name cannot lie side by side in the run's folder.
    function duplicateName() {
        const seen = new Set();
        for (const f of [state.original, ...state.compares]) {
            if (!f) continue;
            if (seen.has(f.name)) return f.name;
            seen.add(f.name);
        }
        return null;
    }

    function button(text, label, onClick) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = text;
        b.setAttribute('aria-label', label);
        b.addEventListener('click', onClick);
        return b;
    }

    // After a list change the keyboard focus goes back to the same control of the item
    // it concerned (or of the next one), not to the top of the page.
    function renderChoice(focus) {
        $('original-name').textContent = state.original
            ? state.original.name + ' (' + formatSize(state.original.size) + ')'
            : 'none chosen';
        const list = $('compare-list');
        list.replaceChildren();
        state.compares.forEach((f, k) => {
            const li = document.createElement('li');
            const name = document.createElement('span');
            name.className = 'file-name';
            name.textContent = f.name + ' (' + formatSize(f.size) + ')';
            li.append(name);
            const controls = document.createElement('span');
            controls.className = 'file-controls';
            const up = button('\u2191', 'Move ' + f.name + ' up', () => move(k, -1, 'up'));
            up.disabled = k === 0;
            const down = button('\u2193', 'Move ' + f.name + ' down', () => move(k, 1, 'down'));
            down.disabled = k === state.compares.length - 1;
            const remove = button('Remove', 'Remove ' + f.name, () => {
                state.compares.splice(k, 1);
                renderChoice({ index: k, control: 'remove' });
            });
            up.dataset.control = 'up';
            down.dataset.control = 'down';
            remove.dataset.control = 'remove';
            controls.append(up, down, remove);
            li.append(controls);
            list.append(li);
        });
        $('compare-none').hidden = state.compares.length > 0;
        $('command-line').textContent = ['alignex5', ...commandArgs()].map(shellWord).join(' ');
        const dup = duplicateName();
        $('choice-problem').textContent = dup
            ? 'Two chosen files are both named ' + dup + ': their outputs would take one name. Rename one of them.'
            : '';
        $('run').disabled = state.running || !state.original || dup !== null;
        if (focus) {
            const items = list.children;
            const item = items[Math.min(focus.index, items.length - 1)];
            const target = item ? item.querySelector('[data-control="' + focus.control + '"]') : null;
            (target && !target.disabled ? target : item ? item.querySelector('[data-control="remove"]') : $('compares')).focus();
        }
    }

    function move(k, step, control) {
        const j = k + step;
        if (j < 0 || j >= state.compares.length) return;
        [state.compares[k], state.compares[j]] = [state.compares[j], state.compares[k]];
        renderChoice({ index: j, control });
    }

    function takeDropped(files, target) {
        const list = [...files];
        if (list.length === 0) return;
        if (target === 'original' || (target !== 'compares' && !state.original)) {
            state.original = list.shift();
            $('original').value = '';
        }
        state.compares.push(...list);
        renderChoice();
    }

    function setUpInputs() {
        // The names below the pickers are what runs: a pick of compare files adds to their
        // list (files from several folders), and that picker is emptied for the next pick.
        $('original').addEventListener('change', (e) => {
            if (e.target.files.length) state.original = e.target.files[0];
            renderChoice();
        });
        $('compares').addEventListener('change', (e) => {
            state.compares.push(...e.target.files);
            e.target.value = '';
            renderChoice();
        });
        for (const [id] of OPTIONS) $(id).addEventListener('change', renderChoice);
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
            if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
        });
        document.addEventListener('drop', (e) => {
            e.preventDefault();
            depth = 0;
            document.body.classList.remove('dragging');
            if (state.running || !e.dataTransfer) return;
            const zone = e.target instanceof Element ? e.target.closest('[data-drop]') : null;
            takeDropped(e.dataTransfer.files, zone ? zone.dataset.drop : null);
        });
        $('run').addEventListener('click', run);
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
        $('run-time').textContent = '';
        $('result-body').replaceChildren();
        $('summary').replaceChildren();
        $('downloads').replaceChildren();
        $('zip-area').replaceChildren();
        $('charts').replaceChildren();
        $('charts-heading').hidden = true;
        $('results').hidden = true;
    }

    function setProgress(fraction, stage) {
        $('progress').value = fraction;
        $('progress').setAttribute('aria-valuetext', Math.round(fraction * 100) + ' percent');
        $('progress-percent').textContent = Math.round(fraction * 100) + ' %';
        if (stage !== undefined) $('stage').textContent = stage;
    }

    function run() {
        if (state.running || !state.original || duplicateName() !== null) return;
        // The last run's worker may still be drawing its curves.
        if (state.worker) state.worker.terminate();
        clearResults();
        const args = commandArgs();
        const files = [state.original, ...state.compares];
        const wav = $('opt-wav').checked;
        state.running = true;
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
            if (state.worker === worker) state.worker = null;
            state.running = false;
            renderChoice();
            startSpare();
        };
        // The results are shown once the outputs are written; curves still to come follow.
        let shown = false;
        worker.onmessage = (e) => {
            const m = e.data;
            if (m.type === 'progress') {
                setProgress(m.fraction, m.stage);
            } else if (m.type === 'match') {
                state.matches.set(m.index, m);
                drawMatch(m);
            } else if (m.type === 'curve') {
                const match = state.matches.get(m.index);
                if (match) showCurve(match, m.curve);
            } else if (m.type === 'done') {
                shown = true;
                state.running = false;
                renderChoice();
                const seconds = (performance.now() - started) / 1000;
                showResult(args, files, m.code, m.stdout, m.outputs, seconds);
                $('results-heading').focus();
            } else if (m.type === 'finished') {
                finish();
                // A curve that did not come has none.
                for (const match of state.matches.values()) if (match.curvePending) showCurve(match, null);
                if (window.alignexLastRun) window.alignexLastRun.curvesDone = true;
            } else if (m.type === 'failed' && shown) {
                // Only the curves were lost: the run's results stand.
                finish();
                for (const match of state.matches.values()) if (match.curvePending) showCurve(match, null);
                if (window.alignexLastRun) window.alignexLastRun.curvesDone = true;
            } else if (m.type === 'failed') {
                finish();
                showFailure(m.message, m.stdout);
                $('results-heading').focus();
            }
        };
        worker.onerror = (e) => {
            e.preventDefault();
            finish();
            showFailure('The worker stopped: ' + (e.message || 'unknown error'));
        };
        worker.postMessage({ type: 'run', args, files, wav });
    }

    function showFailure(message, stdout) {
        $('results').hidden = false;
        setProgress(0, message);
        $('exit-meaning').textContent = message;
        if (stdout) $('report').textContent = new TextDecoder().decode(stdout).replace(/\r/g, '');
        window.alignexLastRun = { failed: message };
    }

    // The table's rows from the printed report: a row is a compare file's tag followed by
    // its five numbers; the warnings about it follow as lines that begin with its tag.
    function tableRows(lines) {
        const rows = [];
        for (const m of [...state.matches.values()].sort((a, b) => a.index - b.index)) {
            let row = null;
            const warnings = [];
            for (const line of lines) {
                if (!line.startsWith(m.tag)) continue;
                const rest = line.slice(m.tag.length);
                const numbers = /^\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$/.exec(rest);
                if (numbers && !row) row = numbers.slice(1);
                else if (rest.startsWith(' Warning:')) warnings.push(rest.slice(' Warning:'.length).trim());
            }
            if (row) rows.push({ match: m, cells: row, warnings });
        }
        return rows;
    }

    function cell(tag, text, cls) {
        const c = document.createElement(tag);
        c.textContent = text;
        if (cls) c.className = cls;
        return c;
    }

    function showTable(lines) {
        const body = $('result-body');
        for (const r of tableRows(lines)) {
            const tr = document.createElement('tr');
            const head = cell('th', '', 'file');
            head.scope = 'row';
            if (r.warnings.length) {
                tr.className = 'warning';
                head.append(cell('span', '\u26a0 ', 'warn-mark'), cell('span', 'Warning: ', 'visually-hidden'));
            }
            head.append(document.createTextNode(r.match.tag));
            tr.append(head);
            for (const c of r.cells) tr.append(cell('td', c, 'num'));
            tr.append(cell('td', r.warnings.join(' ') || '\u2014'));
            body.append(tr);
        }
        const summary = $('summary');
        for (const line of lines) {
            const m = /^(biggest delay|smallest delay|original max amp|global gain|usable length|original rate)\s*:\s*(.*)$/.exec(line);
            if (!m) continue;
            summary.append(cell('dt', m[1]), cell('dd', m[2]));
        }
        $('table-area').hidden = body.children.length === 0 && summary.children.length === 0;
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

    // All outputs, stored as they are (PCM hardly compresses), one entry after another.
    function makeZip(outputs) {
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
                zip.end();
            })().catch(reject);
        });
    }

    function showResult(args, files, code, stdout, outputs, seconds) {
        const text = new TextDecoder().decode(stdout).replace(/\r/g, '');
        $('results').hidden = false;
        $('report').textContent = text;
        $('exit-code').textContent = String(code);
        $('exit-meaning').textContent = '(' + (EXIT_MEANINGS[code] || 'see the manual') + ')';
        $('run-time').textContent = 'The run took ' + seconds.toFixed(2) + ' s.';
        $('run-time').dataset.seconds = String(seconds);
        setProgress(code === 0 ? 1 : $('progress').value, code === 0 ? 'Finished' : 'Stopped with exit code ' + code);
        showTable(text.split('\n'));
        const list = $('downloads');
        for (const o of outputs) addDownload(list, o.name, o.blob);
        $('downloads-none').hidden = outputs.length > 0;
        $('downloads-none').textContent = code === 0 ? 'The run wrote no files.' : 'No outputs: the run did not finish.';
        const zipArea = $('zip-area');
        const total = outputs.reduce((sum, o) => sum + o.blob.size, 0);
        const matches = [...state.matches.values()].sort((a, b) => a.index - b.index);
        const record = { args, code, outputs: outputs.map((o) => ({ name: o.name, size: o.blob.size })), zip: null, seconds, matches };
        window.alignexLastRun = record;
        const offerZip = () => {
            zipArea.textContent = 'Making the zip of all outputs\u2026';
            makeZip(outputs).then(
                (blob) => {
                    zipArea.replaceChildren();
                    const ul = document.createElement('ul');
                    const a = addDownload(ul, 'alignex5-outputs.zip', blob, 'All outputs as one zip: alignex5-outputs.zip');
                    a.id = 'zip-link';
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
            const text = 'Make one zip of all outputs (' + formatSize(total) + ')';
            zipArea.replaceChildren(button(text, text, offerZip));
        } else if (outputs.length > 1) {
            zipArea.textContent = 'The outputs are ' + formatSize(total) + ' together, too much for one zip file: download them one by one.';
        }
    }

    // The lowest point of the curve away from the chosen offset's own dip.
    function nextDip(curve, first, offset) {
        let best = null;
        for (let k = 1; k + 1 < curve.length; k++) {
            const o = first + k;
            if (Math.abs(o - offset) <= DIP_WIDTH) continue;
            if (curve[k] <= curve[k - 1] && curve[k] <= curve[k + 1] && (best === null || curve[k] < best.value)) {
                best = { offset: o, value: curve[k] };
            }
        }
        return best;
    }

    function chartWidth(container) {
        return Math.max(280, Math.min(900, container.clientWidth - 8));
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
            const dip = nextDip(m.curve, m.firstOffset, m.offset);
            if (dip) parts.push('Lowest other dip: ' + dip.value.toFixed(4) + ' at offset ' + dip.offset + '.');
            parts.push('One clear dip means the match can be trusted; several similar dips, or none, mean it cannot.');
        } else if (m.curvePending) {
            parts.push('The match error against the offset follows.');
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
        if (curve && box) drawCurve(m, box, captionParts(m), chartWidth($('charts')));
        else if (box) box.remove();
        fig.querySelector('figcaption').textContent = captionParts(m).join(' ');
    }

    function drawCurve(m, box, parts, width) {
        box.setAttribute('role', 'img');
        box.setAttribute('aria-label', 'Match error against the offset for ' + m.tag + '. ' + parts.slice(0, 2).join(' '));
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
        const title = document.createElement('h4');
        title.textContent = m.tag;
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
            box.setAttribute('aria-label', 'Waveforms of the original and of ' + m.tag + ' aligned, around the loudest moment');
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
