/*
 * Plans a batch's samples, chooses how many run at once, and runs them with alignex_run, each into
 * its own folder of OUTDIR. plan_runs and plan_anchors fill the list, and run_all then works
 * through it on several threads: run_sample makes the outputs and the log, make_sample_anchors
 * builds the anchors from the original's output, and a shared queue hashes the files beside the
 * runs. Each sample's folder is known by the identity its run recorded, and later openings by name
 * are checked against it. The tasks keep references into the list, so it must not grow or move
 * while run_all works.
 */
#include "batch/runs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "batch/digest.h"
#include "batch/outdir.h"
#include "core/platform.h"
#include "core/platform_threads.h"
#include "driver/exit_codes.h"
#include "output/anchor.h"
#include "output/writer.h"

namespace fs = std::filesystem;

namespace {

// results_json writes this name out itself in each sample's `log`, so the two must stay alike.
const char* const LOG_NAME = "alignex5.log";

// The output name alignex5 gives the file beside its input.
std::string output_name_of(const std::string& name, bool raw) {
    // The name is changed in place, so the buffer has 16 bytes more than the name, for what is
    // added and the closing zero.
    std::vector<char> path(name.size() + 16, '\0');
    std::memcpy(path.data(), name.data(), name.size());
    make_output_name(path.data(), raw ? 0 : 1);
    return path.data();
}

}  // namespace

// Gathers the lines of `log` from offset `from`, the start of the step that failed, without blank
// ones and trailing spaces. They are joined by line ends with none after the last, so the result
// is empty when there was nothing to say.
std::string failure_message(const std::string& log, size_t from) {
    std::string message;
    // An offset past the end is brought back to it, which gives no lines rather than an exception
    // from substr.
    size_t begin = std::min(from, log.size());
    while (begin < log.size()) {
        size_t end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(begin, end - begin);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) message += (message.empty() ? "" : "\n") + shown(line);
        begin = end + 1;
    }
    // A step that printed nothing of its own: the last line the log holds says most.
    if (!message.empty() || from == 0) return message;
    // The call with 0 returns at the test above, so this goes only one level deep.
    const std::string whole = failure_message(log, 0);
    // With no line end in the text, rfind gives npos, and adding 1 wraps it to 0: the single line
    // is taken whole.
    return whole.substr(whole.rfind('\n') + 1);
}

namespace {

// Whether `wanted` (PHASE:N) names this point of `phase`, counted in `reached`.
bool point_reached(const char* wanted, const char* phase, std::atomic<long>* reached) {
    if (wanted == nullptr) return false;
    const char* colon = std::strchr(wanted, ':');
    // The phase must match in full, not only in its first letters: "run:2" does not name a point
    // of phase "runs".
    if (colon == nullptr || std::strncmp(wanted, phase, static_cast<size_t>(colon - wanted)) != 0 ||
        std::strlen(phase) != static_cast<size_t>(colon - wanted)) {
        return false;
    }
    // Only points of the wanted phase are counted, over all threads together, and the count passes
    // N once. With "sample:3" the first two calls for "sample" give false, the third true, and
    // later ones false again.
    return ++*reached == std::strtol(colon + 1, nullptr, 10);
}

}  // namespace

// Ends or pauses the process at a chosen point of the batch, named in the environment as PHASE:N.
// The variables are read at the first call only, and without them this does nothing.
void stop_point(const char* phase) {
    static const char* const stop = std::getenv("ALIGNEX5_BATCH_STOP");
    static std::atomic<long> stops{0};
    if (point_reached(stop, phase, &stops)) std::raise(SIGINT);
#if defined(SIGSTOP)
    static const char* const pause = std::getenv("ALIGNEX5_BATCH_PAUSE");
    static std::atomic<long> pauses{0};
    if (point_reached(pause, phase, &pauses)) std::raise(SIGSTOP);
#endif
}

