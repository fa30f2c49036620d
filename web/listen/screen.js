// The screens' common parts: which screen shows, a sample's screen as it is prepared (for
// the test, or for the training before it), the slots' buttons and what they play, the
// player's controls, the loop, the volume and the keys. What differs by method (the slots,
// the grades or answers, its keys) is the method's; on the training's screen, the
// training's (training.js).

'use strict';

(function (L) {
    const { E, el, $ } = L;
    const A = L.app;

    function showOnly(id) {
        for (const s of ['set-screen', 'test-screen', 'end-screen']) $(s).hidden = s !== id;
        $('sample-nav').hidden = id === 'set-screen';
    }

    // What the screen on show plays and grades by: the method, or the training.
    const handler = () => (A.screen && A.screen.training ? L.training : L.method());

    // Every sample, marked done or not, to go to from any sample's screen and the end.
    function showSampleList() {
        if (!A.set || !A.state) return;
        const list = $('sample-list');
        const samples = A.set.test.samples;
        const which = A.set.test.id + ':' + A.set.test.method;
        if (list.dataset.set !== which) {
            list.dataset.set = which;
            list.replaceChildren(...samples.map((s, k) => {
                const button = el('button', { type: 'button', class: 'sample-jump' }, el('span', { class: 'sample-name' }, (k + 1) + '. ' + s.name),
                    el('span', { class: 'sample-mark' }));
                button.addEventListener('click', () => {
                    if (A.state.index !== k || $('test-screen').hidden) goTo(k);
                });
                return el('li', { 'data-index': String(k + 1), 'data-done': 'false' }, button);
            }));
        }
        [...list.children].forEach((li, k) => {
            const done = L.results.complete(k);
            const here = !$('test-screen').hidden && A.state.index === k;
            li.dataset.done = String(done);
            li.querySelector('.sample-mark').textContent = done ? '\u2713 done' : 'not done';
            const button = li.querySelector('button');
            if (here) button.setAttribute('aria-current', 'step');
            else button.removeAttribute('aria-current');
        });
    }

    // Sample k + 1 of the count; during the training, no sample of the test (index 0).
    function showSampleLine(k, training = false) {
        const line = $('sample');
        const count = A.set.test.samples.length;
        line.hidden = k >= count;
        line.dataset.index = training ? '0' : String(k + 1);
        line.dataset.count = String(count);
        line.textContent = training ? 'Training' : 'Sample ' + (k + 1) + ' of ' + count;
    }

    function goTo(k) {
        const count = A.set.test.samples.length;
        // Faded out, not cut, when the listener moves on while it plays.
        A.transport.pause();
        A.screen = null;
        A.state.index = Math.max(0, Math.min(count, k));
        L.store.save();
        if (A.state.index >= count) {
            showEnd();
            return;
        }
        showSample(A.state.index);
    }

    // The training's screen, on sample k's sounds.
    function showTraining(k) {
        A.transport.pause();
        A.screen = null;
        A.state.training.sample = Math.max(0, Math.min(A.set.test.samples.length - 1, k));
        L.store.save();
        showSample(A.state.training.sample, true);
    }

    function showEnd() {
        showOnly('end-screen');
        showSampleLine(A.set.test.samples.length);
        const count = A.set.test.samples.length;
        const open = A.state.samples.map((s, k) => (L.results.complete(k) ? null : s.name)).filter(Boolean);
        $('end-summary').textContent = 'You have finished ' + (count - open.length) + ' of ' + count + ' samples.' +
            (open.length ? ' Not finished: ' + open.join(', ') + '; go back to them from the list of samples below.' : '');
        // The listener's own answers as entered, by slot and pair: nothing in them says which
        // slot was the reference or what a pair holds.
        const method = L.method();
        $('end-answers').replaceChildren(...A.state.samples.map((s, k) => {
            const comment = s.comment.trim() ? [el('p', { class: 'answers-comment' }, 'Your comment: ' + s.comment.trim())] : [];
            return el('section', { class: 'answers', 'data-index': String(k + 1), 'data-done': String(L.results.complete(k)) },
                el('h4', {}, (k + 1) + '. ' + s.name + (L.results.complete(k) ? '' : ' (not finished)')), method.summary(s), ...comment);
        }));
        showSampleList();
        $('end-heading').focus();
    }

    async function showSample(k, training = false) {
        const t = A.set.test;
        const sample = t.samples[k];
        const saved = A.state.samples[k];
        showOnly('test-screen');
        showSampleLine(k, training);
        $('sample-nav').hidden = training;
        $('training').hidden = !training;
        $('comment-box').hidden = training;
        $('sample-buttons').hidden = training;
        $('sample-heading').textContent = (training ? 'Training: sample ' : 'Sample ') + (k + 1) + ' of ' + t.samples.length + ': ' + sample.name;
        $('comment').value = saved.comment;
        $('prev').disabled = k === 0;
        $('next').textContent = k === t.samples.length - 1 ? 'Finish \u2192' : 'Next sample \u2192';
        const generation = {};
        A.screen = { index: k, training, generation, ready: false, keys: new Map(), current: '', peaks: null, entered: performance.now(), trialStart: performance.now() };
        const method = handler();
        $('method-hint').textContent = method.hint;
        const mine = () => A.screen && A.screen.generation === generation;
        $('slots').replaceChildren(el('p', { class: 'hint' }, 'Preparing the sounds\u2026'));
        $('slot-bar').replaceChildren();
        say('');
        showSampleList();
        updatePlayer();
        const transport = A.transport;
        let buffers;
        try {
            const ctx = transport.open(sample.rate);
            buffers = [];
            for (const p of [sample.reference, ...sample.files]) {
                const bytes = await A.set.source.read(p);
                if (!mine()) return;
                const where = E.layout(bytes, p, 0);
                if (buffers.length === 0) A.screen.peaks = E.peaks(bytes, where);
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
        A.screen.loopMarks = saved.loop ? { start: saved.loop.start, end: saved.loop.end } : { start: 0, end: sample.frames / sample.rate };
        $('loop-on').checked = Boolean(saved.loop && saved.loop.on);
        $('wave').setAttribute('aria-valuemax', (sample.frames / sample.rate).toFixed(3));
        A.screen.ready = true;
        method.build(k);
        showLoop();
        updatePlayer();
        $('sample-heading').focus();
    }

    // A slot's button: its key, whether it has been played and whether it is the one chosen
    // last; nothing else differs.
    function slotButton(key, text, extra = {}) {
        return el('button', {
            type: 'button', class: 'slot', 'data-slot': key, 'data-played': 'false', 'data-selected': 'false',
            'aria-keyshortcuts': key === 'R' ? '0 R' : key, ...extra,
        }, el('span', { class: 'slot-key' }, key), el('span', { class: 'slot-text' }, text));
    }

    // The keys of a screen of the reference and `count` numbered slots: 0 or R the
    // reference, 1 to 9 the first nine, N and P the next and the previous in screen order
    // (any count). The slot chosen plays, and comes into view below the bars that stay in
    // view. Whether the key was one of these.
    function slotKeys(k, count) {
        let key = null;
        if (k.digit !== null && !k.shift) key = k.digit === '0' ? 'R' : k.digit;
        else if (k.letter === 'r') key = 'R';
        else if (k.letter === 'n' || k.letter === 'p') {
            const current = A.screen.current;
            const at = current === '' || current === 'R' ? 0 : Number(current);
            key = String(k.letter === 'n' ? Math.min(count, Math.max(1, at + 1)) : Math.max(0, at - 1)).replace(/^0$/, 'R');
        } else {
            return false;
        }
        activate(key);
        const button = document.querySelector('#test-screen [data-slot="' + key + '"]');
        if (button && A.screen.keys.has(key)) (button.closest('.slot-row') || button).scrollIntoView({ block: 'nearest' });
        return true;
    }

    // The key legend of a screen of graded slots; `words` say what a slot and its grade are.
    function keyLegend(words) {
        const k = (t) => el('kbd', {}, t);
        const item = (...parts) => el('li', {}, ...parts);
        return el('ul', { class: 'keys', id: 'key-legend', 'aria-label': 'Keys' },
            item(k('0'), ' or ', k('R'), ' the reference'),
            item(k('1'), '\u2013', k('9'), ' ' + words.slots + ' 1 to 9 (the digit keys, without Shift)'),
            item(k('N'), ' next ' + words.slot + ', ', k('P'), ' previous ' + words.slot),
            item(k('\u2191'), ' ', k('\u2193'), ' ' + words.grade, k('Shift'), words.whole),
            item(k('Shift'), '+', k('5'), ' \u2026 ', k('Shift'), '+', k('1'), words.set),
            item(k('Space'), ' play or pause'),
            item(k('['), ' ', k(']'), ' the loop'));
    }

    const loopStart = () => (A.transport.loop ? A.transport.loop.start : 0);

    // A slot's button or key: that slot plays, from the same moment or, with "restart on
    // switch", from the loop's start; playback starts if it was stopped.
    function activate(key) {
        const screen = A.screen;
        const transport = A.transport;
        if (!screen || !screen.ready || !screen.keys.has(key)) return;
        const saved = A.state.samples[screen.index];
        const buffer = screen.keys.get(key);
        const changed = key !== screen.current;
        if (transport.playing && !changed) return;
        const restart = $('restart-on-switch').checked && changed && screen.current !== '' ? loopStart() : undefined;
        screen.current = key;
        handler().countPlay(saved, key);
        if (transport.playing) {
            transport.choose(buffer, restart, true);
        } else {
            transport.choose(buffer, restart);
            transport.play().catch((err) => say('The sound cannot be played: ' + err.message + '.', true));
        }
        L.store.save();
        showPlayed();
    }

    function togglePlay() {
        const screen = A.screen;
        const transport = A.transport;
        if (!screen || !screen.ready) return;
        if (transport.playing) {
            transport.pause();
            return;
        }
        // The first Space of a screen plays the method's first slot, and counts as its play.
        if (screen.current === '') {
            activate(handler().firstKey);
            return;
        }
        const saved = A.state.samples[screen.index];
        handler().countPlay(saved, screen.current);
        L.store.save();
        showPlayed();
        transport.play().catch((err) => say('The sound cannot be played: ' + err.message + '.', true));
    }

    function showPlayed() {
        if (!A.screen) return;
        const saved = A.state.samples[A.screen.index];
        const method = handler();
        const unplayed = [];
        for (const b of document.querySelectorAll('#test-screen [data-slot]')) {
            const key = b.dataset.slot;
            const played = method.played(saved, key);
            b.dataset.played = String(played);
            b.dataset.selected = String(key === A.screen.current);
            if (!played) unplayed.push(key);
        }
        if (!A.screen.training) $('next').disabled = !L.results.complete(A.screen.index);
        if (method.refresh) method.refresh(saved);
        const note = method.note(saved, unplayed);
        $('slot-note').textContent = A.storageProblem || note;
        $('slot-note').classList.toggle('problem', Boolean(A.storageProblem));
        showSampleList();
    }

    // ---- The player's controls.

    function say(text, problem) {
        $('player-status').textContent = text;
        $('player-status').classList.toggle('problem', Boolean(problem));
    }

    function updatePlayer() {
        const screen = A.screen;
        const transport = A.transport;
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
        for (const b of document.querySelectorAll('#test-screen [data-slot]')) b.classList.toggle('playing', playing && b.dataset.slot === player.dataset.current);
        if (playing) noteLatency();
        if (screen && screen.ready && handler().onPlayer) handler().onPlayer();
        drawWave();
    }

    // The output's latencies as the browser gives them while the context runs (not before:
    // a suspended context may say 0), kept for the results file.
    function noteLatency() {
        const ctx = A.transport.context;
        if (!A.state || !A.state.audio || !ctx || ctx.state !== 'running') return;
        if (typeof ctx.outputLatency === 'number' && Number.isFinite(ctx.outputLatency)) A.state.audio.outputLatency = ctx.outputLatency;
        if (typeof ctx.baseLatency === 'number' && Number.isFinite(ctx.baseLatency)) A.state.audio.baseLatency = ctx.baseLatency;
    }

    function drawWave(selecting) {
        if ($('test-screen').hidden) return;
        const transport = A.transport;
        E.drawWave($('wave'), { peaks: A.screen && A.screen.peaks, duration: transport.duration, loop: transport.loop, position: transport.position(), selecting });
    }

    function showLoop() {
        const marks = A.screen && A.screen.loopMarks;
        $('loop-range').textContent = marks ? E.formatTime(marks.start) + ' to ' + E.formatTime(marks.end) : '';
    }

    // The loop from the marks, if on and long enough; kept for the sample.
    function applyLoop(on) {
        const screen = A.screen;
        if (!screen || !screen.ready) return;
        const marks = screen.loopMarks;
        let problem = '';
        if (on && !(marks.end - marks.start >= L.LOOP_MIN - 1e-9)) {
            problem = 'A loop is at least ' + L.LOOP_MIN + ' s long: this one is ' + Math.max(0, marks.end - marks.start).toFixed(3) + ' s.';
            on = false;
        }
        $('loop-on').checked = on;
        A.transport.setLoop(on ? marks : null);
        A.state.samples[screen.index].loop = { start: marks.start, end: marks.end, on };
        L.store.save();
        showLoop();
        say(problem, Boolean(problem));
        updatePlayer();
    }

    function markLoop(which) {
        const screen = A.screen;
        if (!screen || !screen.ready) return;
        const at = A.transport.position();
        const marks = { ...screen.loopMarks, [which]: at };
        if (!(marks.end - marks.start >= L.LOOP_MIN - 1e-9)) {
            // The other end moves so that the loop is long enough, within the music.
            const d = A.transport.duration;
            if (which === 'start') marks.end = Math.min(d, Math.max(marks.end, at + L.LOOP_MIN));
            else marks.start = Math.max(0, Math.min(marks.start, at - L.LOOP_MIN));
        }
        screen.loopMarks = marks;
        applyLoop(true);
    }

    function applyVolume() {
        const db = Number($('volume').value);
        $('volume-value').textContent = db + ' dB';
        A.transport.setVolume(10 ** (db / 20));
        if (A.state) {
            A.state.volume = db;
            L.store.save();
        }
    }

    const isTextField = (t) => t instanceof HTMLTextAreaElement || (t instanceof HTMLInputElement && (t.type === 'text' || t.type === 'number'));

    // A key as the methods read it. Digits by their place on the keyboard (e.code), top row
    // or keypad, so that a layout whose digits need Shift (AZERTY) gives them unshifted too
    // and Shift+digit is the same key on every layout; letters by what they type, or by
    // their place where the layout types no Latin letter.
    function keyOf(e) {
        const code = e.code || '';
        let m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
        const digit = m ? m[1] : /^[0-9]$/.test(e.key) ? e.key : null;
        let letter = null;
        if (/^[a-z]$/i.test(e.key)) letter = e.key.toLowerCase();
        else if ((m = /^Key([A-Z])$/.exec(code)) && e.key.length === 1 && e.key.charCodeAt(0) > 0x7f) letter = m[1].toLowerCase();
        return { key: e.key, digit, letter, shift: e.shiftKey };
    }

    function onKey(e) {
        // AltGr (Ctrl and Alt to some browsers) is how many layouts type [ and ].
        const altGraph = Boolean(e.getModifierState && e.getModifierState('AltGraph'));
        if (((e.ctrlKey || e.altKey || e.metaKey) && !altGraph) || isTextField(e.target)) return;
        // Space ticks a box that has the focus, as the box's own key.
        if (e.key === ' ' && e.target instanceof HTMLInputElement && e.target.type === 'checkbox') return;
        if ($('test-screen').hidden || !A.screen) return;
        const key = e.key;
        let handled = true;
        if (key === ' ' && !altGraph) {
            if (!e.repeat) togglePlay();
        } else if (key === '[') {
            markLoop('start');
        } else if (key === ']') {
            markLoop('end');
        } else {
            handled = !altGraph && handler().onKey(keyOf(e), e);
        }
        if (handled) e.preventDefault();
    }

    // Where the bars that stay in view end, for what is scrolled to (focus, a slot chosen by
    // key) to come out below them.
    function trackStickyBars() {
        const root = document.documentElement;
        const measure = () => {
            const bar = document.querySelector('header.bar');
            const barHeight = bar && getComputedStyle(bar).position === 'sticky' ? bar.offsetHeight : 0;
            root.style.setProperty('--bar-height', barHeight + 'px');
            const deck = $('player');
            const deckHeight = $('test-screen').hidden ? 0 : deck.offsetHeight;
            root.style.setProperty('--sticky-bottom', (barHeight + deckHeight) + 'px');
        };
        if (window.ResizeObserver) {
            const watch = new ResizeObserver(measure);
            watch.observe(document.querySelector('header.bar'));
            watch.observe($('player'));
        }
        window.addEventListener('resize', measure);
        measure();
    }

    // The controls that are the same on every screen.
    function attach() {
        $('play').addEventListener('click', togglePlay);
        $('volume').addEventListener('input', applyVolume);
        $('restart-on-switch').addEventListener('change', () => {
            A.state.restartOnSwitch = $('restart-on-switch').checked;
            L.store.save();
        });
        $('loop-on').addEventListener('change', () => applyLoop($('loop-on').checked));
        $('loop-start').addEventListener('click', () => markLoop('start'));
        $('loop-end').addEventListener('click', () => markLoop('end'));
        E.attachWave($('wave'), {
            duration: () => A.transport.duration,
            position: () => A.transport.position(),
            loop: () => A.transport.loop,
            onSeek: (at) => A.transport.seek(at),
            onSelecting: (band) => drawWave(band),
            onLoop: (a, b) => {
                if (b - a < L.LOOP_MIN) {
                    say('A loop is at least ' + L.LOOP_MIN + ' s long: drag over more of the waveform.', true);
                    drawWave();
                    return;
                }
                A.screen.loopMarks = { start: a, end: b };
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
        trackStickyBars();
    }

    L.screen = { keyLegend, showOnly, showSampleLine, showSampleList, goTo, showTraining, slotButton, slotKeys, activate, showPlayed, say, updatePlayer, applyVolume, attach };
})(window.alignexListenParts);
