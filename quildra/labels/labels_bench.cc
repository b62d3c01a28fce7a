// Label-set hashing against XXH64 over the same bytes already laid out (the cost of assembling them).
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <string>

#include "quildra/_test/support/handle.h"
#include "quildra/labels/labels.h"

namespace quildra::labels {
namespace {

// n labels of realistic names and values; range(1) > 0 pads one value to make a set over 1024 bytes.
Labels Set(benchmark::State& state) {
  std::vector<std::string> ss;
  for (int64_t i = 0; i < state.range(0); i++) {
    ss.push_back("label_name_" + std::to_string(i));
    ss.push_back("value-" + std::to_string(i * 7919) + ".example.internal:9100");
  }
  if (state.range(1) > 0) ss.back() += std::string(2048, 'x');
  return FromStrings(ss);
}

std::string Bytes(const Labels& ls) {
  std::string b;
  for (const Label& l : ls) b.append(l.Name).append(1, '\xff').append(l.Value).append(1, '\xff');
  return b;
}

void BM_LabelsHash(benchmark::State& state) {
  const Labels ls = Set(state);
  const uint64_t before = runner::AllocCount();
  for (auto _ : state) benchmark::DoNotOptimize(ls.Hash());
  state.counters["allocs/op"] =
      static_cast<double>(runner::AllocCount() - before) / static_cast<double>(state.iterations());
  state.counters["input_bytes"] = static_cast<double>(Bytes(ls).size());
}
BENCHMARK(BM_LabelsHash)->Args({5, 0})->Args({20, 0})->Args({5, 1});

void BM_XXH64Baseline(benchmark::State& state) {
  const std::string b = Bytes(Set(state));
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(b.data(), b.size(), 0));
  state.counters["input_bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_XXH64Baseline)->Args({5, 0})->Args({20, 0})->Args({5, 1});

}  // namespace
}  // namespace quildra::labels
