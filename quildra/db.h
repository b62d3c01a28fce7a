// The database: one directory holding the persisted blocks, the write-ahead log and the lock file,
// with the in-memory head in front of them.
//
// Appends go to the head (whose log makes them durable); a background loop persists the head's
// oldest range as a block once the head spans more than one and a half times the smallest block
// range, merges blocks with the leveled compactor and deletes blocks that fall behind the retention
// duration. Queriers read the blocks and the head together. Every operation may be called from any
// task while the database is open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/lock_file.h"
#include "platform/log.h"
#include "platform/rw_mutex.h"
#include "quildra/block.h"
#include "quildra/chunks/chunk.h"
#include "quildra/compact.h"
#include "quildra/errors.h"
#include "quildra/head.h"
#include "quildra/querier.h"

namespace velmora {
class Counter;
class GaugeFunc;
class Registerer;
}  // namespace velmora

namespace quildra {

struct Options {
  // How often the log's head segment is synced (0: only when a segment is cut and on close).
  std::chrono::nanoseconds WALFlushInterval{0};
  // How far behind the newest block's end data is kept, in milliseconds; 0 keeps everything.
  uint64_t RetentionDuration = 0;
  // The compactor's block ranges in milliseconds, smallest first; the first is also the head's chunk
  // range and the width of the head ranges that are persisted.
  std::vector<int64_t> BlockRanges;
  // No lock file is taken.
  bool NoLockfile = false;
};

// WAL flush interval 5 s, retention 15 days, block ranges of 2, 10 and 50 hours, lock file used.
extern const Options DefaultOptions;

// The name of the lock file in the database directory.
inline constexpr char kLockFilename[] = "lock";

class DB;

struct dbMetrics {
  std::shared_ptr<velmora::GaugeFunc> loadedBlocks;
  std::shared_ptr<velmora::Counter> reloads;
  std::shared_ptr<velmora::Counter> reloadsFailed;
  std::shared_ptr<velmora::Counter> compactionsTriggered;
};

// Opens the database in dir, creating the directory (and its parents) when missing. l: the logger (a
// no-op one when null); r: where the metrics are registered (none when null); opts: DefaultOptions
// when absent. Fails when another owner holds the directory's lock file ("open DB in <dir>"). A
// failed Open leaves nothing running and nothing locked.
Result<std::unique_ptr<DB>> Open(const std::string& dir, std::shared_ptr<platform::Logger> l,
                                 velmora::Registerer* r, std::optional<Options> opts = std::nullopt);

// A list of blocks sorted by MinTime that may not overlap (a block may start where the one before
// it ends); sorts bs in place. Fails with "block time ranges overlap (<min>, <previous max>)".
Error validateBlockSequence(std::vector<std::shared_ptr<Block>>& bs);

// Removes the block directories of dir, in name order, up to the first whose MaxTime reaches mint,
// then syncs dir. Gives whether anything was removed.
std::pair<bool, Error> retentionCutoff(const std::string& dir, int64_t mint);

class DB {
 public:
  // Stops the background loop and ends the log's writing; a database that was not closed releases
  // its lock file here.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A write transaction over the head. Its Commit triggers a compaction pass once the head spans
  // more than one and a half chunk ranges. Finish it (Commit, Rollback or destruction) when done:
  // while it is open, the memory of series that head collections drop is kept for it.
  std::unique_ptr<quildra::Appender> Appender();

  // A querier over [mint, maxt] of every block overlapping it and of the head. It sees one
  // consistent state of the database, and keeps what it reads alive until it is closed: the blocks
  // it reads stay mapped, and the head keeps the data it may read (the head's memory is freed only
  // once the queriers opened before a persist are closed). Nothing else waits for a querier.
  // ErrClosing once Close has begun.
  Result<std::unique_ptr<quildra::Querier>> Querier(int64_t mint, int64_t maxt);

  // Records the samples in [mint, maxt] of the series that ms select as deleted, in every block
  // overlapping the range and in the head. Some may have applied the deletion when another fails.
  // Waits for the compaction step under way, not for a whole pass. ErrClosing once Close has begun.
  Error Delete(int64_t mint, int64_t maxt, const Matchers& ms);

  // Writes a copy of the database into dir (hard links of the blocks, the head as one more block).
  // dir must not be the database directory, however spelled, nor be named like a block. Waits for
  // the compaction step under way, not for a whole pass. ErrClosing once Close has begun.
  Error Snapshot(const std::string& dir);

  // The loaded blocks, ascending by MinTime.
  std::vector<std::shared_ptr<Block>> Blocks() const;

  // Stops the background loop (the compaction step under way finishes first), closes the log
  // (everything committed is then on disk) and releases the lock file. Blocks that no querier reads
  // are closed now; the others when their last querier is closed (Close does not wait for queriers).
  // Calls arriving after Close began fail with ErrClosing (an appender's Add and Commit too). Gives
  // all failures as one MultiError. Later calls return the first call's result.
  Error Close();

  std::string String() const { return "HEAD"; }
  const std::string& Dir() const { return dir_; }
  quildra::Head& Head() { return *head_; }

  // Compaction passes do nothing while compactions are disabled.
  void EnableCompactions();
  void DisableCompactions();

  // ---- Internals, reached by the background loop and by tests. ----

  // Loads the block directories not loaded yet, drops those gone from disk (and those that another
  // loaded block was merged from, deleting them), checks the sequence, swaps the list in and
  // truncates the head at the newest block's end. Dropped blocks close once their readers are done.
  Error reload();
  // Retention with the database's duration behind the newest block's end; the blocks it removes
  // leave the loaded list at once.
  std::pair<bool, Error> retentionCutoff();
  // One compaction pass: persists the head's oldest ranges, then runs the planned merges. Each step
  // (one range persisted, one merge) holds the compaction lock on its own, so that Delete and
  // Snapshot get their turn between steps.
  std::pair<bool, Error> compact();
  // The loaded block with that identifier.
  std::shared_ptr<Block> getBlock(const ULID& id) const;

