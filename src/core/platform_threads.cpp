/*
 * Wraps the system's lock, condition variable and thread start behind one interface, with one
 * implementation for Windows and one on the standard library. Locks and conditions are built
 * inside the fixed byte storage of their objects, so the header needs no system types, and each
 * access casts that storage back. A condition's wait reaches into the storage of the lock it is
 * given, which the caller must already hold. The thread runner starts helpers, takes part in the
 * work itself and then waits for them. Two queries report processors and available memory.
 */
#include "core/platform_threads.h"

#include <new>
#include <vector>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <process.h>

static_assert(sizeof(SRWLOCK) <= 64, "an SRW lock fits platform_lock's storage");

platform_lock::platform_lock() { InitializeSRWLock(reinterpret_cast<SRWLOCK*>(storage_)); }
// An SRW lock needs no freeing.
platform_lock::~platform_lock() {}
void platform_lock::acquire() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }
void platform_lock::release() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }

static_assert(sizeof(CONDITION_VARIABLE) <= 64, "a condition variable fits platform_condition's storage");

platform_condition::platform_condition() {
    InitializeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(storage_));
}
// Nor does a condition variable.
platform_condition::~platform_condition() {}
void platform_condition::wait(platform_lock& lock) {
    // The final 0 says the lock is held in exclusive mode, which matches how acquire takes it.
    SleepConditionVariableSRW(reinterpret_cast<CONDITION_VARIABLE*>(storage_),
                              reinterpret_cast<SRWLOCK*>(lock.storage_), INFINITE, 0);
}
void platform_condition::wake_all() { WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(storage_)); }

namespace {

// _beginthreadex rather than CreateThread: the C runtime's per-thread state (errno, the
// stdio locks) is set up and freed with the thread.
unsigned __stdcall thread_start(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

void platform_run_threads(int32_t threads, const std::function<void()>& work) {
    std::vector<HANDLE> started;
    // Counting starts at 1 because the calling thread is one of the workers: 4 starts three
    // helpers, while 1 or less starts none and the work still runs once.
    for (int32_t t = 1; t < threads; ++t) {
        // The helpers share the caller's function object by address, which stays valid because
        // this function waits for them before it returns.
        void* arg = const_cast<std::function<void()>*>(&work);
        const uintptr_t h = _beginthreadex(nullptr, 0, thread_start, arg, 0, nullptr);
        if (h == 0) break;
        started.push_back(reinterpret_cast<HANDLE>(h));
    }
    work();
    for (HANDLE h : started) {
        WaitForSingleObject(h, INFINITE);
        // A handle from _beginthreadex stays open after its thread ends, so it is closed here.
        CloseHandle(h);
    }
}

int32_t platform_cores() {
    // Every processor group's, where the system has more than 64 processors.
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

int64_t platform_available_memory() {
    MEMORYSTATUSEX status;
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return -1;
    return static_cast<int64_t>(status.ullAvailPhys);
}

#else  // POSIX

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

// Alignment is checked as well as size, since the storage is aligned only as a pointer is.
static_assert(sizeof(std::mutex) <= 64 && alignof(std::mutex) <= alignof(void*),
              "a std::mutex fits platform_lock's storage");

platform_lock::platform_lock() { new (storage_) std::mutex; }
platform_lock::~platform_lock() { std::launder(reinterpret_cast<std::mutex*>(storage_))->~mutex(); }
void platform_lock::acquire() { std::launder(reinterpret_cast<std::mutex*>(storage_))->lock(); }
void platform_lock::release() { std::launder(reinterpret_cast<std::mutex*>(storage_))->unlock(); }

static_assert(sizeof(std::condition_variable) <= 64 && alignof(std::condition_variable) <= alignof(void*),
              "a std::condition_variable fits platform_condition's storage");

namespace {

std::condition_variable* condition_of(unsigned char* storage) {
    return std::launder(reinterpret_cast<std::condition_variable*>(storage));
}

}  // namespace

platform_condition::platform_condition() { new (storage_) std::condition_variable; }
platform_condition::~platform_condition() { condition_of(storage_)->~condition_variable(); }
void platform_condition::wait(platform_lock& lock) {
    // The caller holds the mutex and holds it again after the wait; the unique_lock only
    // lends it to the wait.
    std::unique_lock<std::mutex> held(*std::launder(reinterpret_cast<std::mutex*>(lock.storage_)), std::adopt_lock);
    condition_of(storage_)->wait(held);
    // Gives up ownership without unlocking; otherwise the destructor would unlock the mutex that
    // the caller still expects to hold.
    held.release();
}
void platform_condition::wake_all() { condition_of(storage_)->notify_all(); }

void platform_run_threads(int32_t threads, const std::function<void()>& work) {
    std::vector<std::thread> started;
    for (int32_t t = 1; t < threads; ++t) {
        try {
            // Each std::thread gets its own copy of the function, so a count shared by the workers
            // must be captured by reference or pointer.
            started.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : started) t.join();
}

int32_t platform_cores() {
    const unsigned n = std::thread::hardware_concurrency();
    // The library returns 0 when it cannot tell the number.
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

int64_t platform_available_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    int64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        // The value is in KiB: 2048 gives 2097152 bytes.
        if (key == "MemAvailable:") return kib * 1024;
    }
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // Widened before multiplying, so the product does not overflow where long has 32 bits.
    if (pages > 0 && page > 0) return static_cast<int64_t>(pages) * page;
#endif
    return -1;
}

#endif
