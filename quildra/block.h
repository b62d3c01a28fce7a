// Persisted blocks: an immutable directory named by its ULID that holds meta.json, the chunks
// directory, the index file and the tombstones file, served as a BlockReader.
//
// Lifetime: the readers a block hands out (Index, Chunks, Tombstones) view the block's shared,
// memory-mapped readers; each counts as a pending reader until its Close (or destruction). Close of
// the block refuses new readers from then on and waits for the pending ones before it unmaps its
// files, so nothing read through a reader (postings, chunks) may be used after that reader's Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/rw_mutex.h"
#include "quildra/block_meta.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/chunk.h"
#include "quildra/index.h"
#include "quildra/querier.h"
#include "quildra/tombstones.h"

namespace quildra {

inline constexpr char kIndexFilename[] = "index";
inline constexpr char kChunksDirname[] = "chunks";

// The chunks directory of the block directory dir.
std::string chunkDir(const std::string& dir);

class Block final : public BlockReader {
 public:
  // Closes the block when it was not closed (waiting for its pending readers).
  ~Block() override;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Readers over the block's data; each fails with ErrClosing ("block is closing") once Close has
  // begun. Their Close releases the pending reader only (a second Close does nothing); the shared
  // readers stay open until the block closes.
  Result<std::unique_ptr<ChunkReader>> Chunks() override;
  Result<std::unique_ptr<IndexReader>> Index() override;
  // A snapshot of the deletions as they are now: a later Delete does not change it.
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override;

  // Refuses new readers, waits until every pending one is released, then closes the chunk and index
  // readers (a MultiError of both). Later calls return the first call's result.
  Error Close();
  // Refuses new readers without waiting for the pending ones: the chunk and index readers are closed
  // now when no reader is pending (giving their error), else by the release of the last one.
  Error closeWhenDone();

  // Records the samples in [mint, maxt] of the series that ms select as deleted: per selected series
  // with a chunk overlapping the range, one interval clipped to the series' chunks. The tombstones
  // file and meta.json (with the new NumTombstones) are rewritten before the block's deletions and
  // meta change in memory. A failure changes nothing: the block keeps its deletions, and its files are
  // put back as they were (as far as the disk lets them be written). Readers do not wait for it.
  // ErrClosing once Close has begun.
  Error Delete(int64_t mint, int64_t maxt, const Matchers& ms);

  // Hard-links the block's files into dir/<ULID>/ (created with its chunks directory, parents
  // included) and syncs the new directories.
  Error Snapshot(const std::string& dir) const;

  // The block's directory.
  const std::string& Dir() const { return dir_; }
  // The block's meta as it is now (Delete updates its statistics).
  BlockMeta Meta() const;
  // The ULID's text.
  std::string String() const;

 private:
  friend Result<std::shared_ptr<Block>> OpenBlock(const std::string& dir, std::shared_ptr<chunks::Pool> pool);
  friend class pendingRead;

  Block(std::string dir, BlockMeta meta, std::unique_ptr<ChunkReader> chunkr,
        std::unique_ptr<IndexReader> indexr, std::shared_ptr<const memTombstones> tombstones);

  // Counts one more pending reader, unless closing has begun (ErrClosing).
  Error startRead();
  // Releases one pending reader.
  void doneRead();

  const std::string dir_;
  const std::unique_ptr<ChunkReader> chunkr_;
  const std::unique_ptr<IndexReader> indexr_;

  // Held only to read or swap meta_ and tombstones_, never across disk calls.
  mutable platform::RWMutex mtx_;
  BlockMeta meta_;                                   // guarded by mtx_
  std::shared_ptr<const memTombstones> tombstones_;  // guarded by mtx_; replaced whole, never changed

  // Serialises Delete and Snapshot, which rewrite and link the block's files.
  mutable std::mutex writeMu_;

  // The pending readers (a wait group) and the closing of the shared readers.
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  int64_t pending_ = 0;  // guarded by pendingMu_
  bool closing_ = false;  // guarded by pendingMu_
  bool closed_ = false;   // guarded by pendingMu_
  Error closeErr_;        // guarded by pendingMu_
  // Closes the shared readers unless done already; pendingMu_ held.
  void closeReadersLocked();
};

// Opens the block directory dir: its meta file, its chunks (from pool; a new pool when null), its
// index and its tombstones. The first failure is returned, after closing what was opened already.
Result<std::shared_ptr<Block>> OpenBlock(const std::string& dir, std::shared_ptr<chunks::Pool> pool);

}  // namespace quildra
