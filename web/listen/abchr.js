// ABC/HR with a hidden reference: the reference, then one pair of slots per stimulus, one
// of which is the reference itself, hidden; the listener grades the one that differs from
// 1.0 to 5.0 and leaves the other at 5.0.

'use strict';

(function (L) {
    const { el, $ } = L;
    const A = L.app;
    const LABELS = ['', 'Very annoying', 'Annoying', 'Slightly annoying', 'Perceptible, but not annoying', 'Imperceptible'];

    // The draws of a new listener for one sample: the order of the stimuli, and which
    // slot of each pair holds the hidden reference. Grades are kept in tenths.
    function fresh(sample) {
        const order = L.shuffled(sample.files.map((f, k) => k));
        return {
            referencePlays: 0,
            pairs: order.map((k) => ({ file: k, reference: 1 + L.randomBelow(2), grades: [50, 50], plays: [0, 0] })),
        };
    }

    // Both slots of a pair below 5.0: a pair the listener has yet to settle, as one of the two
    // is the reference. The page changes neither for them (a grade is set only on its own
    // slot); the sample is not complete until one of them is back at 5.0.
    const unsettled = (pair) => pair.grades[0] < 50 && pair.grades[1] < 50;

    const complete = (s) => s.referencePlays > 0 && s.pairs.every((p) => p.plays[0] > 0 && p.plays[1] > 0 && !unsettled(p));

    function results(s, files) {
        return {
            reference_plays: s.referencePlays,
            stimuli: files.map((f, fk) => {
                const place = s.pairs.findIndex((p) => p.file === fk);
                const p = s.pairs[place];
                const slots = p.grades.map((g) => g / 10);
                return {
                    file: L.baseName(f), pair: place + 1, slots, reference_slot: p.reference,
                    grade: slots[2 - p.reference], ranked_reference: slots[p.reference - 1] < 5, plays: p.plays.slice(),
                };
            }),
        };
    }

    function build(k) {
        const saved = A.state.samples[k];
        const screen = A.screen;
        const ref = L.screen.slotButton('R', 'Reference');
        screen.keys.set('R', 0);
        ref.addEventListener('click', () => L.screen.activate('R'));
        const pairs = saved.pairs.map((pair, place) => {
            const fieldset = el('fieldset', { class: 'pair', 'data-pair': String(place + 1), 'data-settled': 'true' }, el('legend', {}, 'Pair ' + (place + 1)));
            for (const half of [1, 2]) {
                const n = 2 * place + half;
                const key = String(n);
                // The hidden reference plays the reference's buffer: one source of sound
                // for both, so that nothing but the sound itself tells them apart.
                screen.keys.set(key, half === pair.reference ? 0 : 1 + pair.file);
                const button = L.screen.slotButton(key, 'Slot ' + key);
                button.addEventListener('click', () => L.screen.activate(key));
                const grade = el('input', {
                    type: 'range', min: '1', max: '5', step: '0.1', id: 'grade-' + key, 'data-grade-slot': key, value: (pair.grades[half - 1] / 10).toFixed(1),
                });
                const shown = el('output', { class: 'grade-value', id: 'grade-value-' + key, for: 'grade-' + key });
                grade.addEventListener('input', () => setGrade(k, place, half, Math.round(Number(grade.value) * 10)));
                const scale = el('div', { class: 'scale', 'aria-hidden': 'true' }, ...[1, 2, 3, 4, 5].map((g) => el('span', {}, String(g))));
                fieldset.append(el('div', { class: 'slot-row' }, button,
                    el('div', { class: 'grade' }, el('label', { for: 'grade-' + key, class: 'visually-hidden' }, 'Grade of slot ' + key), grade, scale, shown)));
            }
            return fieldset;
        });
        const legend = el('p', { class: 'legend' }, 'Grades: 5 imperceptible \u00b7 4 perceptible, but not annoying \u00b7 3 slightly annoying \u00b7 2 annoying \u00b7 1 very annoying');
        $('slot-bar').replaceChildren(ref);
        $('slots').replaceChildren(legend, keyLegend(), el('div', { class: 'pairs' }, ...pairs));
        showGrades(k);
        L.screen.showPlayed();
    }

    const keyLegend = () => L.screen.keyLegend({
        slot: 'slot', slots: 'slots',
        grade: 'the grade of the slot chosen last, by 0.1; with ', whole: ' by 1.0',
        set: ' set it to 5.0 \u2026 1.0',
    });

    function setGrade(k, place, half, tenths) {
        const pair = A.state.samples[k].pairs[place];
        pair.grades[half - 1] = tenths;
        L.store.save();
        showGrades(k);
        L.screen.showPlayed();
    }

    function showGrades(k) {
        A.state.samples[k].pairs.forEach((pair, place) => {
            document.querySelector('fieldset[data-pair="' + (place + 1) + '"]').dataset.settled = String(!unsettled(pair));
            for (const half of [1, 2]) {
                const key = String(2 * place + half);
                const g = pair.grades[half - 1];
                const input = document.querySelector('input[data-grade-slot="' + key + '"]');
                if (Math.round(Number(input.value) * 10) !== g) input.value = (g / 10).toFixed(1);
                input.setAttribute('aria-valuetext', (g / 10).toFixed(1) + ', ' + LABELS[Math.floor(g / 10)]);
                $('grade-value-' + key).textContent = (g / 10).toFixed(1) + ' ' + LABELS[Math.floor(g / 10)].toLowerCase();
            }
        });
    }

    function countPlay(saved, key) {
        if (key === 'R') saved.referencePlays += 1;
        else {
            const n = Number(key) - 1;
            saved.pairs[Math.floor(n / 2)].plays[n % 2] += 1;
        }
    }

    const played = (saved, key) => (key === 'R' ? saved.referencePlays > 0 : saved.pairs[Math.floor((Number(key) - 1) / 2)].plays[(Number(key) - 1) % 2] > 0);

    function note(saved, unplayed) {
        const parts = [];
        if (unplayed.length) parts.push('Not played yet: ' + unplayed.join(', ') + '. Listen to every slot before you move on.');
        saved.pairs.forEach((pair, place) => {
            if (unsettled(pair)) parts.push('Pair ' + (place + 1) + ': both slots are below 5.0; leave at 5.0 the one you hear as the reference.');
        });
        return parts.join(' ');
    }

    // The grades as the listener entered them, pair by pair in screen order, for the end.
    function summary(saved) {
        const shown = (g) => (g / 10).toFixed(1);
        return el('ul', { class: 'answer-pairs' }, ...saved.pairs.map((pair, place) => el('li', { 'data-pair': String(place + 1) },
            'Pair ' + (place + 1) + ': slot ' + (2 * place + 1) + ' ' + shown(pair.grades[0]) + ' \u00b7 slot ' + (2 * place + 2) + ' ' + shown(pair.grades[1]))));
    }

    // ---- The keys. Slots: 0 or R the reference, 1 to 9 the first nine, N and P the next
    // and previous in screen order (any count). Grades, of the slot whose grade has the
    // focus or else of the slot chosen last: the arrows up and down a tenth, with Shift a
    // whole grade, and Shift with 1 to 5 the grade of that name. A focused slider keeps its
    // own arrows; the waveform's are left and right.

    const NO_SLOT = 'Choose a slot first (keys 1 to 9, N, P), then grade it.';

    const order = (saved) => ['R', ...saved.pairs.flatMap((p, place) => [String(2 * place + 1), String(2 * place + 2)])];

    // A slot chosen by key plays and comes into view, below the bars that stay in view.
    function choose(key) {
        L.screen.activate(key);
        if ($('player-status').textContent === NO_SLOT) L.screen.say('');
        const button = document.querySelector('#test-screen [data-slot="' + key + '"]');
        const row = button && button.closest('.slot-row');
        if (row) row.scrollIntoView({ block: 'nearest' });
    }

    function gradedSlot(target) {
        if (target instanceof HTMLInputElement && target.dataset.gradeSlot) return target.dataset.gradeSlot;
        const current = A.screen.current;
        return current !== '' && current !== 'R' ? current : '';
    }

    function onKey(k, e) {
        const screen = A.screen;
        if (!screen.ready) return false;
        const saved = A.state.samples[screen.index];
        if (k.digit !== null && !k.shift) {
            choose(k.digit === '0' ? 'R' : k.digit);
            return true;
        }
        if (k.letter === 'r') {
            choose('R');
            return true;
        }
        if (k.letter === 'n' || k.letter === 'p') {
            const keys = order(saved);
            const at = keys.indexOf(screen.current);
            choose(keys[k.letter === 'n' ? Math.min(keys.length - 1, Math.max(1, at + 1)) : Math.max(0, at - 1)]);
            return true;
        }
        let to = null;
        const arrow = k.key === 'ArrowUp' || k.key === 'ArrowDown';
        if (k.shift && k.digit !== null && k.digit >= '1' && k.digit <= '5') {
            to = () => 10 * Number(k.digit);
        } else if (arrow) {
            const range = e.target instanceof HTMLInputElement && e.target.type === 'range';
            if (range && (!k.shift || !e.target.dataset.gradeSlot)) return false;
            const step = (k.key === 'ArrowUp' ? 1 : -1) * (k.shift ? 10 : 1);
            to = (g) => g + step;
        } else {
            return false;
        }
        const slot = gradedSlot(e.target);
        if (!slot) {
            // Before any slot is chosen the arrows scroll the page, as elsewhere.
            if (arrow) return false;
            L.screen.say(NO_SLOT, true);
            return true;
        }
        const n = Number(slot) - 1;
        const place = Math.floor(n / 2);
        const half = (n % 2) + 1;
        setGrade(screen.index, place, half, Math.max(10, Math.min(50, to(saved.pairs[place].grades[half - 1]))));
        return true;
    }

    L.methods.abchr = {
        describe: () => 'ABC/HR: for each sample you grade each stimulus against the reference',
        hint: 'Listen to the reference (key 0 or R) and to every numbered slot (keys 1 to 9, N and P for the next and previous slot). ' +
            'In each pair one slot is the reference itself, hidden; grade the one that sounds different by how much it differs, ' +
            'and leave the other at 5.0. Leave both at 5.0 if you hear no difference.',
        firstKey: 'R',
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
