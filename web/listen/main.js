// Opening the set (chosen, dropped, opened again from the folder the browser kept, or
// beside the page over HTTP), the listener's name, starting, continuing or starting again,
// and the hooks for the page's tests.

'use strict';

(function (L) {
    const { E, el, $ } = L;
    const A = L.app;
    A.transport = E.createTransport({ crossfade: L.CROSSFADE, onChange: () => L.screen.updatePlayer() });

    // A new listener's state: the method's draws for every sample.
    function freshState(name) {
        const t = A.set.test;
        const method = L.method();
        return {
            format: 1,
            id: t.id,
            method: t.method,
            listener: name,
            started: L.nowIso(),
            // When the listener was made, to the millisecond: the order of the list.
            made: Date.now(),
            index: 0,
            volume: 0,
            restartOnSwitch: false,
            // The training's draws and time, where the set has one.
            training: L.training.fresh(t),
            // What the browser said of its sound output (L.set.checkSet, screen.js).
            audio: null,
            samples: t.samples.map((s) => Object.assign({ name: s.name, comment: '', seconds: 0, loop: null }, method.fresh(s, t))),
        };
    }

    // The files' rates against the rate the sound output runs at, where the browser says:
    // a difference is converted on the way out, which the listener is told (and the results
    // file says), but the test goes on.
    function showRates(checked) {
        const device = checked.audio && checked.audio.deviceRate;
        const byRate = new Map();
        for (const s of checked.test.samples) {
            if (device && s.rate !== device) byRate.set(s.rate, (byRate.get(s.rate) || []).concat(s.name));
        }
        const note = $('rate-note');
        note.hidden = byRate.size === 0;
        if (!byRate.size) {
            note.textContent = '';
            return;
        }
        const all = byRate.size === 1 && byRate.values().next().value.length === checked.test.samples.length;
        const which = all ? 'the samples are at ' + [...byRate.keys()][0] + ' Hz' :
            [...byRate].map(([rate, names]) => names.join(', ') + (names.length === 1 ? ' is' : ' are') + ' at ' + rate + ' Hz').join('; ');
        note.textContent = 'This browser\'s sound output runs at ' + device + ' Hz, and ' + which + ': the browser converts ' +
            (all ? 'them' : 'those') + ' to ' + device + ' Hz as it plays, which may change the sound a little. If you can, set your ' +
            'sound device to the samples\' rate (in the system\'s sound settings) and open the folder again; or go on, and the results file says so.';
    }

    // The listeners with answers to the set in this browser ({id, state}), and the set they
    // were listed for: nothing starts before they are.
    let listeners = [];
    let listedFor = null;

    const who = (s) => s.listener || 'anonymous';
    const sameName = (a, b) => a.normalize('NFC').toLocaleLowerCase() === b.normalize('NFC').toLocaleLowerCase();
    const named = (name) => (name ? listeners.find((x) => x.state.listener && sameName(x.state.listener, name)) : undefined);

    function progress(s) {
        const n = A.set.test.samples.length;
        return s.index >= n ? 'at the end' : 'sample ' + (s.index + 1) + ' of ' + n;
    }

    const when = (iso) => (iso ? 'started ' + iso.replace('T', ' ').replace('Z', ' UTC') : 'not started');

    function showListeners() {
        const items = listeners.map((x) => {
            const name = who(x.state);
            const go = el('button', { type: 'button', class: 'continue' }, x.state.listener ? 'Continue as ' + x.state.listener : 'Continue');
            const again = el('button', { type: 'button', class: 'restart', 'aria-label': 'Start ' + name + ' again' }, 'Start again');
            if (!x.state.listener) go.setAttribute('aria-label', 'Continue as the anonymous listener ' + when(x.state.started));
            const li = el('li', { 'data-listener': x.id },
                el('span', { class: 'who' }, x.state.listener ? el('strong', {}, name) : el('em', {}, name)),
                el('span', { class: 'how-far' }, when(x.state.started) + ', ' + progress(x.state)),
                el('span', { class: 'listener-buttons' }, go, again));
            go.addEventListener('click', () => continueAs(x));
            again.addEventListener('click', () => askRestart(x, li));
            return li;
        });
        $('listeners').replaceChildren(...items);
        $('returning').hidden = !items.length;
        $('new-listener-heading').hidden = items.length > 0;
        showName();
    }

    // A name that is already listed continues that listener: the page says so before.
    function showName() {
        const same = named($('listener-name').value.trim());
        if (same) {
            $('start').textContent = 'Continue as ' + same.state.listener;
            $('start-note').textContent = same.state.listener + ' has answers to this test in this browser (' + when(same.state.started) + ', ' +
                progress(same.state) + '): this name continues them. Type another name for a new listener.';
        } else {
            $('start').textContent = listeners.length ? 'Start as a new listener' : 'Start the test';
            $('start-note').textContent = '';
        }
    }

    async function ready(checked) {
        A.set = checked;
        A.state = null;
        A.listenerId = null;
        listedFor = null;
        listeners = await L.store.list(checked);
        if (A.set !== checked) return;
        listedFor = checked;
        const t = A.set.test;
        const n = t.samples.length;
        const stimuli = t.samples.reduce((a, s) => a + s.files.length, 0);
        L.set.setStatus('ready', 'The set is complete and unchanged: ' + n + (n === 1 ? ' sample, ' : ' samples, ') + stimuli +
            (stimuli === 1 ? ' stimulus' : ' stimuli') + '. ' + L.method().describe(t) + '.');
        $('restart-confirm')?.remove();
        A.transport.setSwitching(t.switching);
        showRates(checked);
        showListeners();
        $('store-note').hidden = L.store.where() === 'database';
        $('store-note').textContent = 'This browser does not let the page use its database: your answers are kept in its local storage, ' +
            'which it writes to disk late, so that a crash of the browser may lose the last minute of them. Save the results often.';
        $('start-area').hidden = false;
        $('save-results').hidden = true;
        document.title = 'Listening test (' + t.id.slice(0, 8) + ')';
    }

    // The test from where the listener is: the answers in A.state are the listener's own.
    function begin() {
        // The sound output of this session: the latencies follow once it plays.
        const audio = A.set.audio || { deviceRate: null };
        A.state.audio = { deviceRate: audio.deviceRate, outputLatency: null, baseLatency: null };
        L.store.save();
        $('save-results').hidden = false;
        $('volume').value = String(A.state.volume);
        $('restart-on-switch').checked = Boolean(A.state.restartOnSwitch);
        L.screen.applyVolume();
        if (L.training.pending()) L.screen.showTraining(A.state.training.sample);
        else L.screen.goTo(A.state.index);
    }

    function continueAs(x) {
        if (!A.set || listedFor !== A.set) return;
        A.listenerId = x.id;
        A.state = x.state;
        begin();
    }

    // A new listener with the name typed (none: anonymous), unless the name is listed.
    function start() {
        if (!A.set || listedFor !== A.set) return;
        const name = $('listener-name').value.trim();
        const same = named(name);
        if (same) {
            continueAs(same);
            return;
        }
        A.listenerId = L.store.newId();
        A.state = freshState(name);
        begin();
    }

    function askRestart(x, li) {
        if ($('restart-confirm')) return;
        const name = who(x.state);
        const yes = el('button', { type: 'button', id: 'restart-yes' }, 'Yes, delete them');
        const no = el('button', { type: 'button', id: 'restart-no' }, 'No, keep them');
        const box = el('div', { id: 'restart-confirm', class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'restart-question' },
            el('p', { id: 'restart-question' }, 'Delete all the answers of ' + (x.state.listener ? name : 'this anonymous listener') +
                ' to this test in this browser, to start again from the first sample, with a new order? The other listeners\' answers stay.'), yes, no);
        li.append(box);
        no.focus();
        no.addEventListener('click', () => {
            box.remove();
            li.querySelector('button.restart').focus();
        });
        yes.addEventListener('click', async () => {
            const set = A.set;
            li.remove();
            let note = 'The answers of ' + name + ' are deleted: start the test to begin again, with a new order.';
            try {
                await L.store.remove(x.id);
                listeners = listeners.filter((y) => y !== x);
            } catch (err) {
                note = 'The answers of ' + name + ' could not be deleted (' + err.name + ').';
            }
            if (A.set !== set) return;
            $('listener-name').value = x.state.listener || '';
            showListeners();
            $('start-note').textContent = note;
            $('start').focus();
        });
    }

    // What was dropped: the files with their paths, from the entries taken while the drop
    // event lasted (the browser takes them back after it).
    async function entriesOfDrop(items, files) {
        if (!items.length || items.some((i) => !i)) return files.map((file) => ({ path: '', file }));
        const out = [];
        const walk = async (entry) => {
            if (entry.isFile) {
                const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
                out.push({ path: entry.fullPath.replace(/^\//, ''), file });
            } else if (entry.isDirectory) {
                const reader = entry.createReader();
                for (;;) {
                    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
                    if (!batch.length) break;
                    for (const child of batch) await walk(child);
                }
            }
        };
        for (const entry of items) await walk(entry);
        return out;
    }

    async function open(source) {
        A.transport.stop();
        A.screen = null;
        A.state = null;
        A.set = null;
        L.screen.showOnly('set-screen');
        $('sample').hidden = true;
        $('save-results').hidden = true;
        $('reopen').hidden = true;
        // A folder the browser can keep is opened again by itself next time, once it is
        // known to be a set's.
        if (source.folder && source.has('test.json')) L.verified.keepFolder(source.folder);
        const checked = await L.set.checkSet(source);
        if (checked) await ready(checked);
    }

    // A folder's handle, chosen, dropped or kept from before (`again`).
    async function openFolder(handle, again = false) {
        L.set.setStatus('checking', 'Reading the folder ' + handle.name + '\u2026');
        let source;
        try {
            source = await L.set.folderSource(handle);
        } catch (err) {
            if (again) L.verified.forgetFolder();
            L.set.setStatus('refused', (again ? 'The folder opened last time, ' : 'The folder ') + handle.name + ', cannot be read' + (again ? ' now' : '') +
                ' (' + err.name + '). Choose it' + (again ? ' again' : ' once more') + ', or drop it onto the box above.');
            return;
        }
        await open(source);
    }

    async function chooseFolder() {
        let handle;
        try {
            handle = await window.showDirectoryPicker({ id: 'alignex5-listen', mode: 'read' });
        } catch (err) {
            if (err.name === 'AbortError') return;
            // The browser would not give this folder (some it keeps for itself): the plain
            // folder input still can.
            $('set-folder').hidden = false;
            $('choose-folder').hidden = true;
            L.set.setStatus('refused', 'This browser would not open that folder (' + err.name + '). Choose it with the button above instead, or drop it onto the box.');
            return;
        }
        await openFolder(handle);
    }

    // At the page's start: the folder this page opened last time, if the browser kept it;
    // without asking where the browser still allows reading it, else on one click.
    async function reopen() {
        const handle = await L.verified.folder();
        if (!handle || $('set-status').dataset.state !== '') return;
        let permission = 'granted';
        try {
            if (handle.queryPermission) permission = await handle.queryPermission({ mode: 'read' });
        } catch (err) {
            permission = 'denied';
        }
        if ($('set-status').dataset.state !== '') return;
        if (permission === 'granted') {
            await openFolder(handle, true);
        } else if (permission === 'prompt') {
            $('reopen-name').textContent = handle.name;
            $('reopen').hidden = false;
            $('reopen-set').onclick = async () => {
                let answer = 'denied';
                try {
                    answer = await handle.requestPermission({ mode: 'read' });
                } catch (err) {
                    answer = 'denied';
                }
                if (answer === 'granted') {
                    await openFolder(handle, true);
                } else {
                    $('reopen').hidden = true;
                    L.set.setStatus('refused', 'This browser did not allow reading the folder ' + handle.name + '. Choose it with the button below, or drop it onto the box.');
                }
            };
        }
    }

    function init() {
        $('set-folder').addEventListener('change', (e) => {
            const list = [...e.target.files].map((file) => ({ path: file.webkitRelativePath || '', file }));
            if (list.length) open(L.set.fileSource(list));
        });
        // Where the browser can keep the folder chosen, it is chosen so.
        if (window.showDirectoryPicker) {
            $('choose-folder').hidden = false;
            $('set-folder').hidden = true;
            $('choose-folder').addEventListener('click', chooseFolder);
        }
        const zone = document.body;
        zone.addEventListener('dragover', (e) => {
            if (!$('set-screen').hidden) {
                e.preventDefault();
                $('drop-zone').classList.add('over');
            }
        });
        zone.addEventListener('dragleave', () => $('drop-zone').classList.remove('over'));
        zone.addEventListener('drop', async (e) => {
            if ($('set-screen').hidden) return;
            e.preventDefault();
            $('drop-zone').classList.remove('over');
            const dt = e.dataTransfer;
            const items = [...(dt.items || [])].filter((i) => i.kind === 'file');
            // One folder dropped, as a handle the browser can keep, where it gives one.
            const handle = items.length === 1 && items[0].getAsFileSystemHandle ? items[0].getAsFileSystemHandle().catch(() => null) : null;
            const entries = items.map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
            const files = [...dt.files];
            const folder = handle && (await handle);
            if (folder && folder.kind === 'directory') {
                await openFolder(folder);
                return;
            }
            const list = await entriesOfDrop(entries, files);
            if (list.length) open(L.set.fileSource(list));
        });
        $('start').addEventListener('click', start);
        $('listener-name').addEventListener('input', showName);
        $('save-results').addEventListener('click', L.results.save);
        $('save-results-end').addEventListener('click', L.results.save);
        $('prev').addEventListener('click', () => L.screen.goTo(A.state.index - 1));
        $('next').addEventListener('click', () => {
            if (L.results.complete(A.state.index)) L.screen.goTo(A.state.index + 1);
        });
        $('back').addEventListener('click', () => L.screen.goTo(A.set.test.samples.length - 1));
        $('end-training').addEventListener('click', L.training.end);
        $('comment').addEventListener('input', () => {
            if (!A.screen) return;
            A.state.samples[A.screen.index].comment = $('comment').value;
            L.store.save();
        });
        L.screen.attach();
        // The time spent on a sample, or on the training, while its screen is seen.
        setInterval(() => {
            if (!A.screen || !A.screen.ready || document.visibilityState !== 'visible') return;
            if (A.screen.training) A.state.training.seconds += 1;
            else A.state.samples[A.screen.index].seconds += 1;
            L.store.save();
        }, 1000);
        if (location.protocol === 'http:' || location.protocol === 'https:') {
            L.set.setStatus('checking', 'Reading the set beside this page\u2026');
            L.set.httpSource().read('test.json').then(() => open(L.set.httpSource()), () => {
                L.set.setStatus('', '');
                reopen();
            });
        } else {
            reopen();
        }
    }

    window.alignexListen = Object.freeze({
        // For the page's tests: the script SHA-256 (checked against Web Crypto's) and what plays.
        sha256Script: L.set.sha256Script,
        // What was hashed since the page was opened and by whom; the hashes of blobs as the
        // set's files are hashed; a folder's handle opened as a chosen one is (the tests'
        // stand-in for the folder picker).
        hashing: L.hash.counts,
        hashBlobs: L.hash.hashBlobs,
        openFolder: (handle) => openFolder(handle),
        binomialP: L.binomialP,
        transport: () => A.transport,
        engine: E,
    });

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
})(window.alignexListenParts);
