/*
 * Serves one persisted block to many readers at once while it can be closed, deleted from and
 * snapshotted. Each reader handed out pairs the shared index or chunk reader, or the current
 * deletions, with a pendingRead that startRead has counted and doneRead gives back. Once closing_
 * is set no reader is added, and the shared readers are closed when pending_ is zero. Delete and
 * Snapshot take writeMu_ first and the other mutexes briefly inside it, so code holding pendingMu_
 * or mtx_ must not ask for writeMu_.
 */
#include "quildra/block.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "quildra/errors.h"
#include "quildra/files.h"
#include "quildra/multi_error.h"
#include "quildra/querier_internal.h"

namespace quildra {

// One pending reader of a block, released once: by release() or on destruction.
class pendingRead {
 public:
  // Does not count the reader itself: startRead must have succeeded on b just before, or doneRead
  // would take away a count that was never added.
  explicit pendingRead(Block* b) : b_(b) {}
  ~pendingRead() { release(); }
  // A copy would release the same count twice and let the block close under a reader still in use.
  pendingRead(const pendingRead&) = delete;
  pendingRead& operator=(const pendingRead&) = delete;

  void release() {
    // The pointer is cleared before doneRead runs, so an explicit Close followed by the destructor
    // releases once.
    if (b_ != nullptr) std::exchange(b_, nullptr)->doneRead();
  }

 private:
  Block* b_;
};

namespace {

// The block's index reader for one reader of the block.
class blockIndexReader final : public IndexReader {
 public:
  blockIndexReader(const IndexReader& ir, Block* b) : ir_(ir), pending_(b) {}

  // Gives back the count only; ir_ belongs to the block and other readers may be using it.
  Error Close() override {
    pending_.release();
    return Error();
  }
  Result<std::vector<std::vector<std::string>>> LabelIndices() const override { return ir_.LabelIndices(); }
  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
    return ir_.LabelValues(names);
  }
  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override {
    return ir_.Postings(name, value);
  }
  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
    return ir_.Series(ref, lset, chks);
  }
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    return ir_.SortedPostings(std::move(p));
  }
  Result<StringSet> Symbols() const override { return ir_.Symbols(); }

 private:
  const IndexReader& ir_;
  pendingRead pending_;
};

// The block's chunk reader for one reader of the block.
class blockChunkReader final : public ChunkReader {
 public:
  blockChunkReader(ChunkReader& cr, Block* b) : cr_(cr), pending_(b) {}

  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override { return cr_.Chunk(ref); }
  Error Close() override {
    pending_.release();
    return Error();
  }

 private:
  ChunkReader& cr_;
  pendingRead pending_;
};

// The deletions of the block as they were when the reader was made.
class blockTombstoneReader final : public TombstoneReader {
 public:
  blockTombstoneReader(std::shared_ptr<const memTombstones> t, Block* b) : t_(std::move(t)), pending_(b) {}

  Error Close() override {
    pending_.release();
    return Error();
  }
  Intervals Get(uint64_t ref) const override { return t_->Get(ref); }

 private:
  // Shared ownership keeps this map alive after Delete has put a new one in the block.
  std::shared_ptr<const memTombstones> t_;
  pendingRead pending_;
};

}  // namespace

std::string chunkDir(const std::string& dir) { return platform::JoinPath(dir, kChunksDirname); }

Block::Block(std::string dir, BlockMeta meta, std::unique_ptr<ChunkReader> chunkr,
             std::unique_ptr<IndexReader> indexr, std::shared_ptr<const memTombstones> tombstones)
    : dir_(std::move(dir)),
      chunkr_(std::move(chunkr)),
      indexr_(std::move(indexr)),
      meta_(std::move(meta)),
      tombstones_(std::move(tombstones)) {}

// Blocks until the last reader is released, so a thread must not destroy the block while it still
// holds one of its readers. The error of closing is dropped here; call Close to get it.
Block::~Block() { Close(); }

