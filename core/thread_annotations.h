#pragma once
// Clang's thread-safety analysis (-Wthread-safety): a mutex it knows about
// and the marks that say what that mutex guards. Other compilers see plain
// code.
#include <mutex>

#if defined(__clang__)
#define TESSARON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARON_THREAD_ANNOTATION(x)
#endif

#define TESSARON_CAPABILITY(name) TESSARON_THREAD_ANNOTATION(capability(name))
#define TESSARON_SCOPED_CAPABILITY TESSARON_THREAD_ANNOTATION(scoped_lockable)
#define TESSARON_GUARDED_BY(mutex) TESSARON_THREAD_ANNOTATION(guarded_by(mutex))
#define TESSARON_ACQUIRE(...) TESSARON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TESSARON_RELEASE(...) TESSARON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace tessaron {

// A std::mutex that the analysis can follow.
class TESSARON_CAPABILITY("mutex") Mutex {
 public:
  void lock() TESSARON_ACQUIRE() { mutex_.lock(); }
  void unlock() TESSARON_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for a scope.
class TESSARON_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TESSARON_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TESSARON_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tessaron
