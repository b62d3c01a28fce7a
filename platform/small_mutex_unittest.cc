#include "platform/small_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(SmallMutex, TryLockFailsWhileHeld) {
  SmallMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Contended sections, long enough for waiters to go to sleep: no increment is lost and every sleeper
// is woken. Run under the thread sanitizer, which sees the lock through its atomics.
TEST(SmallMutex, ExcludesAndWakesEverySleeper) {
  SmallMutex m;
  int64_t counter = 0;
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; r++) {
        std::lock_guard l(m);
        const int64_t seen = counter;
        if (r % 100 == 0) std::this_thread::yield();  // hold it a while now and then
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace platform
