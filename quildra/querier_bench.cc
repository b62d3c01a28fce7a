// Iterating every sample of 1000 series spread over 3 blocks through the querier (block queriers over
// in-memory indexes and XOR chunks, merged and chained), against a plain scan of the same samples held
// in one array: the difference is what selection, merging, chaining and chunk decoding cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quildra/_test/support/query_mocks.h"
#include "quildra/querier_internal.h"

namespace quildra {
namespace {

constexpr int kSeries = 1000;
constexpr int kBlocks = 3;
constexpr int kChunksPerBlock = 2;
constexpr int kSamplesPerChunk = 120;
constexpr int64_t kStep = 15000;
constexpr int64_t kSamples = int64_t{kSeries} * kBlocks * kChunksPerBlock * kSamplesPerChunk;

// Block b holds, for every series, kChunksPerBlock chunks of consecutive samples; the blocks follow
// each other in time.
std::vector<seriesRow> blockRows(int b) {
  std::vector<seriesRow> rows(kSeries);
  for (int s = 0; s < kSeries; s++) {
    rows[s].lset = {{"job", "bench"}, {"series", std::to_string(s)}};
    int64_t t = int64_t{b} * kChunksPerBlock * kSamplesPerChunk * kStep;
    for (int c = 0; c < kChunksPerBlock; c++) {
      std::vector<sample>& chk = rows[s].chunks.emplace_back();
      for (int i = 0; i < kSamplesPerChunk; i++, t += kStep) chk.push_back({t, static_cast<double>(s + i)});
    }
  }
  return rows;
}

struct blockData {
  std::vector<seriesRow> rows;
};

std::unique_ptr<Querier> newQuerier(const std::vector<blockData>& blocks) {
  std::vector<std::unique_ptr<Querier>> qs;
  for (const blockData& b : blocks) {
    auto [ir, cr] = createIdxChkReaders(b.rows);
    qs.push_back(std::make_unique<blockQuerier>(std::move(ir), std::move(cr), newEmptyTombstoneReader(),
                                                INT64_MIN, INT64_MAX));
  }
  return std::make_unique<querier>(std::move(qs));
}

void BM_QuerierIterateAllSamples(benchmark::State& state) {
  std::vector<blockData> blocks;
  for (int b = 0; b < kBlocks; b++) blocks.push_back(blockData{blockRows(b)});
  // Building the readers and releasing them are not timed: each iteration queries a fresh querier.
  const Matchers ms = {labels::NewEqualMatcher("job", "bench")};
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Querier> q = newQuerier(blocks);
    state.ResumeTiming();
    std::unique_ptr<SeriesSet> set = q->Select(ms);
    int64_t n = 0;
    double sum = 0;
    while (set->Next()) {
      std::shared_ptr<SeriesIterator> it = set->At()->Iterator();
      while (it->Next()) {
        sum += it->At().second;
        n++;
      }
      if (Error err = it->Err()) state.SkipWithError(err.message().c_str());
    }
    if (Error err = set->Err()) state.SkipWithError(err.message().c_str());
    if (n != kSamples) state.SkipWithError("wrong number of samples");
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    set.reset();
    q.reset();
    state.ResumeTiming();
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuerierIterateAllSamples)->Unit(benchmark::kMillisecond);

// The limit: the same samples, in the same order, read from one array.
void BM_ArrayScanAllSamples(benchmark::State& state) {
  std::vector<sample> all;
  all.reserve(kSamples);
  for (int s = 0; s < kSeries; s++) {
    for (int b = 0; b < kBlocks; b++) {
      int64_t t = int64_t{b} * kChunksPerBlock * kSamplesPerChunk * kStep;
      for (int c = 0; c < kChunksPerBlock; c++) {
        for (int i = 0; i < kSamplesPerChunk; i++, t += kStep) all.push_back({t, static_cast<double>(s + i)});
      }
    }
  }
  for (auto _ : state) {
    double sum = 0;
    int64_t last = 0;
    for (const sample& x : all) {
      sum += x.v;
      last = x.t;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(last);
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSamples, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArrayScanAllSamples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
