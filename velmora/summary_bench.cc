// The cost of an observation against a summary's buffer capacity: at capacity 1 every observation
// hands a flush to the summary's flush task; at the default capacity (500) one in 500 does. The
// baseline is what a flush cost when each one started a thread of its own: starting and joining one.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/thread.h"
#include "velmora/summary.h"

namespace velmora {
namespace {

void BM_BaselineThreadStartPerEvent(benchmark::State& state) {
  for (auto _ : state) platform::StartThread([] {}).join();
}
BENCHMARK(BM_BaselineThreadStartPerEvent)->UseRealTime();

void BM_SummaryObserve(benchmark::State& state) {
  auto s =
      NewSummary({.Name = "bench_summary", .Help = "h", .BufCap = static_cast<uint32_t>(state.range(0))});
  double v = 0;
  for (auto _ : state) s->Observe(v += 1);
}
BENCHMARK(BM_SummaryObserve)->Arg(1)->Arg(500)->UseRealTime();

}  // namespace
}  // namespace velmora
