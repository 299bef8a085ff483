// A standard mutex that clang's thread-safety analysis knows as a capability,
// its scoped guard, and a condition variable waited on with it held. Safe to
// use from any thread, like their standard counterparts.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace launcher {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a lock for a scope: a Mutex, or any other lock type the analysis
// knows as a capability.
template <class Lock>
class SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() RELEASE() { lock_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    Lock& lock_;
};

using MutexLock = ScopedLock<Mutex>;

// Waits release the given mutex, which the caller holds, and hold it again
// before they return.
class CondVar {
  public:
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        changed_.wait(held);
        held.release();
    }
    void signalAll() { changed_.notify_all(); }

  private:
    std::condition_variable changed_;
};

}  // namespace launcher
