// The listener's answers as kept in this browser, under the set's id and its method: the
// same sounds may be sent out for ABC/HR and for ABX, whose answers must not meet.

'use strict';

(function (L) {
    const A = L.app;
    const PREFIX = 'alignex5-listen:';

    const key = () => PREFIX + A.set.test.id + ':' + A.set.test.method + (A.set.test.trials ? ':' + A.set.test.trials : '');

    function save() {
        if (!A.state) return;
        try {
            localStorage.setItem(key(), JSON.stringify(A.state));
            A.storageProblem = '';
        } catch (err) {
            A.storageProblem = 'This browser does not keep your answers (' + err.name + '): save the results often.';
        }
        if (A.storageProblem) L.screen.say(A.storageProblem, true);
    }

    function load() {
        try {
            const raw = localStorage.getItem(key());
            if (!raw) return null;
            const s = JSON.parse(raw);
            const t = A.set.test;
            return s && s.id === t.id && s.method === t.method && s.samples && s.samples.length === t.samples.length ? s : null;
        } catch (err) {
            return null;
        }
    }

    function remove() {
        try {
            localStorage.removeItem(key());
        } catch (err) {
            // nothing kept to delete
        }
    }

    L.store = { save, load, remove };
})(window.alignexListenParts);
