/*
 * Checks Chan first from a single thread, for capacity, order, closing and timeouts, and then with
 * threads that block on it or compete for it. The threaded tests keep their jthreads in inner
 * scopes, whose end joins them, so results are read only after the threads have finished.
 */
#include "platform/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/thread.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedTrySendAndFifo) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  EXPECT_EQ(c.capacity(), 2u);
  EXPECT_THROW(Chan<int>(0), std::invalid_argument);
}

// The move-only element type also proves that values pass through without being copied.
TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::unique_ptr<int>> c(3);
  ASSERT_TRUE(c.Send(std::make_unique<int>(7)));
  c.Close();
  c.Close();  // idempotent
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(c.Send(std::make_unique<int>(8)));
  EXPECT_FALSE(c.TrySend(std::make_unique<int>(9)));
  std::optional<std::unique_ptr<int>> v = c.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.RecvFor(1h), std::nullopt);  // closed: returns at once
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> c(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.RecvFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(c.Closed());
  ASSERT_TRUE(c.Send(5));
  // A value is already buffered, so even a zero timeout returns it.
  EXPECT_EQ(c.RecvFor(0ms), 5);
}

TEST(ChanTest, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Chan<int> empty(1);
  // The start value -1 differs from both outcomes, so a thread that never stored its result would
  // show.
  std::atomic<int> send_result{-1};
  std::atomic<int> recv_result{-1};
  {
    std::jthread s = StartThread([&] { send_result = full.Send(2) ? 1 : 0; });
    std::jthread r = StartThread([&] { recv_result = empty.Recv().has_value() ? 1 : 0; });
    // Gives both threads time to block. If one starts late it finds the channel closed and stores
    // the same result, so the test does not depend on timing to pass.
    std::this_thread::sleep_for(10ms);
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(send_result, 0);
  EXPECT_EQ(recv_result, 0);
}

// Many producers and consumers through a small buffer: every value arrives exactly once.
TEST(ChanTest, ConcurrentProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Chan<int> c(3);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < kConsumers; i++) {
      consumers.push_back(StartThread([&] {
        while (std::optional<int> v = c.Recv()) seen[*v]++;
      }));
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; p++) {
        producers.push_back(StartThread([&, p] {
          for (int i = 0; i < kPerProducer; i++) {
            // Gives each producer its own range, so no value repeats: p = 2 and i = 3 give 10003.
            const int v = p * kPerProducer + i;
            if (i % 2 == 0) {
              ASSERT_TRUE(c.Send(v));
            } else {
              while (!c.TrySend(v)) std::this_thread::yield();
            }
          }
        }));
      }
    }
    // Must come after the producers are joined, or their sends would fail, and before the
    // consumers are, since their loops end only when the channel is closed and drained.
    c.Close();
  }
  for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace platform
