#pragma once

#include <mutex>

// Lock annotations that clang checks at compile time (-Wthread-safety): a
// member marked GUARDED_BY(m) may be touched only while m is held, and a
// function marked REQUIRES(m) only called with m held. Other compilers see
// nothing. std::mutex carries no annotations in every standard library, so
// state guarded this way uses `Mutex` and `MutexLock` below.

#if defined(__clang__)
#define HALVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HALVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HALVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HALVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HALVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HALVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HALVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HALVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace halvik {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace halvik
