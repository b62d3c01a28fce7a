// Gathering the default registry, which holds the process and runtime statistics collectors, against
// gathering a registry of a single counter: the difference is what the two collectors cost.
#include <benchmark/benchmark.h>

#include "velmora/registry.h"
#include "velmora/value.h"

namespace velmora {
namespace {

void gatherLoop(benchmark::State& state, Gatherer& g) {
  size_t families = 0;
  for (auto _ : state) {
    GatherResult r = g.Gather();
    if (!r.err.ok()) state.SkipWithError(r.err.message().c_str());
    families = r.families.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["families"] = static_cast<double>(families);
}

void BM_GatherOneCounter(benchmark::State& state) {
  std::shared_ptr<Registry> reg = NewRegistry();
  CounterOpts opts;
  opts.Name = "bench_counter_total";
  opts.Help = "A counter.";
  std::shared_ptr<Counter> c = NewCounter(opts);
  c->Add(3);
  if (platform::Error err = reg->Register(c)) state.SkipWithError(err.message().c_str());
  gatherLoop(state, *reg);
}
BENCHMARK(BM_GatherOneCounter);

void BM_GatherDefaultRegistry(benchmark::State& state) { gatherLoop(state, *DefaultGatherer()); }
BENCHMARK(BM_GatherDefaultRegistry);

}  // namespace
}  // namespace velmora
