/*
 * Chooses which blocks on disk to merge next, and writes new blocks either from such a merge or
 * from one reader cut to a time range. Planning reads the metas, drops leftovers of earlier
 * merges, sorts by start time and looks for a full window, then for a block with many deletions.
 * Compact and Write both end in write, which fills a temporary directory through populateBlock and
 * renames it once it is complete. populateBlock pulls series from a chain of pairwise mergers, so
 * blocks must arrive in time order for the chunks of a series to come out in that order.
 */
#include "quildra/compact.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "platform/fs.h"
#include "quildra/block.h"
#include "quildra/chunks/xor.h"
#include "quildra/compact_internal.h"
#include "quildra/files.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/multi_error.h"
#include "quildra/postings.h"

namespace quildra {

namespace {

// Floor division: windows of negative times start at or below them.
int64_t FloorDiv(int64_t a, int64_t b) {
  // Integer division truncates toward zero, so a negative inexact quotient has to go down by one.
  // For a = -5 and b = 10, q is 0 with remainder -5, the signs differ, and the result is -1; the
  // window then starts at -10, not at 0.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

// With minSize 2, steps 3 and stepSize 5 the result is 2, 10, 50. A steps of zero or less gives an
// empty list; the clamp keeps a negative count from turning into a huge unsigned reserve.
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

compactorMetrics newCompactorMetrics(velmora::Registerer* r) {
  compactorMetrics m;
  m.ran = velmora::NewCounter({
      .Name = "quildra_compactions_total",
      .Help = "Total number of compactions that were executed for the partition.",
  });
  m.failed = velmora::NewCounter({
      .Name = "quildra_compactions_failed_total",
      .Help = "Total number of compactions that failed for the partition.",
  });
  m.duration = velmora::NewHistogram({
      .Name = "quildra_compaction_duration",
      .Help = "Duration of compaction runs.",
      .Buckets = velmora::ExponentialBuckets(1, 2, 10),
  });
  m.chunkSize = velmora::NewHistogram({
      .Name = "quildra_compaction_chunk_size",
      .Help = "Final size of chunks on their first compaction",
      .Buckets = velmora::ExponentialBuckets(32, 1.5, 12),
  });
  m.chunkSamples = velmora::NewHistogram({
      .Name = "quildra_compaction_chunk_samples",
      .Help = "Final number of samples on their first compaction",
      .Buckets = velmora::ExponentialBuckets(4, 1.5, 12),
  });
  m.chunkRange = velmora::NewHistogram({
      .Name = "quildra_compaction_chunk_range",
      .Help = "Final time range of chunks on their first compaction",
      .Buckets = velmora::ExponentialBuckets(100, 4, 10),
  });
  // A null r only skips the registration. The metrics exist either way, so write can update them
  // without a null check.
  if (r != nullptr) r->MustRegister({m.ran, m.failed, m.duration, m.chunkRange, m.chunkSamples, m.chunkSize});
  return m;
}

Result<std::unique_ptr<LeveledCompactor>> NewLeveledCompactor(velmora::Registerer* r,
                                                              std::shared_ptr<platform::Logger> logger,
                                                              std::vector<int64_t> ranges,
                                                              std::shared_ptr<chunks::Pool> pool) {
  // plan reads the element at half the size of ranges_, which needs at least one entry.
  if (ranges.empty()) return platform::Fail(Error::New("at least one range must be provided"));
  // The constructor is private and open to this friend function only, so make_unique could not
  // call it.
  std::unique_ptr<LeveledCompactor> c(new LeveledCompactor());
  c->logger_ = logger ? std::move(logger) : platform::NopLogger();
  c->ranges_ = std::move(ranges);
  c->chunkPool_ = pool ? std::move(pool) : chunks::NewPool();
  c->metrics_ = newCompactorMetrics(r);
  return c;
}

// One unreadable meta fails the whole plan: without it a block could not be recognised as merged
// into another, or as standing in the middle of a group.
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

bool mergedInto(const BlockMeta& a, const BlockMeta& b) {
  // plan compares each block with the full list, itself included, so equal ULIDs must not count as
  // a merge.
  if (a.ulid == b.ulid) return false;
  const std::vector<ULID>& bs = b.Compaction.Sources;
  // Write lists a level-1 block as its own source, and merging unites the sources, so a block
  // merged straight from a carries a's ULID here.
  if (std::find(bs.begin(), bs.end(), a.ulid) != bs.end()) return true;
  const std::vector<ULID>& as = a.Compaction.Sources;
  // A block rewritten alone (for its deletions) keeps its sources and range: the later one wins.
  if (as == bs && a.MinTime == b.MinTime && a.MaxTime == b.MaxTime) return a.ulid < b.ulid;
  // What remains is the strict subset test: sources {1, 2} are covered by {1, 2, 3}, while {1, 4}
  // are not. An empty list has to be refused first, since all_of holds for an empty range and
  // would mark the block as merged into any other.
  if (as.empty() || as.size() >= bs.size()) return false;
  return std::all_of(as.begin(), as.end(),
                     [&](const ULID& s) { return std::find(bs.begin(), bs.end(), s) != bs.end(); });
}

Result<std::vector<std::string>> LeveledCompactor::plan(std::vector<dirMeta> dms) const {
  // All flags are set before anything is erased. If a went into b and b into c, a may be
  // recognisable only through b, so b must still be in the list when a is checked.
  std::vector<bool> merged(dms.size(), false);
  for (size_t i = 0; i < dms.size(); i++) {
    for (size_t j = 0; j < dms.size() && !merged[i]; j++) merged[i] = mergedInto(dms[i].meta, dms[j].meta);
  }
  // Going backwards keeps the indices still to be visited in step with merged, because an erase
  // shifts only the elements behind it.
  for (size_t i = dms.size(); i-- > 0;) {
    if (merged[i]) dms.erase(dms.begin() + static_cast<ptrdiff_t>(i));
  }
  // selectDirs and splitByRange both depend on this order, and so does the newest-first pass
  // below.
  std::sort(dms.begin(), dms.end(),
            [](const dirMeta& a, const dirMeta& b) { return a.meta.MinTime < b.meta.MinTime; });

  std::vector<std::string> res;
  // A group to merge takes precedence over rewriting a block for its deletions; merging applies
  // the deletions of its blocks as well.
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
    // The order is checked first because a reversed range would wrap to a huge unsigned span. The
    // first block shorter than the middle range ends the search, so older blocks behind it are not
    // looked at.
    if (meta.MaxTime < meta.MinTime || span < static_cast<uint64_t>(middle)) break;
    // The added one avoids a division by zero for a block without series. With 99 series, 6
    // tombstones give 0.06 and select the block, while 5 give 0.05 and do not.
    const double ratio =
        static_cast<double>(meta.Stats.NumTombstones) / (static_cast<double>(meta.Stats.NumSeries) + 1);
    if (ratio > 0.05) {
      // A single directory is a valid plan: Compact rewrites the block alone, with the same
      // sources and range, and mergedInto then recognises the old one by its smaller ULID.
      res.push_back(it->dir);
      return res;
    }
  }
  return res;
}

// Expects ds sorted by MinTime. Ranges are tried in their stored order from the second one on, the
// first being no merge target, and the earliest ready group wins.
std::vector<dirMeta> LeveledCompactor::selectDirs(const std::vector<dirMeta>& ds) const {
  if (ranges_.size() < 2 || ds.empty()) return {};
  // Start of the newest block, used to tell whether time has moved past a group.
  const int64_t highTime = ds.back().meta.MinTime;
  for (size_t r = 1; r < ranges_.size(); r++) {
    const int64_t iv = ranges_[r];
    for (auto& group : splitByRange(ds, iv)) {
      if (group.size() < 2) continue;
      const BlockMeta& first = group.front().meta;
      const BlockMeta& last = group.back().meta;
      // A group is ready when it spans the full window or when the newest block starts at or after
      // its end. With iv = 60, blocks [0, 20] and [20, 40] alone must wait, as 40 is neither the
      // full span nor at most 20; once a block [60, 80] exists they are merged. The 128-bit
      // subtraction cannot overflow.
      if (static_cast<__int128>(last.MaxTime) - first.MinTime == iv || last.MaxTime <= highTime)
        return std::move(group);
    }
  }
  return {};
}

std::vector<std::vector<dirMeta>> splitByRange(const std::vector<dirMeta>& ds, int64_t tr) {
  std::vector<std::vector<dirMeta>> splits;
  // A zero range would divide by zero in FloorDiv, and a negative one has no window.
  if (tr <= 0) return splits;
  // Window bounds in 128 bits: near the int64 extremes they do not fit 64.
  const auto inWindow = [tr](const BlockMeta& m, __int128 t0) {
    return m.MinTime >= t0 && static_cast<__int128>(m.MaxTime) <= t0 + tr;
  };
  for (size_t i = 0; i < ds.size();) {
    // With tr = 60, a MinTime of 130 gives the window 120 to 180, and one of -10 gives -60 to 0.
    const __int128 t0 = static_cast<__int128>(FloorDiv(ds[i].meta.MinTime, tr)) * tr;
    // A block that passes the end of its window belongs to no group.
    if (!inWindow(ds[i].meta, t0)) {
      i++;
      continue;
    }
    std::vector<dirMeta> group;
    // The first block is known to fit, so i advances at least once and the outer loop ends. A
    // block crossing the window's end also cuts a group: for tr = 60, [0, 20], [20, 70], [40, 60]
    // yield two groups of one block each.
    for (; i < ds.size() && inWindow(ds[i].meta, t0); i++) group.push_back(ds[i]);
    splits.push_back(std::move(group));
  }
  return splits;
}

BlockMeta compactBlockMetas(const ULID& uid, const std::vector<const BlockMeta*>& blocks) {
  BlockMeta res;
  res.ulid = uid;
  // front and back need at least one block; without any, the meta carries just its ULID.
  if (blocks.empty()) return res;
  // The bounds are taken from the ends of the list without a search, so the caller must pass the
  // blocks in time order.
  res.MinTime = blocks.front()->MinTime;
  res.MaxTime = blocks.back()->MaxTime;
  int level = 0;
  for (const BlockMeta* b : blocks) {
    level = std::max(level, b->Compaction.Level);
    res.Compaction.Sources.insert(res.Compaction.Sources.end(), b->Compaction.Sources.begin(),
                                  b->Compaction.Sources.end());
  }
  res.Compaction.Level = level + 1;
  // unique removes only neighbouring duplicates, so the sort must come first. The fixed order also
  // lets mergedInto compare two source lists with ==.
  std::sort(res.Compaction.Sources.begin(), res.Compaction.Sources.end());
  res.Compaction.Sources.erase(std::unique(res.Compaction.Sources.begin(), res.Compaction.Sources.end()),
                               res.Compaction.Sources.end());
  return res;
}

namespace {

// The text of a block reader in error messages: a persisted block's ULID, else its position.
std::string readerName(BlockReader* b, size_t i) {
  if (const auto* blk = dynamic_cast<const Block*>(b)) return blk->String();
  return platform::Format("#%d", i);
}

// Both ranges are closed, so touching counts: a chunk over [10, 20] overlaps [20, 30].
bool overlaps(const ChunkMeta& c, int64_t mint, int64_t maxt) {
  return c.MinTime <= maxt && mint <= c.MaxTime;
}

// Encodes c again with its samples that lie outside deleted and, with keep set, inside keep. Its
// bounds become those of the samples kept; false when none is kept (c is then left without chunk).
// The old chunk goes back to pool.
Result<bool> reencode(ChunkMeta& c, const Intervals& deleted, const std::optional<Interval>& keep,
                      chunks::Pool& pool) {
  std::unique_ptr<chunks::Iterator> it = c.Chunk->Iterator();
  if (!deleted.empty()) it = std::make_unique<deletedIterator>(std::move(it), deleted);
  std::shared_ptr<chunks::XORChunk> nc = chunks::NewXORChunk();
  Result<std::unique_ptr<chunks::Appender>> app = nc->Appender();
  if (!app) return platform::Fail(app.error());
  int n = 0;
  int64_t mint = 0, maxt = 0;
  while (it->Next()) {
    const auto [t, v] = it->At();
    if (keep && !keep->inBounds(t)) continue;
    if (Error err = (*app)->Append(t, v)) return platform::Fail(err);
    // The bounds rely on samples coming in time order. From samples at 10, 20, 30 and 40, with
    // [10, 15] deleted and keep [0, 30], the new bounds are 20 and 30.
    if (n++ == 0) mint = t;
    maxt = t;
  }
  // Next also returns false on a failure. Without this check a chunk that broke off midway would
  // be replaced by a shortened one.
  if (Error err = it->Err()) return platform::Fail(err);
  // Handed back only after iteration has ended, as the iterator reads from this chunk. On the
  // error returns above, c still has its old chunk.
  pool.Put(std::move(c.Chunk));
  if (n == 0) return false;
  c.Chunk = std::move(nc);
  c.MinTime = mint;
  c.MaxTime = maxt;
  return true;
}

// Re-encodes the chunks of one series that deletions or keep cut into, and drops those left empty.
Error rewriteChunks(std::vector<ChunkMeta>& chks, const Intervals& deleted,
                    const std::optional<Interval>& keep, chunks::Pool& pool) {
  // Chunks are compacted in place: r reads, w marks the next slot to fill, and w falls behind r
  // once a chunk is dropped.
  size_t w = 0;
  for (size_t r = 0; r < chks.size(); r++) {
    ChunkMeta& c = chks[r];
    // Only the span from the first to the last deletion is tested, which needs sorted intervals. A
    // chunk lying in a gap between two deletions is re-encoded too, losing no sample.
    const bool cutByDeletion = !deleted.empty() && overlaps(c, deleted.front().Mint, deleted.back().Maxt);
    const bool cutByKeep = keep && !(keep->Mint <= c.MinTime && c.MaxTime <= keep->Maxt);
    if (cutByDeletion || cutByKeep) {
      Result<bool> kept = reencode(c, deleted, keep, pool);
      if (!kept) return kept.error();
      if (!*kept) continue;
    }
    if (w != r) chks[w] = std::move(c);
    w++;
  }
  chks.resize(w);
  return Error();
}

}  // namespace

// False means either the end or a failure, which err_ tells apart. A series whose chunks are all
// deleted is still returned, with an empty chunk list, and populateBlock skips it.
bool compactionSeriesSet::Next() {
  if (!p_->Next()) return false;
  const uint64_t ref = p_->At();
  intervals_ = tombstones_.Get(ref);
  if (Error err = index_.Series(ref, &l_, &c_)) {
    err_ = platform::Wrapf(err, "get series %d", ref);
    return false;
  }
  if (!intervals_.empty()) {
    // Fully deleted chunks go before their data is fetched; those deleted in part stay for
    // rewriteChunks to cut.
    std::erase_if(c_, [&](const ChunkMeta& c) {
      return Interval{c.MinTime, c.MaxTime}.isSubrange(intervals_);
    });
  }
  for (ChunkMeta& c : c_) {
    // A chunk that took samples since its meta was read would carry them past the meta's bounds,
    // where neither the cut to the range nor the deletions look.
    Result<std::shared_ptr<chunks::Chunk>> chk =
        growing_ != nullptr ? growing_->ChunkAsOf(c.Ref, c.MaxTime) : chunks_.Chunk(c.Ref);
    if (!chk) {
      err_ = platform::Wrapf(chk.error(), "chunk %d not found", c.Ref);
      return false;
    }
    c.Chunk = std::move(*chk);
  }
  return true;
}

Result<std::unique_ptr<compactionMerger>> newCompactionMerger(std::unique_ptr<compactionSet> a,
                                                              std::unique_ptr<compactionSet> b) {
  std::unique_ptr<compactionMerger> c(new compactionMerger(std::move(a), std::move(b)));
  // Position both sets on their first series.
  c->aok_ = c->a_->Next();
  // Next reads the current series of both sets before it advances them, so each must already stand
  // on one.
  c->bok_ = c->b_->Next();
  // Otherwise a set that failed on its first step would pass for an empty one.
  if (Error err = c->Err()) return platform::Fail(err);
  return c;
}

Error compactionMerger::Err() const {
  if (Error err = a_->Err()) return err;
  return b_->Err();
}

// Moves the chunks of the current series to the end of c_ and then advances s, so labels and
// intervals must be copied out of s beforehand.
void compactionMerger::take(compactionSet& s, bool& ok) {
  compactionSeries cur = s.At();
  for (ChunkMeta& c : cur.chks) c_.push_back(std::move(c));
  cur.chks.clear();
  ok = s.Next();
}

bool compactionMerger::Next() {
  if (!aok_ && !bok_) return false;
  // A failure in one set ends the merge, so the other is not drained as if the failed one had
  // simply run out.
  if (Err()) return false;

  int d;
  if (!aok_) {
    d = 1;
  } else if (!bok_) {
    d = -1;
  } else {
    // The smaller label set goes first: a negative d takes from a, a positive one from b, and zero
    // joins the two. An exhausted set has its sign forced above.
    d = labels::Compare(a_->At().l, b_->At().l);
  }
  c_.clear();
  if (d > 0) {
    compactionSeries s = b_->At();
    l_ = s.l;
    intervals_ = s.intervals;
    take(*b_, bok_);
  } else if (d < 0) {
    compactionSeries s = a_->At();
    l_ = s.l;
    intervals_ = s.intervals;
    take(*a_, aok_);
  } else {
    compactionSeries sa = a_->At();
    compactionSeries sb = b_->At();
    l_ = sa.l;
    intervals_ = sa.intervals;
    // The joined deletions later apply to the chunks of both sides.
    for (const Interval& itv : sb.intervals) intervals_.add(itv);
    // Taking a first puts its chunks ahead of b's. Both sets must advance, or the same label set
    // would come out twice.
    take(*a_, aok_);
    take(*b_, bok_);
  }
  return true;
}

Error instrumentedChunkWriter::WriteChunks(std::span<ChunkMeta> chunks) {
  for (const ChunkMeta& c : chunks) {
    size_->Observe(static_cast<double>(c.Chunk->Bytes().size()));
    samples_->Observe(static_cast<double>(c.Chunk->NumSamples()));
    // In floating point: the difference of two int64 times can exceed int64.
    trange_->Observe(static_cast<double>(c.MaxTime) - static_cast<double>(c.MinTime));
  }
  return w_->WriteChunks(chunks);
}

Error LeveledCompactor::Write(const std::string& dest, BlockReader& b, int64_t mint, int64_t maxt) {
  BlockMeta meta;
  meta.ulid = ULID::Now();
  meta.MinTime = mint;
  meta.MaxTime = maxt;
  meta.Compaction.Level = 1;
  meta.Compaction.Sources = {meta.ulid};
  // [mint, maxt) as a closed interval; nothing lies below INT64_MIN.
  const Interval keep =
      maxt == INT64_MIN ? Interval{INT64_MAX, INT64_MIN} : Interval{mint, blockLastTime(maxt)};
  // For mint 0 and maxt 100, keep is [0, 99] while the meta says 0 to 100. A maxt of INT64_MIN
  // gives a reversed interval that holds no time, so nothing is written.
  return write(dest, &meta, {&b}, keep);
}

Error LeveledCompactor::Compact(const std::string& dest, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return Error::New("no blocks to compact");
  std::vector<std::shared_ptr<Block>> blocks;
  blocks.reserve(dirs.size());
  // The source blocks are only read: a failure to close one does not undo the new block, so it is
  // not reported (the caller would keep both and find them overlapping).
  struct closer {
    std::vector<std::shared_ptr<Block>>& blocks;
    // The guard is declared after blocks and therefore runs while the vector still exists. It also
    // covers an OpenBlock failure halfway, closing those already opened.
    ~closer() { closeAll(blocks); }
  } closeBlocks{blocks};

  std::vector<BlockMeta> metas;
  metas.reserve(dirs.size());
  for (const std::string& d : dirs) {
    Result<std::shared_ptr<Block>> b = OpenBlock(d, chunkPool_);
    if (!b) return b.error();
    blocks.push_back(std::move(*b));
    metas.push_back(blocks.back()->Meta());
  }
  // Pointers into metas are taken only after the loop above has stopped adding to it.
  std::vector<const BlockMeta*> metaPtrs;
  std::vector<BlockReader*> readers;
  for (size_t i = 0; i < blocks.size(); i++) {
    metaPtrs.push_back(&metas[i]);
    readers.push_back(blocks[i].get());
  }
  BlockMeta meta = compactBlockMetas(ULID::Now(), metaPtrs);
  return write(dest, &meta, readers);
}

Error LeveledCompactor::write(const std::string& dest, BlockMeta* meta,
                              const std::vector<BlockReader*>& blocks, std::optional<Interval> keep) {
  logger_->Log("level", "info", "msg", "compact blocks", "count", blocks.size(), "mint", meta->MinTime,
               "maxt", meta->MaxTime);
  const auto start = std::chrono::steady_clock::now();

  const std::string dir = platform::JoinPath(dest, meta->ulid.String());
  const std::string tmp = dir + ".tmp";
  Error err = [&]() -> Error {
    // Files left in a directory of this name would otherwise end up in the new block.
    if (Error e = platform::RemoveAll(tmp)) return e;
    if (Error e = platform::MkdirAll(tmp, 0777)) return e;

    Result<std::unique_ptr<ChunkWriter>> cw = newChunkWriter(chunkDir(tmp));
    if (!cw) return platform::Wrap(cw.error(), "open chunk writer");
    std::unique_ptr<ChunkWriter> chunkw = std::move(*cw);
    // Later levels use the plain writer, so the histograms describe chunks as they were first
    // written.
    if (meta->Compaction.Level == 1) {
      chunkw = std::make_unique<instrumentedChunkWriter>(std::move(chunkw), metrics_.chunkSize,
                                                         metrics_.chunkSamples, metrics_.chunkRange);
    }
    Result<std::unique_ptr<IndexWriter>> indexw = newIndexWriter(tmp);
    if (!indexw) return platform::Wrap(indexw.error(), "open index writer");

    if (Error e = populateBlock(blocks, meta, **indexw, *chunkw, keep))
      return platform::Wrap(e, "write compaction");
    // Has to follow populateBlock, which fills in the statistics stored here.
    if (Error e = writeMetaFile(tmp, *meta)) return platform::Wrap(e, "write merged meta");
    if (Error e = chunkw->Close()) return platform::Wrap(e, "close chunk writer");
    if (Error e = (*indexw)->Close()) return platform::Wrap(e, "close index writer");
    // The deletions have already been applied to the chunks, so the new block starts with no
    // tombstones.
    if (Error e = writeTombstoneFile(tmp, memTombstones()))
      return platform::Wrap(e, "write new tombstones file");

    // The directory is synced before the rename, so its entries are flushed before the block gets
    // its final name.
    Result<platform::File> df = fileutil::OpenDir(tmp);
    if (!df) return platform::Wrap(df.error(), "open temporary block dir");
    Error serr = fileutil::Fsync(*df);
    // Closed before either result is checked, so that a failed sync does not leave the directory
    // open.
    Error cerr = df->Close();
    if (serr) return platform::Wrap(serr, "sync temporary dir file");
    if (cerr) return platform::Wrap(cerr, "close temporary dir file");

    if (Error e = renameFile(tmp, dir)) {
      // The rename may have happened before the directory sync failed: a block reported as not
      // written must not stay behind under its name, or the next attempt would overlap it.
      platform::RemoveAll(dir);
      return platform::Wrap(e, "rename block dir");
    }
    return Error();
  }();
  // The writers are gone by now; a partial block never stays behind.
  if (err) platform::RemoveAll(tmp);

  if (err) metrics_.failed->Inc();
  // Failed runs count here too, so ran includes those counted in failed.
  metrics_.ran->Inc();
  metrics_.duration->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return err;
}

Error LeveledCompactor::populateBlock(const std::vector<BlockReader*>& blocks, BlockMeta* meta,
                                      IndexWriter& indexw, ChunkWriter& chunkw,
                                      std::optional<Interval> keep) {
  std::vector<std::unique_ptr<IndexReader>> indexrs;
  std::vector<std::unique_ptr<ChunkReader>> chunkrs;
  std::vector<std::unique_ptr<TombstoneReader>> tombrs;

  // Everything that views the readers (sets, chunks) lives inside and is gone before they close.
  Error err = [&]() -> Error {
    StringSet allSymbols;
    allSymbols.reserve(65536);
    std::unique_ptr<compactionSet> set;
    for (size_t i = 0; i < blocks.size(); i++) {
      BlockReader* b = blocks[i];
      Result<std::unique_ptr<IndexReader>> ir = b->Index();
      if (!ir) return platform::Wrapf(ir.error(), "open index reader for block %s", readerName(b, i));
      // The reference stays valid while the vector grows, since only the owning pointer moves, not
      // the reader it points to.
      IndexReader& indexr = *indexrs.emplace_back(std::move(*ir));
      Result<std::unique_ptr<ChunkReader>> cr = b->Chunks();
      if (!cr) return platform::Wrapf(cr.error(), "open chunk reader for block %s", readerName(b, i));
      ChunkReader& chunkr = *chunkrs.emplace_back(std::move(*cr));
      Result<std::unique_ptr<TombstoneReader>> tr = b->Tombstones();
      if (!tr) return platform::Wrapf(tr.error(), "open tombstone reader for block %s", readerName(b, i));
      TombstoneReader& tombr = *tombrs.emplace_back(std::move(*tr));

      Result<StringSet> symbols = indexr.Symbols();
      if (!symbols) return platform::Wrap(symbols.error(), "read symbols");
      // The union is collected over all blocks before any series is read, because the index writer
      // gets the symbols first. Strings used only by series dropped later can remain in it.
      allSymbols.merge(*symbols);

      Result<std::unique_ptr<Postings>> all = indexr.Postings(allPostingsKey.Name, allPostingsKey.Value);
      if (!all) return all.error();
      auto s = std::make_unique<compactionSeriesSet>(indexr, chunkr, tombr,
                                                     indexr.SortedPostings(std::move(*all)));
      if (set == nullptr) {
        set = std::move(s);
        continue;
      }
      // The chain grows to the left: blocks 0 and 1 are merged, and that result with 2. The
      // accumulated set is the first argument, which keeps chunks of earlier blocks in front.
      Result<std::unique_ptr<compactionMerger>> merged = newCompactionMerger(std::move(set), std::move(s));
      if (!merged) return merged.error();
      set = std::move(*merged);
    }

    std::unique_ptr<memPostings> postings = newMemPostings();
    absl::flat_hash_map<std::string, StringSet> values;
    if (Error e = indexw.AddSymbols(allSymbols)) return platform::Wrap(e, "add symbols");

    // Numbers the series written. It advances only at the end of the loop body, so skipped series
    // leave no gap, and the index entry and the postings share one number.
    uint64_t i = 0;
    std::vector<ChunkMeta> chks;
    while (set != nullptr && set->Next()) {
      compactionSeries s = set->At();
      chks.clear();
      for (ChunkMeta& c : s.chks) chks.push_back(std::move(c));
      s.chks.clear();
      if (chks.empty()) continue;
      if (Error e = rewriteChunks(chks, s.intervals, keep, *chunkPool_)) return e;
      // Cutting to keep or to the deletions may have removed the last chunk; such a series adds no
      // label values, postings or statistics.
      if (chks.empty()) continue;

      if (Error e = chunkw.WriteChunks(chks)) return platform::Wrap(e, "write chunks");
      if (Error e = indexw.AddSeries(i, s.l, chks)) return platform::Wrap(e, "add series");

      meta->Stats.NumChunks += chks.size();
      meta->Stats.NumSeries++;
      // Samples must be counted before the next line gives the chunks back to the pool.
      for (const ChunkMeta& c : chks) meta->Stats.NumSamples += static_cast<uint64_t>(c.Chunk->NumSamples());
      for (ChunkMeta& c : chks) chunkPool_->Put(std::move(c.Chunk));

      for (const labels::Label& l : s.l) values[l.Name].insert(l.Value);
      postings->add(i, s.l);
      i++;
    }
    if (set != nullptr) {
      // The loop ends the same way on a failure as at the end of the data; without this check a
      // truncated block would be reported as written.
      if (Error e = set->Err()) return platform::Wrap(e, "iterate compaction set");
    }

    std::vector<std::string> vals;
    vals.reserve(256);
    for (const auto& [name, vs] : values) {
      vals.assign(vs.begin(), vs.end());
      if (Error e = indexw.WriteLabelIndex({name}, vals)) return platform::Wrap(e, "write label index");
    }
    // Postings can be written only now, when every series has its number.
    for (const labels::Label& k : postings->keys()) {
      std::unique_ptr<Postings> p = postings->get(k.Name, k.Value);
      if (Error e = indexw.WritePostings(k.Name, k.Value, *p)) return platform::Wrap(e, "write postings");
    }
    return Error();
  }();
  Error cerr = closeAll(indexrs, chunkrs, tombrs);
  // The readers are closed whatever the outcome. An error from the merge takes precedence, and a
  // failed close alone still fails the block.
  return err ? err : cerr;
}

}  // namespace quildra
