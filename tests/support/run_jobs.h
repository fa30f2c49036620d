#ifndef ALIGNEX_TESTS_RUN_JOBS_H
#define ALIGNEX_TESTS_RUN_JOBS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"

// In-process runs through alignex_run, each in a folder of its own with copies of a small
// set of generated inputs, their report kept in memory.

// Three generated inputs (orig.wav, c1.wav delayed by 37 and at 0.8, c2.wav delayed by
// -23 and at 1.25) and a silent one (silent.wav), each `frames` long, in `dir`.
bool write_job_inputs(const std::string& dir, int32_t frames);

struct job_outcome {
    int exit_code = -1;
    std::string report;
    std::map<std::string, std::vector<uint8_t>> files;  // every file its folder holds after it
    run_result result;
};

// Runs `args` in `dir` (relative names are taken from there: the run gets them prefixed
// with the folder), with `request` (its report is replaced by a memory sink).
job_outcome run_job(const std::string& dir, const std::vector<std::string>& args, run_request request = run_request());

#endif