namespace {

// Frames a WAV file holds, from its size and its format chunk's block size (4 when the
// header does not say: the smallest frame alignex5 reads, so the estimate errs high).
int64_t estimated_frames(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A file whose size cannot be read counts as no frames, so it adds nothing to the memory
    // estimate; its run reports what is wrong with it.
    if (ec) return 0;
    int64_t block = 4;
    std::ifstream in(path, std::ios::binary);
    char head[4096] = {};
    in.read(head, sizeof head);
    const int64_t got = in.gcount();
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        // Walks the chunks within the 4096 bytes read. A format chunk that lies further on is not
        // seen, and `block` stays at 4.
        for (int64_t at = 12; at + 8 <= got;) {
            const uint8_t* c = reinterpret_cast<const uint8_t*>(head + at);
            const uint32_t chunk = c[4] | (c[5] << 8) | (c[6] << 16) | (static_cast<uint32_t>(c[7]) << 24);
            // The block size lies 12 bytes into the chunk's body, which is 20 from its start, so
            // 22 bytes must have been read.
            if (std::memcmp(c, "fmt ", 4) == 0 && at + 22 <= got) {
                const int64_t align = c[20] | (c[21] << 8);
                if (align > 0) block = align;
                break;
            }
            // A chunk's body is padded to an even length that its size does not count: one of 5
            // bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + static_cast<int64_t>(chunk) + (chunk & 1);
        }
    }
    return static_cast<int64_t>(size) / block;
}

// Rounds to the nearest second: 3661.4 gives 1:01:01.
std::string seconds_text(double s) {
    const int64_t t = static_cast<int64_t>(s + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                  static_cast<int>(t % 60));
    return text;
}

// The one line of progress on stderr, redrawn in place. The threads share it, and change `done`
// and `current` only under `lock`.
struct progress_line {
    bool on = false;
    platform_lock lock;
    int32_t done = 0;
    int32_t total = 0;
    std::string current;
    size_t shown_length = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    // Called under the lock.
    void draw() {
        if (!on) return;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Elapsed time already reflects how many samples run at once, so the mean per finished
        // sample needs no division by the jobs. With 3 of 10 done after 60 seconds, 20 seconds
        // times the 7 left shows 0:02:20.
        const std::string left = done == 0 ? "?" : seconds_text(elapsed / done * (total - done));
        std::string line = std::to_string(done) + "/" + std::to_string(total) + " samples done, now " + shown(current) +
                           ", time left " + left;
        const size_t length = line.size();
        // A shorter line would leave the end of the longer one before it on the screen, so spaces
        // cover it. The length kept for the next time is without them.
        if (line.size() < shown_length) line.append(shown_length - line.size(), ' ');
        shown_length = length;
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
    }
};

// A file that cannot be hashed gets an empty digest, which the results show as null; it does not
// fail the sample.
void digest_input(batch_file* f) {
    if (!sha256_file(f->source, &f->sha256, &f->size)) f->sha256.clear();
}

// From the folder the run wrote into: a folder swapped in since is not read.
void digest_output(batch_file* f, const platform_dir* outdir, const sample_run& s) {
    platform_dir folder{PLATFORM_NO_DIR};
    int64_t size = 0;
    if (open_sample_folder(outdir, s, &folder) != 0 || !sha256_file_at(&folder, f->output, &f->output_sha256, &size)) {
        f->output_sha256.clear();
    }
    platform_dir_close(&folder);
}

// The files still to hash, each a task for whichever thread is free: the hashing of a
// sample's files goes on beside the runs rather than after each, so that a run waits for
// none of it.
struct digest_queue {
    platform_lock lock;
    platform_condition changed;
    std::deque<std::function<void()>> tasks;
    int32_t runners = 0;  // threads taking samples now
    bool closed = false;  // every sample's run has ended: no task comes any more

    void push(std::function<void()> task) {
        platform_hold hold(lock);
        tasks.push_back(std::move(task));
        changed.wake_all();
    }

    // Does tasks until none is left and none can come.
    void drain() {
        lock.acquire();
        for (;;) {
            if (!tasks.empty()) {
                // The task is taken off the queue before the lock is let go, so no other thread
                // gets it, and it runs without the lock, so that hashing does not hold up the
                // rest.
                std::function<void()> task = std::move(tasks.front());
                tasks.pop_front();
                lock.release();
                task();
                // After each task and each wait the loop looks at the queue again, tasks before
                // `closed`, so what was queued before closing is still done.
                lock.acquire();
            } else if (closed) {
                break;
            } else {
                changed.wait(lock);
            }
        }
        lock.release();
    }
};

}  // namespace