  dbMetrics metrics;
  // How many callers wait for the compaction lock (for tests).
  int64_t compactionLockWaiters() { return cmtx_.waiting(); }

 private:
  friend Result<std::unique_ptr<DB>> Open(const std::string&, std::shared_ptr<platform::Logger>,
                                          velmora::Registerer*, std::optional<Options>);
  class dbAppender;

  // The block list, shared with the loaded-blocks gauge function (which may outlive the database).
  struct blockList {
    mutable platform::RWMutex mtx;
    std::vector<std::shared_ptr<Block>> blocks;  // guarded by mtx
  };

  // The head queriers, by the head start they were opened under. A truncation past the start of
  // an open one would drop what it may still read: it is put off until that querier is closed.
  struct headReaders {
    std::mutex mu;
    int64_t start = std::numeric_limits<int64_t>::min();    // guarded by mu: where head reads begin
    std::map<int64_t, int64_t> open;                        // guarded by mu: start -> queriers
    int64_t pending = std::numeric_limits<int64_t>::min();  // guarded by mu: truncation put off
    std::function<void()> onIdle;  // guarded by mu: called (under mu) once a put-off one may run

    // Whether the head may be truncated at mint now; mu held.
    bool mayTruncate(int64_t mint) const { return open.empty() || open.begin()->first >= mint; }
  };

  // A mutex handed to its waiters in the order they came: a Delete or Snapshot waiting for it gets
  // it after the compaction step under way, however many steps the pass has left.
  class fairMutex {
   public:
    void lock();
    void unlock();
    // How many callers wait for it (for tests).
    int64_t waiting();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t next_ = 0;     // guarded by mu_: the ticket of the next caller
    uint64_t serving_ = 0;  // guarded by mu_: the ticket that holds the lock
  };

  DB(std::string dir, std::shared_ptr<platform::Logger> l, Options opts);
  // Open's steps; r is where the metrics go.
  static Result<std::unique_ptr<DB>> open(const std::string& dir, std::shared_ptr<platform::Logger> l,
                                          velmora::Registerer* r, std::optional<Options> opts);

  void run();
  // Moves where head reads begin up to mint (the caller holds the block list's write lock when the
  // blocks change with it).
  void advanceHeadStart(int64_t mint);
  // Truncates the head at mint, or puts that off while a head querier may read below mint.
  Error truncateHead(int64_t mint);
  // Runs a truncation put off earlier, once it may run.
  Error finishTruncation();
  // Where the head's data begins for queries and persisting: the head's MinTime, or the newest
  // block's end where that is later (the head is truncated there, or soon will be).
  int64_t headMin() const;
  // The head spans more than one and a half times width from headMin.
  bool headSpansMoreThan(int64_t width) const;
  // The head-persisting step of a pass: persists (or skips, when empty) the head's oldest range.
  // Gives whether it did anything.
  std::pair<bool, Error> persistHeadStep();
  // The merging step of a pass: runs the compactor's next plan. Gives whether there was one.
  std::pair<bool, Error> compactStep();
  // Where to move the head's start to when the window ending at maxt holds nothing: past every empty
  // window at once, up to the first one holding a sample or to where persisting stops.
  int64_t skipEmptyWindows(int64_t maxt);
  // Posts a compaction trigger unless one is pending.
  void trigger();
  bool stopped() const;
  void stopLoop();
  // Removes the block directories that are neither in keep nor loaded.
  Error dropUnloadedBlocks(const std::vector<std::string>& keep);
  // Whether the head holds a sample in [mint, maxt) that no deletion covers ([mint, maxt] when maxt is
  // the largest time, as a block ending there holds it).
  bool headHasSamples(int64_t mint, int64_t maxt);

  const std::string dir_;
  std::unique_ptr<platform::LockFile> lockf_;
  std::shared_ptr<platform::Logger> logger_;
  const Options opts_;
  std::shared_ptr<chunks::Pool> chunkPool_;
  std::unique_ptr<Compactor> compactor_;
  std::shared_ptr<blockList> blocks_;
  std::shared_ptr<quildra::Head> head_;
  std::shared_ptr<headReaders> headReaders_;

  // The loop's wake-ups: compactc (a pending trigger) and stopc.
  mutable std::mutex loopMtx_;
  std::condition_variable loopCv_;
  bool triggerPending_ = false;  // guarded by loopMtx_
  bool stop_ = false;            // guarded by loopMtx_
  std::jthread loop_;

  // Serialises compaction steps, deletion and snapshots.
  fairMutex cmtx_;
  bool compactionsEnabled_ = true;  // guarded by cmtx_
  // The block directories before a persisted range whose block could not be loaded nor removed: the
  // next step removes the others that are not loaded before writing that range again.
  std::optional<std::vector<std::string>> unloadedKeep_;  // guarded by cmtx_
  // The last reload failed: the list may not be what the directory holds.
  bool reloadFailed_ = false;  // guarded by cmtx_ (reload runs under it, or while opening)
  std::atomic<bool> closing_{false};
  // A block ending at the largest time holds a sample there (a snapshot's head block does): the
  // appenders refuse that time. Set by reload, never cleared (the newest block stays); relaxed: a
  // block can end there only when it was loaded at open, before any appender exists, or merged from
  // one that did.
  std::atomic<bool> largestTimeInBlock_{false};

  std::mutex closeMtx_;
  bool closed_ = false;  // guarded by closeMtx_
  Error closeErr_;       // guarded by closeMtx_
};

}  // namespace quildra