Result<std::shared_ptr<Block>> OpenBlock(const std::string& dir, std::shared_ptr<chunks::Pool> pool) {
  Result<BlockMeta> meta = readMetaFile(dir);
  if (!meta) return platform::Fail(meta.error());
  Result<std::unique_ptr<ChunkReader>> cr = newChunkReader(chunkDir(dir), std::move(pool));
  if (!cr) return platform::Fail(cr.error());
  Result<std::unique_ptr<IndexReader>> ir = newIndexReader(dir);
  if (!ir) {
    (*cr)->Close();
    return platform::Fail(ir.error());
  }
  Result<std::unique_ptr<memTombstones>> tr = readTombstones(dir);
  if (!tr) {
    closeAll(*cr, *ir);
    return platform::Fail(tr.error());
  }
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  return std::shared_ptr<Block>(
      new Block(dir, std::move(*meta), std::move(*cr), std::move(*ir), std::move(*tr)));
}

// The test of closing_ and the increment share one lock, so Close cannot see zero pending readers
// between them and close the files under a new reader.
Error Block::startRead() {
  std::lock_guard pl(pendingMu_);
  if (closing_) return ErrClosing;
  pending_++;
  return Error();
}

void Block::doneRead() {
  std::lock_guard pl(pendingMu_);
  // With two readers the first release goes from 2 to 1 and stops here; the second reaches 0 and
  // goes on.
  if (--pending_ > 0) return;
  if (closing_) closeReadersLocked();
  // Notifying with pendingMu_ held keeps a waiting Close, and a destructor behind it, from
  // returning while the condition variable is still in use here.
  pendingCv_.notify_all();
}

void Block::closeReadersLocked() {
  // Both the last release and Close come through here; without this test the second would close
  // the readers again and overwrite closeErr_.
  if (closed_) return;
  closeErr_ = closeAll(chunkr_, indexr_);
  closed_ = true;
}

Result<std::unique_ptr<IndexReader>> Block::Index() {
  if (Error err = startRead()) return platform::Fail(err);
  return std::make_unique<blockIndexReader>(*indexr_, this);
}

Result<std::unique_ptr<ChunkReader>> Block::Chunks() {
  if (Error err = startRead()) return platform::Fail(err);
  return std::make_unique<blockChunkReader>(*chunkr_, this);
}

Result<std::unique_ptr<TombstoneReader>> Block::Tombstones() {
  if (Error err = startRead()) return platform::Fail(err);
  std::shared_ptr<const memTombstones> t;
  {
    // Only the pointer is copied under the lock, so making a reader never waits for the disk work
    // of a Delete.
    std::shared_lock lock(mtx_);
    t = tombstones_;
  }
  return std::make_unique<blockTombstoneReader>(std::move(t), this);
}

Error Block::Close() {
  std::unique_lock pl(pendingMu_);
  closing_ = true;
  // The wait gives up pendingMu_ while it sleeps, which lets doneRead take it. If doneRead closed
  // the readers, the call below does nothing and closeErr_ holds its result.
  pendingCv_.wait(pl, [this] { return pending_ == 0; });
  closeReadersLocked();
  return closeErr_;
}

Error Block::closeWhenDone() {
  std::lock_guard pl(pendingMu_);
  closing_ = true;
  // An error from the later closing is not lost: it stays in closeErr_ for a following Close.
  if (pending_ > 0) return Error();
  closeReadersLocked();
  return closeErr_;
}

BlockMeta Block::Meta() const {
  std::shared_lock lock(mtx_);
  return meta_;
}

std::string Block::String() const {
  std::shared_lock lock(mtx_);
  return meta_.ulid.String();
}

