// ABX: for each stimulus a number of trials, each with A the reference, B the stimulus and
// X one of them, drawn; the listener says which X is.

'use strict';

(function (L) {
    const { el, $ } = L;
    const A = L.app;

    // The draws of a new listener for one sample: the order of the stimuli and which file
    // each X is.
    function fresh(sample, test) {
        const order = L.shuffled(sample.files.map((f, k) => k));
        return {
            stimuli: order.map((k) => ({
                file: k,
                trials: Array.from({ length: test.trials }, () => ({ x: L.randomBelow(2) ? 'B' : 'A', answer: null, seconds: null })),
            })),
        };
    }

    const complete = (s) => s.stimuli.every((st) => st.trials.every((tr) => tr.answer !== null));

    function results(s, files) {
        return {
            stimuli: files.map((f, fk) => {
                const place = s.stimuli.findIndex((st) => st.file === fk);
                const answered = s.stimuli[place].trials.filter((tr) => tr.answer !== null);
                const correct = answered.filter((tr) => tr.answer === tr.x).length;
                return {
                    file: L.baseName(f), order: place + 1,
                    trials: answered.map((tr) => ({ x: tr.x, answer: tr.answer, seconds: tr.seconds })),
                    correct, total: answered.length, p: answered.length ? L.binomialP(correct, answered.length) : null,
                };
            }),
        };
    }

    function build(k) {
        const saved = A.state.samples[k];
        const screen = A.screen;
        const at = saved.stimuli.findIndex((s) => s.trials.some((tr) => tr.answer === null));
        const done = saved.stimuli.filter((s) => s.trials.every((tr) => tr.answer !== null));
        const list = el('ul', { class: 'abx-done', id: 'abx-done' }, ...done.map((s) => {
            const correct = s.trials.filter((tr) => tr.answer === tr.x).length;
            const n = s.trials.length;
            const p = L.binomialP(correct, n);
            return el('li', {}, 'Stimulus ' + (saved.stimuli.indexOf(s) + 1) + ': ' + correct + ' of ' + n + ' correct, p = ' + L.formatP(p) +
                ' (the chance of ' + correct + ' or more by guessing)');
        }));
        const parts = [];
        const bar = [];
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
            const a = L.screen.slotButton('A', 'A: the reference', { id: 'abx-a' });
            const b = L.screen.slotButton('B', 'B: the stimulus', { id: 'abx-b' });
            const x = L.screen.slotButton('X', 'X: A or B?', { id: 'abx-x' });
            for (const [button, key] of [[a, 'A'], [b, 'B'], [x, 'X']]) button.addEventListener('click', () => L.screen.activate(key));
            const answerA = el('button', { type: 'button', id: 'answer-a', class: 'answer', 'aria-keyshortcuts': '1', disabled: true }, 'X is A (key 1)');
            const answerB = el('button', { type: 'button', id: 'answer-b', class: 'answer', 'aria-keyshortcuts': '2', disabled: true }, 'X is B (key 2)');
            answerA.addEventListener('click', () => answer('A'));
            answerB.addEventListener('click', () => answer('B'));
            bar.push(el('div', { class: 'abx-slots' }, a, b, x));
            parts.push(progress, el('div', { class: 'abx-answers' }, answerA, answerB));
        }
        $('slot-bar').replaceChildren(...bar);
        $('slots').replaceChildren(...parts, list);
        screen.trialStart = performance.now();
        L.screen.showPlayed();
    }

    function answer(which) {
        const screen = A.screen;
        if (!screen || !screen.abx || !screen.abx.xPlayed) return;
        const k = screen.index;
        const stim = A.state.samples[k].stimuli[screen.abx.stimulus];
        const trial = stim.trials[screen.abx.trial];
        trial.answer = which;
        trial.seconds = Math.round((performance.now() - screen.trialStart) / 100) / 10;
        L.store.save();
        // A or B plays on into the next trial; an X stops, as the next X may be the other.
        if (screen.current === 'X') {
            A.transport.pause();
            screen.current = '';
        }
        build(k);
        L.screen.updatePlayer();
        const first = document.querySelector('#slot-bar button:not([disabled])') || $('next');
        if (document.activeElement === document.body || !document.body.contains(document.activeElement)) first.focus();
    }

    function countPlay(saved, key) {
        const abx = A.screen.abx;
        if (!abx) return;
        if (key === 'X') abx.xPlayed = true;
        abx.played = abx.played || new Set();
        abx.played.add(key);
    }

    const played = (saved, key) => Boolean(A.screen.abx && A.screen.abx.played && A.screen.abx.played.has(key));

    function note() {
        const abx = A.screen.abx;
        if (!abx) return 'This sample is done.';
        $('answer-a').disabled = !abx.xPlayed;
        $('answer-b').disabled = !abx.xPlayed;
        return abx.xPlayed ? '' : 'Play X (key X) before you answer.';
    }

    function onKey(k) {
        if (k.letter === 'a' || k.letter === 'b' || k.letter === 'x') L.screen.activate(k.letter.toUpperCase());
        else if (k.digit === '1' || k.digit === '2') answer(k.digit === '1' ? 'A' : 'B');
        else return false;
        return true;
    }

    // The scores as shown during the test: a stimulus's once its trials are all answered.
    function summary(saved) {
        return el('ul', { class: 'answer-stimuli' }, ...saved.stimuli.map((st, place) => {
            const answered = st.trials.filter((tr) => tr.answer !== null).length;
            const n = st.trials.length;
            if (answered < n) return el('li', {}, 'Stimulus ' + (place + 1) + ': not finished (' + answered + ' of ' + n + ' trials answered)');
            const correct = st.trials.filter((tr) => tr.answer === tr.x).length;
            return el('li', {}, 'Stimulus ' + (place + 1) + ': ' + correct + ' of ' + n + ' correct, p = ' + L.formatP(L.binomialP(correct, n)));
        }));
    }

    L.methods.abx = {
        describe: (t) => 'ABX: for each stimulus you say ' + t.trials + ' times whether X is A or B',
        hint: 'A is the reference, B the stimulus, and X is one of them. Listen (keys A, B, X) and answer: X is A (key 1) or X is B (key 2).',
        firstKey: 'A',
        fresh,
        complete,
        results,
        build,
        countPlay,
        played,
        note,
        summary,
        onKey,
    };
})(window.alignexListenParts);
