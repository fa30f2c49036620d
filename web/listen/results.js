// The results file: what the listener answered and heard, one JSON file saved as a download
// for the listener to send. Each method writes its own stimuli.

'use strict';

(function (L) {
    const { el, $ } = L;
    const A = L.app;
    let url = null;

    const complete = (k) => L.method().complete(A.state.samples[k]);

    function results() {
        const t = A.set.test;
        const method = L.method();
        const transport = A.transport;
        // A listener kept by an earlier page has no record of the sound output.
        const audio = A.state.audio || {};
        return {
            format: 1,
            test_id: t.id,
            method: t.method,
            listener: A.state.listener,
            page_version: L.VERSION,
            user_agent: navigator.userAgent,
            context_rate: transport.context ? transport.context.sampleRate : t.samples[0].rate,
            device_rate: audio.deviceRate === undefined ? null : audio.deviceRate,
            output_latency: audio.outputLatency === undefined ? null : audio.outputLatency,
            base_latency: audio.baseLatency === undefined ? null : audio.baseLatency,
            trained_seconds: A.state.training ? A.state.training.seconds : null,
            started: A.state.started,
            saved: L.nowIso(),
            samples: A.state.samples.map((s, k) => {
                const out = { name: s.name, complete: complete(k), comment: s.comment, seconds: Math.round(s.seconds * 10) / 10, rate: t.samples[k].rate };
                return Object.assign(out, method.results(s, t.samples[k].files));
            }),
        };
    }

    function save() {
        if (!A.state) return;
        const slug = (A.state.listener || 'anonymous').replace(/[^\p{L}\p{N}._-]+/gu, '_').slice(0, 40) || 'anonymous';
        // The method in the name: an ABC/HR and an ABX test of the same sounds share the id.
        const name = 'results-' + slug + '-' + A.set.test.method + '-' + A.set.test.id.slice(0, 8) + '.json';
        const blob = new Blob([JSON.stringify(results(), null, 1) + '\n'], { type: 'application/json' });
        if (url) URL.revokeObjectURL(url);
        url = URL.createObjectURL(blob);
        const link = el('a', { id: 'results-link', href: url, download: name }, name);
        const time = new Date().toTimeString().slice(0, 5);
        $('saved-link').replaceChildren('Saved ', link, ' at ' + time + ' (look in your downloads; the link saves it again).');
        link.click();
    }

    L.results = { complete, results, save };
})(window.alignexListenParts);
