#include "velmora/runtime_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace velmora {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;  // malloc is the sanitizer's, with figures of its own
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Threads that read the memory figures and end, many times over: under a sanitizer, reading glibc's
// figures from a thread made glibc abort at that thread's end now and then.
TEST(HostRuntimeStats, ThreadsThatReadMemoryFiguresEndCleanly) {
  std::shared_ptr<RuntimeStats> host = HostRuntimeStats();
  for (int round = 0; round < 300; round++) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        const MemStats m = host->ReadMemStats();
        EXPECT_EQ(m.HeapAlloc, m.Alloc);
      });
    }
  }
}

TEST(HostRuntimeStats, CountsLiveThreads) {
  std::shared_ptr<RuntimeStats> host = HostRuntimeStats();
  // The thread sanitizer starts a thread of its own with the process's second thread: let it start
  // before counting.
  std::thread([] {}).join();
  const uint64_t before = host->NumTasks();
  EXPECT_GE(before, 1u);

  std::promise<void> started, release;
  std::thread t([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_EQ(host->NumTasks(), before + 1);
  release.set_value();
  t.join();
}

TEST(HostRuntimeStats, CountsThreadsStartedThroughThePlatform) {
  std::shared_ptr<RuntimeStats> host = HostRuntimeStats();
  const uint64_t before = host->ThreadsCreated();
  platform::StartThread([] {}).join();
  platform::StartThread([] {}).join();
  EXPECT_EQ(host->ThreadsCreated(), before + 2);
}

TEST(HostRuntimeStats, HasNoCollector) {
  GCStats gc = HostRuntimeStats()->ReadGCStats();
  EXPECT_EQ(gc.NumGC, 0u);
  EXPECT_EQ(gc.PauseTotal.count(), 0);
  for (auto q : gc.PauseQuantiles) EXPECT_EQ(q.count(), 0);
}

TEST(HostRuntimeStats, MemoryFigures) {
  std::shared_ptr<RuntimeStats> host = HostRuntimeStats();
  MemStats before = host->ReadMemStats();
  EXPECT_GT(before.Sys, 0u);
  EXPECT_GT(before.StackSys, 0u);
  EXPECT_EQ(before.StackInuse, before.StackSys);
  EXPECT_EQ(before.HeapAlloc, before.Alloc);
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator counts its own way";

  EXPECT_GT(before.Alloc, 0u);
  EXPECT_GE(before.HeapSys, before.Alloc);
  constexpr size_t kBlock = 64 << 20;
  char* block = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  MemStats during = host->ReadMemStats();
  std::free(block);
  EXPECT_GE(during.Alloc, before.Alloc + kBlock);
  EXPECT_GE(during.HeapSys, before.HeapSys + kBlock);
  EXPECT_GE(during.Sys, before.Sys + kBlock);
}

}  // namespace
}  // namespace velmora
