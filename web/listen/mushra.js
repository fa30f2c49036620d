// MUSHRA: the reference, labelled, and every signal of the sample on one screen (among them
// the reference itself, hidden, and the anchors, none of them named), each graded from 0 to
// 100 on a scale of five labelled bands. Only the slider of the signal heard moves: the one
// playing, or, paused, the one that played last.

'use strict';

(function (L) {
    const { el, $ } = L;
    const A = L.app;
    // The bands, from the bottom: a score of `from` or more up to the next band's is in it.
    const BANDS = [
        { from: 0, name: 'Bad' }, { from: 20, name: 'Poor' }, { from: 40, name: 'Fair' }, { from: 60, name: 'Good' }, { from: 80, name: 'Excellent' },
    ];
    const band = (score) => BANDS.filter((b) => score >= b.from).pop().name;
    // Shift with 1 to 5: the middle of that band.
    const BAND_KEYS = { 1: 10, 2: 30, 3: 50, 4: 70, 5: 90 };

    // The draws of a new listener for one sample: the order of the signals on the screen.
    // A slider starts at the bottom; `heard` is the seconds the signal was the one heard.
    function fresh(sample) {
        return {
            referencePlays: 0,
            signals: L.shuffled(sample.files.map((f, k) => k)).map((k) => ({ file: k, score: 0, plays: 0, heard: 0 })),
        };
    }

    const complete = (s) => s.referencePlays > 0 && s.signals.every((sig) => sig.plays > 0);

    function results(s, files) {
        return {
            reference_plays: s.referencePlays,
            stimuli: files.map((f, fk) => {
                const place = s.signals.findIndex((sig) => sig.file === fk);
                const sig = s.signals[place];
                return { file: L.baseName(f), order: place + 1, score: sig.score, plays: sig.plays, seconds_heard: Math.round(sig.heard * 10) / 10 };
            }),
        };
    }

    function build(k) {
        const saved = A.state.samples[k];
        const screen = A.screen;
        const ref = L.screen.slotButton('R', 'Reference');
        screen.keys.set('R', 0);
        ref.addEventListener('click', () => L.screen.activate('R'));
        const rows = saved.signals.map((sig, place) => {
            const key = String(place + 1);
            screen.keys.set(key, 1 + sig.file);
            const button = L.screen.slotButton(key, 'Signal ' + key);
            button.addEventListener('click', () => L.screen.activate(key));
            const score = el('input', {
                type: 'range', min: '0', max: '100', step: '1', id: 'score-' + key, 'data-score-slot': key, value: String(sig.score), disabled: true,
            });
            // A disabled slider sends nothing; this is for one that was enabled a moment ago.
            score.addEventListener('input', () => {
                if (A.screen !== screen || screen.current !== key) score.value = String(sig.score);
                else setScore(k, place, Number(score.value));
            });
            const shown = el('output', { class: 'score-value', id: 'score-value-' + key, for: 'score-' + key });
            const bands = el('div', { class: 'bands', 'aria-hidden': 'true' }, ...BANDS.map((b) => el('span', {}, b.name)));
            return el('div', { class: 'slot-row signal', 'data-signal': key }, button,
                el('div', { class: 'score' }, el('label', { for: 'score-' + key, class: 'visually-hidden' }, 'Score of signal ' + key), score, bands, shown));
        });
        const legend = el('p', { class: 'legend' }, 'Scores: 80\u2013100 excellent \u00b7 60\u201380 good \u00b7 40\u201360 fair \u00b7 20\u201340 poor \u00b7 0\u201320 bad. ' +
            'A signal\'s slider moves while it is the signal you hear, or played last.');
        $('slot-bar').replaceChildren(ref);
        $('slots').replaceChildren(legend, keyLegend(), el('div', { class: 'signals' }, ...rows));
        showScores(k);
        L.screen.showPlayed();
    }

    const keyLegend = () => L.screen.keyLegend({
        slot: 'signal', slots: 'signals',
        grade: 'the score of the signal heard, by 1; with ', whole: ' by 10',
        set: ' the middle of a band: 90 excellent \u2026 10 bad',
    });

    function setScore(k, place, score) {
        A.state.samples[k].signals[place].score = Math.max(0, Math.min(100, Math.round(score)));
        L.store.save();
        showScores(k);
        L.screen.showPlayed();
    }

    function showScores(k) {
        A.state.samples[k].signals.forEach((sig, place) => {
            const key = String(place + 1);
            const input = document.querySelector('input[data-score-slot="' + key + '"]');
            if (Number(input.value) !== sig.score) input.value = String(sig.score);
            input.setAttribute('aria-valuetext', sig.score + ', ' + band(sig.score).toLowerCase());
            $('score-value-' + key).textContent = sig.score + ' ' + band(sig.score).toLowerCase();
        });
    }

    // The slider of the signal heard (or paused on) is the only one that moves.
    function refresh(saved) {
        const current = A.screen.current;
        saved.signals.forEach((sig, place) => {
            const key = String(place + 1);
            const input = document.querySelector('input[data-score-slot="' + key + '"]');
            if (input) input.disabled = key !== current;
            const row = document.querySelector('.signal[data-signal="' + key + '"]');
            if (row) row.dataset.active = String(key === current);
        });
    }

    function countPlay(saved, key) {
        if (key === 'R') saved.referencePlays += 1;
        else saved.signals[Number(key) - 1].plays += 1;
    }

    const played = (saved, key) => (key === 'R' ? saved.referencePlays > 0 : saved.signals[Number(key) - 1].plays > 0);

    function note(saved, unplayed) {
        if (unplayed.length) return 'Not played yet: ' + unplayed.join(', ') + '. Listen to the reference and every signal before you move on.';
        if (!saved.signals.some((sig) => sig.score === 100)) {
            return 'No signal is at 100. One of them is the reference itself, hidden: give 100 to any you cannot tell from the reference.';
        }
        return '';
    }

    // The seconds each signal is the one heard: what played since the last look is added to
    // the signal that played then (the transport says at every change and every frame).
    function onPlayer() {
        const screen = A.screen;
        const now = performance.now();
        const last = screen.hearing;
        if (last && last.playing && last.key !== '' && last.key !== 'R') {
            A.state.samples[screen.index].signals[Number(last.key) - 1].heard += (now - last.since) / 1000;
        }
        const playing = A.transport.playing;
        if (last && (last.key !== screen.current || last.playing !== playing)) L.store.save();
        screen.hearing = { key: screen.current, playing, since: now };
    }

    // The scores as the listener entered them, in screen order, for the end.
    function summary(saved) {
        return el('ul', { class: 'answer-signals' }, ...saved.signals.map((sig, place) => el('li', { 'data-signal': String(place + 1) },
            'Signal ' + (place + 1) + ': ' + sig.score + ' ' + band(sig.score).toLowerCase())));
    }

    // ---- The keys: those of the slots (screen.js), and for the score of the signal heard
    // (a focused slider is that one, as no other is enabled) the arrows up and down by 1,
    // with Shift by 10, and Shift with 1 to 5 the middle of a band. A focused slider keeps
    // its own arrows; the waveform's are left and right.

    const NO_SIGNAL = 'Play a signal first (keys 1 to 9, N, P): its slider moves while it is the one you hear.';

    function onKey(k, e) {
        const screen = A.screen;
        if (!screen.ready) return false;
        const saved = A.state.samples[screen.index];
        if (L.screen.slotKeys(k, saved.signals.length)) {
            if ($('player-status').textContent === NO_SIGNAL) L.screen.say('');
            return true;
        }
        let to = null;
        const arrow = k.key === 'ArrowUp' || k.key === 'ArrowDown';
        if (k.shift && k.digit !== null && BAND_KEYS[k.digit] !== undefined) {
            to = () => BAND_KEYS[k.digit];
        } else if (arrow) {
            const range = e.target instanceof HTMLInputElement && e.target.type === 'range';
            if (range && (!k.shift || !e.target.dataset.scoreSlot)) return false;
            const step = (k.key === 'ArrowUp' ? 1 : -1) * (k.shift ? 10 : 1);
            to = (score) => score + step;
        } else {
            return false;
        }
        const current = screen.current;
        if (current === '' || current === 'R') {
            // With no signal chosen the arrows scroll the page, as elsewhere.
            if (arrow) return false;
            L.screen.say(NO_SIGNAL, true);
            return true;
        }
        const place = Number(current) - 1;
        setScore(screen.index, place, to(saved.signals[place].score));
        return true;
    }

    L.methods.mushra = {
        describe: () => 'MUSHRA: for each sample you score every signal from 0 to 100 against the reference',
        hint: 'Listen to the reference (key 0 or R) and to every signal (keys 1 to 9, N and P for the next and previous signal), and score each ' +
            'from 0 to 100 by how it compares with the reference. One of the signals is the reference itself, hidden: give 100 to any you ' +
            'cannot tell from the reference. A signal\'s slider moves only while it is the one you hear (or, paused, the one you played last).',
        firstKey: 'R',
        // A switch fades the signal out and then the next one in: never two at once.
        switching: 'fade',
        fresh,
        complete,
        results,
        build,
        refresh,
        countPlay,
        played,
        note,
        onPlayer,
        summary,
        onKey,
    };
})(window.alignexListenParts);
