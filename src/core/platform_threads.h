#ifndef ALIGNEX_CORE_PLATFORM_THREADS_H
#define ALIGNEX_CORE_PLATFORM_THREADS_H

#include <cstdint>
#include <functional>

// The threads and the lock of alignex5-batch, the one program that runs several things at
// once. Windows' own calls there (the MinGW-w64 runtime of the win32 model has no
// std::thread or std::mutex, and its posix model would need a DLL beside the program); the
// standard library's elsewhere. alignex5 itself links none of this.

// A lock, held by one thread at a time; not recursive. Held with platform_hold.
class platform_lock {
  public:
    platform_lock();
    ~platform_lock();
    platform_lock(const platform_lock&) = delete;
    platform_lock& operator=(const platform_lock&) = delete;
    void acquire();
    void release();

  private:
    friend class platform_condition;
    // An SRW lock, or a std::mutex, made in place.
    alignas(void*) unsigned char storage_[64];
};

// What threads wait on for a change that another makes under a lock.
class platform_condition {
  public:
    platform_condition();
    ~platform_condition();
    platform_condition(const platform_condition&) = delete;
    platform_condition& operator=(const platform_condition&) = delete;
    // Releases the held `lock` while it waits; holds it again when it returns, which it
    // may do without a wake: the waiter tests its own condition again.
    void wait(platform_lock& lock);
    void wake_all();

  private:
    // A condition variable of Windows, or a std::condition_variable, made in place.
    alignas(void*) unsigned char storage_[64];
};

class platform_hold {
  public:
    explicit platform_hold(platform_lock& lock) : lock_(lock) { lock_.acquire(); }
    ~platform_hold() { lock_.release(); }
    platform_hold(const platform_hold&) = delete;
    platform_hold& operator=(const platform_hold&) = delete;

  private:
    platform_lock& lock_;
};

// Runs `work` on `threads` threads at once, the calling one among them, and returns when
// every one has returned. Where the system starts fewer, `work` runs on those it started
// (at least the calling thread): it must take its share from a common count.
void platform_run_threads(int32_t threads, const std::function<void()>& work);

// The processors this process may run on: those of its affinity, fewer where a CPU quota
// (a cgroup's on Linux, a job object's on Windows) lets it use only so many; at least 1.
int32_t platform_cores();

// `cores` lowered to a CPU quota given as cgroup v2's cpu.max gives it, "QUOTA PERIOD" in
// microseconds (cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us joined by a blank):
// the quota over the period rounded up, at least 1. No quota ("max", or v1's -1) and text
// of any other form leave `cores` as it is.
int32_t cores_under_quota(const char* cpu_max_text, int32_t cores);

// The memory the system has available for new work, in bytes; -1 when it does not tell.
int64_t platform_available_memory();

#endif
