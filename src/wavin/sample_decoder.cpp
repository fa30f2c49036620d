#include "wavin/sample_decoder.h"

#include <sys/types.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wavin/stream_reader.h"
#include "wavin/test_signal.h"

int32_t debug_remain = DEBUG_REMAIN_START;

namespace {

const loudness_coefficients COEFFS_44100 = {
    {0.98500175787242, -1.97000351574484, 0.98500175787242},
    {1.0, -1.96977855582618, 0.97022847566350},
    {0.05418656406430, -0.02911007808948, -0.00848709379851, -0.00851165645469, -0.00834990904936, 0.02245293253339,
     -0.02596338512915, 0.01624864962975, -0.00240879051584, 0.00674613682247, -0.00187763777362},
    {1.0, -3.47845948550071, 6.36317777566148, -8.54751527471874, 9.47693607801280, -8.81498681370155,
     6.85401540936998, -4.39470996079559, 2.19611684890774, -0.75104302451432, 0.13149317958808},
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

void update_peak(double* peak, double v) {
    double m = std::fabs(v);
    if (m > *peak) *peak = m;
}

// The last bytes read of each width; a failed read reuses them, as the stream would.
struct read_buffers {
    unsigned char shobuf[2];
    unsigned char intbuf[4];
    unsigned char floatbuf[4];
};

void report_nan_input(const wav_common* wc, double raw) {
    if (debug_remain < 0) return;
    std::printf("The float wav file is corrupted, %f found. \r\n", raw);
    --debug_remain;
    std::printf("wc->is_float=%d wc->is_16bit=%d \n", wc->is_float, wc->is_16bit);
}

void report_nan_output(const wav_common* wc, const filter_state* st, double y, int32_t j, int32_t shobuf) {
    if (debug_remain < 0) return;
    --debug_remain;
    std::printf("ERROR(%d): cap1=%f ptr=%d shobuf=%d \r\n", debug_remain, y, j - MARGIN, shobuf);
    std::printf("wc->is_float=%d wc->is_16bit=%d j=%d \n", wc->is_float, wc->is_16bit, j);
    for (int k = 0; k < HISTORY; ++k) {
        std::printf("iir_l_left[%d]=%f, ", k, st->iir_l_left[k]);
        std::printf("iir_l_right[%d]=%f, %d \r\n", k, st->iir_l_right[k], j);
    }
}

double read_float_channel(const wav_common* wc, stream_reader* rd, read_buffers* rb, double* peak) {
    stream_reader_take(rd, rb->floatbuf, 4);
    double raw = le_f32(rb->floatbuf);
    double v = raw;
    if (wc->clip) v = std::fmax(std::fmin(v, 1.0), -1.0);
    update_peak(peak, v);
    if (std::isnan(raw)) report_nan_input(wc, raw);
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

}  // namespace

const loudness_coefficients& loudness_coefficients_for(int32_t sample_rate) {
    return sample_rate > 46000 ? COEFFS_48000 : COEFFS_44100;
}

int32_t fetch_filtered_samples(wav_common* wc) {
    filter_state st;
    std::memset(&st, 0, sizeof st);
    int64_t count = static_cast<int64_t>(wc->frames_used) - MARGIN + 1;
    wc->samples = count > 0 ? static_cast<float*>(std::calloc(static_cast<size_t>(count), sizeof(float))) : nullptr;
    if (wc->samples == nullptr) {
        std::puts("Wav file too long, memory too few.\r");
        return 1;
    }

    // The reader holds a 64 KiB block; keep it off the stack.
    static stream_reader reader;
    // Float input is two 32-bit values per frame even when the header said 16 bits.
    const int64_t frame_bytes = (wc->is_float || !wc->is_16bit) ? 8 : 4;
    if (!wc->is_test) {
        // A failed positioning needs no check of its own: the reads then fail and show in
        // the error indicator, or end at the end of the file.
        fseeko(wc->fp, static_cast<off_t>(wc->data_start), SEEK_SET);
        stream_reader_init(&reader, wc->fp, frame_bytes * (wc->data_frames > 0 ? wc->data_frames : 0));
    } else {
        stream_reader_init(&reader, nullptr, 0);
    }

    read_buffers rb;
    std::memset(&rb, 0, sizeof rb);
    const loudness_coefficients& coeffs = loudness_coefficients_for(wc->sample_rate);
    double peak = 0.0;

    for (int32_t j = 0; j < wc->data_frames; ++j) {
        double x;
        if (wc->is_float && wc->is_test) {
            x = test_sample(wc->index, j, wc->sample_rate);
            update_peak(&peak, x);
        } else if (wc->is_float) {
            double first = read_float_channel(wc, &reader, &rb, &peak);
            double second = read_float_channel(wc, &reader, &rb, &peak);
            x = first + second;
        } else if (wc->is_16bit) {
            double first = read_int16_channel(&reader, &rb, &peak);
            double second = read_int16_channel(&reader, &rb, &peak);
            x = first + second;
        } else {
            double first = read_int32_channel(&reader, &rb, &peak);
            double second = read_int32_channel(&reader, &rb, &peak);
            x = first + second;
        }

        double y;
        if (wc->filter == 0) {
            y = equal_loudness(coeffs, &st, x);
        } else if (wc->filter == 1) {
            y = x;
        } else {
            std::printf("Error: Unknown filter:%d \r\n", wc->filter);
            return 3;
        }
        push(st.iir_l_right, y);

        if (j >= MARGIN && j < wc->frames_used) {
            wc->samples[j - MARGIN] = static_cast<float>(y);
            if (std::isnan(y)) report_nan_output(wc, &st, y, j, le_i16(rb.shobuf));
        }
    }

    wc->max_amp = peak;
    if (!wc->is_test && std::ferror(wc->fp)) {
        std::printf("%s file read error.\r\n", wc->tag);
        return 2;
    }
    return 0;
}
