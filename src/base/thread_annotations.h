#pragma once

#include <mutex>

// Lock annotations for clang's -Wthread-safety: the compiler checks that data
// marked GUARDED_BY is touched only with its lock held. Other compilers see
// plain code.
#if defined(__clang__)
#define HALVIK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HALVIK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) HALVIK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY HALVIK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) HALVIK_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) HALVIK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HALVIK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HALVIK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALVIK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace halvik {

// A plain (non-recursive) mutex the analysis knows about.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the life of the object.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace halvik
