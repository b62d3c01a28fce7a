// The leveled compactor: which persisted blocks to merge next, and the merging and writing of blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "quildra/block_meta.h"
#include "quildra/chunks/chunk.h"

namespace quildra {

// steps durations, the first minSize and each next one stepSize times the previous.
std::vector<int64_t> ExponentialBlockRanges(int64_t minSize, int steps, int stepSize);

// A block directory and its meta.
struct dirMeta {
  std::string dir;
  BlockMeta meta;

  friend bool operator==(const dirMeta&, const dirMeta&) = default;
};

class LeveledCompactor {
 public:
  // The block directories under dir to compact next; empty when there is nothing to do.
  Result<std::vector<std::string>> Plan(const std::string& dir) const;

  // The planning steps over metas already read.
  Result<std::vector<std::string>> plan(std::vector<dirMeta> dms) const;
  std::vector<dirMeta> selectDirs(const std::vector<dirMeta>& ds) const;

  const std::vector<int64_t>& ranges() const { return ranges_; }

 private:
  friend Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(
      std::shared_ptr<platform::Logger> logger, std::vector<int64_t> ranges,
      std::shared_ptr<chunks::Pool> pool);
  LeveledCompactor() = default;

  std::shared_ptr<platform::Logger> logger_;
  std::vector<int64_t> ranges_;
  std::shared_ptr<chunks::Pool> chunkPool_;
};

// A compactor over the ascending block durations ranges (at least one: "at least one range must be
// provided"). A null pool is replaced by a new one; a null logger by the no-op logger.
Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(std::shared_ptr<platform::Logger> logger,
                                                              std::vector<int64_t> ranges,
                                                              std::shared_ptr<chunks::Pool> pool);

// Groups consecutive blocks that lie wholly inside one window [t0, t0+tr], t0 a multiple of tr at or
// below the block's MinTime. A block that passes the end of its own window belongs to no group.
std::vector<std::vector<dirMeta>> splitByRange(const std::vector<dirMeta>& ds, int64_t tr);

// The meta of the block merged from blocks (in plan order): first MinTime, last MaxTime, the highest
// level plus one, and the union of the sources sorted ascending; statistics empty.
BlockMeta compactBlockMetas(const ULID& uid, const std::vector<const BlockMeta*>& blocks);

}  // namespace quildra
