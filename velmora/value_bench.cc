// Update costs of the scalar metrics against the floor: a plain relaxed atomic add on one word.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "velmora/value.h"

namespace velmora {
namespace {

std::atomic<uint64_t> baseline_word{0};

void BM_BaselineRelaxedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) baseline_word.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BaselineRelaxedAtomicAdd)->ThreadRange(1, 4);

void BM_CounterInc(benchmark::State& state) {
  static auto c = NewCounter({.Name = "bench_counter_inc", .Help = "h"});
  for (auto _ : state) c->Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 4);

void BM_CounterAdd(benchmark::State& state) {
  static auto c = NewCounter({.Name = "bench_counter_add", .Help = "h"});
  for (auto _ : state) c->Add(2.5);
}
BENCHMARK(BM_CounterAdd)->ThreadRange(1, 4);

void BM_GaugeSet(benchmark::State& state) {
  static auto g = NewGauge({.Name = "bench_gauge_set", .Help = "h"});
  double v = 0;
  for (auto _ : state) g->Set(v += 1);
}
BENCHMARK(BM_GaugeSet)->ThreadRange(1, 4);

}  // namespace
}  // namespace velmora
