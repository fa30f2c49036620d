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

    const complete = (s) => s.referencePlays > 0 && s.pairs.every((p) => p.plays[0] > 0 && p.plays[1] > 0);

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
            const fieldset = el('fieldset', { class: 'pair' }, el('legend', {}, 'Pair ' + (place + 1)));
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
        $('slots').replaceChildren(el('div', { class: 'reference-row' }, ref), legend, el('div', { class: 'pairs' }, ...pairs));
        showGrades(k);
        L.screen.showPlayed();
    }

    function setGrade(k, place, half, tenths) {
        const pair = A.state.samples[k].pairs[place];
        pair.grades[half - 1] = tenths;
        // At most one slot of a pair below 5.0: the other is then taken to be the reference.
        if (tenths < 50) pair.grades[2 - half] = 50;
        L.store.save();
        showGrades(k);
    }

    function showGrades(k) {
        A.state.samples[k].pairs.forEach((pair, place) => {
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

    const note = (saved, unplayed) => (unplayed.length ? 'Not played yet: ' + unplayed.join(', ') + '. Listen to every slot before you move on.' : '');

    function onKey(key) {
        if (key === '0' || key === 'r' || key === 'R') L.screen.activate('R');
        else if (/^[1-9]$/.test(key)) L.screen.activate(key);
        else return false;
        return true;
    }

    L.methods.abchr = {
        describe: () => 'ABC/HR: for each sample you grade each stimulus against the reference',
        hint: 'Listen to the reference (key 0 or R) and to every numbered slot (keys 1 to 9). In each pair one slot is the reference itself, hidden; ' +
            'grade the one that sounds different by how much it differs, and leave the other at 5.0. Leave both at 5.0 if you hear no difference.',
        firstKey: 'R',
        fresh,
        complete,
        results,
        build,
        countPlay,
        played,
        note,
        onKey,
    };
})(window.alignexListenParts);
