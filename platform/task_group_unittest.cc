/*
 * Checks that Wait and the destructor join every task, that the earliest failure is reported once,
 * and that an empty group reports none. Tasks record their progress in atomics, which the tests
 * read after joining.
 */
#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitsForAllAndReturnsFirstError) {
  const Error first = Error::New("first");
  const Error later = Error::New("later");
  std::atomic<int> done{0};
  TaskGroup g;
  g.Go([&] {
    done++;
    return Error();
  });
  g.Go([&] {
    done++;
    return first;
  });
  g.Go([&] {
    std::this_thread::sleep_for(30ms);
    done++;
    return later;
  });
  // The other failing task sleeps 30 ms first, so this error is expected to be stored before it.
  EXPECT_EQ(g.Wait(), first);
  EXPECT_EQ(done, 3);      // the failure did not cut the slow task short
  EXPECT_FALSE(g.Wait());  // nothing left, nothing reported twice
}

TEST(TaskGroupTest, NoTasksNoError) {
  TaskGroup g;
  EXPECT_FALSE(g.Wait());
}

TEST(TaskGroupTest, ManyTasksShareState) {
  std::atomic<int64_t> sum{0};
  TaskGroup g;
  for (int i = 1; i <= 50; i++) {
    g.Go([&sum, i] {
      sum += i;
      // Just one task fails, so the result does not depend on scheduling.
      return i == 37 ? Errorf("task %d", i) : Error();
    });
  }
  EXPECT_EQ(g.Wait().message(), "task 37");
  EXPECT_EQ(sum, 50 * 51 / 2);
}

TEST(TaskGroupTest, DestructorWaits) {
  std::atomic<bool> finished{false};
  {
    // The inner scope destroys the group before finished is checked.
    TaskGroup g;
    g.Go([&] {
      std::this_thread::sleep_for(10ms);
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace platform
