#ifndef ALIGNEX_TESTS_STAGE_CONTEXTS_H
#define ALIGNEX_TESTS_STAGE_CONTEXTS_H

#include "align/search.h"
#include "wavin/sample_decoder.h"

// A stage's part of a run context for the length of a scope, made and released as a run
// makes and releases it, for tests that call one stage on their own.
struct decode_run {
    decode_context ctx;
    decode_run() { decode_context_init(&ctx); }
    ~decode_run() { decode_context_release(&ctx); }
    decode_run(const decode_run&) = delete;
    decode_run& operator=(const decode_run&) = delete;
};

struct search_run {
    search_context ctx;
    search_run() { search_context_init(&ctx); }
    ~search_run() { search_context_release(&ctx); }
    search_run(const search_run&) = delete;
    search_run& operator=(const search_run&) = delete;
};

#endif
