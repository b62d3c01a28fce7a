// A mutex of four bytes, for objects that exist by the million (the series of a head), where a
// pthread mutex would take ten times the room. Uncontended, lock and unlock are one atomic
// instruction each; a contended lock spins briefly, then sleeps on the word (a futex). Not recursive.
// Meets Lockable, so std::lock_guard and std::unique_lock guard it.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() {
    if (!try_lock()) lockSlow();
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;  // contended: someone may sleep
  void lockSlow();

  std::atomic<uint32_t> state_{kFree};
};
static_assert(sizeof(SmallMutex) == 4);

}  // namespace platform
