/*
 * Turns the figures of a RuntimeStats source into 27 metrics: two gauges, a summary of pauses and
 * 24 allocator figures driven by a table. The constructor builds the descriptors once, pairing
 * each table row's descriptor with the function that reads its value. Describe and Collect walk
 * that same list, so their orders agree. No values are kept between collections: Collect asks the
 * source afresh, converts durations to seconds and sends constant metrics.
 */
#include "velmora/runtime_collector.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "velmora/desc.h"
#include "velmora/summary.h"
#include "velmora/value.h"

namespace velmora {

namespace {

std::string memstatNamespace(std::string_view suffix) { return platform::Format("vexo_memstats_%s", suffix); }

// Whole seconds plus the remaining nanoseconds, so that long totals keep their nanoseconds.
double durationSeconds(std::chrono::nanoseconds d) {
  // Quotient and remainder both truncate toward zero, so the two parts share a sign and add up to
  // d: 2000000001 ns gives 2 + 1/1e9 = 2.000000001.
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// One table row. eval is a plain function pointer, so a row can name a field<> instantiation or a
// function with a conversion of its own, such as lastGCSeconds.
struct memStatsSpec {
  const char* suffix;
  const char* help;
  ValueType valType;
  double (*eval)(const MemStats&);
};

// The value of one field of the snapshot.
template <auto Field>
double field(const MemStats& m) {
  // Integer fields are exact as doubles up to 2^53 and may be rounded above that; GCCPUFraction is
  // a double already.
  return static_cast<double>(m.*Field);
}
// LastGC is in nanoseconds since the epoch, so 1700000000500000000 gives 1700000000.5. A LastGC of
// 0 is sent as 0, not left out.
double lastGCSeconds(const MemStats& m) { return static_cast<double>(m.LastGC) / 1e9; }

// The allocator metrics, in the order they are described and collected.
const memStatsSpec kMemStats[] = {
    {"alloc_bytes", "Number of bytes allocated and still in use.", GaugeValue, field<&MemStats::Alloc>},
    {"alloc_bytes_total", "Total number of bytes allocated, even if freed.", CounterValue,
     field<&MemStats::TotalAlloc>},
    {"sys_bytes", "Number of bytes obtained from system.", GaugeValue, field<&MemStats::Sys>},
    {"lookups_total", "Total number of pointer lookups.", CounterValue, field<&MemStats::Lookups>},
    {"mallocs_total", "Total number of mallocs.", CounterValue, field<&MemStats::Mallocs>},
    {"frees_total", "Total number of frees.", CounterValue, field<&MemStats::Frees>},
    {"heap_alloc_bytes", "Number of heap bytes allocated and still in use.", GaugeValue,
     field<&MemStats::HeapAlloc>},
    {"heap_sys_bytes", "Number of heap bytes obtained from system.", GaugeValue, field<&MemStats::HeapSys>},
    {"heap_idle_bytes", "Number of heap bytes waiting to be used.", GaugeValue, field<&MemStats::HeapIdle>},
    {"heap_inuse_bytes", "Number of heap bytes that are in use.", GaugeValue, field<&MemStats::HeapInuse>},
    {"heap_released_bytes", "Number of heap bytes released to OS.", GaugeValue,
     field<&MemStats::HeapReleased>},
    {"heap_objects", "Number of allocated objects.", GaugeValue, field<&MemStats::HeapObjects>},
    {"stack_inuse_bytes", "Number of bytes in use by the stack allocator.", GaugeValue,
     field<&MemStats::StackInuse>},
    {"stack_sys_bytes", "Number of bytes obtained from system for stack allocator.", GaugeValue,
     field<&MemStats::StackSys>},
    {"mspan_inuse_bytes", "Number of bytes in use by mspan structures.", GaugeValue,
     field<&MemStats::MSpanInuse>},
    {"mspan_sys_bytes", "Number of bytes used for mspan structures obtained from system.", GaugeValue,
     field<&MemStats::MSpanSys>},
    {"mcache_inuse_bytes", "Number of bytes in use by mcache structures.", GaugeValue,
     field<&MemStats::MCacheInuse>},
    {"mcache_sys_bytes", "Number of bytes used for mcache structures obtained from system.", GaugeValue,
     field<&MemStats::MCacheSys>},
    {"buck_hash_sys_bytes", "Number of bytes used by the profiling bucket hash table.", GaugeValue,
     field<&MemStats::BuckHashSys>},
    {"gc_sys_bytes", "Number of bytes used for garbage collection system metadata.", GaugeValue,
     field<&MemStats::GCSys>},
    {"other_sys_bytes", "Number of bytes used for other system allocations.", GaugeValue,
     field<&MemStats::OtherSys>},
    {"next_gc_bytes", "Number of heap bytes when next garbage collection will take place.", GaugeValue,
     field<&MemStats::NextGC>},
    {"last_gc_time_seconds", "Number of seconds since 1970 of last garbage collection.", GaugeValue,
     lastGCSeconds},
    {"gc_cpu_fraction",
     "The fraction of this program's available CPU time used by the GC since the program started.",
     GaugeValue, field<&MemStats::GCCPUFraction>},
};

// A table row made ready for collection: the descriptor stands in for the suffix and help text,
// which serve only to build it.
struct memStatsMetric {
  DescPtr desc;
  double (*eval)(const MemStats&);
  ValueType valType;
};

// The members do not change after construction, so overlapping collections share only the source,
// whose methods may be called from any thread.
class runtimeCollector final : public Collector {
 public:
  // stats must not be null, since Collect calls through it. The empty lists give the descriptors
  // no labels, which is why Collect passes no label values.
  explicit runtimeCollector(std::shared_ptr<RuntimeStats> stats)
      : stats_(std::move(stats)),
        fibrelsDesc_(NewDesc("vexo_fibrels", "Number of fibrels that currently exist.", {}, {})),
        threadsDesc_(NewDesc("vexo_threads", "Number of OS threads created", {}, {})),
        gcDesc_(NewDesc("vexo_gc_duration_seconds", "A summary of the GC invocation durations.", {}, {})) {
    metrics_.reserve(std::size(kMemStats));
    for (const memStatsSpec& s : kMemStats) {
      metrics_.push_back({NewDesc(memstatNamespace(s.suffix), s.help, {}, {}), s.eval, s.valType});
    }
  }

  // Keep this in step with Collect: a metric sent there needs its descriptor here, at the same
  // position.
  void Describe(DescQueue& out) const override {
    out.Send(fibrelsDesc_);
    out.Send(threadsDesc_);
    out.Send(gcDesc_);
    for (const memStatsMetric& m : metrics_) out.Send(m.desc);
  }

  void Collect(MetricQueue& out) const override {
    out.Send(MustNewConstMetric(fibrelsDesc_, GaugeValue, static_cast<double>(stats_->NumTasks())));
    out.Send(MustNewConstMetric(threadsDesc_, GaugeValue, static_cast<double>(stats_->ThreadsCreated())));

    // One read supplies the count, the total and the quantiles, so the summary describes a single
    // reading.
    const GCStats gc = stats_->ReadGCStats();
    std::unordered_map<double, double> quantiles;
    // Index i holds quantile i/4, so 1 to 4 give 0.25, 0.5, 0.75 and 1. Quarters are exact in
    // binary, so they work as map keys; the minimum, at index 0, becomes quantile 0 below.
    for (int i = 1; i <= 4; ++i) quantiles[i / 4.0] = durationSeconds(gc.PauseQuantiles[i]);
    quantiles[0.0] = durationSeconds(gc.PauseQuantiles[0]);
    // The map's order does not matter, because the constant summary sorts its quantiles when
    // written. All five are sent even when NumGC is 0.
    out.Send(MustNewConstSummary(gcDesc_, gc.NumGC, durationSeconds(gc.PauseTotal), std::move(quantiles)));

    // Read once before the loop, so that the allocator figures come from one snapshot and not from
    // a new read per row.
    const MemStats ms = stats_->ReadMemStats();
    for (const memStatsMetric& m : metrics_) out.Send(MustNewConstMetric(m.desc, m.valType, m.eval(ms)));
  }

 private:
  const std::shared_ptr<RuntimeStats> stats_;
  const DescPtr fibrelsDesc_, threadsDesc_, gcDesc_;
  std::vector<memStatsMetric> metrics_;
};

}  // namespace

std::shared_ptr<Collector> NewRuntimeCollector() { return NewRuntimeCollector(HostRuntimeStats()); }

std::shared_ptr<Collector> NewRuntimeCollector(std::shared_ptr<RuntimeStats> stats) {
  return std::make_shared<runtimeCollector>(std::move(stats));
}

}  // namespace velmora
