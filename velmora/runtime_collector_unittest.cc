/*
 * Checks the collector from both ends: with a fake source whose known figures must come out under
 * the right name, kind and unit, and with this process's own figures gathered through a registry.
 * The helper collect runs one collection into a queue, then drains it into plain copies that the
 * tests compare by position. The fake's field order and the expected table go together, so a new
 * allocator metric needs a change in both, and in the counts of 27.
 */
#include "velmora/runtime_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/exposition/metrics.pb.h"
#include "velmora/registry.h"

namespace velmora {
namespace {

using std::chrono::nanoseconds;

// Figures of a test's choosing, each field distinct.
class fakeStats final : public RuntimeStats {
 public:
  uint64_t NumTasks() override { return 7; }
  uint64_t ThreadsCreated() override { return 11; }
  GCStats ReadGCStats() override {
    GCStats gc;
    gc.NumGC = 3;
    gc.PauseTotal = nanoseconds(1500000);  // 1.5 ms
    // The last two pass one second, so they exercise both the whole-second and the remainder part
    // of the conversion.
    gc.PauseQuantiles = {nanoseconds(100), nanoseconds(200), nanoseconds(300), nanoseconds(2000000001),
                         nanoseconds(5000000000)};
    return gc;
  }
  MemStats ReadMemStats() override {
    MemStats m;
    // Listed in the order of kMem, since the loop below numbers the fields by position: Alloc gets
    // 100, TotalAlloc 101, and so on to NextGC with 121. LastGC and GCCPUFraction are set apart
    // because their expected values are not plain whole numbers.
    uint64_t* fields[] = {&m.Alloc,        &m.TotalAlloc,  &m.Sys,        &m.Lookups,     &m.Mallocs,
                          &m.Frees,        &m.HeapAlloc,   &m.HeapSys,    &m.HeapIdle,    &m.HeapInuse,
                          &m.HeapReleased, &m.HeapObjects, &m.StackInuse, &m.StackSys,    &m.MSpanInuse,
                          &m.MSpanSys,     &m.MCacheInuse, &m.MCacheSys,  &m.BuckHashSys, &m.GCSys,
                          &m.OtherSys,     &m.NextGC};
    for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = 100 + i;
    m.LastGC = 1700000000500000000;  // 1700000000.5 s
    m.GCCPUFraction = 0.125;
    return m;
  }
};

// Holds copies, so a result stays usable after its metric and collector are gone.
struct Sent {
  std::string name, help;
  exposition::Metric pb;
};

std::vector<Sent> collect(const Collector& c) {
  // Nothing receives until Collect has returned, so the queue needs room for everything one
  // collection sends.
  MetricQueue q(1000);
  c.Collect(q);
  // Closing comes before draining, so that the loop below ends once the queue is empty.
  q.Close();
  std::vector<Sent> out;
  while (auto m = q.Recv()) {
    Sent s{(*m)->Desc()->fqName(), (*m)->Desc()->help(), {}};
    EXPECT_TRUE((*m)->Write(&s.pb).ok());
    out.push_back(std::move(s));
  }
  return out;
}

// name suffix (after "vexo_memstats_"), whether a counter, and the value of the fake's field.
struct MemCase {
  const char* suffix;
  bool counter;
  double value;
};
// In the order of collection: entry i is expected at position 3 + i, after the two gauges and the
// pause summary.
const MemCase kMem[] = {
    {"alloc_bytes", false, 100},
    {"alloc_bytes_total", true, 101},
    {"sys_bytes", false, 102},
    {"lookups_total", true, 103},
    {"mallocs_total", true, 104},
    {"frees_total", true, 105},
    {"heap_alloc_bytes", false, 106},
    {"heap_sys_bytes", false, 107},
    {"heap_idle_bytes", false, 108},
    {"heap_inuse_bytes", false, 109},
    {"heap_released_bytes", false, 110},
    {"heap_objects", false, 111},
    {"stack_inuse_bytes", false, 112},
    {"stack_sys_bytes", false, 113},
    {"mspan_inuse_bytes", false, 114},
    {"mspan_sys_bytes", false, 115},
    {"mcache_inuse_bytes", false, 116},
    {"mcache_sys_bytes", false, 117},
    {"buck_hash_sys_bytes", false, 118},
    {"gc_sys_bytes", false, 119},
    {"other_sys_bytes", false, 120},
    {"next_gc_bytes", false, 121},
    {"last_gc_time_seconds", false, 1700000000.5},
    {"gc_cpu_fraction", false, 0.125},
};

TEST(RuntimeCollector, OneCollectionSends27MetricsInOrder) {
  std::shared_ptr<Collector> c = NewRuntimeCollector(std::make_shared<fakeStats>());
  std::vector<Sent> got = collect(*c);
  // Three leading metrics plus the 24 of kMem. This is fatal on a mismatch because the checks
  // below index into got.
  ASSERT_EQ(got.size(), 27u);

  EXPECT_EQ(got[0].name, "vexo_fibrels");
  EXPECT_EQ(got[0].help, "Number of fibrels that currently exist.");
  ASSERT_TRUE(got[0].pb.has_gauge());
  EXPECT_EQ(got[0].pb.gauge().value(), 7);
  EXPECT_EQ(got[1].name, "vexo_threads");
  EXPECT_EQ(got[1].help, "Number of OS threads created");
  ASSERT_TRUE(got[1].pb.has_gauge());
  EXPECT_EQ(got[1].pb.gauge().value(), 11);
  EXPECT_EQ(got[2].name, "vexo_gc_duration_seconds");
  EXPECT_EQ(got[2].help, "A summary of the GC invocation durations.");
  ASSERT_TRUE(got[2].pb.has_summary());

  for (size_t i = 0; i < std::size(kMem); ++i) {
    const Sent& s = got[3 + i];
    EXPECT_EQ(s.name, std::string("vexo_memstats_") + kMem[i].suffix);
    EXPECT_FALSE(s.help.empty());
    // Both kinds are checked before the value is read, since the wrong accessor would return a
    // default 0 and hide the real mistake.
    ASSERT_EQ(s.pb.has_counter(), kMem[i].counter) << s.name;
    ASSERT_EQ(s.pb.has_gauge(), !kMem[i].counter) << s.name;
    EXPECT_DOUBLE_EQ(kMem[i].counter ? s.pb.counter().value() : s.pb.gauge().value(), kMem[i].value)
        << s.name;
  }
  // Entry 23 is the last of kMem, gc_cpu_fraction, so this looks at position 26.
  EXPECT_EQ(got[3 + 23].help,
            "The fraction of this program's available CPU time used by the GC since the program started.");

  // Describe sends the same descriptors in the same order, all valid.
  DescQueue q(100);
  c->Describe(q);
  q.Close();
  size_t i = 0;
  while (auto d = q.Recv()) {
    // Stops before got[i] would run past the end if more descriptors than metrics arrive; the
    // count after the loop catches too few.
    ASSERT_LT(i, got.size());
    EXPECT_EQ((*d)->fqName(), got[i].name);
    EXPECT_TRUE((*d)->err().ok()) << (*d)->err().message();
    ++i;
  }
  EXPECT_EQ(i, 27u);
}

TEST(RuntimeCollector, PausesAreInSeconds) {
  std::vector<Sent> got = collect(*NewRuntimeCollector(std::make_shared<fakeStats>()));
  ASSERT_GE(got.size(), 3u);
  const exposition::Summary& s = got[2].pb.summary();
  EXPECT_EQ(s.sample_count(), 3u);
  // 1500000 ns has no whole second, so the sum is 0 + 1500000/1e9 = 0.0015.
  EXPECT_DOUBLE_EQ(s.sample_sum(), 0.0015);
  std::vector<std::pair<double, double>> quantiles;
  for (const auto& q : s.quantile()) quantiles.emplace_back(q.quantile(), q.value());
  // Sorted here so that the comparison does not depend on the order in which the summary was
  // written.
  std::sort(quantiles.begin(), quantiles.end());
  const std::vector<std::pair<double, double>> want = {
      {0, 100e-9}, {0.25, 200e-9}, {0.5, 300e-9}, {0.75, 2.000000001}, {1, 5}};
  ASSERT_EQ(quantiles.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The quantile keys are exact quarters and can be compared exactly; the values come from a
    // division and are compared with a small tolerance.
    EXPECT_EQ(quantiles[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(quantiles[i].second, want[i].second) << want[i].first;
  }
}

TEST(RuntimeCollector, HostFiguresGatherCleanly) {
  std::shared_ptr<Registry> reg = NewRegistry();
  ASSERT_TRUE(reg->Register(NewRuntimeCollector()).ok());
  GatherResult got = reg->Gather();
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  // Each metric has a name of its own, so 27 metrics make 27 families.
  ASSERT_EQ(got.families.size(), 27u);
  for (const auto& f : got.families) {
    if (f.name() == "vexo_fibrels") {
      ASSERT_EQ(f.metric_size(), 1);
      // The thread running this test is itself counted, so the figure is at least 1; other threads
      // may add to it.
      EXPECT_GE(f.metric(0).gauge().value(), 1);
    }
    if (f.name() == "vexo_gc_duration_seconds") {
      EXPECT_EQ(f.type(), exposition::SUMMARY);
      // The host source reports no collections, yet the summary still carries its five quantiles,
      // because Collect fills them whatever the count.
      EXPECT_EQ(f.metric(0).summary().sample_count(), 0u);
      EXPECT_EQ(f.metric(0).summary().quantile_size(), 5);
    }
  }
}

}  // namespace
}  // namespace velmora
