/*
 * Checks that started threads are counted, receive their arguments and can be made to fail on
 * demand. The counters and the armed fault are process-wide, so the counting checks compare with
 * readings taken at the start of the test, and the fault test ends with the fault disarmed.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include "platform/chan.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, CountsCreationsAndLiveThreads) {
  const int64_t created = ThreadsCreated();
  const int64_t live = ThreadsLive();
  Chan<int> release(1);
  std::jthread t = StartThread(
      [&](int x) {
        release.Recv();
        EXPECT_EQ(x, 42);
      },
      42);
  // The thread waits in Recv until the Send below, so it is still live at these two checks.
  EXPECT_EQ(ThreadsCreated(), created + 1);
  EXPECT_EQ(ThreadsLive(), live + 1);
  release.Send(0);
  t.join();
  // The live count drops as the thread's function ends, so it is exact only after the join.
  EXPECT_EQ(ThreadsLive(), live);
  EXPECT_EQ(ThreadsCreated(), created + 1);
}

TEST(ThreadTest, PassesStopTokenAndMoveOnlyArguments) {
  std::atomic<bool> stopped{false};
  std::atomic<int> got{0};
  {
    std::jthread t = StartThread(
        [&](std::stop_token st, std::unique_ptr<int> p) {
          // Stored before the loop, so the value arrives even if the stop is requested before the
          // first check.
          got = *p;
          while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
          stopped = true;
        },
        std::make_unique<int>(9));
  }  // the destructor requests the stop and joins
  EXPECT_TRUE(stopped);
  EXPECT_EQ(got, 9);
}

TEST(ThreadTest, ArmedStartFaultsFailThatManyStartsAndNoMore) {
  const int64_t created = ThreadsCreated();
  const int64_t live = ThreadsLive();
  std::atomic<int> ran{0};
  FailThreadStarts(2);
  for (int i = 0; i < 2; i++) {
    EXPECT_THROW(StartThread([&] { ran++; }), std::system_error);
  }
  EXPECT_EQ(ThreadsCreated(), created);
  EXPECT_EQ(ThreadsLive(), live);
  // Both armed faults are used up, so this start succeeds.
  StartThread([&] { ran++; }).join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ThreadsCreated(), created + 1);
  FailThreadStarts(5);
  FailThreadStarts(0);
  StartThread([&] { ran++; }).join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace platform
