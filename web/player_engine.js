// The player's engine, shared by the page's player (player.js) and the listener's page
// (listen.js): 16-bit PCM bytes made into AudioBuffers without a decoder, a transport that
// plays one of them at a time with one position for all, switches at the same moment of
// the music, loops and pauses (with a crossfade of equal gain on the listener's page, the
// loop's wrap too, or a switch faded out and then in), and the overview waveform with its
// pointer and keys.
// It keeps no page state of its own: every transport is made by createTransport.

'use strict';

(function () {
    // A start or switch is scheduled this far ahead (seconds): a time the audio thread has
    // not rendered yet, so that the old source ends and the new one begins on one sample.
    // More than a crossfade, so that a fade joined midway has not begun yet either.
    const LEAD = 0.02;
    // Columns of the overview waveform kept; drawn at whatever width the canvas has.
    const PEAK_COLUMNS = 2048;
    // A drag shorter than this (CSS pixels) is a click, which moves the position there.
    const DRAG_MIN = 4;
    // Frames converted between two looks at the page, so that it stays responsive.
    const CONVERT_STEP = 1 << 20;
    // Points of a fade's gain curve; the audio thread interpolates between them.
    const CURVE_POINTS = 64;
    // With a crossfade, a loop's pieces are scheduled this far ahead (seconds), the schedule
    // renewed this often by a timer (not an animation frame, which stops in a tab behind
    // others; a tab that plays sound is not slowed down).
    const HORIZON = 3;
    const REFRESH = 0.5;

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

    // Equal gain: the two gains of a fade add up to one at every point (a raised cosine
    // and its complement, on the same points), so that two aligned copies of the same music,
    // whose sum is correlated, keep their level through it; an equal-power pair (sine and
    // cosine) would raise it by about 2 dB RMS over the fade. Each point is a multiple of
    // 2^-24, so that it and one minus it are both exact in a Float32Array.
    function fadeCurve(rising) {
        const c = new Float32Array(CURVE_POINTS);
        for (let i = 0; i < CURVE_POINTS; i++) {
            const up = Math.round(((1 - Math.cos((Math.PI * i) / (CURVE_POINTS - 1))) / 2) * 2 ** 24) / 2 ** 24;
            c[i] = rising ? up : 1 - up;
        }
        return c;
    }
    const FADE_IN = fadeCurve(true);
    const FADE_OUT = fadeCurve(false);

    function checkSwitching(mode) {
        if (mode !== 'crossfade' && mode !== 'fade') throw new Error('a switch is "crossfade" or "fade", not ' + JSON.stringify(mode));
        return mode;
    }

    // One file heard at a time out of `buffers`, all as long as `duration`, one position for
    // all. `onChange` is called whenever what plays or where changes, and on every animation
    // frame while playing.
    //
    // Without `crossfade` (the page's player) a switch cuts on one sample, a pause stops at
    // once and a loop is the source's own (AudioBufferSourceNode.loop), which cuts at the
    // wrap.
    //
    // With `crossfade` (seconds; the listener's page) a switch, a start and a pause fade
    // over that long, equal gain, and so does the loop's wrap: the transport makes its own.
    // The music then follows a "line": from context frame `at` on it plays from file frame
    // `offset`; in a loop, when it reaches the loop's end less the fade's frames, a new
    // piece of the same file begins at the loop's start and fades in while the old one
    // fades out, so that the line goes round every (end - start - fade) frames. Each file
    // heard is a "layer" on a line: a gain node of its own (the switch's fade) over one
    // source per piece, each with a gain node of its own (the wrap's fade). A switch opens
    // the new file's layer on the same line and fades the old layer out; a start, a seek
    // or a new loop begins a new line. The two fades are on different gain nodes, so a
    // switch or a pause may fall anywhere, on a wrap too, and is never moved. Every piece
    // starts on a whole frame: a source started between two frames is played through
    // linear interpolation from end to end, which dulls its highs. Pieces are scheduled a
    // few seconds ahead by a timer (all of a render at once in an OfflineAudioContext).
    //
    // `switching` says how a switch (or a restart, a seek, a new loop while playing) goes
    // with a crossfade: 'crossfade', the two files at once over the fade, or 'fade', the
    // file playing faded out over the fade (raised cosine) and only then the new one faded
    // in over as long, on the first whole frame after, from where the music is by then: the
    // music goes on through the fade out, nothing skipped or repeated, and never two files
    // at once. A start, a pause and the loop's wrap are the same in both.
    function createTransport({ crossfade = 0, switching = 'crossfade', onChange = () => {} } = {}) {
        const fades = crossfade > 0;
        const t = {
            ctx: null,
            master: null,
            buffers: null,
            duration: 0,
            source: null,
            // What plays: from context time `at`, file position `offset` on, in `loop` if
            // set; `before` is the segment it replaces until `at` comes. With a crossfade,
            // `line` and `beforeLine` are their lines.
            seg: null,
            before: null,
            line: null,
            beforeLine: null,
            position: 0,
            loop: null,
            selected: 0,
            volume: 1,
            // Until when the gain curves already scheduled run: the next change starts after.
            busyUntil: 0,
            frame: 0,
            // With a crossfade: the layer heard, those fading out, and the timer that
            // schedules the loop's pieces ahead.
            layer: null,
            fading: [],
            timer: 0,
            switching: checkSwitching(switching),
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
        // start (one before it plays on into the loop). With a crossfade the loop's last
        // fade is its wrap, so a position within it goes to the start too.
        function inside(at) {
            if (t.loop && at >= t.loop.end - crossfade) return t.loop.start;
            return at;
        }

        // Where the music is at context time `when` (now by default): from the start of the
        // source heard then, in the context's clock, while one plays. With a crossfade, the
        // newest piece of the line begun by then.
        function position(when) {
            if (!t.source) return t.position;
            const now = when === undefined ? t.ctx.currentTime : when;
            if (fades) return Math.min(linePosition(now < t.seg.at && t.before ? t.beforeLine : t.line, now), t.duration);
            const seg = now < t.seg.at && t.before ? t.before : t.seg;
            let p = seg.offset + Math.max(0, now - seg.at);
            if (seg.loop && p >= seg.loop.end) p = seg.loop.start + ((p - seg.loop.start) % (seg.loop.end - seg.loop.start));
            return Math.min(p, t.duration);
        }

        // ---- Without a crossfade: one source at a time, cut on one sample.

        // Starts file k LEAD from now at position `at`, or where the one playing is then;
        // that one stops at the same time.
        function cutTo(k, at) {
            const ctx = t.ctx;
            const when = Math.max(ctx.currentTime + LEAD, t.busyUntil);
            const offset = inside(at === undefined ? position(when) : at);
            const old = t.source;
            const source = ctx.createBufferSource();
            source.buffer = t.buffers[k];
            if (t.loop) {
                source.loop = true;
                source.loopStart = t.loop.start;
                source.loopEnd = t.loop.end;
            }
            source.connect(t.master);
            source.onended = () => {
                if (t.source !== source) return;
                // The end of the music (no loop): back to the start, stopped.
                t.source = null;
                t.position = 0;
                onChange();
            };
            source.start(when, offset);
            if (old) {
                old.onended = null;
                old.stop(when);
            }
            t.busyUntil = when;
            t.before = old ? t.seg : null;
            t.seg = { at: when, offset, loop: t.loop ? { ...t.loop } : null };
            t.source = source;
            t.selected = k;
            onChange();
            tick();
        }

        // ---- With a crossfade: lines, layers and pieces.

        // When the next change begins: the first whole frame LEAD from now and after the
        // fades already scheduled, not before their end even by a rounding (a gain curve may
        // not begin inside another on the same gain, which the layer's gain would have).
        function nextTime() {
            const rate = t.ctx.sampleRate;
            let f = Math.ceil(Math.max(t.ctx.currentTime + LEAD, t.busyUntil) * rate - 1e-6);
            while (f / rate < t.busyUntil) f += 1;
            return f / rate;
        }

        // The line that plays from context time `when` (on a frame) at position `offset`, in
        // the loop set now. A loop too short for two fades in a round (under three fades
        // long) is the source's own, as without a crossfade.
        function makeLine(when, offset) {
            const rate = t.ctx.sampleRate;
            const line = { rate, at: Math.round(when * rate), offset: Math.round(offset * rate), loop: null, native: null };
            if (t.loop) {
                const start = Math.round(t.loop.start * rate);
                const end = Math.round(t.loop.end * rate);
                // The wrap begins this many frames before the loop's end, so that the fade
                // out, `crossfade` long, ends within it.
                const lead = Math.ceil(crossfade * rate - 1e-6);
                if (end - start >= 3 * lead) {
                    if (line.offset >= end - lead) line.offset = start;
                    line.loop = { start, end, period: end - start - lead, first: line.at + (end - lead - line.offset) };
                } else {
                    line.native = { start: t.loop.start, end: t.loop.end };
                }
            }
            return line;
        }

        // Piece i of a line (frames): it begins at context frame `a` at file frame `off`
        // and fades out from `w` on (Infinity: it plays to the file's end).
        function piece(line, i) {
            if (i === 0) return { a: line.at, off: line.offset, w: line.loop ? line.loop.first : Infinity };
            const a = line.loop.first + (i - 1) * line.loop.period;
            return { a, off: line.loop.start, w: a + line.loop.period };
        }

        // The newest piece begun by context frame f.
        function pieceAt(line, f) {
            if (!line.loop || f < line.loop.first) return 0;
            return Math.floor((f - line.loop.first) / line.loop.period) + 1;
        }

        // The position on `line` at context time `when` (seconds).
        function linePosition(line, when) {
            const f = when * line.rate;
            const i = pieceAt(line, f);
            const p = piece(line, i);
            let s = (p.off + Math.max(0, f - p.a)) / line.rate;
            const l = line.native;
            if (l && s >= l.end) s = l.start + ((s - l.start) % (l.end - l.start));
            return s;
        }

        // How far ahead the pieces are scheduled: a whole render offline.
        function horizon() {
            const ctx = t.ctx;
            if (typeof OfflineAudioContext === 'function' && ctx instanceof OfflineAudioContext) return ctx.length / ctx.sampleRate;
            return ctx.currentTime + HORIZON;
        }

        // The pieces of `layer` up to the horizon (one only without a loop).
        function extend(layer) {
            const line = layer.line;
            const until = horizon() * line.rate;
            while (layer.next === 0 || (line.loop && piece(line, layer.next).a < until)) {
                addPiece(layer, layer.next);
                layer.next += 1;
                if (!line.loop) break;
            }
        }

        function addPiece(layer, i) {
            const ctx = t.ctx;
            const line = layer.line;
            const rate = line.rate;
            const p = piece(line, i);
            let begin = Math.max(p.a, layer.from);
            // A round whose time has passed (a timer late by more than the horizon less
            // REFRESH) begins LEAD from now, where the line is then.
            const now = Math.ceil(ctx.currentTime * rate - 1e-6);
            if (begin < now) begin = now + Math.round(LEAD * rate);
            const source = ctx.createBufferSource();
            source.buffer = t.buffers[layer.k];
            if (line.native) {
                source.loop = true;
                source.loopStart = line.native.start;
                source.loopEnd = line.native.end;
            }
            const gain = ctx.createGain();
            // A wrap's piece fades in from the frame it begins on (joined midway by a switch).
            if (i > 0 && begin < p.a + crossfade * rate) {
                gain.gain.value = 0;
                gain.gain.setValueCurveAtTime(FADE_IN, p.a / rate, crossfade);
            }
            const end = p.w === Infinity ? Infinity : p.w / rate + crossfade;
            if (end !== Infinity) gain.gain.setValueCurveAtTime(FADE_OUT, p.w / rate, crossfade);
            source.connect(gain);
            gain.connect(layer.gain);
            const made = { source, gain, begin: begin / rate, end };
            layer.pieces.add(made);
            source.onended = () => {
                gain.disconnect();
                layer.pieces.delete(made);
                if (t.layer !== layer || end !== Infinity || line.native) return;
                // The end of the music (no loop): back to the start, stopped.
                layer.gain.disconnect();
                t.layer = null;
                t.source = null;
                t.position = 0;
                stopTimer();
                onChange();
            };
            source.start(begin / rate, (p.off + begin - p.a) / rate);
            if (end !== Infinity) source.stop(end);
            // The layer's source: the newest piece when it begins (not the one fading out).
            if (i === layer.newest) layer.source = source;
        }

        // File k on `line` from `when` on, fading in.
        function openLayer(k, line, when) {
            const gain = t.ctx.createGain();
            gain.gain.value = 0;
            gain.gain.setValueCurveAtTime(FADE_IN, when, crossfade);
            gain.connect(t.master);
            const from = Math.round(when * line.rate);
            // From the oldest piece still heard then: the one before the newest while the
            // wrap's fade is on.
            const newest = pieceAt(line, from);
            const next = newest > 0 && from < piece(line, newest).a + crossfade * line.rate ? newest - 1 : newest;
            const layer = { k, line, gain, from, next, newest, pieces: new Set(), source: null };
            extend(layer);
            return layer;
        }

        // `layer` fades out from `when` on: the pieces heard then play to the fade's end, the
        // later ones are cancelled.
        function retire(layer, when) {
            const until = when + crossfade;
            // The layer's gain has nothing scheduled after its fade in, which ended by
            // `when` (busyUntil): nothing to cancel before the fade out.
            layer.gain.gain.setValueCurveAtTime(FADE_OUT, when, crossfade);
            layer.until = until;
            for (const p of layer.pieces) {
                if (p.begin >= until) {
                    p.gain.disconnect();
                    p.source.onended = null;
                    p.source.stop(until);
                    layer.pieces.delete(p);
                } else if (p.end > until) {
                    p.source.stop(until);
                }
            }
            t.fading.push(layer);
        }

        // The layers whose fade out is over are let go.
        function prune() {
            const now = t.ctx.currentTime;
            t.fading = t.fading.filter((l) => {
                if (l.until > now) return true;
                l.gain.disconnect();
                return false;
            });
        }

        function refresh() {
            if (t.layer) extend(t.layer);
            prune();
        }

        function startTimer() {
            if (t.timer || !t.layer || !t.layer.line.loop) return;
            if (typeof OfflineAudioContext === 'function' && t.ctx instanceof OfflineAudioContext) return;
            t.timer = setInterval(refresh, REFRESH * 1000);
        }

        function stopTimer() {
            if (t.timer) clearInterval(t.timer);
            t.timer = 0;
        }

        // Starts file k on the next frame LEAD from now (after the last fade) at position
        // `at`, or where the one playing is then: on the same line, for a switch that keeps
        // the moment of the music (`keep`), else on a new one. The file playing fades out
        // while this one fades in, or, switching by 'fade', before it does: this one begins
        // on the first frame the fade out has ended by.
        function fadeTo(k, at, keep) {
            const when = nextTime();
            prune();
            const old = t.layer;
            const rate = t.ctx.sampleRate;
            const begin = old && t.switching === 'fade' ? Math.ceil((when + crossfade) * rate - 1e-6) / rate : when;
            const line = keep && old ? old.line : makeLine(begin, inside(at === undefined ? position(begin) : at));
            const layer = openLayer(k, line, begin);
            if (old) retire(old, when);
            t.busyUntil = begin + crossfade;
            t.before = old ? t.seg : null;
            t.beforeLine = old ? t.line : null;
            t.seg = { at: begin, offset: linePosition(line, begin), loop: t.loop ? { ...t.loop } : null };
            t.line = line;
            t.layer = layer;
            t.source = layer.source;
            t.selected = k;
            if (!line.loop) stopTimer();
            startTimer();
            onChange();
            tick();
        }

        function startAt(k, at, keep) {
            if (fades) fadeTo(k, at, keep);
            else cutTo(k, at);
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
            if (fades) {
                const when = nextTime();
                t.position = position(when);
                retire(t.layer, when);
                t.busyUntil = when + crossfade;
                t.layer = null;
                stopTimer();
            } else {
                t.position = position();
                t.source.onended = null;
                t.source.stop();
            }
            t.source = null;
            onChange();
        }

        // File k: at once at the same moment while playing (or from `restartAt`), else the
        // next to play. `always` switches even to the file that plays, as one file may be
        // behind two choices that must sound alike when switched to.
        function choose(k, restartAt, always = false) {
            if (k < 0 || (t.buffers && k >= t.buffers.length)) return;
            if (t.source && (k !== t.selected || restartAt !== undefined || always)) {
                // At the music's last moment a switch would begin past its end and stop at
                // once: the file chosen plays from the start, as a play after the end does.
                const over = fades && !t.loop && restartAt === undefined && position(nextTime()) >= t.duration - crossfade;
                if (over) startAt(k, 0, false);
                else startAt(k, restartAt, restartAt === undefined);
            } else if (restartAt !== undefined) {
                t.position = restartAt;
            }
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

        // 'crossfade' or 'fade', for the switches from now on.
        function setSwitching(mode) {
            t.switching = checkSwitching(mode);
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
            if (t.source && !fades) {
                t.source.onended = null;
                t.source.stop();
            }
            for (const layer of [t.layer, ...t.fading]) {
                if (!layer) continue;
                for (const p of layer.pieces) {
                    p.source.onended = null;
                    p.source.stop();
                    p.gain.disconnect();
                }
                layer.pieces.clear();
                layer.gain.disconnect();
            }
            t.layer = null;
            t.fading = [];
            stopTimer();
            t.source = null;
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
            setSwitching,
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
            get switching() { return t.switching; },
            // The source begun by the last start, switch or seek (with a crossfade, a loop's
            // wraps go on in sources of their own), null while stopped.
            get source() { return t.source; },
            // From when (context time) and where (file position) that source plays.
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
