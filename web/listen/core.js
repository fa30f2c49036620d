// The listener's page, built into one file (listen_page.cmake) from these scripts in this
// order: core.js (what they all share), hash.js (SHA-256 in workers, several files at
// once), verified.js (the files this browser verified, and the folder it opened), set.js
// (reading and checking the set), store.js (the
// listener's answers kept in the browser), results.js (the results file), screen.js (the
// screens' common parts: player, loop, navigation, keys), training.js (the training before
// the test, where the set asks for one), one file per method (abchr.js, abx.js, mushra.js)
// and main.js (opening the set and starting). A method registers itself in L.methods; a
// new one is a new file beside them, listed in listen_page.cmake.
//
// Each script is a closure over `L`, the page's one shared object; `L.app` holds the set
// as checked, the listener's state and the screen on show.

'use strict';

(function () {
    const E = window.alignexEngine;
    const L = {
        E,
        el: E.el,
        $: (id) => document.getElementById(id),
        VERSION: document.querySelector('meta[name="alignex5-version"]').content,
        // The crossfade of a switch, a start and a pause (seconds).
        CROSSFADE: 0.005,
        // The shortest loop (seconds).
        LOOP_MIN: 0.5,
        methods: {},
        app: { set: null, state: null, screen: null, transport: null, storageProblem: '' },
    };

    L.baseName = (p) => p.slice(p.lastIndexOf('/') + 1);
    L.nowIso = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');

    // ---- Random draws for this listener, from the browser's strong generator.

    L.randomBelow = function (n) {
        const limit = Math.floor(2 ** 32 / n) * n;
        const r = new Uint32Array(1);
        do crypto.getRandomValues(r); while (r[0] >= limit);
        return r[0] % n;
    };

    L.shuffled = function (items) {
        const a = items.slice();
        for (let i = a.length - 1; i > 0; i--) {
            const j = L.randomBelow(i + 1);
            [a[i], a[j]] = [a[j], a[i]];
        }
        return a;
    };

    // ---- Chance: the one-sided binomial p of `correct` or more of `total` by guessing.

    L.binomialP = function (correct, total) {
        let term = 2 ** -total;
        let sum = 0;
        for (let k = 0; k <= total; k++) {
            if (k >= correct) sum += term;
            term = (term * (total - k)) / (k + 1);
        }
        return Math.min(1, sum);
    };

    L.formatP = (p) => (p >= 0.001 ? p.toFixed(3) : p.toExponential(1));

    // The method of the set open now.
    L.method = () => L.methods[L.app.set.test.method];

    window.alignexListenParts = L;
})();
