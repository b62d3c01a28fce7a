// The leveled compactor: which persisted blocks to merge next, and the merging and writing of blocks.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "quildra/block_meta.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/chunk.h"
#include "quildra/index.h"
#include "quildra/querier.h"
#include "quildra/tombstones.h"
#include "velmora/histogram.h"
#include "velmora/registry.h"
#include "velmora/value.h"

namespace quildra {

// steps durations, the first minSize and each next one stepSize times the previous.
std::vector<int64_t> ExponentialBlockRanges(int64_t minSize, int steps, int stepSize);

// A block directory and its meta.
struct dirMeta {
  std::string dir;
  BlockMeta meta;

  friend bool operator==(const dirMeta&, const dirMeta&) = default;
};

// What the database needs of a compactor.
class Compactor {
 public:
  virtual ~Compactor() = default;

  // Merges the blocks in dirs into one new block under dest.
  virtual Error Compact(const std::string& dest, const std::vector<std::string>& dirs) = 0;
  // The block directories under dir to compact next; empty when there is nothing to do.
  virtual Result<std::vector<std::string>> Plan(const std::string& dir) const = 0;
  // Writes the samples of b at mint <= t < maxt as a new level-1 block [mint, maxt] under dest.
  // maxt is exclusive so that adjacent ranges [a, b] and [b, c] never both hold a sample at b:
  // chunks that straddle the bounds are written re-encoded with the samples inside them only, and
  // a series left without samples is not written. To write everything up to and including a time
  // t, pass t + 1; a block ending at the largest time, past which no end lies, holds it too.
  virtual Error Write(const std::string& dest, BlockReader& b, int64_t mint, int64_t maxt) = 0;
};

// The last time that a block written over [mint, maxt) holds (see Write): maxt - 1, or maxt itself
// when it is the largest time. Never below INT64_MIN.
inline int64_t blockLastTime(int64_t maxt) {
  return maxt == std::numeric_limits<int64_t>::max() || maxt == std::numeric_limits<int64_t>::min() ? maxt
                                                                                                      : maxt - 1;
}

// The compactor's metrics. ran, failed and duration count every block written; the chunk
// histograms only the chunks of level-1 blocks.
struct compactorMetrics {
  std::shared_ptr<velmora::Counter> ran;
  std::shared_ptr<velmora::Counter> failed;
  std::shared_ptr<velmora::Histogram> duration;
  std::shared_ptr<velmora::Histogram> chunkSize;
  std::shared_ptr<velmora::Histogram> chunkSamples;
  std::shared_ptr<velmora::Histogram> chunkRange;
};

// Creates the metrics and, when r is not null, registers them with MustRegister.
compactorMetrics newCompactorMetrics(velmora::Registerer* r);

class LeveledCompactor final : public Compactor {
 public:
  // Opens each directory as a block (closed again on every exit), merges them in the given order
  // with their metas merged by compactBlockMetas, and writes the result under dest.
  Error Compact(const std::string& dest, const std::vector<std::string>& dirs) override;
  Result<std::vector<std::string>> Plan(const std::string& dir) const override;
  Error Write(const std::string& dest, BlockReader& b, int64_t mint, int64_t maxt) override;

  // The planning steps over metas already read. Blocks merged into another one (mergedInto) are left
  // out: merging one again would hold its samples twice.
  Result<std::vector<std::string>> plan(std::vector<dirMeta> dms) const;
  std::vector<dirMeta> selectDirs(const std::vector<dirMeta>& ds) const;

  // Writes the merge of blocks as the block of meta (whose statistics it fills) into
  // dest/<ULID>, through dest/<ULID>.tmp, which a failure removes. With keep set, only the samples
  // in that closed range are written.
  Error write(const std::string& dest, BlockMeta* meta, const std::vector<BlockReader*>& blocks,
              std::optional<Interval> keep = std::nullopt);
  // Streams the series of blocks, merged in label-set order (series of one label set chained,
  // earlier blocks first), into the writers, without the deleted samples (and, with keep set,
  // without those outside it). Counts what it writes in meta's statistics.
  Error populateBlock(const std::vector<BlockReader*>& blocks, BlockMeta* meta, IndexWriter& indexw,
                      ChunkWriter& chunkw, std::optional<Interval> keep = std::nullopt);

  const std::vector<int64_t>& ranges() const { return ranges_; }
  const compactorMetrics& metrics() const { return metrics_; }

 private:
  friend Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(
      velmora::Registerer* r, std::shared_ptr<platform::Logger> logger, std::vector<int64_t> ranges,
      std::shared_ptr<chunks::Pool> pool);
  LeveledCompactor() = default;

  compactorMetrics metrics_;
  std::shared_ptr<platform::Logger> logger_;
  std::vector<int64_t> ranges_;
  std::shared_ptr<chunks::Pool> chunkPool_;
};

// A compactor over the ascending block durations ranges (at least one: "at least one range must be
// provided"), its metrics registered with r when r is not null. A null pool is replaced by a new
// one; a null logger by the no-op logger.
Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(velmora::Registerer* r,
                                                              std::shared_ptr<platform::Logger> logger,
                                                              std::vector<int64_t> ranges,
                                                              std::shared_ptr<chunks::Pool> pool);

// Groups consecutive blocks that lie wholly inside one window [t0, t0+tr], t0 a multiple of tr at or
// below the block's MinTime. A block that passes the end of its own window belongs to no group.
std::vector<std::vector<dirMeta>> splitByRange(const std::vector<dirMeta>& ds, int64_t tr);

// Whether a was merged into b: a is among b's sources, a's sources are some of b's, or b is a later
// rewrite of a (the same sources and range, a greater ULID). Such a block is the leftover of a
// compaction that did not get to delete it; b holds its data.
bool mergedInto(const BlockMeta& a, const BlockMeta& b);

// The meta of the block merged from blocks (in plan order): first MinTime, last MaxTime, the highest
// level plus one, and the union of the sources sorted ascending; statistics empty.
BlockMeta compactBlockMetas(const ULID& uid, const std::vector<const BlockMeta*>& blocks);

}  // namespace quildra
