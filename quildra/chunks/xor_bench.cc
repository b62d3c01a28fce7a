// XOR chunk appending and iterating, in ns per sample, against storing and summing the same samples
// in a plain array.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "quildra/_test/support/handle.h"
#include "quildra/chunks/xor.h"

namespace quildra::chunks {
namespace {

// Bounds how many samples a benchmark iteration handles, and is the divisor that turns totals into
// per-sample figures.
constexpr int kSamples = 120;  // what a head chunk holds

struct Sample {
  int64_t t;
  double v;
};

// kind 0: a counter scraped every 15 s; kind 1: a gauge with jittered scrapes and noisy values.
std::vector<Sample> Samples(int kind) {
  // The fixed seed gives the chunk benchmark and its plain-array counterpart identical samples for
  // the same kind.
  std::mt19937_64 rng(1);
  std::vector<Sample> out;
  double v = 1000;
  for (int i = 0; i < kSamples; i++) {
    if (kind == 0) {
      out.push_back({1'600'000'000'000 + int64_t{i} * 15000, v += static_cast<double>(rng() % 100)});
    } else {
      v += std::normal_distribution<>(0, 3)(rng);
      // Jitter of 0 to 39 ms is added to the planned time i * 15000, so it does not accumulate
      // from scrape to scrape.
      out.push_back({1'600'000'000'000 + int64_t{i} * 15000 + static_cast<int64_t>(rng() % 40), v});
    }
  }
  return out;
}

void PerSample(benchmark::State& state, uint64_t allocs) {
  const double n = static_cast<double>(state.iterations()) * kSamples;
  // A rate is n divided by seconds; inverting it gives seconds per sample, which the console shows
  // with an SI suffix, so 5n reads as 5 ns.
  state.counters["ns/sample"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/sample"] = static_cast<double>(allocs) / n;
  state.SetLabel(state.range(0) == 0 ? "counter" : "gauge");
}

void BM_XORAppend(benchmark::State& state) {
  const auto ss = Samples(static_cast<int>(state.range(0)));
  // Fresh chunks are made in batches outside the timed region, so that only appending is measured.
  constexpr size_t kBatch = 512;
  std::vector<std::shared_ptr<XORChunk>> chunks;
  std::vector<std::unique_ptr<Appender>> apps;
  // Starting at the batch size makes the first iteration build a batch before it appends anything.
  size_t next = kBatch;
  uint64_t allocs = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      chunks.clear();
      apps.clear();
      for (size_t i = 0; i < kBatch; i++) {
        chunks.push_back(NewXORChunk());
        apps.push_back(*chunks.back()->Appender());
      }
      next = 0;
      state.ResumeTiming();
    }
    Appender& app = *apps[next++];
    // Reading the counter just around the appends keeps the allocations of making chunks and
    // appenders out of the total.
    const uint64_t before = runner::AllocCount();
    for (const Sample& s : ss) benchmark::DoNotOptimize(app.Append(s.t, s.v));
    allocs += runner::AllocCount() - before;
  }
  PerSample(state, allocs);
}
BENCHMARK(BM_XORAppend)->Arg(0)->Arg(1);

void BM_RawArrayAppend(benchmark::State& state) {
  const auto ss = Samples(static_cast<int>(state.range(0)));
  std::vector<Sample> dst(kSamples);
  for (auto _ : state) {
    Sample* p = dst.data();
    for (const Sample& s : ss) {
      *p++ = s;
      // Forces each store out to memory, so the compiler cannot merge the loop into one bulk copy
      // or drop it.
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dst.data());
  }
  PerSample(state, 0);
}
BENCHMARK(BM_RawArrayAppend)->Arg(0)->Arg(1);

void BM_XORIterate(benchmark::State& state) {
  const auto ss = Samples(static_cast<int>(state.range(0)));
  auto c = NewXORChunk();
  auto app = *c->Appender();
  for (const Sample& s : ss) (void)app->Append(s.t, s.v);
  uint64_t allocs = 0;
  for (auto _ : state) {
    auto it = c->Iterator();
    // Read after the iterator exists: its creation is inside the timed loop, but its allocation is
    // not counted.
    const uint64_t before = runner::AllocCount();
    int64_t tsum = 0;
    double vsum = 0;
    while (it->Next()) {
      auto [t, v] = it->At();
      tsum += t;
      vsum += v;
    }
    allocs += runner::AllocCount() - before;
    // Both sums must count as used, or the compiler could remove the decoding that produces them.
    benchmark::DoNotOptimize(tsum);
    benchmark::DoNotOptimize(vsum);
  }
  PerSample(state, allocs);
  // Bytes() includes the two-byte sample count, so that header is spread over the 120 samples too.
  state.counters["bytes/sample"] = static_cast<double>(c->Bytes().size()) / kSamples;
}
BENCHMARK(BM_XORIterate)->Arg(0)->Arg(1);

void BM_RawArrayIterate(benchmark::State& state) {
  const auto ss = Samples(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t tsum = 0;
    double vsum = 0;
    for (const Sample& s : ss) {
      tsum += s.t;
      vsum += s.v;
    }
    // Without a use of the sums the whole loop could be optimized away.
    benchmark::DoNotOptimize(vsum);
    benchmark::DoNotOptimize(tsum);
  }
  PerSample(state, 0);
}
BENCHMARK(BM_RawArrayIterate)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quildra::chunks
