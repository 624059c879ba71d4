#pragma once

// Mutex and MutexLock are std::mutex and std::lock_guard with clang's
// thread-safety annotations, so that a build with -Wthread-safety checks
// that state declared GUARDED_BY(mu_) is only touched with mu_ held:
//
//   mutable Mutex mu_;
//   std::map<int, Entry> table_ GUARDED_BY(mu_);
//   ...
//   MutexLock lock(mu_);
//
// Mutexes guard small look-up tables only; none is held across co_await,
// a network call or a call into another module.

#include <mutex>

#if defined(__clang__)
#define SIGNALING_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SIGNALING_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SIGNALING_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SIGNALING_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SIGNALING_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SIGNALING_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) SIGNALING_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SIGNALING_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SIGNALING_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SIGNALING_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace signaling {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace signaling
