// The listeners' answers as kept in this browser: one record per listener of a set, under
// the set's id and its method (the same sounds may be sent out for ABC/HR and for ABX,
// whose answers must not meet) and an id drawn when the listener is made, so that several
// people can take the same test in one browser without meeting either.
//
// Every change is written at once, in an IndexedDB transaction of strict durability: the
// browsers write localStorage back lazily (chromium half a minute late), so an answer kept
// only there is lost when the browser is killed. localStorage holds what had not reached the
// database when the page was left (chromium drops a transaction that still waits then), and
// everything where the database cannot be opened.

'use strict';

(function (L) {
    const A = L.app;
    const DB = 'alignex5-listen';
    // {set, listener, saved, state}, or {set, listener, saved, deleted}: one listener's
    // answers to one set, or that they were deleted.
    const ANSWERS = 'answers';
    // {set, taken}: the answers an earlier page kept for the set were taken over.
    const EARLIER = 'earlier';
    // An earlier page kept one listener's answers per set under PREFIX + set; this one keeps
    // {saved, state} under PREFIX + set + '/' + listener.
    const PREFIX = 'alignex5-listen:';
    const STRICT = { durability: 'strict' };

    // The listener whose answers A.state holds.
    A.listenerId = null;

    const setKey = (checked = A.set) => checked.test.id + ':' + checked.test.method + (checked.test.trials ? ':' + checked.test.trials : '');
    const localKey = (set, id) => PREFIX + set + '/' + id;

    let db = null;
    let opening = null;

    const whenDone = (tx) => new Promise((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onabort = () => reject(tx.error || new DOMException('The write was aborted', 'AbortError'));
    });

    // The database, or null where this browser does not give one (then localStorage).
    function open() {
        if (!opening) {
            opening = new Promise((resolve) => {
                let r;
                try {
                    r = indexedDB.open(DB, 1);
                } catch (err) {
                    resolve(null);
                    return;
                }
                r.onupgradeneeded = () => {
                    r.result.createObjectStore(ANSWERS, { keyPath: ['set', 'listener'] });
                    r.result.createObjectStore(EARLIER, { keyPath: 'set' });
                };
                r.onsuccess = () => resolve(r.result);
                r.onerror = (e) => {
                    e.preventDefault();
                    resolve(null);
                };
            }).then((d) => {
                db = d;
                // A newer page in another tab may need the database changed.
                if (d) d.onversionchange = () => d.close();
                return d;
            });
        }
        return opening;
    }

    const where = () => (db ? 'database' : 'local');

    function newId() {
        const r = new Uint8Array(16);
        crypto.getRandomValues(r);
        return Array.from(r, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    // Each listener's states in the order they were given, whatever the clock does: of two
    // copies of one listener's answers the later wins.
    const stamps = new Map();
    function stamp(set, id) {
        const k = set + '/' + id;
        const s = Math.max(Date.now(), (stamps.get(k) || 0) + 1);
        stamps.set(k, s);
        return s;
    }

    function valid(s, checked = A.set) {
        const t = checked.test;
        return Boolean(s && s.id === t.id && s.method === t.method && Array.isArray(s.samples) && s.samples.length === t.samples.length);
    }

    function problem(text) {
        A.storageProblem = text;
        if (text) L.screen.say(text, true);
    }

    const unkept = (err) => 'This browser does not keep your answers (' + ((err && err.name) || 'Error') + '): save the results often.';

    function putLocal(r) {
        localStorage.setItem(localKey(r.set, r.listener), JSON.stringify({ saved: r.saved, state: r.state }));
    }

    // ---- Writing: at most one transaction in flight; what changes meanwhile is written
    // right after it, the latest state of each listener once.

    const queue = new Map();
    let inFlight = [];

    function write() {
        const records = [...queue.entries()];
        queue.clear();
        inFlight = records;
        let tx;
        try {
            tx = db.transaction(ANSWERS, 'readwrite', STRICT);
            const store = tx.objectStore(ANSWERS);
            // put() copies the state as it is now.
            for (const [, r] of records) store.put(Object.assign(r, { saved: stamp(r.set, r.listener) }));
            if (tx.commit) tx.commit();
        } catch (err) {
            failed(records, err);
            return;
        }
        whenDone(tx).then(() => {
            inFlight = [];
            if (A.storageProblem) problem('');
            if (queue.size) write();
        }, (err) => failed(records, err));
    }

    // Kept for the next change to write again, unless a newer state came meanwhile.
    function failed(records, err) {
        inFlight = [];
        for (const [k, r] of records) if (!queue.has(k)) queue.set(k, r);
        problem(unkept(err));
    }

    // What has not reached the database yet would go with the page: localStorage takes it
    // at once, and the next listing takes it over.
    function leaving() {
        if (!db) return;
        for (const [, r] of [...inFlight, ...queue.entries()]) {
            try {
                putLocal({ ...r, saved: stamp(r.set, r.listener) });
            } catch (err) {
                // the database may still get it
            }
        }
        if (queue.size) write();
    }
    window.addEventListener('pagehide', leaving);
    document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'hidden') leaving();
    });

    function save() {
        if (!A.state || !A.listenerId) return;
        const set = setKey();
        const r = { set, listener: A.listenerId, state: A.state };
        if (db) {
            queue.set(set + '/' + A.listenerId, r);
            if (!inFlight.length) write();
            return;
        }
        try {
            putLocal(Object.assign(r, { saved: stamp(set, A.listenerId) }));
            A.storageProblem = '';
        } catch (err) {
            problem(unkept(err));
        }
    }

    // ---- Reading.

    // What an earlier page kept for the set (one listener's answers), taken over as one
    // listener. The mark that it was is written with the record: the old key's removal
    // reaches the disk late, and a copy that comes back must not come back as a listener.
    async function takeOver(set, checked) {
        let raw;
        try {
            raw = localStorage.getItem(PREFIX + set);
        } catch (err) {
            return;
        }
        if (raw === null) return;
        let state = null;
        try {
            state = JSON.parse(raw);
        } catch (err) {
            state = null;
        }
        if (!valid(state, checked)) return;
        const r = { set, listener: newId(), saved: Date.parse(state.started) || 0, state };
        if (db) {
            const tx = db.transaction([ANSWERS, EARLIER], 'readwrite', STRICT);
            const earlier = tx.objectStore(EARLIER);
            earlier.get(set).onsuccess = (e) => {
                if (e.target.result) return;
                earlier.put({ set, taken: L.nowIso() });
                tx.objectStore(ANSWERS).put(r);
            };
            await whenDone(tx);
        } else {
            putLocal(r);
        }
        localStorage.removeItem(PREFIX + set);
    }

    // {listener, saved, state} of the set kept in localStorage.
    function readLocal(set) {
        const out = [];
        const mine = PREFIX + set + '/';
        for (let i = 0; i < localStorage.length; i++) {
            const k = localStorage.key(i);
            if (!k || !k.startsWith(mine)) continue;
            try {
                const v = JSON.parse(localStorage.getItem(k));
                if (v && Number.isFinite(v.saved)) out.push({ set, listener: k.slice(mine.length), saved: v.saved, state: v.state });
            } catch (err) {
                // not a listener's answers
            }
        }
        return out;
    }

    // The listeners with answers to the set `checked` in this browser, the earliest first:
    // {id, state}.
    async function list(checked) {
        const set = setKey(checked);
        await open();
        try {
            await takeOver(set, checked);
        } catch (err) {
            // left where it is, for the next time
        }
        const latest = new Map();
        const consider = (r) => {
            const known = latest.get(r.listener);
            if (!known || r.saved > known.saved) latest.set(r.listener, r);
        };
        let local = [];
        try {
            local = readLocal(set);
            if (db) {
                const tx = db.transaction(ANSWERS, 'readonly');
                const r = tx.objectStore(ANSWERS).getAll(IDBKeyRange.bound([set], [set, []]));
                await whenDone(tx);
                r.result.forEach(consider);
            }
        } catch (err) {
            problem(unkept(err));
        }
        // What the database lacks, left in localStorage when a page was left, goes into it;
        // the copies it has are not needed.
        const newer = local.filter((r) => {
            const known = latest.get(r.listener);
            return !known || r.saved > known.saved;
        });
        local.forEach(consider);
        if (db) {
            try {
                if (newer.length) {
                    const tx = db.transaction(ANSWERS, 'readwrite', STRICT);
                    for (const r of newer) tx.objectStore(ANSWERS).put(r);
                    await whenDone(tx);
                }
                for (const r of local) localStorage.removeItem(localKey(set, r.listener));
            } catch (err) {
                // kept where they are, and taken over the next time
            }
        }
        for (const r of latest.values()) stamps.set(set + '/' + r.listener, Math.max(stamps.get(set + '/' + r.listener) || 0, r.saved));
        // What is still on its way to the disk is newer than what was read.
        for (const r of queue.values()) if (r.set === set) latest.set(r.listener, r);
        // An earlier page's listener has no `made`.
        const made = (x) => (Number.isFinite(x.state.made) ? x.state.made : Date.parse(x.state.started) || 0);
        return [...latest.values()].filter((r) => !r.deleted && valid(r.state, checked)).map((r) => ({ id: r.listener, state: r.state }))
            .sort((a, b) => made(a) - made(b));
    }

    // One listener's answers deleted; the others' stay. What is deleted is marked, so that
    // an older copy left in localStorage does not bring them back.
    async function remove(id) {
        const set = setKey();
        queue.delete(set + '/' + id);
        if (db) {
            const tx = db.transaction(ANSWERS, 'readwrite', STRICT);
            tx.objectStore(ANSWERS).put({ set, listener: id, saved: stamp(set, id), deleted: true });
            await whenDone(tx);
        }
        try {
            localStorage.removeItem(localKey(set, id));
        } catch (err) {
            // nothing kept to delete
        }
    }

    L.store = { open, where, newId, save, list, remove };
})(window.alignexListenParts);