// Lays out one run for each sample, in the order given, and touches no file.
std::vector<sample_run> plan_runs(const std::vector<sample_layout>& samples, const std::string& testdir,
                                  const std::string& inputs_root, const std::string& outdir,
                                  const std::vector<std::string>& option_args, bool raw) {
    std::vector<sample_run> runs;
    for (const sample_layout& s : samples) {
        sample_run r;
        r.name = s.name;
        r.folder = (fs::path(outdir) / s.name).string();
        r.args = option_args;
        // The original comes first, and everything later relies on that: index 0 is the original,
        // and compare `k` has the label `k - 1`. There must be as many labels as compares.
        std::vector<std::string> names = {s.original};
        names.insert(names.end(), s.compares.begin(), s.compares.end());
        for (size_t k = 0; k < names.size(); ++k) {
            batch_file f;
            f.name = names[k];
            f.label = k == 0 ? "" : s.labels[k - 1];
            // `input` is the path handed to alignex5 and shown in the results, `source` the one
            // the batch itself opens to hash and measure the file.
            f.input = inputs_root + "/" + s.name + "/" + names[k];
            f.source = (fs::path(testdir) / s.name / names[k]).string();
            // An input path longer than PATH_MAX_CHARS gives way to the source path, but only
            // where that is shorter.
            if (f.input.size() > static_cast<size_t>(PATH_MAX_CHARS) && f.source.size() < f.input.size()) {
                f.input = f.source;
            }
            f.output = output_name_of(names[k], raw);
            r.files.push_back(f);
        }
        runs.push_back(r);
    }
    return runs;
}

// Gives every sample the same anchors. Each id must be one anchor_design_of knows, since its
// answer is used unchecked. Whether an anchor suits a file's rate shows only once the output is
// there, in make_sample_anchors.
void plan_anchors(std::vector<sample_run>* runs, const std::vector<int32_t>& ids) {
    for (sample_run& s : *runs) {
        for (int32_t id : ids) {
            sample_anchor a;
            a.id = id;
            a.label = anchor_design_of(id)->label;
            a.output = a.label + ".final.wav";
            s.anchors.push_back(a);
        }
    }
}

std::string anchor_note(const sample_anchor& a) {
    if (!a.left_out) return "";
    const anchor_design* d = anchor_design_of(a.id);
    // Half an odd rate ends in .5, which whole-number division drops: 11025 Hz gives 5512.5.
    const std::string nyquist = std::to_string(a.rate / 2) + (a.rate % 2 != 0 ? ".5" : "");
    return a.label + " left out: at " + std::to_string(a.rate) + " Hz the file holds nothing above " + nyquist +
           " Hz, and its mask begins at " + std::to_string(d->stop_hz) + " Hz";
}

// Needs a run that succeeded, as it reads the original's output and the usable length from its
// result. Each anchor ends in one of three ways: made, left out for its rate, or with an errno
// value in `err`.
void make_sample_anchors(sample_run* s, const platform_dir* outdir) {
    held_dir folder;
    int err = open_sample_folder(outdir, *s, &folder.d);
    bool irregular = false;
    // Opening may give null without setting errno, and a value left from an earlier call would
    // then pass for the reason; EIO stands in where there is none.
    errno = 0;
    FILE* in = err == 0 ? platform_open_input_at(&folder.d, s->files[0].output.c_str(), &irregular) : nullptr;
    if (err == 0 && in == nullptr) err = errno != 0 ? errno : EIO;
    output_wav w{};
    if (err == 0) err = read_output_header(in, &w);
    for (sample_anchor& a : s->anchors) {
        a.rate = w.rate;
        // A failure before the loop is shared by all anchors. A signal that is ending the batch
        // stops the remaining ones, each marked EINTR.
        if (err != 0 || platform_run_temps_ending()) {
            a.err = err != 0 ? err : EINTR;
            continue;
        }
        if (!anchor_fits(a.id, w.rate)) {
            a.left_out = true;
            continue;
        }
        anchor_result r{};
        a.err = full_point("anchor") ? ENOSPC : write_through_temp(&folder.d, a.output, [&](FILE* out, int) {
            // Each anchor reads the original from its first sample.
            if (platform_fseek64(in, OUTPUT_HEADER_BYTES, SEEK_SET) != 0) return errno != 0 ? errno : EIO;
            return static_cast<int>(write_anchor(in, out, a.id, w.rate, s->result.usable_length, &r));
        });
        a.taps = r.taps;
        a.clips = r.clips;
        int64_t size = 0;
        // An anchor counts as made only once it is written and also hashed, so a digest stands
        // beside each one the results name.
        a.made = a.err == 0 && sha256_file_at(&folder.d, a.output, &a.output_sha256, &size);
        if (a.err == 0 && !a.made) a.err = EIO;
    }
    if (in != nullptr) std::fclose(in);
}

