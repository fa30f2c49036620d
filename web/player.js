// The player: the run's outputs, the aligned original first, heard one at a time and
// switched at the same moment of the music. All outputs have the same length and start at
// the same moment, so a switch starts the other file's AudioBuffer where the one playing
// is now, scheduled for the very time the old one stops: no gap, no jump. What plays and
// how is the engine's (player_engine.js); this is the page's controls around it.
// page.js hands over the outputs ({name, blob}, 16-bit stereo WAV or headerless .raw) and
// the printed report (the rate of a .raw) with alignexPlayer.show, and calls
// alignexPlayer.clear when a new run starts. Nothing here reads or sends anything else.

'use strict';

(function () {
    const { el, formatTime, layout, toBuffer, createTransport, drawWave, attachWave } = window.alignexEngine;
    // The decoded files together (4 bytes a sample): beyond this the player holds none.
    const BUFFER_LIMIT = 2 ** 31;
    // The shortest loop (seconds): shorter ones would only click.
    const LOOP_MIN = 0.01;

    const st = {
        section: null,
        ui: null,
        files: [],
        rate: 0,
        frames: 0,
        problem: '',
        reportRate: 0,
        peaks: null,
        loading: null,
        generation: 0,
    };
    const transport = createTransport({ onChange: () => update() });

    const duration = () => (st.rate ? st.frames / st.rate : 0);

    async function decode(ctx, blob, name, reportRate, generation) {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        const where = layout(bytes, name, reportRate);
        return toBuffer(ctx, bytes, where, Math.min(where.frames, st.frames), () => generation === st.generation);
    }

    // The loudest point of each column of the original's output, for the overview.
    async function makePeaks(blob, name, reportRate, generation) {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        if (generation !== st.generation) return;
        st.peaks = window.alignexEngine.peaks(bytes, layout(bytes, name, reportRate));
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
            if (e.target.name === 'player-file') transport.choose(Number(e.target.value));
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
        attachWave(ui.canvas, {
            duration,
            position: () => transport.position(),
            loop: () => transport.loop,
            onSeek: (at) => transport.seek(at),
            onSelecting: (band) => draw(band),
            onLoop: (start, end) => {
                setLoopInputs(start, end);
                st.ui.loopOn.checked = true;
                applyLoopInputs();
            },
        });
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
                transport.choose(k);
            }
        }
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
        transport.setLoop(loop);
        say(problem, true);
        draw();
    }

    // A line under the player: what it is doing, or (problem) what stands in the way.
    function say(text, problem) {
        if (!st.ui) return;
        st.ui.status.textContent = text || st.problem;
        st.ui.status.classList.toggle('player-problem', Boolean(text ? problem : st.problem));
    }

    // Every output decoded, on the first wish to hear one.
    function load() {
        if (transport.buffers) return Promise.resolve(transport.buffers);
        if (st.loading) return st.loading;
        const generation = st.generation;
        const files = st.files;
        const report = st.reportRate;
        say('Preparing the files for playing\u2026');
        st.loading = (async () => {
            const ctx = transport.open(st.rate);
            const buffers = [];
            for (const f of files) {
                const b = await decode(ctx, f.blob, f.name, report, generation);
                if (generation !== st.generation) return null;
                buffers.push(b);
            }
            transport.setBuffers(buffers, duration());
            say('');
            return buffers;
        })();
        st.loading.catch(() => {}).then(() => {
            if (generation === st.generation) st.loading = null;
        });
        return st.loading;
    }

    async function play() {
        const generation = st.generation;
        let buffers;
        try {
            buffers = await load();
        } catch (err) {
            say('The files cannot be played here: ' + err.message + '.', true);
            return;
        }
        if (!buffers || generation !== st.generation || transport.playing) return;
        try {
            await transport.play();
        } catch (err) {
            say('The files cannot be played here: ' + err.message + '.', true);
        }
    }

    function toggle() {
        if (transport.playing) transport.pause();
        else play();
    }

    // The state on the page: data-current and data-position on the section, the controls,
    // the time and the overview.
    function update() {
        const ui = st.ui;
        if (!ui) return;
        const at = transport.position();
        const playing = transport.playing;
        const selected = st.files[transport.selected];
        st.section.dataset.current = playing ? selected.name : '';
        st.section.dataset.position = at.toFixed(3);
        ui.play.textContent = playing ? 'Pause' : 'Play';
        ui.play.setAttribute('aria-label', (playing ? 'Pause ' : 'Play ') + (selected ? selected.name : ''));
        ui.time.textContent = formatTime(at) + ' / ' + formatTime(duration());
        ui.canvas.setAttribute('aria-valuenow', at.toFixed(3));
        ui.canvas.setAttribute('aria-valuetext', formatTime(at) + ' of ' + formatTime(duration()));
        for (const r of ui.files.querySelectorAll('input')) {
            r.checked = Number(r.value) === transport.selected;
            r.closest('label').classList.toggle('playing', playing && r.checked);
        }
        draw();
    }

    function draw(selecting) {
        const canvas = st.ui && st.ui.canvas;
        if (!canvas || st.section.hidden) return;
        drawWave(canvas, { peaks: st.peaks, duration: duration(), loop: transport.loop, position: transport.position(), selecting });
    }

    // A new run: nothing of the last one plays or is held.
    function clear() {
        transport.reset();
        st.generation += 1;
        st.files = [];
        st.loading = null;
        st.peaks = null;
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
            const ctx = transport.context;
            const now = ctx ? ctx.currentTime : 0;
            const buffers = transport.buffers;
            const seg = transport.segment;
            return {
                context: ctx,
                buffers: buffers ? new Map(st.files.map((f, k) => [f.name, buffers[k]])) : null,
                source: transport.source,
                selected: st.files[transport.selected] ? st.files[transport.selected].name : null,
                startedAt: seg ? seg.at : 0,
                startOffset: seg ? seg.offset : 0,
                loop: transport.loop ? { ...transport.loop } : null,
                position: transport.position(now),
                contextTime: now,
            };
        },
    });

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', clear);
    else clear();
})();
