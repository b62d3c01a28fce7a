#include "platform/thread.h"

namespace platform {

namespace thread_internal {
std::atomic<int64_t> created{0};
std::atomic<int64_t> live{0};
}  // namespace thread_internal

int64_t ThreadsCreated() { return thread_internal::created.load(std::memory_order_relaxed); }
int64_t ThreadsLive() { return thread_internal::live.load(std::memory_order_relaxed); }

}  // namespace platform