namespace {

// Two identities the system could not give are not taken as equal, so what cannot be compared
// counts as different.
bool same_identity(const platform_identity& a, const platform_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

}  // namespace

// Makes the chosen write of a phase fail as if the disk were full, counted as stop_point counts,
// with the variable read at the first call.
bool full_point(const char* phase) {
    static const char* const full = std::getenv("ALIGNEX5_BATCH_FULL");
    static std::atomic<long> writes{0};
    return point_reached(full, phase, &writes);
}

int open_sample_folder(const platform_dir* outdir, const sample_run& s, platform_dir* folder) {
    const int err = platform_dir_open_beneath(outdir, s.name.c_str(), folder);
    // Before the run there is no identity to compare with, and the folder is taken as it is.
    // Afterwards a folder of the same name with another identity is closed here and refused, so
    // the caller has an open handle only when 0 comes back.
    if (err != 0 || !s.folder_id.known || same_identity(platform_dir_identity(folder), s.folder_id)) return err;
    platform_dir_close(folder);
    return FOLDER_REPLACED;
}

std::string folder_failure(const sample_run& s, int err) {
    const std::string why = err == ELOOP             ? "a link"
                            : err == ENOTDIR         ? "not a folder"
                            : err == FOLDER_REPLACED ? "another folder than the one its run wrote into"
                            : err == ENOENT          ? "gone"
                                                     : platform_error_text(err);
    return "its folder " + shown(s.name) + " in OUTDIR is " + why + " now: nothing is written through it";
}

void run_sample(sample_run* s, const platform_dir* outdir) {
    // The run writes into the folder held here, whatever takes its name meanwhile.
    platform_dir folder{PLATFORM_NO_DIR};
    const int opened = open_sample_folder(outdir, *s, &folder);
    // From here on, each opening of this sample's folder for hashing or for anchors must find this
    // same one.
    if (opened == 0) s->folder_id = platform_dir_identity(&folder);
    stop_point("sample");
    if (opened != 0) {
        s->exit_code = 61;
        s->result.stage = STAGE_OUTPUT;
        s->log_error = opened;
        s->message = folder_failure(*s, opened);
        return;
    }

    std::vector<std::string> args = {"alignex5"};
    args.insert(args.end(), s->args.begin(), s->args.end());
    for (const batch_file& f : s->files) args.push_back(f.input);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so `args` must be complete before this loop
    // and unchanged until the run has ended.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    report_sink sink;
    report_init(&sink, nullptr);
    run_request request{};
    request.report = &sink;
    request.output_dir = &folder;
    // The request borrows the names, so `files` must stay as it is during the run; `output_names`
    // must have room for each of them.
    for (size_t k = 0; k < s->files.size(); ++k) request.output_names[k] = s->files[k].output.c_str();
    request.files_only_limit = true;
    // The closing null is in the vector but not in the count.
    s->exit_code = alignex_run(static_cast<int>(argv.size() - 1), argv.data(), &request, &s->result);
    // The text belongs to the sink and goes with its release, so it is copied first.
    if (sink.text != nullptr) s->log.assign(sink.text, sink.length);
    report_release(&sink);

    // Written whether or not the run succeeded, since a failed run is where the log is needed
    // most.
    s->log_error = write_whole(&folder, LOG_NAME, s->log);
    // A folder that lost its name meanwhile holds outputs that no one finds where they belong.
    platform_dir again{PLATFORM_NO_DIR};
    const int moved = open_sample_folder(outdir, *s, &again);
    platform_dir_close(&again);
    if (moved != 0) {
        // The stage is set before the exit code, as both tests ask whether the run had succeeded;
        // the other way round the stage would stay as it was. A run that had already failed keeps
        // its own code and stage.
        if (s->exit_code == 0) s->result.stage = STAGE_OUTPUT;
        if (s->exit_code == 0) s->exit_code = 61;
        if (s->log_error == 0) s->log_error = moved;
    }
    if (s->exit_code != 0) {
        // A failing sample writes no outputs: those it finished before it failed, or an
        // earlier batch's of the same names, would pass for this run's. A run that failed
        // because a signal is ending the batch leaves them: the next batch decides.
        for (const batch_file& f : s->files) {
            if (platform_run_temps_ending()) break;
            platform_entry e;
            // Only a regular file is removed: a link or a folder under an output's name is left
            // alone.
            if (platform_entry_at(&folder, f.output.c_str(), &e) == PLATFORM_ENTRY_FILE) {
                platform_remove_at(&folder, f.output.c_str());
            }
        }
        s->message =
            moved != 0 ? folder_failure(*s, moved) : failure_message(s->log, static_cast<size_t>(s->result.step_start));
    }
    platform_dir_close(&folder);
}

// Allows 8 bytes a frame for the two longest files together. With files of 100, 300 and 200
// frames, the two end at 300 and 200, which gives 4000 bytes.
int64_t sample_memory(const sample_run& s) {
    int64_t first = 0;
    int64_t second = 0;
    for (const batch_file& f : s.files) {
        const int64_t frames = estimated_frames(f.source);
        if (frames > first) {
            second = first;
            first = frames;
        } else if (frames > second) {
            second = frames;
        }
    }
    return 8 * (first + second);
}

int32_t choose_jobs(int32_t requested, int32_t cores, int64_t available, int64_t largest_sample, int32_t samples,
                    std::string* why) {
    // Each running sample holds a temporary file of the process's record of them at a time,
    // and the batch's own writing some more: the record must never run out.
    const int32_t most = std::min<int32_t>(std::max<int32_t>(1, samples), MAX_JOBS);
    // A number the user asked for is not weighed against cores or memory, only held to the limit
    // above.
    if (requested > 0) {
        const int32_t jobs = std::min(requested, most);
        *why = std::to_string(jobs) + " at once (-j " + std::to_string(requested) +
               (requested > MAX_JOBS && samples > MAX_JOBS ? ", at most " + std::to_string(MAX_JOBS) : std::string()) +
               ")";
        return jobs;
    }
    int32_t jobs = std::max<int32_t>(1, cores);
    *why = std::to_string(jobs) + " cores";
    // Memory is weighed only when both figures are known. With 8 cores, 4096 MiB available and
    // 1024 MiB a sample, 4 fit, and `jobs` falls from 8 to 4; even a sample too large for the
    // memory still gets one job.
    if (available > 0 && largest_sample > 0) {
        const int64_t fit = std::max<int64_t>(1, available / largest_sample);
        const int64_t mib = 1 << 20;
        if (fit < jobs) jobs = static_cast<int32_t>(fit);
        *why += ", " + std::to_string(available / mib) + " MiB available, up to " +
                std::to_string((largest_sample + mib - 1) / mib) + " MiB a sample";
    }
    jobs = std::min(jobs, most);
    *why = std::to_string(jobs) + " at once (" + *why + ")";
    return jobs;
}

// Hashers take the cores the runs leave, but no more than there are runs, and at least one. On 8
// cores, 3 jobs get 3 hashers, 6 get 2 and 8 get 1.
int32_t digest_threads(int32_t jobs, int32_t cores) { return std::max(1, std::min(jobs, cores - jobs)); }

void run_all(std::vector<sample_run>* runs, const platform_dir* outdir, int32_t jobs, bool progress, int32_t hashers) {
    progress_line line;
    line.on = progress;
    line.total = static_cast<int32_t>(runs->size());
    std::atomic<size_t> next{0};
    std::atomic<int32_t> roles{0};
    digest_queue digests;
    // The first `jobs` threads to start take samples, and then hash with the rest until
    // the last run has ended and its files are hashed. Where the system starts fewer
    // threads, those it started do all of it.
    auto work = [&] {
        if (roles++ < jobs) {
            {
                // Counted before any sample is taken, so the count cannot reach 0 while this
                // thread may still push. A thread that starts after the samples are gone only
                // counts itself in and out again.
                platform_hold hold(digests.lock);
                ++digests.runners;
            }
            // Each thread takes the next index atomically, so no sample is run twice.
            for (size_t k = next++; k < runs->size(); k = next++) {
                sample_run* s = &(*runs)[k];
                {
                    platform_hold hold(line.lock);
                    line.current = s->name;
                    line.draw();
                }
                // The inputs are hashed while the run goes on. That needs no lock, as the task
                // writes only the file's digest and size, which the run does not read.
                for (batch_file& f : s->files) digests.push([&f] { digest_input(&f); });
                run_sample(s, outdir);
                if (s->exit_code == 0 && !s->anchors.empty()) make_sample_anchors(s, outdir);
                stop_point("run");
                if (s->exit_code == 0) {
                    // Queued only after the run has ended and its anchors are made. For a failed
                    // sample there is nothing to hash, and the digests stay empty.
                    for (batch_file& f : s->files) digests.push([&f, s, outdir] { digest_output(&f, outdir, *s); });
                }
                platform_hold hold(line.lock);
                ++line.done;
                line.draw();
            }
            // This hold ends with the enclosing block, before drain() takes the same lock.
            platform_hold hold(digests.lock);
            if (--digests.runners == 0) {
                digests.closed = true;
                digests.changed.wake_all();
            }
        }
        digests.drain();
    };
    platform_run_threads(jobs + hashers, work);
    // The progress line is drawn without a line end, so one is added before anything else is
    // printed.
    if (progress) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}
