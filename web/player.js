// The player: the run's outputs, the aligned original first, heard one at a time and
// switched at the same moment of the music. All outputs have the same length and start at
// the same moment, so a switch starts the other file's AudioBuffer where the one playing
// is now, scheduled for the very time the old one stops: no gap, no jump.
// page.js hands over the outputs ({name, blob}, 16-bit stereo WAV or headerless .raw) and
// the printed report (the rate of a .raw) with alignexPlayer.show, and calls
// alignexPlayer.clear when a new run starts. Nothing here reads or sends anything else.

'use strict';

(function () {
    // A start or switch is scheduled this far ahead (seconds): a time the audio thread has
    // not rendered yet, so that the old source ends and the new one begins on one sample.
    const LEAD = 0.02;
    // The decoded files together (4 bytes a sample): beyond this the player holds none.
    const BUFFER_LIMIT = 2 ** 31;
    // Columns of the overview waveform kept; drawn at whatever width the canvas has.
    const PEAK_COLUMNS = 2048;
    // A drag shorter than this (CSS pixels) is a click, which moves the position there.
    const DRAG_MIN = 4;
    // The shortest loop (seconds): shorter ones would only click.
    const LOOP_MIN = 0.01;
    // Frames converted between two looks at the page, so that it stays responsive.
    const CONVERT_STEP = 1 << 20;

    const st = {
        section: null,
        ui: null,
        files: [],
        rate: 0,
        frames: 0,
        problem: '',
        reportRate: 0,
        peaks: null,
        buffers: null,
        loading: null,
        ctx: null,
        selected: 0,
        source: null,
        // What plays: from context time `at`, file position `offset` on, in `loop` if set;
        // `before` is the source it replaces until `at` comes.
        seg: null,
        before: null,
        position: 0,
        loop: null,
        generation: 0,
        frame: 0,
    };

    const duration = () => (st.rate ? st.frames / st.rate : 0);

    function el(tag, props, ...children) {
        const e = document.createElement(tag);
        for (const [k, v] of Object.entries(props || {})) {
            if (k === 'class') e.className = v;
            else if (k.startsWith('aria-') || k.startsWith('data-') || k === 'role' || k === 'for') e.setAttribute(k, v);
            else e[k] = v;
        }
        e.append(...children);
        return e;
    }

    function formatTime(seconds) {
        const m = Math.floor(seconds / 60);
        const s = seconds - 60 * m;
        return m + ':' + (s < 10 ? '0' : '') + s.toFixed(3);
    }

    // Where the samples are in an output: a WAV's data chunk (the program writes 16-bit
    // stereo PCM only), or all of a .raw at the rate the report gives. `bytes` may be the
    // file's head only: `total` is its whole length.
    function layout(bytes, name, reportRate, total = bytes.length) {
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
        if (!/\.wav$/i.test(name)) {
            if (!reportRate) throw new Error('the report gives no rate for ' + name);
            return { offset: 0, frames: Math.floor(total / 4), rate: reportRate };
        }
        if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error(name + ' is not a WAV file');
        let rate = 0;
        for (let at = 12; at + 8 <= bytes.length;) {
            const id = tag(at);
            const size = view.getUint32(at + 4, true);
            if (id === 'fmt ') {
                const format = view.getUint16(at + 8, true);
                const channels = view.getUint16(at + 10, true);
                const bits = view.getUint16(at + 22, true);
                if ((format !== 1 && format !== 0xfffe) || channels !== 2 || bits !== 16) {
                    throw new Error(name + ' is not 16-bit stereo PCM');
                }
                rate = view.getUint32(at + 12, true);
            } else if (id === 'data') {
                if (!rate) break;
                // Outputs of 4 GiB or more carry the largest size: the file's end is the data's.
                const length = Math.min(size, total - at - 8);
                return { offset: at + 8, frames: Math.floor(length / 4), rate };
            }
            at += 8 + size + (size & 1);
        }
        throw new Error(name + ' has no fmt and data chunk');
    }

    const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

    async function toBuffer(ctx, blob, name, reportRate, generation) {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        const where = layout(bytes, name, reportRate);
        const frames = Math.min(where.frames, st.frames);
        const buffer = ctx.createBuffer(2, frames, where.rate);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        const aligned = littleEndian && where.offset % 2 === 0;
        const samples = aligned ? new Int16Array(bytes.buffer, bytes.byteOffset + where.offset, 2 * frames) : null;
        const view = new DataView(bytes.buffer, bytes.byteOffset + where.offset);
        for (let from = 0; from < frames; from += CONVERT_STEP) {
            const to = Math.min(frames, from + CONVERT_STEP);
            if (samples) {
                for (let k = from; k < to; k++) {
                    left[k] = samples[2 * k] / 32768;
                    right[k] = samples[2 * k + 1] / 32768;
                }
            } else {
                for (let k = from; k < to; k++) {
                    left[k] = view.getInt16(4 * k, true) / 32768;
                    right[k] = view.getInt16(4 * k + 2, true) / 32768;
                }
            }
            if (to < frames) await new Promise((resolve) => setTimeout(resolve));
            if (generation !== st.generation) return null;
        }
        return buffer;
    }

    // The loudest point of each column of the original's output, for the overview.
    async function makePeaks(blob, name, reportRate, generation) {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        if (generation !== st.generation) return;
        const where = layout(bytes, name, reportRate);
        const view = new DataView(bytes.buffer, bytes.byteOffset + where.offset);
        const peaks = new Float32Array(PEAK_COLUMNS);
        const perColumn = where.frames / PEAK_COLUMNS;
        for (let k = 0; k < where.frames; k++) {
            const c = Math.min(PEAK_COLUMNS - 1, Math.floor(k / perColumn));
            const v = Math.max(Math.abs(view.getInt16(4 * k, true)), Math.abs(view.getInt16(4 * k + 2, true))) / 32768;
            if (v > peaks[c]) peaks[c] = v;
        }
        st.peaks = peaks;
        draw();
    }

    function build() {
        const section = document.getElementById('player');
        if (!section) return null;
        st.section = section;
        section.setAttribute('aria-labelledby', 'player-heading');
        section.setAttribute('aria-keyshortcuts', '0 1 2 3 4 5 6 7 8 9 Space');
        section.tabIndex = -1;
        const ui = {};
        ui.play = el('button', { type: 'button', id: 'player-play', 'aria-keyshortcuts': 'Space' }, 'Play');
        ui.time = el('span', { id: 'player-time', class: 'player-time' });
        ui.files = el('div', { class: 'player-files', role: 'radiogroup', 'aria-labelledby': 'player-files-label' });
        ui.canvas = el('canvas', {
            id: 'player-wave', role: 'slider', tabIndex: 0, 'aria-label': 'Position in the music; drag to select a loop',
            'aria-valuemin': '0', 'aria-keyshortcuts': 'ArrowLeft ArrowRight Home End',
        });
        ui.loopOn = el('input', { type: 'checkbox', id: 'player-loop' });
        const time = (id) => el('input', { type: 'number', id, min: '0', step: '0.001', inputMode: 'decimal' });
        ui.from = time('player-loop-from');
        ui.to = time('player-loop-to');
        ui.status = el('p', { id: 'player-status', class: 'player-status', role: 'status', 'aria-live': 'polite' });
        section.replaceChildren(
            el('h3', { id: 'player-heading' }, 'Listen'),
            el('p', { class: 'player-hint' }, 'The outputs play here, in this page. Switching keeps the moment of the music. ' +
                'With the focus in the player, 0 plays the original, 1 to 9 the compare files, Space plays or pauses.'),
            el('div', { class: 'player-transport' }, ui.play, ui.time),
            el('p', { id: 'player-files-label', class: 'player-label' }, 'File to hear'),
            ui.files,
            ui.canvas,
            el('div', { class: 'player-loop' },
                el('span', { class: 'player-loop-on' }, ui.loopOn, el('label', { for: 'player-loop' }, 'Loop')),
                el('span', {}, el('label', { for: 'player-loop-from' }, 'from'), ui.from, ' s'),
                el('span', {}, el('label', { for: 'player-loop-to' }, 'to'), ui.to, ' s')),
            ui.status);
        st.ui = ui;

        ui.play.addEventListener('click', () => toggle());
        ui.files.addEventListener('change', (e) => {
            if (e.target.name === 'player-file') choose(Number(e.target.value));
        });
        ui.loopOn.addEventListener('change', applyLoopInputs);
        ui.from.addEventListener('change', applyLoopInputs);
        ui.to.addEventListener('change', applyLoopInputs);
        section.addEventListener('keydown', onKey);
        // Space must not also press the button, tick the box or choose the radio it is on,
        // in browsers that do so on keyup even when keydown was stopped.
        section.addEventListener('keyup', (e) => {
            if (e.key === ' ' && !isTextField(e.target)) e.preventDefault();
        });
        setUpCanvas(ui.canvas);
        window.addEventListener('resize', () => draw());
        return section;
    }

    const isTextField = (t) => t instanceof HTMLInputElement && (t.type === 'number' || t.type === 'text');

    function onKey(e) {
        if (e.ctrlKey || e.altKey || e.metaKey || !st.files.length) return;
        if (e.key === ' ' && !isTextField(e.target)) {
            e.preventDefault();
            if (!e.repeat) toggle();
        } else if (/^[0-9]$/.test(e.key) && !isTextField(e.target)) {
            const k = Number(e.key);
            if (k < st.files.length) {
                e.preventDefault();
                choose(k);
            }
        }
    }

    function setUpCanvas(canvas) {
        let down = null;
        const timeAt = (x) => {
            const r = canvas.getBoundingClientRect();
            return Math.max(0, Math.min(1, (x - r.left) / r.width)) * duration();
        };
        canvas.addEventListener('pointerdown', (e) => {
            if (!st.frames || e.button !== 0) return;
            down = { x: e.clientX, dragging: false };
            canvas.setPointerCapture(e.pointerId);
            canvas.focus();
        });
        canvas.addEventListener('pointermove', (e) => {
            if (!down) return;
            if (Math.abs(e.clientX - down.x) >= DRAG_MIN) down.dragging = true;
            if (down.dragging) draw({ start: Math.min(timeAt(down.x), timeAt(e.clientX)), end: Math.max(timeAt(down.x), timeAt(e.clientX)) });
        });
        canvas.addEventListener('pointerup', (e) => {
            if (!down) return;
            const { x, dragging } = down;
            down = null;
            if (dragging) {
                const a = timeAt(x);
                const b = timeAt(e.clientX);
                setLoopInputs(Math.min(a, b), Math.max(a, b));
                st.ui.loopOn.checked = true;
                applyLoopInputs();
            } else {
                seek(timeAt(e.clientX));
            }
        });
        canvas.addEventListener('pointercancel', () => {
            down = null;
            draw();
        });
        canvas.addEventListener('keydown', (e) => {
            const step = e.shiftKey ? 0.1 : 1;
            const at = position();
            const to = { ArrowLeft: at - step, ArrowRight: at + step, Home: st.loop ? st.loop.start : 0, End: duration() }[e.key];
            if (to === undefined) return;
            e.preventDefault();
            seek(Math.max(0, Math.min(duration(), to)));
        });
    }

    function setLoopInputs(start, end) {
        st.ui.from.value = start.toFixed(3);
        st.ui.to.value = end.toFixed(3);
    }

    // The loop the inputs describe, when ticked and sound; the position follows at once.
    function applyLoopInputs() {
        const ui = st.ui;
        const start = Number(ui.from.value);
        const end = Number(ui.to.value);
        let loop = null;
        let problem = '';
        if (ui.loopOn.checked) {
            if (ui.from.value === '' || ui.to.value === '' || !(start >= 0) || !(end <= duration() + 1e-9) || !(end - start >= LOOP_MIN)) {
                problem = 'The loop needs a start before its end, both from 0 to ' + duration().toFixed(3) + ' s.';
            } else {
                loop = { start, end: Math.min(end, duration()) };
            }
        }
        ui.from.setAttribute('aria-invalid', String(problem !== ''));
        ui.to.setAttribute('aria-invalid', String(problem !== ''));
        st.loop = loop;
        if (st.source) startAt(st.selected);
        else st.position = inside(st.position);
        say(problem, true);
        draw();
    }

    // While a loop is on, playing keeps inside it: a position past its end goes to its start
    // (one before it plays on into the loop).
    function inside(at) {
        if (st.loop && at >= st.loop.end) return st.loop.start;
        return at;
    }

    // A line under the player: what it is doing, or (problem) what stands in the way.
    function say(text, problem) {
        if (!st.ui) return;
        st.ui.status.textContent = text || st.problem;
        st.ui.status.classList.toggle('player-problem', Boolean(text ? problem : st.problem));
    }

    // Where the music is at context time t (now by default): from the start of the source
    // heard then, in the context's clock, while one plays.
    function position(t) {
        if (!st.source) return st.position;
        const now = t === undefined ? st.ctx.currentTime : t;
        const seg = now < st.seg.at && st.before ? st.before : st.seg;
        let p = seg.offset + Math.max(0, now - seg.at);
        if (seg.loop && p >= seg.loop.end) p = seg.loop.start + ((p - seg.loop.start) % (seg.loop.end - seg.loop.start));
        return Math.min(p, duration());
    }

    function ensureContext() {
        if (st.ctx && st.ctx.sampleRate === st.rate) return st.ctx;
        if (st.ctx) st.ctx.close();
        st.ctx = null;
        try {
            st.ctx = new AudioContext({ sampleRate: st.rate, latencyHint: 'interactive' });
        } catch (err) {
            throw new Error('this browser cannot play sound at ' + st.rate + ' Hz');
        }
        return st.ctx;
    }

    // Every output decoded, on the first wish to hear one.
    function load() {
        if (st.buffers) return Promise.resolve(st.buffers);
        if (st.loading) return st.loading;
        const generation = st.generation;
        const files = st.files;
        const report = st.reportRate;
        say('Preparing the files for playing\u2026');
        st.loading = (async () => {
            const ctx = ensureContext();
            const buffers = [];
            for (const f of files) {
                const b = await toBuffer(ctx, f.blob, f.name, report, generation);
                if (generation !== st.generation) return null;
                buffers.push(b);
            }
            st.buffers = buffers;
            say('');
            return buffers;
        })();
        st.loading.catch(() => {}).then(() => {
            if (generation === st.generation) st.loading = null;
        });
        return st.loading;
    }

    // Starts file k LEAD from now at position `at`, or where the one playing is then; that
    // one stops at the same time.
    function startAt(k, at) {
        const ctx = st.ctx;
        const buffer = st.buffers[k];
        const when = ctx.currentTime + LEAD;
        const offset = inside(at === undefined ? position(when) : at);
        const old = st.source;
        const source = ctx.createBufferSource();
        source.buffer = buffer;
        if (st.loop) {
            source.loop = true;
            source.loopStart = st.loop.start;
            source.loopEnd = st.loop.end;
        }
        source.connect(ctx.destination);
        source.onended = () => {
            if (st.source !== source) return;
            // The end of the music (no loop): back to the start, stopped.
            st.source = null;
            st.position = 0;
            update();
        };
        source.start(when, offset);
        if (old) old.stop(when);
        st.before = old ? st.seg : null;
        st.seg = { at: when, offset, loop: st.loop ? { ...st.loop } : null };
        st.source = source;
        st.selected = k;
        update();
        tick();
    }

    async function play(k) {
        const generation = st.generation;
        let buffers;
        try {
            buffers = await load();
            if (st.ctx.state !== 'running') await st.ctx.resume();
        } catch (err) {
            say('The files cannot be played here: ' + err.message + '.', true);
            return;
        }
        if (!buffers || generation !== st.generation || st.source) return;
        startAt(k === undefined ? st.selected : k, st.position >= duration() ? 0 : st.position);
    }

    function pause() {
        if (!st.source) return;
        const at = position();
        st.source.onended = null;
        st.source.stop();
        st.source = null;
        st.position = at;
        update();
    }

    function toggle() {
        if (st.source) pause();
        else play();
    }

    // Another file at the same moment: at once while playing, else the next to play.
    function choose(k) {
        if (k < 0 || k >= st.files.length) return;
        if (st.source && k !== st.selected) startAt(k);
        st.selected = k;
        update();
    }

    function seek(at) {
        if (st.source) startAt(st.selected, at);
        else st.position = inside(at);
        update();
    }

    function tick() {
        if (st.frame) return;
        const step = () => {
            st.frame = 0;
            update();
            if (st.source) st.frame = requestAnimationFrame(step);
        };
        st.frame = requestAnimationFrame(step);
    }

    // The state on the page: data-current and data-position on the section, the controls,
    // the time and the overview.
    function update() {
        const ui = st.ui;
        if (!ui) return;
        const at = position();
        const playing = st.source !== null;
        st.section.dataset.current = playing ? st.files[st.selected].name : '';
        st.section.dataset.position = at.toFixed(3);
        ui.play.textContent = playing ? 'Pause' : 'Play';
        ui.play.setAttribute('aria-label', (playing ? 'Pause ' : 'Play ') + (st.files[st.selected] ? st.files[st.selected].name : ''));
        ui.time.textContent = formatTime(at) + ' / ' + formatTime(duration());
        ui.canvas.setAttribute('aria-valuenow', at.toFixed(3));
        ui.canvas.setAttribute('aria-valuetext', formatTime(at) + ' of ' + formatTime(duration()));
        for (const r of ui.files.querySelectorAll('input')) {
            r.checked = Number(r.value) === st.selected;
            r.closest('label').classList.toggle('playing', playing && r.checked);
        }
        draw();
    }

    function draw(selecting) {
        const canvas = st.ui && st.ui.canvas;
        if (!canvas || st.section.hidden) return;
        const ratio = window.devicePixelRatio || 1;
        const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
        const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
        if (canvas.width !== w || canvas.height !== h) {
            canvas.width = w;
            canvas.height = h;
        }
        const g = canvas.getContext('2d');
        g.fillStyle = '#f6f8fc';
        g.fillRect(0, 0, w, h);
        const d = duration();
        const x = (t) => (d ? (t / d) * w : 0);
        const band = selecting || st.loop;
        if (band) {
            g.fillStyle = selecting ? 'rgba(26, 77, 153, 0.18)' : 'rgba(163, 71, 0, 0.2)';
            g.fillRect(x(band.start), 0, Math.max(1, x(band.end) - x(band.start)), h);
        }
        if (st.peaks) {
            g.fillStyle = '#1a4d99';
            const mid = h / 2;
            for (let c = 0; c < w; c++) {
                const a = Math.floor((c / w) * PEAK_COLUMNS);
                const b = Math.max(a + 1, Math.floor(((c + 1) / w) * PEAK_COLUMNS));
                let v = 0;
                for (let k = a; k < b && k < PEAK_COLUMNS; k++) v = Math.max(v, st.peaks[k]);
                const half = Math.max(ratio / 2, v * (mid - 2 * ratio));
                g.fillRect(c, mid - half, 1, 2 * half);
            }
        }
        if (band && !selecting) {
            g.fillStyle = '#a34700';
            g.fillRect(x(band.start), 0, 2 * ratio, h);
            g.fillRect(x(band.end) - 2 * ratio, 0, 2 * ratio, h);
        }
        g.fillStyle = '#b00020';
        g.fillRect(Math.min(w - 2 * ratio, x(position())), 0, 2 * ratio, h);
    }

    function stopAll() {
        if (st.source) {
            st.source.onended = null;
            st.source.stop();
        }
        st.source = null;
        if (st.frame) cancelAnimationFrame(st.frame);
        st.frame = 0;
    }

    // A new run: nothing of the last one plays or is held.
    function clear() {
        stopAll();
        st.generation += 1;
        st.files = [];
        st.buffers = null;
        st.loading = null;
        st.peaks = null;
        st.position = 0;
        st.selected = 0;
        st.loop = null;
        st.frames = 0;
        st.problem = '';
        if (!st.section && !build()) return;
        st.section.hidden = true;
        st.section.dataset.current = '';
        st.section.dataset.position = '0.000';
        st.ui.files.replaceChildren();
        st.ui.loopOn.checked = false;
        st.ui.from.value = '';
        st.ui.to.value = '';
        say('');
    }

    function show(outputs, report) {
        clear();
        if (!st.section || !outputs || outputs.length === 0) return;
        const rate = /^original rate\s*:\s*(\d+)/m.exec(report || '');
        st.reportRate = rate ? Number(rate[1]) : 0;
        st.files = outputs.map((o) => ({ name: o.name, blob: o.blob }));
        const generation = st.generation;
        // The length and rate from the original's output; the others are as long.
        st.files[0].blob.slice(0, 1 << 16).arrayBuffer().then((head) => {
            if (generation !== st.generation) return;
            const bytes = new Uint8Array(head);
            const first = st.files[0];
            let where;
            try {
                where = layout(bytes, first.name, st.reportRate, first.blob.size);
            } catch (err) {
                st.problem = 'The files cannot be played here: ' + err.message + '.';
            }
            if (where) {
                st.rate = where.rate;
                st.frames = where.frames;
                if (st.frames * 8 * st.files.length > BUFFER_LIMIT) {
                    st.problem = 'The outputs are too long to be held for playing together here (' +
                        (st.frames * 8 * st.files.length / 2 ** 30).toFixed(1) + ' GiB): download them to listen.';
                }
            }
            fill();
            if (!st.problem) makePeaks(first.blob, first.name, st.reportRate, generation).catch(() => {});
        });
    }

    function fill() {
        const ui = st.ui;
        const playable = !st.problem;
        ui.files.replaceChildren(...st.files.map((f, k) => {
            const radio = el('input', { type: 'radio', name: 'player-file', value: String(k), checked: k === 0, disabled: !playable });
            radio.dataset.file = f.name;
            return el('label', { class: 'player-file' }, radio,
                el('span', { class: 'player-key', 'aria-hidden': 'true' }, k < 10 ? String(k) : ''),
                el('span', { class: 'player-name' }, f.name + (k === 0 ? ' (original)' : '')));
        }));
        ui.play.disabled = !playable;
        ui.canvas.hidden = !playable;
        ui.canvas.setAttribute('aria-valuemax', duration().toFixed(3));
        for (const input of [ui.from, ui.to]) input.max = duration().toFixed(3);
        for (const input of [ui.loopOn, ui.from, ui.to]) input.disabled = !playable;
        st.section.hidden = false;
        say('');
        update();
    }

    window.alignexPlayer = Object.freeze({
        show,
        clear,
        // A look at the audio graph for the page's tests and the console: what plays now.
        state: () => {
            const now = st.ctx ? st.ctx.currentTime : 0;
            return {
                context: st.ctx,
                buffers: st.buffers ? new Map(st.files.map((f, k) => [f.name, st.buffers[k]])) : null,
                source: st.source,
                selected: st.files[st.selected] ? st.files[st.selected].name : null,
                startedAt: st.seg ? st.seg.at : 0,
                startOffset: st.seg ? st.seg.offset : 0,
                loop: st.loop ? { ...st.loop } : null,
                position: position(now),
                contextTime: now,
            };
        },
    });

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', clear);
    else clear();
})();
