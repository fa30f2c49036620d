// What this browser keeps of the sets it has checked, in a database of its own: each file
// found equal to its line of SHA256SUMS, by set, path, size and modification time, so that
// the same file is not hashed again; and the folder each copy of the page last opened,
// where the browser can keep a folder (a handle of the File System Access API), so that
// the page opens it again by itself. Where the browser keeps nothing, nothing is kept.

'use strict';

(function (L) {
    const NAME = 'alignex5-listen-verified';
    let opening = null;

    function database() {
        if (!opening) {
            opening = new Promise((resolve) => {
                // A database that does not answer (held by another tab, say) is done without.
                setTimeout(() => resolve(null), 3000);
                try {
                    const r = indexedDB.open(NAME, 1);
                    r.onupgradeneeded = () => {
                        r.result.createObjectStore('files');
                        r.result.createObjectStore('folders');
                    };
                    r.onsuccess = () => {
                        // Another page that deletes or upgrades the database is not kept waiting.
                        r.result.onversionchange = () => r.result.close();
                        resolve(r.result);
                    };
                    r.onerror = () => resolve(null);
                    r.onblocked = () => resolve(null);
                } catch (err) {
                    resolve(null);
                }
            });
        }
        return opening;
    }

    // `work(store)` in one transaction of `name`: its request's result, or null when the
    // browser keeps nothing (no IndexedDB, private windows, storage full).
    async function run(name, mode, work) {
        const db = await database();
        if (!db) return null;
        return new Promise((resolve) => {
            try {
                const tx = db.transaction(name, mode);
                const r = work(tx.objectStore(name));
                tx.oncomplete = () => resolve(r ? r.result : true);
                tx.onerror = () => resolve(null);
                tx.onabort = () => resolve(null);
            } catch (err) {
                resolve(null);
            }
        });
    }

    const range = (id) => IDBKeyRange.bound([id, ''], [id, '\uffff']);

    // The files of set `id` verified before: path -> {size, modified, hash}.
    async function known(id) {
        const out = new Map();
        let keys = null;
        const values = await run('files', 'readonly', (store) => {
            const k = store.getAllKeys(range(id));
            k.onsuccess = () => {
                keys = k.result;
            };
            return store.getAll(range(id));
        });
        if (values && keys) keys.forEach((key, i) => out.set(key[1], values[i]));
        return out;
    }

    // `files`: {path, size, modified, hash}, each found equal to its line of SHA256SUMS.
    function remember(id, files) {
        if (!files.length) return Promise.resolve(null);
        return run('files', 'readwrite', (store) => {
            for (const f of files) store.put({ size: f.size, modified: f.modified, hash: f.hash }, [id, f.path]);
        });
    }

    // The folder this copy of the page opened last, by the page's own address: another
    // set's page must not open this one's.
    const pageKey = () => location.href.replace(/[?#].*$/, '');
    const folder = () => run('folders', 'readonly', (store) => store.get(pageKey()));
    const keepFolder = (handle) => run('folders', 'readwrite', (store) => store.put(handle, pageKey()));
    const forgetFolder = () => run('folders', 'readwrite', (store) => store.delete(pageKey()));

    L.verified = { known, remember, folder, keepFolder, forgetFolder };
})(window.alignexListenParts);
