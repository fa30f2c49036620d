// The training, where the set asks for one (test.json's `training`): before the first
// sample, the reference and every signal of every sample to hear as often as the listener
// likes, nothing graded, in an order drawn for the listener apart from the test's. The time
// spent on it goes into the results file.

'use strict';

(function (L) {
    const { el, $ } = L;
    const A = L.app;

    // A new listener's training, or null where the set has none.
    function fresh(test) {
        if (!test.training) return null;
        return { done: false, seconds: 0, sample: 0, orders: test.samples.map((s) => L.shuffled(s.files.map((f, k) => k))) };
    }

    // Whether the listener has a training still to do.
    const pending = () => Boolean(A.state.training && !A.state.training.done);

    function build(k) {
        const screen = A.screen;
        const order = A.state.training.orders[k];
        screen.trained = new Set();
        const ref = L.screen.slotButton('R', 'Reference');
        screen.keys.set('R', 0);
        ref.addEventListener('click', () => L.screen.activate('R'));
        const buttons = order.map((file, place) => {
            const key = String(place + 1);
            screen.keys.set(key, 1 + file);
            const button = L.screen.slotButton(key, 'Signal ' + key);
            button.addEventListener('click', () => L.screen.activate(key));
            return button;
        });
        const k0 = (t) => el('kbd', {}, t);
        const keys = el('ul', { class: 'keys', id: 'key-legend', 'aria-label': 'Keys' },
            el('li', {}, k0('0'), ' or ', k0('R'), ' the reference'),
            el('li', {}, k0('1'), '\u2013', k0('9'), ' signals 1 to 9'),
            el('li', {}, k0('N'), ' next signal, ', k0('P'), ' previous signal'),
            el('li', {}, k0('Space'), ' play or pause'),
            el('li', {}, k0('['), ' ', k0(']'), ' the loop'));
        $('slot-bar').replaceChildren(ref);
        $('slots').replaceChildren(keys, el('div', { class: 'training-signals' }, ...buttons));
        const samples = A.set.test.samples;
        $('training-samples').replaceChildren(...samples.map((s, j) => {
            const b = el('button', { type: 'button', class: 'sample-jump', 'data-index': String(j + 1) }, el('span', { class: 'sample-name' }, (j + 1) + '. ' + s.name));
            if (j === k) b.setAttribute('aria-current', 'step');
            b.addEventListener('click', () => {
                if (j !== A.screen.index) L.screen.showTraining(j);
            });
            return el('li', {}, b);
        }));
        L.screen.showPlayed();
    }

    function countPlay(saved, key) {
        A.screen.trained.add(key);
    }

    const played = (saved, key) => A.screen.trained.has(key);

    function note(saved, unplayed) {
        return unplayed.length ? 'Not heard yet in this sample: ' + unplayed.join(', ') + '.' : 'You have heard every signal of this sample.';
    }

    function onKey(k) {
        return L.screen.slotKeys(k, A.state.training.orders[A.screen.index].length);
    }

    function end() {
        if (!A.state || !A.state.training) return;
        A.state.training.done = true;
        L.store.save();
        L.screen.goTo(A.state.index);
    }

    L.training = {
        hint: 'Before the test: hear the reference and every signal of every sample, as often as you like, to learn what you will grade. ' +
            'Nothing here is graded. Choose a sample below; end the training when you are ready.',
        firstKey: 'R',
        fresh,
        pending,
        build,
        countPlay,
        played,
        note,
        onKey,
        end,
    };
})(window.alignexListenParts);
