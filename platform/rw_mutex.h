// A writer-preferring read-write lock: a waiting writer blocks new readers, so a stream of readers
// cannot starve writers. Built on pthread_rwlock (which the thread sanitizer sees, unlike the prebuilt
// absl::Mutex). Not recursive: a holder must not take it again. Meets SharedMutex, so std::unique_lock
// and std::shared_lock guard it.
#pragma once

#include <pthread.h>

namespace platform {

class RWMutex {
 public:
  RWMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWMutex() { pthread_rwlock_destroy(&mu_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&mu_); }
  void unlock() { pthread_rwlock_unlock(&mu_); }
  void lock_shared() { pthread_rwlock_rdlock(&mu_); }
  void unlock_shared() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
};

}  // namespace platform
