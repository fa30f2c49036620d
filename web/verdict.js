// What a match's curve of the score against the offset shows, in words for the page's
// caption: one clear dip at the chosen offset, several similar dips, none, or a peak near 2
// (the original inverted). A plain script with no page in it, so that node's tests run the
// same code (web/tests/verdict_cases.mjs); it sets globalThis.alignexVerdict.

'use strict';

(function () {
    // Offsets closer than this to the chosen one belong to its own dip.
    const DIP_WIDTH = 100;
    // The match error is sqrt(2 - 2 r) for a correlation r: near 2 where the compare file is
    // the original with its sign turned, near 1.4 for unrelated sound.
    const INVERTED_PEAK = 1.7;
    // The program warns from this score on: no dip that high is a match.
    const UNTRUSTED_SCORE = 0.5;
    // A dip at most this much above the chosen one is nearly as deep. Measured on real
    // decodes: a held note makes dips of its own a period away (down to 0.35), which codecs
    // brought no closer to the match than 0.13; a repeat within the range brings its dip
    // within 0.001 where it is exact (and the search then often takes the wrong one), within
    // 0.025 with other music 20 dB under it, and 0.026 to 0.11 at 12 dB (the closer, the
    // lower the codec's rate).
    const SIMILAR_DIP = 0.04;

    // The lowest point of the curve away from the chosen offset's own dip.
    function nextDip(curve, first, offset) {
        let best = null;
        for (let k = 1; k + 1 < curve.length; k++) {
            const o = first + k;
            if (Math.abs(o - offset) <= DIP_WIDTH) continue;
            if (curve[k] <= curve[k - 1] && curve[k] <= curve[k + 1] && (best === null || curve[k] < best.value)) {
                best = { offset: o, value: curve[k] };
            }
        }
        return best;
    }

    // What the verdict reads of a curve whose point k is offset firstOffset + k.
    function curveFeatures(curve, firstOffset, offset) {
        const sorted = Float32Array.from(curve).sort();
        let top = 0;
        for (let k = 1; k < curve.length; k++) if (curve[k] > curve[top]) top = k;
        return {
            chosen: curve[offset - firstOffset],
            middle: sorted[sorted.length >> 1],
            peak: curve[top],
            peakOffset: firstOffset + top,
            dip: nextDip(curve, firstOffset, offset),
        };
    }

    function verdictOf(f) {
        const depth = f.middle - f.chosen;
        if (f.chosen >= UNTRUSTED_SCORE || depth < 0.3 * f.middle) {
            if (f.peak >= INVERTED_PEAK) {
                return {
                    kind: 'inverted',
                    text: 'The curve has no clear dip but a clear peak of ' + f.peak.toFixed(2) + ' at offset ' + f.peakOffset +
                        ': a score of about 2 is what the original gives with its sign turned, so this file is probably inverted in polarity.',
                };
            }
            return {
                kind: 'none',
                text: 'The curve has no clear dip: its lowest point, ' + f.chosen.toFixed(4) + ', is hardly below its middle, ' + f.middle.toFixed(4) +
                    '. This file probably does not match the original (another recording, stretched or cut, or an offset outside the range).',
            };
        }
        const dip = f.dip;
        if (dip && dip.value - f.chosen < SIMILAR_DIP) {
            return {
                kind: 'several',
                text: 'Several similar dips: the next one, ' + dip.value.toFixed(4) + ' at offset ' + dip.offset +
                    ', is nearly as deep as the chosen one, so the offset may be wrong (sound that repeats can do this).',
            };
        }
        return {
            kind: 'clear',
            text: 'One clear dip at the chosen offset' +
                (dip ? ' (the next lowest, ' + dip.value.toFixed(4) + ' at offset ' + dip.offset + ', is ' + (dip.value - f.chosen).toFixed(4) + ' higher)' : '') +
                ': the match can be trusted.',
        };
    }

    // The verdict on a match's curve (m.curve, m.firstOffset, m.offset).
    function curveVerdict(m) {
        return verdictOf(curveFeatures(m.curve, m.firstOffset, m.offset));
    }

    globalThis.alignexVerdict = { curveFeatures, verdictOf, curveVerdict };
})();
