// Opening the set (chosen, dropped, or beside the page over HTTP), the listener's name,
// starting, continuing or starting again, and the hooks for the page's tests.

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

    async function entriesOfDrop(dt) {
        const items = [...(dt.items || [])].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
        if (!items.length || items.some((i) => !i)) return [...dt.files].map((file) => ({ path: '', file }));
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
        const checked = await L.set.checkSet(source);
        if (checked) ready(checked);
    }

    function init() {
        $('set-folder').addEventListener('change', (e) => {
            const list = [...e.target.files].map((file) => ({ path: file.webkitRelativePath || '', file }));
            if (list.length) open(L.set.fileSource(list));
        });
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
            const list = await entriesOfDrop(e.dataTransfer);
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
            L.set.httpSource().read('test.json').then(() => open(L.set.httpSource()), () => L.set.setStatus('', ''));
        }
    }

    window.alignexListen = Object.freeze({
        // For the page's tests: the script SHA-256 (checked against Web Crypto's) and what plays.
        sha256Script: L.set.sha256Script,
        binomialP: L.binomialP,
        transport: () => A.transport,
        engine: E,
    });

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
    else init();
})(window.alignexListenParts);
