#ifndef ALIGNEX_CORE_PLATFORM_SHARED_H
#define ALIGNEX_CORE_PLATFORM_SHARED_H

#include <cstdint>

// What the platform layer's shared part (platform_common.cpp) and its two halves
// (platform_posix.cpp, platform_windows.cpp) give each other. Only the layer includes it.

// --- Given by the shared part ---

// Counts a file brought to the disk, for platform_sync_counted.
void count_synced_file();

// The record of the run temps, for the handler that removes them when the process is ended:
// the name of a slot's file, and the end of the record, which gives `remove` each slot whose
// file is still a run temp, once. The end first stops every change that has not begun (it
// does nothing and fails), then waits for the one in progress, so that no file is made or
// forgotten after the sweep or during it. It takes no lock and is safe in a signal handler,
// on any thread but one that is changing the record, whose change it would wait for forever:
// run_temps_change keeps the handler off such a thread. Handlers on several threads at once
// each sweep; a slot is claimed before its name is read.
const char* run_temp_name(int32_t slot);
void run_temps_end(void (*remove)(int32_t slot));
// Undoes one run_temps_end, for a handler whose signal goes on to a handling that keeps the
// process running: the record then works again.
void run_temps_resume();

// Six letters for the end of a temporary file's name, from `noise` (the half's clock and
// process id) and a count of the process's draws, which keeps apart two threads that read
// the same clock. No one can guess them ahead; the exclusive create makes any spread safe.
void draw_temp_suffix(char* suffix, uint64_t noise);

// --- Given by each half ---

// Runs `change` on the record with it locked against the other threads: on POSIX a mutex,
// and the guarded signals blocked in the calling thread, so that the handler never runs in
// the middle of a change on that thread (nor while the thread holds a lock a change takes);
// on Windows, whose handler has a thread of its own, a lock.
void run_temps_change(void (*change)(void* arg), void* arg);

// platform_make_temp (dir null) or a temporary file in the folder `dir` for the run temp of
// `slot`, keeping what the half's handler needs to remove it, the folder's handle included.
int run_temp_create(const platform_dir* dir, char* templ, int32_t slot);
// Lets go what run_temp_create kept for `slot`, whose file is no longer a run temp.
void run_temp_release(int32_t slot);

// After a commit's rename: whether it is on the disk (POSIX syncs the folder; on Windows
// the move was written through).
bool commit_made_durable(const char* to);

#endif
