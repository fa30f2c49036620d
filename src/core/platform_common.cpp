// What the two halves of the platform layer share: the counts of syncs and the record of the
// run temps, which several runs in threads of one process use at once.
#include "core/platform.h"
#include "core/platform_shared.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int64_t> synced_files{0};
std::atomic<int64_t> synced_folders{0};

// A slot is free, holds a run temp, or is claimed by a handler while it removes the file:
// handlers on two threads at once remove each file once.
enum slot_state : int32_t { SLOT_FREE = 0, SLOT_LIVE = 1, SLOT_CLAIMED = 2 };
static_assert(std::atomic<int32_t>::is_always_lock_free, "the handler must not wait on a lock");

constexpr size_t RUN_TEMP_NAME = 4200;

struct run_temp_slot {
    std::atomic<int32_t> state;
    intptr_t dir;  // the caller's handle of the folder, PLATFORM_NO_DIR for a path
    char name[RUN_TEMP_NAME];
};

// A handler can reach only state outside any function. Written only under
// run_temps_change: a name while its slot is free, complete before the slot turns live.
run_temp_slot run_temps[PLATFORM_RUN_TEMP_SLOTS];

// The handlers ending the record, and the changes under way. A change counts itself before
// it looks at `ending`, the handler raises `ending` before it looks at `changing` (both in
// one total order): so either the change sees the end and does nothing, or the handler sees
// the change and waits for it.
std::atomic<int32_t> ending{0};
std::atomic<int32_t> changing{0};

struct unless_ending {
    void (*change)(void* arg);
    void* arg;
};

// Each step starts with a failed result, which doing nothing leaves.
void change_unless_ending(void* arg) {
    const unless_ending* step = static_cast<const unless_ending*>(arg);
    changing.fetch_add(1, std::memory_order_seq_cst);
    if (ending.load(std::memory_order_seq_cst) == 0) step->change(step->arg);
    changing.fetch_sub(1, std::memory_order_release);
}

void change_record(void (*change)(void* arg), void* arg) {
    unless_ending step = {change, arg};
    run_temps_change(change_unless_ending, &step);
}

struct make_step {
    const platform_dir* dir;
    char* templ;
    int fd;
};

intptr_t dir_key(const platform_dir* dir) { return dir != nullptr ? dir->handle : PLATFORM_NO_DIR; }

void make_in_free_slot(void* arg) {
    make_step* step = static_cast<make_step*>(arg);
    for (int32_t k = 0; k < PLATFORM_RUN_TEMP_SLOTS; ++k) {
        run_temp_slot& slot = run_temps[k];
        if (slot.state.load(std::memory_order_acquire) != SLOT_FREE) continue;
        if (std::strlen(step->templ) < RUN_TEMP_NAME) step->fd = run_temp_create(step->dir, step->templ, k);
        if (step->fd >= 0) {
            std::strcpy(slot.name, step->templ);
            slot.dir = dir_key(step->dir);
            slot.state.store(SLOT_LIVE, std::memory_order_release);
        }
        return;
    }
}

// Under run_temps_change, so no slot is taken meanwhile, and no handler sweeps.
// The folder's handle tells apart temporary files of one name in two folders.
void forget_run_temp(const platform_dir* dir, const char* name) {
    for (int32_t k = 0; k < PLATFORM_RUN_TEMP_SLOTS; ++k) {
        run_temp_slot& slot = run_temps[k];
        if (slot.state.load(std::memory_order_acquire) != SLOT_LIVE || slot.dir != dir_key(dir) ||
            std::strcmp(slot.name, name) != 0) {
            continue;
        }
        run_temp_release(k);
        slot.state.store(SLOT_FREE, std::memory_order_release);
    }
}

struct remove_step {
    const platform_dir* dir;
    const char* name;
    int32_t result;
};

void remove_and_forget(void* arg) {
    remove_step* step = static_cast<remove_step*>(arg);
    step->result = step->dir != nullptr ? platform_remove_at(step->dir, step->name) : platform_remove_file(step->name);
    forget_run_temp(step->dir, step->name);
}

struct commit_step {
    const platform_dir* dir;
    const char* from;
    const char* to;
    int32_t result;
};

void rename_and_forget(void* arg) {
    commit_step* step = static_cast<commit_step*>(arg);
    step->result = step->dir != nullptr ? platform_rename_at(step->dir, step->from, step->dir, step->to)
                                        : platform_replace_file(step->from, step->to);
    if (step->result == 0) forget_run_temp(step->dir, step->from);
}

}  // namespace

void draw_temp_suffix(char* suffix, uint64_t noise) {
    static std::atomic<uint64_t> draws{0};
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // splitmix64's mix.
    uint64_t z = noise ^ (draws.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int k = 0; k < 6; ++k) {
        suffix[k] = letters[z % 62];
        z /= 62;
    }
}

void count_synced_file() { synced_files.fetch_add(1, std::memory_order_relaxed); }

platform_sync_counts platform_sync_counted() {
    return {synced_files.load(std::memory_order_relaxed), synced_folders.load(std::memory_order_relaxed)};
}

const char* run_temp_name(int32_t slot) { return run_temps[slot].name; }

void run_temps_end(void (*remove)(int32_t slot)) {
    ending.fetch_add(1, std::memory_order_seq_cst);
    while (changing.load(std::memory_order_seq_cst) != 0) {
    }
    for (int32_t k = 0; k < PLATFORM_RUN_TEMP_SLOTS; ++k) {
        int32_t live = SLOT_LIVE;
        if (!run_temps[k].state.compare_exchange_strong(live, SLOT_CLAIMED, std::memory_order_acquire)) continue;
        remove(k);
        run_temps[k].state.store(SLOT_FREE, std::memory_order_release);
    }
}

void run_temps_resume() { ending.fetch_sub(1, std::memory_order_seq_cst); }

bool platform_run_temps_ending() { return ending.load(std::memory_order_seq_cst) != 0; }

int platform_make_run_temp(char* templ) { return platform_make_run_temp_at(nullptr, templ); }

int32_t platform_remove_run_temp(const char* name) { return platform_remove_run_temp_at(nullptr, name); }

int32_t platform_commit_run_temp(const char* from, const char* to) {
    return platform_commit_run_temp_at(nullptr, from, to);
}

int platform_make_run_temp_at(const platform_dir* dir, char* templ) {
    make_step step = {dir, templ, -1};
    change_record(make_in_free_slot, &step);
    return step.fd;
}

int32_t platform_remove_run_temp_at(const platform_dir* dir, const char* name) {
    remove_step step = {dir, name, -1};
    change_record(remove_and_forget, &step);
    return step.result;
}

int32_t platform_commit_run_temp_at(const platform_dir* dir, const char* from, const char* to) {
    commit_step step = {dir, from, to, -1};
    change_record(rename_and_forget, &step);
    // Outside the lock: syncing a folder may take long, and other runs need the record.
    if (step.result == 0 && (dir != nullptr ? platform_dir_sync(dir) == 0 : commit_made_durable(to))) {
        synced_folders.fetch_add(1, std::memory_order_relaxed);
    }
    return step.result;
}
