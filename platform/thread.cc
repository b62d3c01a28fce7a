#include "platform/thread.h"

namespace platform {

namespace thread_internal {
std::atomic<int64_t> created{0};
std::atomic<int64_t> live{0};
std::atomic<int64_t> failing_starts{0};

bool takeStartFault() {
  // Relaxed: a test arms the fault before the starts it means to hit, on the same thread or
  // before starting the threads that make them.
  int64_t n = failing_starts.load(std::memory_order_relaxed);
  while (n > 0) {
    if (failing_starts.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}
}  // namespace thread_internal

int64_t ThreadsCreated() { return thread_internal::created.load(std::memory_order_relaxed); }
int64_t ThreadsLive() { return thread_internal::live.load(std::memory_order_relaxed); }

void FailThreadStarts(int64_t n) { thread_internal::failing_starts.store(n, std::memory_order_relaxed); }

}  // namespace platform
