// The player's engine, shared by the page's player (player.js) and the listener's page
// (listen.js): 16-bit PCM bytes made into AudioBuffers without a decoder, a transport that
// plays one of them at a time with one position for all, switches at the same moment of
// the music, loops and pauses, and the overview waveform with its pointer and keys.
// It keeps no page state of its own: every transport is made by createTransport.

'use strict';

(function () {
    // A start or switch is scheduled this far ahead (seconds): a time the audio thread has
    // not rendered yet, so that the old source ends and the new one begins on one sample.
    const LEAD = 0.02;
    // Columns of the overview waveform kept; drawn at whatever width the canvas has.
    const PEAK_COLUMNS = 2048;
    // A drag shorter than this (CSS pixels) is a click, which moves the position there.
    const DRAG_MIN = 4;
    // Frames converted between two looks at the page, so that it stays responsive.
    const CONVERT_STEP = 1 << 20;
    // Points of a fade's gain curve; the audio thread interpolates between them.
    const CURVE_POINTS = 64;

    function el(tag, props, ...children) {
        const e = document.createElement(tag);
        for (const [k, v] of Object.entries(props || {})) {
            if (k === 'class') e.className = v;
            else if (k.startsWith('aria-') || k.startsWith('data-') || k === 'role' || k === 'for') e.setAttribute(k, v);
            else e[k] = v;
        }
        e.append(...children);
        return e;
    }

    function formatTime(seconds) {
        const m = Math.floor(seconds / 60);
        const s = seconds - 60 * m;
        return m + ':' + (s < 10 ? '0' : '') + s.toFixed(3);
    }

    // Where the samples are in a file: a WAV's data chunk (16-bit stereo PCM only), or all
    // of a .raw at `rawRate`. `bytes` may be the file's head only: `total` is its whole
    // length. Also the header's own fields, for a caller that checks them against a list.
    function layout(bytes, name, rawRate, total = bytes.length) {
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
        if (!/\.wav$/i.test(name)) {
            if (!rawRate) throw new Error('the report gives no rate for ' + name);
            return { offset: 0, frames: Math.floor(total / 4), rate: rawRate };
        }
        if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error(name + ' is not a WAV file');
        let rate = 0;
        for (let at = 12; at + 8 <= bytes.length;) {
            const id = tag(at);
            const size = view.getUint32(at + 4, true);
            if (id === 'fmt ') {
                const format = view.getUint16(at + 8, true);
                const channels = view.getUint16(at + 10, true);
                const bits = view.getUint16(at + 22, true);
                if ((format !== 1 && format !== 0xfffe) || channels !== 2 || bits !== 16) {
                    throw new Error(name + ' is not 16-bit stereo PCM');
                }
                rate = view.getUint32(at + 12, true);
            } else if (id === 'data') {
                if (!rate) break;
                // Files of 4 GiB or more carry the largest size: the file's end is the data's.
                const length = Math.min(size, total - at - 8);
                return { offset: at + 8, frames: Math.floor(length / 4), rate, dataSize: size };
            }
            at += 8 + size + (size & 1);
        }
        throw new Error(name + ' has no fmt and data chunk');
    }

    const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

    // An AudioBuffer of `frames` frames of the samples at `where` in `bytes`, converted a
    // step at a time; null when `wanted()` turns false meanwhile.
    async function toBuffer(ctx, bytes, where, frames, wanted = () => true) {
        const buffer = ctx.createBuffer(2, frames, where.rate);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        const aligned = littleEndian && (bytes.byteOffset + where.offset) % 2 === 0;
        const samples = aligned ? new Int16Array(bytes.buffer, bytes.byteOffset + where.offset, 2 * frames) : null;
        const view = new DataView(bytes.buffer, bytes.byteOffset + where.offset);
        for (let from = 0; from < frames; from += CONVERT_STEP) {
            const to = Math.min(frames, from + CONVERT_STEP);
            if (samples) {
                for (let k = from; k < to; k++) {
                    left[k] = samples[2 * k] / 32768;
                    right[k] = samples[2 * k + 1] / 32768;
                }
            } else {
                for (let k = from; k < to; k++) {
                    left[k] = view.getInt16(4 * k, true) / 32768;
                    right[k] = view.getInt16(4 * k + 2, true) / 32768;
                }
            }
            if (to < frames) await new Promise((resolve) => setTimeout(resolve));
            if (!wanted()) return null;
        }
        return buffer;
    }

    // The loudest point of each column of a file, for the overview.
    function peaks(bytes, where) {
        const view = new DataView(bytes.buffer, bytes.byteOffset + where.offset);
        const out = new Float32Array(PEAK_COLUMNS);
        const perColumn = where.frames / PEAK_COLUMNS;
        for (let k = 0; k < where.frames; k++) {
            const c = Math.min(PEAK_COLUMNS - 1, Math.floor(k / perColumn));
            const v = Math.max(Math.abs(view.getInt16(4 * k, true)), Math.abs(view.getInt16(4 * k + 2, true))) / 32768;
            if (v > out[c]) out[c] = v;
        }
        return out;
    }

    // Equal power: the two gains' squares add up to one all through the fade.
    function fadeCurve(rising) {
        const c = new Float32Array(CURVE_POINTS);
        for (let i = 0; i < CURVE_POINTS; i++) {
            const a = (Math.PI / 2) * (i / (CURVE_POINTS - 1));
            c[i] = rising ? Math.sin(a) : Math.cos(a);
        }
        return c;
    }
    const FADE_IN = fadeCurve(true);
    const FADE_OUT = fadeCurve(false);

    // One file heard at a time out of `buffers`, all as long as `duration`, one position for
    // all. With `crossfade` (seconds) a switch, a start and a pause fade over that long,
    // equal power; without, a switch cuts on one sample and a pause stops at once.
    // `onChange` is called whenever what plays or where changes, and on every animation
    // frame while playing.
    function createTransport({ crossfade = 0, onChange = () => {} } = {}) {
        const t = {
            ctx: null,
            master: null,
            buffers: null,
            duration: 0,
            source: null,
            gain: null,
            // What plays: from context time `at`, file position `offset` on, in `loop` if
            // set; `before` is the segment it replaces until `at` comes.
            seg: null,
            before: null,
            position: 0,
            loop: null,
            selected: 0,
            volume: 1,
            // Until when the gain curves already scheduled run: the next change starts after.
            busyUntil: 0,
            frame: 0,
        };

        function connectMaster(ctx) {
            t.ctx = ctx;
            t.master = ctx.createGain();
            t.master.gain.value = t.volume;
            t.master.connect(ctx.destination);
            t.busyUntil = 0;
        }

        // An audio context at `rate`, the one there is if it has that rate.
        function open(rate) {
            if (t.ctx && t.ctx.sampleRate === rate) return t.ctx;
            stop();
            if (t.ctx && t.ctx.close) t.ctx.close().catch(() => {});
            t.ctx = null;
            let ctx;
            try {
                ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
            } catch (err) {
                throw new Error('this browser cannot play sound at ' + rate + ' Hz');
            }
            if (ctx.sampleRate !== rate) {
                ctx.close().catch(() => {});
                throw new Error('this browser cannot play sound at ' + rate + ' Hz');
            }
            connectMaster(ctx);
            return ctx;
        }

        // The files to play, all `duration` seconds long; the position and the choice stay.
        function setBuffers(buffers, duration) {
            stop();
            t.buffers = buffers;
            t.duration = duration;
        }

        // Nothing held, at the start, the first file chosen, no loop.
        function reset() {
            setBuffers(null, 0);
            t.position = 0;
            t.selected = 0;
            t.loop = null;
        }

        // While a loop is on, playing keeps inside it: a position past its end goes to its
        // start (one before it plays on into the loop).
        function inside(at) {
            if (t.loop && at >= t.loop.end) return t.loop.start;
            return at;
        }

        // Where the music is at context time `when` (now by default): from the start of the
        // source heard then, in the context's clock, while one plays.
        function position(when) {
            if (!t.source) return t.position;
            const now = when === undefined ? t.ctx.currentTime : when;
            const seg = now < t.seg.at && t.before ? t.before : t.seg;
            let p = seg.offset + Math.max(0, now - seg.at);
            if (seg.loop && p >= seg.loop.end) p = seg.loop.start + ((p - seg.loop.start) % (seg.loop.end - seg.loop.start));
            return Math.min(p, t.duration);
        }

        // A fade in starts on a new gain node (at 0 until then), a fade out after the last
        // curve of its node has ended (busyUntil), which holds it at 1.
        function fade(gain, curve, when) {
            if (curve === FADE_IN) gain.gain.value = 0;
            gain.gain.setValueCurveAtTime(curve, when, crossfade);
        }

        // Starts file k LEAD from now at position `at`, or where the one playing is then;
        // that one stops at the same time, or fades out while this one fades in.
        function startAt(k, at) {
            const ctx = t.ctx;
            const when = Math.max(ctx.currentTime + LEAD, t.busyUntil);
            const offset = inside(at === undefined ? position(when) : at);
            const old = t.source;
            const oldGain = t.gain;
            const source = ctx.createBufferSource();
            source.buffer = t.buffers[k];
            if (t.loop) {
                source.loop = true;
                source.loopStart = t.loop.start;
                source.loopEnd = t.loop.end;
            }
            let gain = null;
            if (crossfade > 0) {
                gain = ctx.createGain();
                fade(gain, FADE_IN, when);
                source.connect(gain);
                gain.connect(t.master);
            } else {
                source.connect(t.master);
            }
            source.onended = () => {
                if (t.source !== source) return;
                // The end of the music (no loop): back to the start, stopped.
                t.source = null;
                t.gain = null;
                t.position = 0;
                onChange();
            };
            source.start(when, offset);
            if (old) {
                old.onended = null;
                if (crossfade > 0) {
                    fade(oldGain, FADE_OUT, when);
                    old.stop(when + crossfade);
                } else {
                    old.stop(when);
                }
            }
            t.busyUntil = crossfade > 0 ? when + crossfade : when;
            t.before = old ? t.seg : null;
            t.seg = { at: when, offset, loop: t.loop ? { ...t.loop } : null };
            t.source = source;
            t.gain = gain;
            t.selected = k;
            onChange();
            tick();
        }

        // Plays file k (the selected one by default) from the position; the context resumes
        // first, which a browser allows in a listener's gesture.
        async function play(k) {
            if (!t.buffers || t.source) return;
            // An OfflineAudioContext runs when it is rendered, not on resume.
            const offline = typeof OfflineAudioContext === 'function' && t.ctx instanceof OfflineAudioContext;
            if (t.ctx.state === 'suspended' && !offline) await t.ctx.resume();
            if (t.source) return;
            startAt(k === undefined ? t.selected : k, t.position >= t.duration ? 0 : t.position);
        }

        function pause() {
            if (!t.source) return;
            const old = t.source;
            old.onended = null;
            if (crossfade > 0) {
                const when = Math.max(t.ctx.currentTime + LEAD, t.busyUntil);
                t.position = position(when);
                fade(t.gain, FADE_OUT, when);
                old.stop(when + crossfade);
                t.busyUntil = when + crossfade;
            } else {
                t.position = position();
                old.stop();
            }
            t.source = null;
            t.gain = null;
            onChange();
        }

        // File k: at once at the same moment while playing (or from `restartAt`), else the
        // next to play. `always` switches even to the file that plays, as one file may be
        // behind two choices that must sound alike when switched to.
        function choose(k, restartAt, always = false) {
            if (k < 0 || (t.buffers && k >= t.buffers.length)) return;
            if (t.source && (k !== t.selected || restartAt !== undefined || always)) startAt(k, restartAt);
            else if (restartAt !== undefined) t.position = restartAt;
            t.selected = k;
            onChange();
        }

        function seek(at) {
            if (t.source) startAt(t.selected, at);
            else t.position = inside(at);
            onChange();
        }

        // The loop (within the files), or none; a source playing restarts in it at once.
        function setLoop(loop) {
            t.loop = loop ? { start: loop.start, end: loop.end } : null;
            if (t.source) startAt(t.selected);
            else t.position = inside(t.position);
            onChange();
        }

        function setVolume(v) {
            t.volume = v;
            if (t.master) t.master.gain.setTargetAtTime(v, t.ctx.currentTime, 0.01);
        }

        function tick() {
            if (t.frame || typeof requestAnimationFrame !== 'function') return;
            const step = () => {
                t.frame = 0;
                onChange();
                if (t.source) t.frame = requestAnimationFrame(step);
            };
            t.frame = requestAnimationFrame(step);
        }

        // Silent at once, nothing scheduled: for a new set of files.
        function stop() {
            if (t.source) {
                t.source.onended = null;
                t.source.stop();
            }
            if (t.gain) t.gain.disconnect();
            t.source = null;
            t.gain = null;
            if (t.frame) cancelAnimationFrame(t.frame);
            t.frame = 0;
        }

        return {
            open,
            // A context made elsewhere (an OfflineAudioContext, for a test of the signal).
            use: connectMaster,
            setBuffers,
            reset,
            play,
            pause,
            toggle: () => (t.source ? pause() : play()),
            choose,
            seek,
            setLoop,
            setVolume,
            stop,
            position,
            inside,
            get context() { return t.ctx; },
            get playing() { return t.source !== null; },
            get selected() { return t.selected; },
            get loop() { return t.loop; },
            get duration() { return t.duration; },
            get buffers() { return t.buffers; },
            get source() { return t.source; },
            get segment() { return t.seg; },
        };
    }

    // The overview: the peaks, the loop (or the band being dragged) and the position.
    function drawWave(canvas, { peaks: columns, duration, loop, position, selecting }) {
        const ratio = window.devicePixelRatio || 1;
        const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
        const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
        if (canvas.width !== w || canvas.height !== h) {
            canvas.width = w;
            canvas.height = h;
        }
        const g = canvas.getContext('2d');
        g.fillStyle = '#f6f8fc';
        g.fillRect(0, 0, w, h);
        const x = (s) => (duration ? (s / duration) * w : 0);
        const band = selecting || loop;
        if (band) {
            g.fillStyle = selecting ? 'rgba(26, 77, 153, 0.18)' : 'rgba(163, 71, 0, 0.2)';
            g.fillRect(x(band.start), 0, Math.max(1, x(band.end) - x(band.start)), h);
        }
        if (columns) {
            g.fillStyle = '#1a4d99';
            const mid = h / 2;
            for (let c = 0; c < w; c++) {
                const a = Math.floor((c / w) * PEAK_COLUMNS);
                const b = Math.max(a + 1, Math.floor(((c + 1) / w) * PEAK_COLUMNS));
                let v = 0;
                for (let k = a; k < b && k < PEAK_COLUMNS; k++) v = Math.max(v, columns[k]);
                const half = Math.max(ratio / 2, v * (mid - 2 * ratio));
                g.fillRect(c, mid - half, 1, 2 * half);
            }
        }
        if (band && !selecting) {
            g.fillStyle = '#a34700';
            g.fillRect(x(band.start), 0, 2 * ratio, h);
            g.fillRect(x(band.end) - 2 * ratio, 0, 2 * ratio, h);
        }
        g.fillStyle = '#b00020';
        g.fillRect(Math.min(w - 2 * ratio, x(position)), 0, 2 * ratio, h);
    }

    // The waveform's pointer and keys: a click moves the position there, a drag selects a
    // loop (`onSelecting` while dragging, `onLoop` at the end), the arrows step by a second
    // (a tenth with Shift), Home goes to the loop's start or the beginning, End to the end.
    function attachWave(canvas, { duration, position, loop, onSeek, onLoop, onSelecting }) {
        let down = null;
        const timeAt = (x) => {
            const r = canvas.getBoundingClientRect();
            return Math.max(0, Math.min(1, (x - r.left) / r.width)) * duration();
        };
        canvas.addEventListener('pointerdown', (e) => {
            if (!duration() || e.button !== 0) return;
            down = { x: e.clientX, dragging: false };
            canvas.setPointerCapture(e.pointerId);
            canvas.focus();
        });
        canvas.addEventListener('pointermove', (e) => {
            if (!down) return;
            if (Math.abs(e.clientX - down.x) >= DRAG_MIN) down.dragging = true;
            if (down.dragging) onSelecting({ start: Math.min(timeAt(down.x), timeAt(e.clientX)), end: Math.max(timeAt(down.x), timeAt(e.clientX)) });
        });
        canvas.addEventListener('pointerup', (e) => {
            if (!down) return;
            const { x, dragging } = down;
            down = null;
            if (dragging) {
                const a = timeAt(x);
                const b = timeAt(e.clientX);
                onLoop(Math.min(a, b), Math.max(a, b));
            } else {
                onSeek(timeAt(e.clientX));
            }
        });
        canvas.addEventListener('pointercancel', () => {
            down = null;
            onSelecting(null);
        });
        canvas.addEventListener('keydown', (e) => {
            const step = e.shiftKey ? 0.1 : 1;
            const at = position();
            const l = loop();
            const to = { ArrowLeft: at - step, ArrowRight: at + step, Home: l ? l.start : 0, End: duration() }[e.key];
            if (to === undefined) return;
            e.preventDefault();
            onSeek(Math.max(0, Math.min(duration(), to)));
        });
    }

    window.alignexEngine = Object.freeze({ LEAD, el, formatTime, layout, toBuffer, peaks, createTransport, drawWave, attachWave });
})();
