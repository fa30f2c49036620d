// Opening the set (chosen, dropped, opened again from the folder the browser kept, or
// beside the page over HTTP), the listener's name, starting, continuing or starting again,
// and the hooks for the page's tests.

'use strict';

(function (L) {
    const { E, el, $ } = L;
    const A = L.app;
    A.transport = E.createTransport({ crossfade: L.CROSSFADE, onChange: () => L.screen.updatePlayer() });

    // A new listener's state: the method's draws for every sample.
    function freshState() {
        const t = A.set.test;
        const method = L.method();
        return {
            format: 1,
            id: t.id,
            method: t.method,
            listener: $('listener-name').value.trim(),
            started: null,
            index: 0,
            volume: 0,
            restartOnSwitch: false,
            samples: t.samples.map((s) => Object.assign({ name: s.name, comment: '', seconds: 0, loop: null }, method.fresh(s, t))),
        };
    }

    function ready(checked) {
        A.set = checked;
        const t = A.set.test;
        const n = t.samples.length;
        const stimuli = t.samples.reduce((a, s) => a + s.files.length, 0);
        L.set.setStatus('ready', 'The set is complete and unchanged: ' + n + (n === 1 ? ' sample, ' : ' samples, ') + stimuli +
            (stimuli === 1 ? ' stimulus' : ' stimuli') + '. ' + L.method().describe(t) + '.');
        const saved = L.store.load();
        $('start-area').hidden = false;
        $('restart').hidden = !saved;
        $('resume-note').hidden = !saved;
        $('restart-confirm')?.remove();
        if (saved) {
            A.state = saved;
            $('listener-name').value = saved.listener || '';
            const where = saved.index >= n ? 'at the end' : 'at sample ' + (saved.index + 1) + ' of ' + n;
            $('resume-note').textContent = 'This browser has your answers to this test' + (saved.started ? ' (started ' + saved.started.replace('T', ' ').replace('Z', ' UTC') + ')' : '') +
                ': you continue ' + where + '.';
            $('start').textContent = 'Continue the test';
        } else {
            A.state = null;
            $('start').textContent = 'Start the test';
        }
        $('save-results').hidden = !A.state;
        document.title = 'Listening test (' + t.id.slice(0, 8) + ')';
    }

    function start() {
        if (!A.set) return;
        if (!A.state) A.state = freshState();
        A.state.listener = $('listener-name').value.trim();
        if (!A.state.started) A.state.started = L.nowIso();
        L.store.save();
        $('save-results').hidden = false;
        $('volume').value = String(A.state.volume);
        $('restart-on-switch').checked = Boolean(A.state.restartOnSwitch);
        L.screen.applyVolume();
        L.screen.goTo(A.state.index);
    }

    function askRestart() {
        if ($('restart-confirm')) return;
        const yes = el('button', { type: 'button', id: 'restart-yes' }, 'Yes, delete them and start again');
        const no = el('button', { type: 'button', id: 'restart-no' }, 'No, keep them');
        const box = el('div', { id: 'restart-confirm', class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'restart-question' },
            el('p', { id: 'restart-question' }, 'Delete all your answers to this test in this browser and start from the first sample, with a new order?'), yes, no);
        $('start-area').append(box);
        no.focus();
        no.addEventListener('click', () => {
            box.remove();
            $('restart').focus();
        });
        yes.addEventListener('click', () => {
            L.store.remove();
            A.state = null;
            box.remove();
            ready(A.set);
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
        if (checked) ready(checked);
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
        $('restart').addEventListener('click', askRestart);
        $('listener-name').addEventListener('input', () => {
            if (A.state) {
                A.state.listener = $('listener-name').value.trim();
                L.store.save();
            }
        });
        $('save-results').addEventListener('click', L.results.save);
        $('save-results-end').addEventListener('click', L.results.save);
        $('prev').addEventListener('click', () => L.screen.goTo(A.state.index - 1));
        $('next').addEventListener('click', () => {
            if (L.results.complete(A.state.index)) L.screen.goTo(A.state.index + 1);
        });
        $('back').addEventListener('click', () => L.screen.goTo(A.set.test.samples.length - 1));
        $('comment').addEventListener('input', () => {
            if (!A.screen) return;
            A.state.samples[A.screen.index].comment = $('comment').value;
            L.store.save();
        });
        L.screen.attach();
        // The time spent on a sample, while its screen is seen.
        setInterval(() => {
            if (!A.screen || !A.screen.ready || document.visibilityState !== 'visible') return;
            A.state.samples[A.screen.index].seconds += 1;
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
