#include "quildra/compact.h"

#include <algorithm>

#include "quildra/files.h"

namespace quildra {

namespace {

// Floor division: windows of negative times start at or below them.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

std::vector<int64_t> ExponentialBlockRanges(int64_t minSize, int steps, int stepSize) {
  std::vector<int64_t> ranges;
  ranges.reserve(std::max(steps, 0));
  int64_t cur = minSize;
  for (int i = 0; i < steps; i++) {
    ranges.push_back(cur);
    cur *= stepSize;
  }
  return ranges;
}

Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(std::shared_ptr<platform::Logger> logger,
                                                              std::vector<int64_t> ranges,
                                                              std::shared_ptr<chunks::Pool> pool) {
  if (ranges.empty()) return platform::Fail(Error::New("at least one range must be provided"));
  std::unique_ptr<LeveledCompactor> c(new LeveledCompactor());
  c->logger_ = logger ? std::move(logger) : platform::NopLogger();
  c->ranges_ = std::move(ranges);
  c->chunkPool_ = pool ? std::move(pool) : chunks::NewPool();
  return c;
}

Result<std::vector<std::string>> LeveledCompactor::Plan(const std::string& dir) const {
  auto dirs = blockDirs(dir);
  if (!dirs) return platform::Fail(dirs.error());
  std::vector<dirMeta> dms;
  dms.reserve(dirs->size());
  for (const std::string& d : *dirs) {
    auto meta = readMetaFile(d);
    if (!meta) return platform::Fail(meta.error());
    dms.push_back(dirMeta{d, std::move(*meta)});
  }
  return plan(std::move(dms));
}

Result<std::vector<std::string>> LeveledCompactor::plan(std::vector<dirMeta> dms) const {
  std::sort(dms.begin(), dms.end(),
            [](const dirMeta& a, const dirMeta& b) { return a.meta.MinTime < b.meta.MinTime; });

  std::vector<std::string> res;
  if (std::vector<dirMeta> group = selectDirs(dms); !group.empty()) {
    for (const dirMeta& dm : group) res.push_back(dm.dir);
    return res;
  }

  // A large enough block whose deletions are worth rewriting it for, newest first.
  const int64_t middle = ranges_[ranges_.size() / 2];
  for (auto it = dms.rbegin(); it != dms.rend(); ++it) {
    const BlockMeta& meta = it->meta;
    // Unsigned-safe span: the difference of two int64 times can exceed int64.
    const uint64_t span = static_cast<uint64_t>(meta.MaxTime) - static_cast<uint64_t>(meta.MinTime);
    if (meta.MaxTime < meta.MinTime || span < static_cast<uint64_t>(middle)) break;
    const double ratio =
        static_cast<double>(meta.Stats.NumTombstones) / (static_cast<double>(meta.Stats.NumSeries) + 1);
    if (ratio > 0.05) {
      res.push_back(it->dir);
      return res;
    }
  }
  return res;
}

std::vector<dirMeta> LeveledCompactor::selectDirs(const std::vector<dirMeta>& ds) const {
  if (ranges_.size() < 2 || ds.empty()) return {};
  const int64_t highTime = ds.back().meta.MinTime;
  for (size_t r = 1; r < ranges_.size(); r++) {
    const int64_t iv = ranges_[r];
    for (auto& group : splitByRange(ds, iv)) {
      if (group.size() < 2) continue;
      const BlockMeta& first = group.front().meta;
      const BlockMeta& last = group.back().meta;
      if (static_cast<__int128>(last.MaxTime) - first.MinTime == iv || last.MaxTime <= highTime)
        return std::move(group);
    }
  }
  return {};
}

std::vector<std::vector<dirMeta>> splitByRange(const std::vector<dirMeta>& ds, int64_t tr) {
  std::vector<std::vector<dirMeta>> splits;
  if (tr <= 0) return splits;
  // Window bounds in 128 bits: near the int64 extremes they do not fit 64.
  const auto inWindow = [tr](const BlockMeta& m, __int128 t0) {
    return m.MinTime >= t0 && static_cast<__int128>(m.MaxTime) <= t0 + tr;
  };
  for (size_t i = 0; i < ds.size();) {
    const __int128 t0 = static_cast<__int128>(FloorDiv(ds[i].meta.MinTime, tr)) * tr;
    // A block that passes the end of its window belongs to no group.
    if (!inWindow(ds[i].meta, t0)) {
      i++;
      continue;
    }
    std::vector<dirMeta> group;
    for (; i < ds.size() && inWindow(ds[i].meta, t0); i++) group.push_back(ds[i]);
    splits.push_back(std::move(group));
  }
  return splits;
}

BlockMeta compactBlockMetas(const ULID& uid, const std::vector<const BlockMeta*>& blocks) {
  BlockMeta res;
  res.ulid = uid;
  if (blocks.empty()) return res;
  res.MinTime = blocks.front()->MinTime;
  res.MaxTime = blocks.back()->MaxTime;
  int level = 0;
  for (const BlockMeta* b : blocks) {
    level = std::max(level, b->Compaction.Level);
    res.Compaction.Sources.insert(res.Compaction.Sources.end(), b->Compaction.Sources.begin(),
                                  b->Compaction.Sources.end());
  }
  res.Compaction.Level = level + 1;
  std::sort(res.Compaction.Sources.begin(), res.Compaction.Sources.end());
  res.Compaction.Sources.erase(std::unique(res.Compaction.Sources.begin(), res.Compaction.Sources.end()),
                               res.Compaction.Sources.end());
  return res;
}

}  // namespace quildra
