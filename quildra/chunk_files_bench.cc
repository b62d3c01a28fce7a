// What verifying every chunk's checksum costs a query: one persisted block of 2000 series x 480 samples
// (4 chunks each), every sample selected and iterated through a block querier. The baseline reads the
// same mapped files through a chunk reader that skips the checksum; the rest of the query is the same.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "quildra/block.h"
#include "quildra/block_testutil.h"
#include "quildra/compact.h"
#include "quildra/files.h"
#include "quildra/multi_error.h"
#include "quildra/querier.h"

namespace quildra {
namespace {

constexpr int kSeries = 2000;
constexpr int kSamples = 480;
constexpr int kPerChunk = 120;
constexpr int64_t kStep = 15000;
// Samples sit at 0, 15000, ... 7185000, so a range of 480 * 15000 = 7200000 ends one step past the
// last of them and a query from 0 to kRange takes in the whole block.
constexpr int64_t kRange = kSamples * kStep;
// Widened before the multiplication. 2000 * 480 = 960000 is also the count that a query must reach
// for its timing to be accepted.
constexpr int64_t kTotalSamples = int64_t{kSeries} * kSamples;

// The outcome of the setup, shared by both benchmarks. A non-empty err means there is no block to
// open, so it is checked before dir is used. root stays empty when no directory was made, and then
// nothing is removed.
struct fixture {
  std::string root;
  std::string dir;
  std::string err;
  ~fixture() {
    if (!root.empty()) platform::RemoveAll(root);
  }
};

// The block, written once per process (removed at exit).
const fixture& block() {
  static fixture f = [] {
    fixture f;
    Result<std::string> root = platform::MkdirTemp("", "quildra-chunk-bench-");
    if (!root) {
      f.err = root.error().message();
      return f;
    }
    f.root = *root;
    auto c = NewLeveledCompactor(nullptr, nullptr, {kRange}, nullptr);
    Result<std::string> d = testutil::WriteBlock(
        **c, f.root, testutil::MakeSeries(kSeries, kSamples, kPerChunk, 0, kStep), 0, kRange);
    if (!d) f.err = d.error().message();
    f.dir = d.value_or("");
    return f;
  }();
  return f;
}

// The chunk reader without the checksum check: records parsed as the real reader parses them.
class uncheckedChunkReader final : public ChunkReader {
 public:
  explicit uncheckedChunkReader(std::vector<mmapFile> files) : files_(std::move(files)) {}
  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override {
    const uint64_t seq = ref >> 32, off = ref & 0xFFFFFFFF;
    if (seq >= files_.size() || off >= files_[seq].bytes().size()) return platform::Fail(errInvalidSize);
    decbuf d(files_[seq].bytes().subspan(off));
    const uint64_t l = d.uvarint64();
    std::span<const uint8_t> rest = d.get();
    // 5 is the encoding byte plus the 4-byte checksum. The size is tested first so that the
    // subtraction cannot wrap, and l is compared with the remainder because l + 5 could overflow
    // for a huge varint.
    if (d.err() || rest.size() < 5 || l > rest.size() - 5) return platform::Fail(errInvalidSize);
    return pool_->Get(chunks::Encoding{rest[0]}, rest.subspan(1, l));
  }
  Error Close() override { return closeAll(files_); }

 private:
  std::vector<mmapFile> files_;
  std::shared_ptr<chunks::Pool> pool_ = chunks::NewPool();
};

// The block with its chunks served by uncheckedChunkReader.
class uncheckedBlock final : public BlockReader {
 public:
  // Borrows the block, which must outlive this wrapper.
  explicit uncheckedBlock(Block& b) : b_(b) {}
  // Maps the segment files on each call and hands the mappings to the returned reader. Their order
  // matters: the upper half of a reference is an index into this vector.
  Result<std::unique_ptr<ChunkReader>> Chunks() override {
    Result<std::vector<std::string>> paths = sequenceFiles(platform::JoinPath(b_.Dir(), "chunks"));
    if (!paths) return platform::Fail(paths.error());
    std::vector<mmapFile> files;
    for (const std::string& p : *paths) {
      Result<mmapFile> f = openMmapFile(p);
      if (!f) return platform::Fail(f.error());
      files.push_back(std::move(*f));
    }
    return std::unique_ptr<ChunkReader>(std::make_unique<uncheckedChunkReader>(std::move(files)));
  }
  Result<std::unique_ptr<IndexReader>> Index() override { return b_.Index(); }
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override { return b_.Tombstones(); }

 private:
  Block& b_;
};

void queryAll(benchmark::State& state, bool verified) {
  const fixture& f = block();
  if (!f.err.empty()) {
    state.SkipWithError(f.err.c_str());
    return;
  }
  Result<std::shared_ptr<Block>> b = OpenBlock(f.dir, nullptr);
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  uncheckedBlock unchecked(**b);
  // The cast gives both arms of the conditional a common type, BlockReader&; without it the two
  // unrelated classes would not convert to each other.
  BlockReader& br = verified ? static_cast<BlockReader&>(**b) : unchecked;
  const Matchers ms = {labels::NewEqualMatcher("__name__", "metric")};
  for (auto _ : state) {
    Result<std::unique_ptr<Querier>> q = NewBlockQuerier(br, 0, kRange);
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      break;
    }
    std::unique_ptr<SeriesSet> set = (*q)->Select(ms);
    int64_t n = 0;
    double sum = 0;
    while (set->Next()) {
      std::shared_ptr<SeriesIterator> it = set->At()->Iterator();
      while (it->Next()) {
        sum += it->At().second;
        n++;
      }
    }
    benchmark::DoNotOptimize(sum);
    // An iteration that failed or read too little would look fast, so it is reported as an error
    // instead of being timed.
    if (set->Err() || n != kTotalSamples) {
      state.SkipWithError("query failed or read the wrong number of samples");
      break;
    }
    // The set goes before the querier is closed, because chunks read from files point into mapped
    // bytes that are valid only while their reader is open.
    set.reset();
    (void)(*q)->Close();
  }
  // Reports throughput in samples, so the two variants compare directly.
  state.SetItemsProcessed(state.iterations() * kTotalSamples);
  (void)(*b)->Close();
}

void BM_BlockQueryChecksumsVerified(benchmark::State& state) { queryAll(state, true); }
void BM_BlockQueryChecksumsSkipped(benchmark::State& state) { queryAll(state, false); }
BENCHMARK(BM_BlockQueryChecksumsSkipped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockQueryChecksumsVerified)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
