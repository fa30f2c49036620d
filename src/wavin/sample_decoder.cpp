#include "wavin/sample_decoder.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/big_alloc.h"
#include "core/block_call.h"
#include "core/platform.h"
#include "wavin/decoder_reference.h"
#include "core/value_text.h"
#include "wavin/stream_reader.h"
#include "wavin/test_signal.h"

namespace {

const loudness_coefficients COEFFS_44100 = {
    {0.98500175787242, -1.97000351574484, 0.98500175787242},
    {1.0, -1.96977855582618, 0.97022847566350},
    {0.05418656406430, -0.02911007808948, -0.00848709379851, -0.00851165645469, -0.00834990904936, 0.02245293253339,
     -0.02596338512915, 0.01624864962975, -0.00240879051584, 0.00674613682247, -0.00187763777362},
    {1.0, -3.47845948550071, 6.36317777566148, -8.54751527471874, 9.47693607801280, -8.81498681370155, 6.85401540936998,
     -4.39470996079559, 2.19611684890774, -0.75104302451432, 0.13149317958808},
};

const loudness_coefficients COEFFS_48000 = {
    {0.98621192462708, -1.97242384925416, 0.98621192462708},
    {1.0, -1.97223372919527, 0.97261396931306},
    {0.03857599435200, -0.02160367184185, -0.00123395316851, -0.00009291677959, -0.01655260341619, 0.02161526843274,
     -0.02074045215285, 0.00594298065125, 0.00306428023191, 0.00012025322027, 0.00288463683916},
    {1.0, -3.84664617118067, 7.81501653005538, -11.34170355132042, 13.05504219327545, -12.28759895145294,
     9.48293806319790, -5.87257861775999, 2.75465861874613, -0.86984376593551, 0.13919314567432},
};

constexpr int HISTORY = 10;

// Entry 0 is the most recent value.
struct filter_state {
    double butter_in[HISTORY];
    double butter_out[HISTORY];
    double iir_l_left[HISTORY];
    double iir_l_right[HISTORY];
};

void push(double* history, double v) {
    for (int k = HISTORY - 1; k > 0; --k) history[k] = history[k - 1];
    history[0] = v;
}

// Both sums run term by term in the written order; the order is part of the result.
double equal_loudness(const loudness_coefficients& c, filter_state* st, double x) {
    double u = c.butter_b[0] * x + c.butter_b[1] * st->butter_in[0] + c.butter_b[2] * st->butter_in[1] -
               c.butter_a[1] * st->butter_out[0] - c.butter_a[2] * st->butter_out[1];
    push(st->butter_in, x);
    push(st->butter_out, u);
    double y = c.yule_b[0] * u;
    for (int k = 1; k <= HISTORY; ++k) y += c.yule_b[k] * st->iir_l_left[k - 1];
    for (int k = 1; k <= HISTORY; ++k) y -= c.yule_a[k] * st->iir_l_right[k - 1];
    push(st->iir_l_left, u);
    return y;
}

// A value that is not finite does not set the peak: one infinity would make the common
// gain zero and every output silent. NaN fails the comparison; infinity fails the bound.
void update_peak(double* peak, double v) {
    double m = std::fabs(v);
    if (m > *peak && m <= DBL_MAX) *peak = m;
}

// The last bytes read of each width; a failed read reuses them, as the stream would.
struct read_buffers {
    unsigned char shobuf[2];
    unsigned char intbuf[4];
    unsigned char floatbuf[4];
};

void report_nan_input(int32_t* reports_left, const wav_common* wc, double raw) {
    if (*reports_left < 0) return;
    report_printf(wc->report, "The float wav file is corrupted, %s found. \r\n", fixed_text(raw).text);
    --*reports_left;
    report_printf(wc->report, "wc->is_float=%d wc->is_16bit=%d \n", wc->is_float, wc->is_16bit);
}

void report_nan_output(int32_t* reports_left, const wav_common* wc, const filter_state* st, double y, int32_t j,
                       int32_t shobuf) {
    if (*reports_left < 0) return;
    --*reports_left;
    report_printf(wc->report, "ERROR(%d): cap1=%s ptr=%d shobuf=%d \r\n", *reports_left, fixed_text(y).text, j - MARGIN,
                  shobuf);
    report_printf(wc->report, "wc->is_float=%d wc->is_16bit=%d j=%d \n", wc->is_float, wc->is_16bit, j);
    for (int k = 0; k < HISTORY; ++k) {
        report_printf(wc->report, "iir_l_left[%d]=%s, ", k, fixed_text(st->iir_l_left[k]).text);
        report_printf(wc->report, "iir_l_right[%d]=%s, %d \r\n", k, fixed_text(st->iir_l_right[k]).text, j);
    }
}

double read_float_channel(const wav_common* wc, stream_reader* rd, read_buffers* rb, double* peak,
                          int32_t* reports_left) {
    stream_reader_take(rd, rb->floatbuf, 4);
    double raw = le_f32(rb->floatbuf);
    double v = raw;
    if (wc->clip) v = std::fmax(std::fmin(v, 1.0), -1.0);
    update_peak(peak, v);
    if (std::isnan(raw)) report_nan_input(reports_left, wc, raw);
    return v;
}

double read_int16_channel(stream_reader* rd, read_buffers* rb, double* peak) {
    stream_reader_take(rd, rb->shobuf, 2);
    double v = le_i16(rb->shobuf) * (1.0 / 32768.0);
    update_peak(peak, v);
    return v;
}

double read_int32_channel(stream_reader* rd, read_buffers* rb, double* peak) {
    stream_reader_take(rd, rb->intbuf, 4);
    double v = le_i32(rb->intbuf) * (1.0 / 2147483648.0);
    update_peak(peak, v);
    return v;
}

// What one decoding carries from frame to frame, and the run's reader and report budget
// it works with.
struct decode_state {
    filter_state st;
    read_buffers rb;
    double peak;
    stream_reader* reader;
    int32_t* reports_left;
};

// Allocates the analysis array and positions the stream. Returns 0 or 1 (no memory).
int32_t begin_decode(wav_common* wc, decode_state* ds, stream_reader* reader, int32_t* reports_left) {
    std::memset(ds, 0, sizeof *ds);
    ds->reader = reader;
    ds->reports_left = reports_left;
    int64_t count = static_cast<int64_t>(wc->frames_used) - MARGIN + 1;
    wc->samples = count > 0 ? static_cast<float*>(calloc_large(static_cast<size_t>(count), sizeof(float))) : nullptr;
    if (wc->samples == nullptr) {
        report_line(wc->report, "Wav file too long, memory too few.\r");
        return 1;
    }
    if (!wc->is_test) {
        // A failed positioning needs no check of its own: the reads then fail and show in
        // the error indicator, or end at the end of the file.
        platform_fseek64(wc->fp, wc->data_start, SEEK_SET);
        const int64_t frames = wc->data_frames > 0 ? wc->data_frames : 0;
        stream_reader_init(reader, wc->fp, static_cast<int64_t>(input_frame_bytes(wc)) * frames);
    } else {
        stream_reader_init(reader, nullptr, 0);
    }
    return 0;
}

// Decodes, filters and stores frame j. Returns 0 or 3 (unknown filter).
int32_t decode_frame(const wav_common* wc, const loudness_coefficients& coeffs, decode_state* ds, int32_t j) {
    double x;
    if (wc->is_float && wc->is_test) {
        x = test_sample(wc->index, j, wc->sample_rate);
        update_peak(&ds->peak, x);
    } else if (wc->is_float) {
        double first = read_float_channel(wc, ds->reader, &ds->rb, &ds->peak, ds->reports_left);
        double second = read_float_channel(wc, ds->reader, &ds->rb, &ds->peak, ds->reports_left);
        x = first + second;
    } else if (wc->is_16bit) {
        double first = read_int16_channel(ds->reader, &ds->rb, &ds->peak);
        double second = read_int16_channel(ds->reader, &ds->rb, &ds->peak);
        x = first + second;
    } else {
        double first = read_int32_channel(ds->reader, &ds->rb, &ds->peak);
        double second = read_int32_channel(ds->reader, &ds->rb, &ds->peak);
        x = first + second;
    }

    double y;
    if (wc->filter == 0) {
        y = equal_loudness(coeffs, &ds->st, x);
    } else if (wc->filter == 1) {
        y = x;
    } else {
        report_printf(wc->report, "Error: Unknown filter:%d \r\n", wc->filter);
        return 3;
    }
    push(ds->st.iir_l_right, y);

    if (j >= MARGIN && j < wc->frames_used) {
        wc->samples[j - MARGIN] = static_cast<float>(y);
        if (std::isnan(y)) report_nan_output(ds->reports_left, wc, &ds->st, y, j, le_i16(ds->rb.shobuf));
    }
    return 0;
}

// A file that now holds fewer frames than its header check found was cut short while the
// run read it: its analysis would be of silence or repeated values, so it is a read error.
int32_t finish_decode(wav_common* wc, const decode_state* ds) {
    wc->max_amp = ds->peak;
    if (wc->is_test) return 0;
    const bool failed = std::ferror(wc->fp) != 0;
    if (failed || ds->reader->ran_dry) {
        report_printf(wc->report, "%s file read error.\r\n", wc->tag);
        if (!failed) {
            report_printf(wc->report, "%s The file ended before its %d frames: it was cut short while it was read.\r\n",
                          wc->tag, wc->data_frames);
        }
        return 2;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Block decoding. A block is a run of whole frames already in the reader's buffer (or
// generated); it is decoded and filtered with the state in local arrays, and the state is
// committed only after it. A block that would print anything (a NaN while reports are
// left) or that needs a read from the stream goes through decode_frame instead, so every
// rare path is the per-frame code.

constexpr int32_t BLOCK = 1024;

// The per-frame steps are inlined in every loop that calls them: their state must stay in
// registers.
#if defined(__GNUC__)
#define ALIGNEX_INLINE inline __attribute__((always_inline))
#else
#define ALIGNEX_INLINE inline
#endif

// Same result as fmax(fmin(v, 1.0), -1.0), NaN included (it becomes 1.0), without calls.
inline double clip_unit(double v) { return !(v < 1.0) ? 1.0 : (v > -1.0 ? v : -1.0); }

// update_peak without a branch; the largest magnitude does not depend on the order seen.
inline void peak_of(double* peak, double v) {
    double m = std::fabs(v);
    *peak = m > *peak && m <= DBL_MAX ? m : *peak;
}

// Mono value of frame j + i of a block starting at `bytes`; notes a NaN input in `nan`.
template <sample_coding C>
ALIGNEX_INLINE double mono_value(const wav_common* wc, const unsigned char* bytes, int32_t j, int32_t i, double* peak,
                                 bool* nan) {
    if (C == sample_coding::self_test) {
        const double v = test_sample(wc->index, j + i, wc->sample_rate);
        peak_of(peak, v);
        return v;
    }
    double a;
    double b;
    if (C == sample_coding::int16) {
        a = le_i16(bytes + 4 * i) * (1.0 / 32768.0);
        b = le_i16(bytes + 4 * i + 2) * (1.0 / 32768.0);
    } else if (C == sample_coding::int32) {
        a = le_i32(bytes + 8 * i) * (1.0 / 2147483648.0);
        b = le_i32(bytes + 8 * i + 4) * (1.0 / 2147483648.0);
    } else {
        const float fa = le_f32(bytes + 8 * i);
        const float fb = le_f32(bytes + 8 * i + 4);
        *nan |= static_cast<bool>(std::isnan(fa) || std::isnan(fb));
        a = fa;
        b = fb;
        if (C == sample_coding::float32_limited) {
            a = clip_unit(a);
            b = clip_unit(b);
        }
    }
    peak_of(peak, a);
    peak_of(peak, b);
    return a + b;
}

struct block_result {
    double peak;
    bool nan_input;
    bool nan_output;  // of a stored frame
};

// Two doubles, one per input; every operation works on each lane on its own, with the
// rounding of the same scalar operation, so each input's values are those of its own
// filter. The two chains then cost the instructions of one.
typedef double lane_pair __attribute__((vector_size(16)));

struct pair_coefficients {
    lane_pair butter_b[3];
    lane_pair butter_a[3];
    lane_pair yule_b[11];
    lane_pair yule_a[11];
};

// The newest values of a filter's histories, kept in registers across a block.
template <typename T>
struct chain {
    T x1, x2, u1, u2, y1;
};

template <typename T>
inline chain<T> chain_from(const T* x, const T* u, const T* y) {
    return {x[-1], x[-2], u[-1], u[-2], y[-1]};
}

// Filters frame i of a block: x, u (Butterworth output) and y hold the values, newest
// last, after HISTORY entries of state. Each filter sum keeps the per-frame order. T is
// one input's double, or a lane_pair of two inputs with their coefficients side by side.
template <int FILTER, typename COEFFS, typename T>
ALIGNEX_INLINE T filter_step(const COEFFS& c, T xv, T* x, T* u, T* y, int32_t i, chain<T>* k) {
    T yv;
    if (FILTER == 0) {
        x[i] = xv;
        const T uv = c.butter_b[0] * xv + c.butter_b[1] * k->x1 + c.butter_b[2] * k->x2 - c.butter_a[1] * k->u1 -
                     c.butter_a[2] * k->u2;
        u[i] = uv;
        // Nothing up to the feedback depends on the filter's output; out-of-order
        // execution runs it for the next frame while this frame's feedback chain runs.
        T s = c.yule_b[0] * uv;
        s += c.yule_b[1] * k->u1;
        s += c.yule_b[2] * k->u2;
        s += c.yule_b[3] * u[i - 3];
        s += c.yule_b[4] * u[i - 4];
        s += c.yule_b[5] * u[i - 5];
        s += c.yule_b[6] * u[i - 6];
        s += c.yule_b[7] * u[i - 7];
        s += c.yule_b[8] * u[i - 8];
        s += c.yule_b[9] * u[i - 9];
        s += c.yule_b[10] * u[i - 10];
        s -= c.yule_a[1] * k->y1;
        s -= c.yule_a[2] * y[i - 2];
        s -= c.yule_a[3] * y[i - 3];
        s -= c.yule_a[4] * y[i - 4];
        s -= c.yule_a[5] * y[i - 5];
        s -= c.yule_a[6] * y[i - 6];
        s -= c.yule_a[7] * y[i - 7];
        s -= c.yule_a[8] * y[i - 8];
        s -= c.yule_a[9] * y[i - 9];
        s -= c.yule_a[10] * y[i - 10];
        yv = s;
        k->x2 = k->x1;
        k->x1 = xv;
        k->u2 = k->u1;
        k->u1 = uv;
    } else {
        yv = xv;
    }
    y[i] = yv;
    k->y1 = yv;
    return yv;
}

// Decodes and filters frames [j, j + m) in one pass, so that the decoding and the stores
// run beside the filter's feedback chain.
template <sample_coding C, int FILTER, bool STORE>
ALIGNEX_BLOCK_CALL block_result run_block(const wav_common* wc, const loudness_coefficients& c,
                                          const unsigned char* bytes, int32_t j, int32_t m, double* x, double* u,
                                          double* y, float* out) {
    block_result r = {0.0, false, false};
    chain<double> k = chain_from(x, u, y);
    for (int32_t i = 0; i < m; ++i) {
        const double xv = mono_value<C>(wc, bytes, j, i, &r.peak, &r.nan_input);
        const double yv = filter_step<FILTER>(c, xv, x, u, y, i, &k);
        if (STORE) {
            out[i] = static_cast<float>(yv);
            r.nan_output |= std::isnan(yv);
        }
    }
    return r;
}

// Newest value last; the first HISTORY entries are the history before the block.
struct block_arrays {
    double x[HISTORY + BLOCK];
    double u[HISTORY + BLOCK];
    double y[HISTORY + BLOCK];
};

// Loads an entry-0-newest history into the first HISTORY entries, oldest first.
void load_history(const double* history, double* arr) {
    for (int k = 0; k < HISTORY; ++k) arr[HISTORY - 1 - k] = history[k];
}

// The history after the block: the last HISTORY values, entry 0 newest.
void store_history(const double* arr, int32_t m, double* history) {
    for (int k = 0; k < HISTORY; ++k) history[k] = arr[HISTORY + m - 1 - k];
}

// Frames [j, j + m), all stored or none, as one block. Returns false, with nothing
// committed, when the block would print: it then goes frame by frame. Stores made before
// that are rewritten by the per-frame code with the same values.
template <sample_coding C, int FILTER>
bool decode_block(wav_common* wc, const loudness_coefficients& coeffs, decode_state* ds, block_arrays* ba, int32_t j,
                  int32_t m, bool store) {
    const unsigned char* bytes = ds->reader->block + ds->reader->pos;
    load_history(ds->st.iir_l_right, ba->y);
    if (FILTER == 0) {
        load_history(ds->st.butter_in, ba->x);
        load_history(ds->st.iir_l_left, ba->u);
    }
    double* x = ba->x + HISTORY;
    double* u = ba->u + HISTORY;
    double* y = ba->y + HISTORY;
    const block_result r =
        store ? run_block<C, FILTER, true>(wc, coeffs, bytes, j, m, x, u, y, wc->samples + (j - MARGIN))
              : run_block<C, FILTER, false>(wc, coeffs, bytes, j, m, x, u, y, nullptr);
    if (*ds->reports_left >= 0 && (r.nan_input || r.nan_output)) return false;

    store_history(ba->y, m, ds->st.iir_l_right);
    if (FILTER == 0) {
        store_history(ba->x, m, ds->st.butter_in);
        // Both histories take the Butterworth output each frame.
        store_history(ba->u, m, ds->st.butter_out);
        store_history(ba->u, m, ds->st.iir_l_left);
    }
    if (r.peak > ds->peak) ds->peak = r.peak;
    if (C == sample_coding::int16) std::memcpy(ds->rb.shobuf, bytes + 4 * m - 2, 2);
    if (C == sample_coding::int32) std::memcpy(ds->rb.intbuf, bytes + 8 * m - 4, 4);
    if (C == sample_coding::float32 || C == sample_coding::float32_limited) {
        std::memcpy(ds->rb.floatbuf, bytes + 8 * m - 4, 4);
    }
    if (C != sample_coding::self_test) ds->reader->pos += static_cast<size_t>(frame_bytes(C)) * static_cast<size_t>(m);
    return true;
}

template <sample_coding C, int FILTER>
void decode_all(wav_common* wc, const loudness_coefficients& coeffs, decode_state* ds, block_arrays* ba) {
    int32_t j = 0;
    while (j < wc->data_frames) {
        // A block ends where storing starts or stops, so that it is stored whole or not at all.
        int32_t end = wc->data_frames;
        if (j < MARGIN && MARGIN < end) end = MARGIN;
        if (j >= MARGIN && j < wc->frames_used && wc->frames_used < end) end = wc->frames_used;
        int32_t m = end - j < BLOCK ? end - j : BLOCK;
        if constexpr (C != sample_coding::self_test) {
            const size_t whole = (ds->reader->len - ds->reader->pos) / static_cast<size_t>(frame_bytes(C));
            if (whole < static_cast<size_t>(m)) m = static_cast<int32_t>(whole);
        }
        const bool store = j >= MARGIN && j < wc->frames_used;
        if (m > 0 && decode_block<C, FILTER>(wc, coeffs, ds, ba, j, m, store)) {
            j += m;
            continue;
        }
        // The filter is known here, so the status is 0.
        const int32_t stop = j + (m > 0 ? m : 1);
        for (; j < stop; ++j) decode_frame(wc, coeffs, ds, j);
    }
}

template <sample_coding C>
void decode_all_for_filter(wav_common* wc, const loudness_coefficients& coeffs, decode_state* ds, block_arrays* ba) {
    if (wc->filter == 0) {
        decode_all<C, 0>(wc, coeffs, ds, ba);
    } else {
        decode_all<C, 1>(wc, coeffs, ds, ba);
    }
}

// ---------------------------------------------------------------------------------------
// Two inputs at once. One decoding is held up by its filter's feedback chain, not by the
// arithmetic, so two independent chains in one loop take about the time of one. The pair
// is only kept when neither input would print anything (a NaN while reports are left) or
// meet a short or failed read; otherwise it is dropped unseen and each input is decoded
// on its own, in the run's order.

constexpr int32_t PAIR_BLOCK = 8192;

struct pair_side {
    wav_common* wc;
    size_t frame_bytes;
    bool had_error;  // the stream's error indicator before the pair began
    double peak;
    bool nan_input;
    unsigned char bytes[8 * PAIR_BLOCK];
    float scratch[PAIR_BLOCK];  // outputs of the warm-up frames, which are not stored
};

struct pair_filter {
    pair_coefficients c;
    bool nan_output;
    // Newest value last, after HISTORY entries of the state before the block.
    lane_pair x[HISTORY + PAIR_BLOCK];
    lane_pair u[HISTORY + PAIR_BLOCK];
    lane_pair y[HISTORY + PAIR_BLOCK];
};

bool read_frames(pair_side* s, int32_t m) {
    const size_t want = s->frame_bytes * static_cast<size_t>(m);
    return std::fread(s->bytes, 1, want, s->wc->fp) == want;
}

void set_pair_coefficients(const loudness_coefficients& a, const loudness_coefficients& b, pair_coefficients* c) {
    for (int k = 0; k < 3; ++k) {
        c->butter_b[k] = lane_pair{a.butter_b[k], b.butter_b[k]};
        c->butter_a[k] = lane_pair{a.butter_a[k], b.butter_a[k]};
    }
    for (int k = 0; k < 11; ++k) {
        c->yule_b[k] = lane_pair{a.yule_b[k], b.yule_b[k]};
        c->yule_a[k] = lane_pair{a.yule_a[k], b.yule_a[k]};
    }
}

template <sample_coding CA, sample_coding CB, int FILTER>
ALIGNEX_BLOCK_CALL void run_pair_block(pair_side* a, pair_side* b, pair_filter* f, int32_t m, float* out_a,
                                       float* out_b, bool store) {
    const pair_coefficients c = f->c;
    lane_pair* x = f->x + HISTORY;
    lane_pair* u = f->u + HISTORY;
    lane_pair* y = f->y + HISTORY;
    chain<lane_pair> k = chain_from(x, u, y);
    double peak_a = a->peak;
    double peak_b = b->peak;
    bool nan_in = false;
    bool nan_out = false;
    for (int32_t i = 0; i < m; ++i) {
        const double va = mono_value<CA>(a->wc, a->bytes, 0, i, &peak_a, &nan_in);
        const double vb = mono_value<CB>(b->wc, b->bytes, 0, i, &peak_b, &nan_in);
        const lane_pair yv = filter_step<FILTER>(c, lane_pair{va, vb}, x, u, y, i, &k);
        out_a[i] = static_cast<float>(yv[0]);
        out_b[i] = static_cast<float>(yv[1]);
        nan_out |= static_cast<bool>(std::isnan(yv[0]) || std::isnan(yv[1]));
    }
    a->peak = peak_a;
    b->peak = peak_b;
    // Which input's NaN does not matter: either one drops the pair.
    a->nan_input |= nan_in;
    if (store) f->nan_output |= nan_out;
    std::memmove(f->x, f->x + m, sizeof(lane_pair) * HISTORY);
    std::memmove(f->u, f->u + m, sizeof(lane_pair) * HISTORY);
    std::memmove(f->y, f->y + m, sizeof(lane_pair) * HISTORY);
}

// Frames from frames_used on count for the peak (and NaN reports) only: their filter
// output is neither stored nor shown.
template <sample_coding C>
bool scan_tail(pair_side* s) {
    int32_t j = s->wc->frames_used;
    while (j < s->wc->data_frames) {
        const int32_t m = s->wc->data_frames - j < PAIR_BLOCK ? s->wc->data_frames - j : PAIR_BLOCK;
        if (!read_frames(s, m)) return false;
        for (int32_t i = 0; i < m; ++i) mono_value<C>(s->wc, s->bytes, 0, i, &s->peak, &s->nan_input);
        j += m;
    }
    return true;
}

// `reporting`: NaN reports are left, so a NaN would print and the pair is dropped.
template <sample_coding CA, sample_coding CB, int FILTER>
bool decode_pair(pair_side* a, pair_side* b, pair_filter* f, bool reporting) {
    const int32_t frames_used = a->wc->frames_used;
    int32_t j = 0;
    while (j < frames_used) {
        const int32_t end = j < MARGIN && MARGIN < frames_used ? MARGIN : frames_used;
        const int32_t m = end - j < PAIR_BLOCK ? end - j : PAIR_BLOCK;
        if (!read_frames(a, m) || !read_frames(b, m)) return false;
        const bool store = j >= MARGIN;
        run_pair_block<CA, CB, FILTER>(a, b, f, m, store ? a->wc->samples + (j - MARGIN) : a->scratch,
                                       store ? b->wc->samples + (j - MARGIN) : b->scratch, store);
        if (reporting && (a->nan_input || f->nan_output)) return false;
        j += m;
    }
    if (!scan_tail<CA>(a) || !scan_tail<CB>(b)) return false;
    return !reporting || !(a->nan_input || b->nan_input);
}

template <sample_coding CA, int FILTER>
bool decode_pair_for(pair_side* a, pair_side* b, sample_coding cb, pair_filter* f, bool reporting) {
    switch (cb) {
        case sample_coding::float32:
            return decode_pair<CA, sample_coding::float32, FILTER>(a, b, f, reporting);
        case sample_coding::float32_limited:
            return decode_pair<CA, sample_coding::float32_limited, FILTER>(a, b, f, reporting);
        case sample_coding::int16:
            return decode_pair<CA, sample_coding::int16, FILTER>(a, b, f, reporting);
        default:
            return decode_pair<CA, sample_coding::int32, FILTER>(a, b, f, reporting);
    }
}

// The self-test's records never pair (pair_fits), so every coding here is one read from a file.
template <int FILTER>
bool decode_pair_for(pair_side* a, pair_side* b, pair_filter* f, bool reporting) {
    const sample_coding cb = input_coding(b->wc, b->wc->clip);
    switch (input_coding(a->wc, a->wc->clip)) {
        case sample_coding::float32:
            return decode_pair_for<sample_coding::float32, FILTER>(a, b, cb, f, reporting);
        case sample_coding::float32_limited:
            return decode_pair_for<sample_coding::float32_limited, FILTER>(a, b, cb, f, reporting);
        case sample_coding::int16:
            return decode_pair_for<sample_coding::int16, FILTER>(a, b, cb, f, reporting);
        default:
            return decode_pair_for<sample_coding::int32, FILTER>(a, b, cb, f, reporting);
    }
}

bool pair_fits(const wav_common* wc, const wav_common* other) {
    return !wc->is_test && wc->fp != nullptr && (wc->filter == 0 || wc->filter == 1) && wc->filter == other->filter &&
           wc->frames_used == other->frames_used && wc->frames_used > MARGIN && wc->frames_used <= wc->data_frames;
}

}  // namespace

// The run's arrays: the reader holds a 64 KiB block and the pair's are larger still, so
// they are kept off the stack, made once at the first decoding and kept to the run's end.
struct decode_buffers {
    stream_reader reader;
    block_arrays block;
    pair_side sides[2];
    pair_filter pair;
};

namespace {

// The run's arrays, made now when this is the first decoding; null when there is no memory.
decode_buffers* buffers_of(decode_context* dc) {
    if (dc->buffers == nullptr) dc->buffers = static_cast<decode_buffers*>(std::calloc(1, sizeof(decode_buffers)));
    return dc->buffers;
}

// begin_decode with the run's reader and report budget; a run without them has no memory
// for the analysis either.
int32_t begin_run_decode(decode_context* dc, wav_common* wc, decode_state* ds) {
    decode_buffers* buffers = buffers_of(dc);
    if (buffers == nullptr) {
        wc->samples = nullptr;
        report_line(wc->report, "Wav file too long, memory too few.\r");
        return 1;
    }
    return begin_decode(wc, ds, &buffers->reader, &dc->nan_reports_left);
}

}  // namespace

void decode_context_init(decode_context* dc) {
    dc->nan_reports_left = DEBUG_REMAIN_START;
    dc->buffers = nullptr;
}

void decode_context_release(decode_context* dc) {
    std::free(dc->buffers);
    dc->buffers = nullptr;
}

const loudness_coefficients& loudness_coefficients_for(int32_t sample_rate) {
    return sample_rate > 46000 ? COEFFS_48000 : COEFFS_44100;
}

int32_t fetch_filtered_samples_plain(decode_context* dc, wav_common* wc) {
    decode_state ds;
    int32_t status = begin_run_decode(dc, wc, &ds);
    if (status != 0) return status;
    const loudness_coefficients& coeffs = loudness_coefficients_for(wc->sample_rate);
    for (int32_t j = 0; j < wc->data_frames; ++j) {
        status = decode_frame(wc, coeffs, &ds, j);
        if (status != 0) return status;
    }
    return finish_decode(wc, &ds);
}

int32_t fetch_filtered_samples(decode_context* dc, wav_common* wc) {
    // An unknown filter fails at frame 0 after decoding it; only the per-frame code does that.
    if (wc->filter != 0 && wc->filter != 1) return fetch_filtered_samples_plain(dc, wc);
    decode_state ds;
    int32_t status = begin_run_decode(dc, wc, &ds);
    if (status != 0) return status;
    const loudness_coefficients& coeffs = loudness_coefficients_for(wc->sample_rate);
    block_arrays* ba = &dc->buffers->block;
    switch (input_coding(wc, wc->clip)) {
        case sample_coding::self_test:
            decode_all_for_filter<sample_coding::self_test>(wc, coeffs, &ds, ba);
            break;
        case sample_coding::float32_limited:
            decode_all_for_filter<sample_coding::float32_limited>(wc, coeffs, &ds, ba);
            break;
        case sample_coding::float32:
            decode_all_for_filter<sample_coding::float32>(wc, coeffs, &ds, ba);
            break;
        case sample_coding::int16:
            decode_all_for_filter<sample_coding::int16>(wc, coeffs, &ds, ba);
            break;
        case sample_coding::int32:
            decode_all_for_filter<sample_coding::int32>(wc, coeffs, &ds, ba);
            break;
    }
    return finish_decode(wc, &ds);
}

int32_t fetch_filtered_samples_pair(decode_context* dc, wav_common* first, wav_common* second) {
    if (!pair_fits(first, second) || !pair_fits(second, first)) return 0;
    // Without the arrays the inputs are decoded on their own, which reports the want of memory.
    decode_buffers* buffers = buffers_of(dc);
    if (buffers == nullptr) return 0;
    pair_side* sides = buffers->sides;
    pair_filter* pair = &buffers->pair;
    wav_common* records[2] = {first, second};
    float* before[2] = {first->samples, second->samples};
    const size_t count = static_cast<size_t>(first->frames_used - MARGIN + 1);
    bool ok = true;
    for (int32_t k = 0; k < 2; ++k) {
        pair_side* s = &sides[k];
        wav_common* wc = records[k];
        s->wc = wc;
        s->frame_bytes = static_cast<size_t>(input_frame_bytes(wc));
        s->had_error = std::ferror(wc->fp) != 0;
        s->peak = 0.0;
        s->nan_input = false;
        wc->samples = static_cast<float*>(calloc_large(count, sizeof(float)));
        ok = ok && wc->samples != nullptr && s->had_error == false &&
             platform_fseek64(wc->fp, wc->data_start, SEEK_SET) == 0;
    }
    pair_side* a = &sides[0];
    pair_side* b = &sides[1];
    set_pair_coefficients(loudness_coefficients_for(first->sample_rate), loudness_coefficients_for(second->sample_rate),
                          &pair->c);
    pair->nan_output = false;
    for (int k = 0; k < HISTORY; ++k) pair->x[k] = pair->u[k] = pair->y[k] = lane_pair{0.0, 0.0};
    const bool reporting = dc->nan_reports_left >= 0;
    if (ok) {
        ok = first->filter == 0 ? decode_pair_for<0>(a, b, pair, reporting) : decode_pair_for<1>(a, b, pair, reporting);
    }
    for (int32_t k = 0; k < 2; ++k) {
        wav_common* wc = records[k];
        if (std::ferror(wc->fp)) {
            ok = false;
            // The reads are made again on their own; let them find their own outcome.
            if (!sides[k].had_error) std::clearerr(wc->fp);
        }
    }
    if (!ok) {
        for (int32_t k = 0; k < 2; ++k) {
            std::free(records[k]->samples);
            records[k]->samples = before[k];
        }
        return 0;
    }
    first->max_amp = a->peak;
    second->max_amp = b->peak;
    return 1;
}
