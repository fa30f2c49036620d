#include "core/platform_threads.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Up to 18 digits from `*p` on, past them; false when there are none.
bool read_count(const char** p, int64_t* value) {
    int32_t digits = 0;
    *value = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        if (++digits > 18) return false;
        *value = *value * 10 + (**p - '0');
    }
    return digits > 0;
}

}  // namespace

int32_t cores_under_quota(const char* cpu_max_text, int32_t cores) {
    if (cpu_max_text == nullptr) return cores;
    const char* p = cpu_max_text;
    int64_t quota = -1;
    if (std::strncmp(p, "max", 3) == 0) {
        p += 3;
    } else if (std::strncmp(p, "-1", 2) == 0) {
        p += 2;
    } else if (!read_count(&p, &quota) || quota == 0) {
        return cores;
    }
    if (*p++ != ' ') return cores;
    int64_t period = 0;
    if (!read_count(&p, &period) || period == 0) return cores;
    if (*p == '\n') ++p;
    if (*p != '\0' || quota < 0) return cores;
    const int64_t allowed = (quota + period - 1) / period;
    return allowed < 1 ? 1 : allowed < cores ? static_cast<int32_t>(allowed) : cores;
}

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
    // Every processor group's, where the system has more than 64 processors: a process's
    // threads may run in all of them, and its affinity mask tells of one group only.
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    int32_t cores = n > 0 ? static_cast<int32_t>(n) : 1;
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetActiveProcessorGroupCount() == 1 && GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
        process != 0) {
        cores = 0;
        for (DWORD_PTR m = process; m != 0; m &= m - 1) ++cores;
    }
    // A job's hard cap is a share of all the system's processors, in hundredths of a percent.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate = {};
    const DWORD capped = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    if (n > 0 && QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
        (rate.ControlFlags & capped) == capped && rate.CpuRate > 0) {
        const int64_t allowed = (static_cast<int64_t>(rate.CpuRate) * n + 9999) / 10000;
        if (allowed < cores) cores = static_cast<int32_t>(allowed < 1 ? 1 : allowed);
    }
    return cores;
}

int64_t platform_available_memory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return -1;
    return static_cast<int64_t>(status.ullAvailPhys);
}

#else  // POSIX

#include <sched.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// The processors of the calling thread's affinity, which a launcher such as taskset gives
// the whole process; the system's count where it does not tell.
int32_t affinity_cores() {
#if defined(__linux__)
    // A set as large as the kernel's own, however many processors it was built for.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const bool got = sched_getaffinity(0, size, set) == 0;
        const int err = errno;
        const int count = got ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got) return count > 0 ? count : 1;
        if (err != EINVAL) break;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// The first line of a file of the kernel's, without its end of line; empty when unreadable.
std::string first_line(const std::string& name) {
    std::ifstream in(name);
    std::string line;
    std::getline(in, line);
    return line;
}

// `cores` lowered by the quota of the cgroup `path` and of every cgroup above it, each of
// which limits the ones below: under `root`, cgroup v2's cpu.max or v1's two files.
int32_t cores_along(const std::string& root, std::string path, bool v1, int32_t cores) {
    if (path.empty() || path[0] != '/') return cores;
    for (;;) {
        const std::string folder = root + (path == "/" ? "" : path);
        const std::string text =
            v1 ? first_line(folder + "/cpu.cfs_quota_us") + " " + first_line(folder + "/cpu.cfs_period_us")
               : first_line(folder + "/cpu.max");
        cores = cores_under_quota(text.c_str(), cores);
        if (path == "/") return cores;
        const size_t up = path.rfind('/');
        path = up == 0 ? "/" : path.substr(0, up);
    }
}

// /proc/self/cgroup's lines are "ID:CONTROLLERS:PATH": cgroup v2's has no controllers, and
// is under /sys/fs/cgroup; v1's cpu controller has a folder of its own there, named by its
// controllers ("cpu,cpuacct") or by "cpu".
int32_t cgroup_cores(int32_t cores) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (controllers.empty()) {
            cores = cores_along("/sys/fs/cgroup", path, false, cores);
            continue;
        }
        const std::string listed = "," + controllers + ",";
        if (listed.find(",cpu,") == std::string::npos) continue;
        cores = cores_along("/sys/fs/cgroup/" + controllers, path, true, cores);
        if (controllers != "cpu") cores = cores_along("/sys/fs/cgroup/cpu", path, true, cores);
    }
    return cores;
}

}  // namespace

int32_t platform_cores() { return cgroup_cores(affinity_cores()); }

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
