#include "platform/small_mutex.h"

namespace platform {

void SmallMutex::lockSlow() {
  // Critical sections under this lock are short: a holder usually lets go within a few hundred
  // cycles, before a sleep would pay off.
  for (int i = 0; i < 100; i++) {
    if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked contended whenever this task may sleep, so that the holder's unlock wakes a sleeper.
  while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
    state_.wait(kContended, std::memory_order_relaxed);
  }
}

}  // namespace platform
