/*
 * Writes a small set of related WAV inputs, then calls alignex_run on them within the test process
 * and collects what it returned, reported and left in the folder.
 */
#include "run_jobs.h"

#include <cstdio>
#include <cstring>

#include "wav_fixture.h"

bool write_job_inputs(const std::string& dir, int32_t frames) {
    const std::vector<double> music = music_signal(frames, 1);
    return write_wav(dir + "/orig.wav", stereo16(to_int16(music))) &&
           write_wav(dir + "/c1.wav", stereo_float(to_float(delayed(music, 37, 0.8, frames, 2)))) &&
           write_wav(dir + "/c2.wav", stereo32(to_int32(delayed(music, -23, 1.25, frames, 3)))) &&
           write_wav(dir + "/silent.wav", stereo16(std::vector<int16_t>(2 * static_cast<size_t>(frames), 0)));
}

job_outcome run_job(const std::string& dir, const std::vector<std::string>& args, run_request request) {
    std::vector<std::string> copy = {"alignex5"};
    // Whatever lacks a leading '-' is taken as a file name, so a bare option value such as "5"
    // would also turn into dir + "/5".
    for (const std::string& a : args) copy.push_back(a[0] == '-' ? a : dir + "/" + a);
    std::vector<char*> argv;
    // The pointers lead into the strings of copy, which must not grow from here until the run has
    // returned.
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    report_sink sink;
    report_init(&sink, nullptr);
    request.report = &sink;
    job_outcome out;
    out.exit_code = alignex_run(static_cast<int>(copy.size()), argv.data(), &request, &out.result);
    if (sink.text != nullptr) out.report.assign(sink.text, sink.length);
    report_release(&sink);
    for (const std::string& name : names_in(dir)) out.files[name] = read_bytes(dir + "/" + name);
    return out;
}