Error Block::Delete(int64_t mint, int64_t maxt, const Matchers& ms) {
  // Held to the end, so the deletions and meta read below are still the current ones when their
  // successors are swapped in.
  std::lock_guard wl(writeMu_);
  // Counted as a reader: Close waits for it instead of unmapping the index under it.
  if (Error err = startRead()) return err;
  pendingRead self(this);

  // Declared after self, so the postings are destroyed before the pending read that keeps the
  // index open is released.
  auto [p, absent] = newPostingsReader(*indexr_).Select(ms);
  // Intervals are collected first and applied afterwards, so an index error returns before any
  // file or map has changed.
  std::vector<std::pair<uint64_t, Interval>> stones;
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  while (p->Next()) {
    if (Error err = indexr_->Series(p->At(), &lset, &chks)) return err;
    // Being selected is not enough: a series is also checked against the second result of Select
    // and skipped when it carries such a label.
    if (carriesAbsentLabel(lset, absent)) continue;
    const bool overlaps = std::any_of(
        chks.begin(), chks.end(), [&](const ChunkMeta& c) { return mint <= c.MaxTime && c.MinTime <= maxt; });
    // For chunks [0, 9] and [20, 29], deleting [12, 100] records [12, 29], while [12, 15] falls in
    // the gap and records nothing. An overlap also proves that chks is not empty, which front and
    // back need.
    if (overlaps) {
      stones.emplace_back(
          p->At(), Interval{std::max(mint, chks.front().MinTime), std::min(maxt, chks.back().MaxTime)});
    }
  }
  if (Error err = p->Err()) return err;

  std::shared_ptr<const memTombstones> old;
  BlockMeta oldMeta;
  {
    std::shared_lock lock(mtx_);
    old = tombstones_;
    oldMeta = meta_;
  }
  // Copy on write: readers keep the map they were handed.
  auto next = std::make_shared<memTombstones>(old->snapshot());
  for (const auto& [ref, itv] : stones) next->add(ref, itv);
  BlockMeta meta = oldMeta;
  // Counted over the whole new map, so deletions from earlier calls stay included.
  meta.Stats.NumTombstones = next->size();

  Error err = writeTombstoneFile(dir_, *next);
  if (!err) err = writeMetaFile(dir_, meta);
  if (err) {
    // Either file may be in place already (a rename done before its directory sync failed): put both
    // back, so that the deletion takes effect neither now nor after a reopen.
    (void)writeTombstoneFile(dir_, *old);
    (void)writeMetaFile(dir_, oldMeta);
    return err;
  }
  // Both fields change under one exclusive lock, after the files are written.
  std::unique_lock lock(mtx_);
  tombstones_ = std::move(next);
  meta_ = std::move(meta);
  return Error();
}

// Works on file names rather than the mapped readers, so it counts no pending read. Hard links
// copy no data, but they need dir to be on the block's file system.
Error Block::Snapshot(const std::string& dir) const {
  // A concurrent Delete cannot replace a file while it is being linked.
  std::lock_guard wl(writeMu_);
  const std::string blockDir = platform::JoinPath(dir, String());
  if (Error err = platform::MkdirAll(blockDir, 0777)) return platform::Wrap(err, "create snapshot block dir");
  const std::string chunksDir = chunkDir(blockDir);
  if (Error err = platform::MkdirAll(chunksDir, 0777))
    return platform::Wrap(err, "create snapshot chunk dir");

  for (const char* name : {kMetaFilename, kIndexFilename, kTombstonesFilename}) {
    if (Error err = platform::Link(platform::JoinPath(dir_, name), platform::JoinPath(blockDir, name)))
      return platform::Wrapf(err, "create snapshot %s", name);
  }
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(chunkDir(dir_));
  if (!entries) return platform::Wrap(entries.error(), "ReadDir the current chunk dir");
  for (const platform::DirEntry& e : *entries) {
    if (Error err =
            platform::Link(platform::JoinPath(chunkDir(dir_), e.name), platform::JoinPath(chunksDir, e.name)))
      return platform::Wrap(err, "hardlink a chunk");
  }
  // The links are directory entries: durable only once their directories are synced.
  for (const std::string& d : {chunksDir, blockDir, dir}) {
    if (Error err = syncDir(d)) return platform::Wrap(err, "sync snapshot dir");
  }
  return Error();
}

}  // namespace quildra
