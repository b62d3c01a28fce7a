// The collectors registered in the default registry at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora/process_collector.h"
#include "velmora/registry.h"
#include "velmora/runtime_collector.h"

namespace velmora {
namespace {

// Only presence matters to the caller, so a set is enough: a wanted name then counts as 0 or 1,
// whatever the order of the families.
std::set<std::string> familyNames(const GatherResult& r) {
  std::set<std::string> names;
  for (const auto& f : r.families) names.insert(f.name());
  return names;
}

TEST(DefaultRegistry, HoldsTheProcessAndRuntimeCollectors) {
  GatherResult got = DefaultGatherer()->Gather();
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  std::set<std::string> names = familyNames(got);
  for (const char* want :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "vexo_fibrels", "vexo_threads",
        "vexo_gc_duration_seconds", "vexo_memstats_alloc_bytes", "vexo_memstats_gc_cpu_fraction"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }

  // The very collectors are registered: making them again gives the same collector ids.
  for (std::shared_ptr<Collector> again : {NewProcessCollector(::getpid(), ""), NewRuntimeCollector()}) {
    platform::Error err = DefaultRegisterer()->Register(again);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(platform::As<AlreadyRegisteredError>(err), nullptr) << err.message();
  }
}

// Both collectors read /proc and the allocator from several gatherings at once.
TEST(DefaultCollectors, ConcurrentGathering) {
  // A registry of its own keeps the exact family count below independent of what else the default
  // registry holds.
  std::shared_ptr<Registry> reg = NewRegistry();
  reg->MustRegister({NewProcessCollector(::getpid(), ""), NewRuntimeCollector()});
  std::vector<std::jthread> threads;
  // Sized before the first thread starts and not resized afterwards, so each thread can write its
  // own element without a lock.
  std::vector<size_t> families(4);
  for (size_t i = 0; i < families.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        GatherResult r = reg->Gather();
        // A non-fatal failure, so the thread goes on to its remaining gatherings and still records
        // a count.
        if (!r.err.ok()) ADD_FAILURE() << r.err.message();
        families[i] = r.families.size();
      }
    });
  }
  // Destroying a jthread joins it. This must come before the counts are read, or the loop below
  // would race with the writers.
  threads.clear();
  // Each element holds the count from its thread's last gathering.
  for (size_t n : families) EXPECT_EQ(n, 33u);
}

}  // namespace
}  // namespace velmora
