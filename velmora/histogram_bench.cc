// Observe over the default buckets (eleven bounds), values spread across all of them and past the last.
#include <benchmark/benchmark.h>

#include "velmora/histogram.h"

namespace velmora {
namespace {

void BM_HistogramObserve(benchmark::State& state) {
  static auto h = NewHistogram({.Name = "bench_histogram", .Help = "h"});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    v = v > 12 ? 0 : v + 0.37;
  }
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

}  // namespace
}  // namespace velmora
