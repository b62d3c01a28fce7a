// Gathering 1000 series (10 counters, 10 gauges, 5 histograms and 5 summaries per label value, 25
// label values) against the floor of writing the same metrics into messages directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "velmora/histogram.h"
#include "velmora/registry.h"
#include "velmora/summary.h"
#include "velmora/value.h"

namespace velmora {
namespace {

// Each object is kept twice, as a Collector for registering and as a Metric for direct writing.
// The 30 names recur for each of the 25 shard values, which gives 25 * 30 = 750 metrics in 30
// families.
struct Fixture {
  Fixture() {
    for (int i = 0; i < 25; ++i) {
      const Labels labels = {{"shard", std::to_string(i)}};
      for (int k = 0; k < 10; ++k) {
        auto c =
            NewCounter({.Name = "bench_counter_" + std::to_string(k), .Help = "h", .ConstLabels = labels});
        c->Add(i + k);
        all.push_back(c);
        metrics.push_back(c);
        auto g = NewGauge({.Name = "bench_gauge_" + std::to_string(k), .Help = "h", .ConstLabels = labels});
        g->Set(i * k);
        all.push_back(g);
        metrics.push_back(g);
      }
      for (int k = 0; k < 5; ++k) {
        auto h = NewHistogram(
            {.Name = "bench_histogram_" + std::to_string(k), .Help = "h", .ConstLabels = labels});
        auto s =
            NewSummary({.Name = "bench_summary_" + std::to_string(k), .Help = "h", .ConstLabels = labels});
        for (int v = 0; v < 100; ++v) {
          h->Observe(v * 0.1);
          s->Observe(v);
        }
        all.push_back(h);
        metrics.push_back(h);
        all.push_back(s);
        metrics.push_back(s);
      }
    }
    // Values are set before this and not changed later, so each iteration reads the same data.
    registry.MustRegister(all);
  }
  std::vector<std::shared_ptr<Collector>> all;
  std::vector<std::shared_ptr<Metric>> metrics;
  Registry registry;
};

// Built on first use and shared by both benchmarks. It is deliberately never deleted, so no
// destructor runs at exit.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_BaselineWrite1000Series(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Fresh messages in each iteration make their allocation part of the measured floor, as Gather
    // also builds new ones.
    std::vector<exposition::Metric> out(f.metrics.size());
    for (size_t i = 0; i < f.metrics.size(); ++i) benchmark::DoNotOptimize(f.metrics[i]->Write(&out[i]));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.metrics.size()));
}
BENCHMARK(BM_BaselineWrite1000Series)->Unit(benchmark::kMicrosecond);

void BM_Gather1000Series(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    GatherResult r = f.registry.Gather();
    // 10 counter, 10 gauge, 5 histogram and 5 summary names make 30 families; another number means
    // metrics were lost.
    if (!r.err.ok() || r.families.size() != 30) state.SkipWithError("gather failed");
    benchmark::DoNotOptimize(r.families.data());
  }
  // Items are metrics, not iterations, so the rates of the two benchmarks compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.metrics.size()));
}
BENCHMARK(BM_Gather1000Series)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
