// Compacting three level-1 blocks of 10k series x 120 samples into one, against reading the same
// series and chunks from the three blocks without writing anything.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "quildra/block.h"
#include "quildra/block_testutil.h"
#include "quildra/compact.h"

namespace quildra {
namespace {

constexpr int kSeries = 10000;
constexpr int kSamples = 120;
constexpr int64_t kStep = 15000;
// One block spans 120 * 15000 = 1800000, so block b covers [b * 1800000, (b + 1) * 1800000) and
// the three lie end to end without overlap.
constexpr int64_t kBlockRange = kSamples * kStep;
// 3LL makes the product 64-bit. The result, 3600000, is both the number of items reported per
// iteration and the count the read benchmark has to reach.
constexpr int64_t kTotalSamples = 3LL * kSeries * kSamples;

struct fixture {
  std::string root;
  std::vector<std::string> dirs;
  std::string err;

  ~fixture() {
    // root stays empty when the temporary directory could not be made; there is nothing to remove
    // then.
    if (!root.empty()) platform::RemoveAll(root);
  }
};

std::unique_ptr<LeveledCompactor> newCompactor() {
  return *NewLeveledCompactor(nullptr, nullptr, {kBlockRange, 3 * kBlockRange}, nullptr);
}

// The three source blocks, written once per process (removed at exit).
const fixture& blocks() {
  // Runs on the first call, which both benchmarks make before their timed loop, so writing the
  // blocks is not measured. A failure is kept in err and skips each benchmark that asks, without a
  // second attempt.
  static fixture f = [] {
    fixture f;
    Result<std::string> root = platform::MkdirTemp("", "quildra-compact-bench-");
    if (!root) {
      f.err = root.error().message();
      return f;
    }
    f.root = *root;
    std::unique_ptr<LeveledCompactor> c = newCompactor();
    for (int b = 0; b < 3; b++) {
      Result<std::string> d = testutil::WriteBlock(
          *c, f.root, testutil::MakeSeries(kSeries, kSamples, kSamples, b * kBlockRange, kStep),
          b * kBlockRange, (b + 1) * kBlockRange);
      if (!d) {
        f.err = d.error().message();
        return f;
      }
      f.dirs.push_back(*d);
    }
    return f;
  }();
  return f;
}

void BM_CompactThreeBlocks(benchmark::State& state) {
  const fixture& f = blocks();
  if (!f.err.empty()) {
    state.SkipWithError(f.err.c_str());
    return;
  }
  std::unique_ptr<LeveledCompactor> c = newCompactor();
  const std::string dest = platform::JoinPath(f.root, "out");
  for (auto _ : state) {
    if (Error err = c->Compact(dest, f.dirs)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    // An iteration has to start without the previous output, or blocks would pile up in dest.
    // Removing it is no part of compaction, hence the paused timer.
    state.PauseTiming();
    platform::RemoveAll(dest);
    state.ResumeTiming();
  }
  // Items are samples in both benchmarks, so their rates compare directly.
  state.SetItemsProcessed(state.iterations() * kTotalSamples);
}
BENCHMARK(BM_CompactThreeBlocks)->Unit(benchmark::kMillisecond);

// What the merge reads: open the blocks, walk every series of each and load its chunks.
void BM_ReadThreeBlocks(benchmark::State& state) {
  const fixture& f = blocks();
  if (!f.err.empty()) {
    state.SkipWithError(f.err.c_str());
    return;
  }
  for (auto _ : state) {
    int64_t samples = 0;
    for (const std::string& d : f.dirs) {
      Result<std::shared_ptr<Block>> b = OpenBlock(d, nullptr);
      if (!b) {
        state.SkipWithError(b.error().message().c_str());
        return;
      }
      auto ir = (*b)->Index();
      auto cr = (*b)->Chunks();
      auto all = (*ir)->Postings(allPostingsKey.Name, allPostingsKey.Value);
      // The merge takes series in label-set order, so the read pays for the same sorting.
      std::unique_ptr<Postings> p = (*ir)->SortedPostings(std::move(*all));
      labels::Labels lset;
      std::vector<ChunkMeta> chks;
      while (p->Next()) {
        // An error here, or a chunk that fails to load below, just leaves the count short; the
        // comparison after the loop turns that into a skipped benchmark.
        if ((*ir)->Series(p->At(), &lset, &chks)) break;
        for (ChunkMeta& m : chks) {
          Result<std::shared_ptr<chunks::Chunk>> chk = (*cr)->Chunk(m.Ref);
          if (chk) samples += (*chk)->NumSamples();
        }
      }
      (*cr)->Close();
      (*ir)->Close();
      (*b)->Close();
    }
    benchmark::DoNotOptimize(samples);
    if (samples != kTotalSamples) {
      state.SkipWithError("read fewer samples than written");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTotalSamples);
}
BENCHMARK(BM_ReadThreeBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
