#ifndef ALIGNEX_BATCH_PROGRAM_H
#define ALIGNEX_BATCH_PROGRAM_H

// The start that alignex5-batch and alignex5-results share: the arguments as UTF-8, standard
// output and error as the program's own bytes on every system, and an exception that ends
// `body` named for what it is, "PROGRAM: out of memory" or "PROGRAM: internal error: ...",
// with the exit code `failed`.
int run_program(int argc, char** argv, const char* program, int (*body)(int argc, char** argv), int failed);

#endif
