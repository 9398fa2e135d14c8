// A mutex whose lock rules the compiler checks.
//
// Clang's -Wthread-safety reads the attributes below: a field marked
// GUARDED_BY(mu) may only be touched with `mu` held, a method marked
// EXCLUDES(mu) must be called without it, REQUIRES(mu) with it. Under GCC
// the attributes compile to nothing, so they cost nothing at run time.
// scripts/thread-safety runs the check over src/.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELK_TSA(x) __attribute__((x))
#else
#define VELK_TSA(x)
#endif

#define CAPABILITY(x) VELK_TSA(capability(x))
#define SCOPED_CAPABILITY VELK_TSA(scoped_lockable)
#define GUARDED_BY(x) VELK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELK_TSA(pt_guarded_by(x))
#define REQUIRES(...) VELK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELK_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VELK_TSA(locks_excluded(__VA_ARGS__))
// The order of locks that nest: a mutex marked ACQUIRED_AFTER(a) is taken
// only while `a` is held or after it, never before it (checked by
// -Wthread-safety-beta).
#define ACQUIRED_AFTER(...) VELK_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VELK_TSA(acquired_before(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELK_TSA(no_thread_safety_analysis)

namespace velk {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() VELK_TSA(try_acquire_capability(true)) { return mu_.try_lock(); }

  // For std::condition_variable_any and friends that want the std names.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for the life of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace velk
