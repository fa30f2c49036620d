// The caption's verdict on a match's curve (web/verdict.js), on real decodes of real music:
// several codecs at low and moderate rates, pads and cuts, held notes whose periods make
// deep dips of their own, exact and nearly exact repeats, other sound and inverted files
// (fixtures/verdict_cases.json says how they were made). A caption that says "several
// similar dips" of a good match teaches users to ignore it; one that says "clear" of a
// repeat hides the searches that took the wrong one.
//
//   node --test web/tests/verdict_cases.mjs
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, 'fixtures', name), 'utf8'));

// The page's own script, run as the browser runs it.
const context = {};
vm.runInNewContext(fs.readFileSync(path.join(here, '..', 'verdict.js'), 'utf8'), context);
const { curveFeatures, verdictOf, curveVerdict } = context.alignexVerdict;

const table = fixture('verdict_cases.json');
const cases = table.rows.map((row) => Object.fromEntries(table.columns.map((c, k) => [c, row[k]])));
const features = (c) => ({
    chosen: c.chosen,
    middle: c.middle,
    peak: c.peak,
    peakOffset: c.peakOffset,
    dip: c.dipOffset === null ? null : { offset: c.dipOffset, value: c.dip },
});

function decodeCurve(stored) {
    const steps = new Int16Array(Uint8Array.from(zlib.brotliDecompressSync(Buffer.from(stored.thousandths, 'base64'))).buffer);
    const curve = new Float32Array(steps.length);
    let at = 0;
    for (let k = 0; k < steps.length; k++) curve[k] = (at += steps[k]) / 1000;
    return curve;
}

describe('the verdict on real decodes', () => {
    test('every case gets the verdict it calls for', () => {
        assert.deepEqual([...new Set(cases.map((c) => c.kind))].sort(), ['clear', 'inverted', 'none', 'several']);
        const wrong = cases
            .map((c) => [c.case, c.kind, verdictOf(features(c)).kind])
            .filter(([, want, got]) => want !== got);
        assert.deepEqual(wrong, []);
    });

    test('the tester\'s good opus match with a repeating figure is one clear dip', () => {
        const reported = cases.find((c) => c.case.startsWith('reported/'));
        const v = verdictOf(features(reported));
        assert.equal(v.kind, 'clear');
        assert.match(v.text, /^One clear dip at the chosen offset \(the next lowest, 0\.5130 at offset 802, is 0\.3910 higher\): the match can be trusted\.$/);
    });

    test('a caption names the dip or the peak it speaks of', () => {
        for (const c of cases.filter((c) => c.peak !== null)) {
            const v = verdictOf(features(c));
            if (v.kind === 'several' || v.kind === 'clear') {
                assert.ok(v.text.includes(c.dip.toFixed(4) + ' at offset ' + c.dipOffset), c.case + ': ' + v.text);
            } else if (v.kind === 'inverted') {
                assert.ok(v.text.includes(c.peak.toFixed(2) + ' at offset ' + c.peakOffset), c.case + ': ' + v.text);
            } else {
                assert.ok(v.text.includes(c.chosen.toFixed(4)) && v.text.includes(c.middle.toFixed(4)), c.case + ': ' + v.text);
            }
        }
    });
});

describe('the verdict on whole curves of real decodes', () => {
    for (const stored of fixture('verdict_curves.json').curves) {
        test(stored.case, () => {
            const curve = decodeCurve(stored);
            assert.equal(curve.length, stored.points);
            const c = cases.find((r) => r.case === stored.case);
            // The table was measured on the unrounded curve: these are in thousandths.
            const f = curveFeatures(curve, stored.firstOffset, stored.offset);
            const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 0.001, `${what}: ${got} against ${want}`);
            near(f.chosen, c.chosen, 'chosen');
            near(f.middle, c.middle, 'middle');
            near(f.peak, c.peak, 'peak');
            near(f.dip.value, c.dip, 'next dip');
            // Rounding may make another point of a flat stretch the lowest or the highest.
            near(curve[c.dipOffset - stored.firstOffset], f.dip.value, 'the curve at the table\'s next dip');
            near(curve[c.peakOffset - stored.firstOffset], f.peak, 'the curve at the table\'s peak');
            assert.equal(curveVerdict({ curve, firstOffset: stored.firstOffset, offset: stored.offset }).kind, c.kind);
        });
    }
});
