// The head: the in-memory block that takes every appended sample.
//
// Samples arrive through appenders (write transactions), are logged to the write-ahead log on commit
// and appended to in-memory series (head_series.h). The head is read like a persisted block, through
// the BlockReader interface, while appenders append; Truncate drops data that persisted blocks now
// hold, and Delete records tombstones. All operations are safe for concurrent use unless noted.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/rw_mutex.h"
#include "quildra/head_series.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"
#include "quildra/querier.h"
#include "quildra/tombstones.h"
#include "quildra/wal.h"

namespace velmora {
class Counter;
class Gauge;
class GaugeFunc;
class Registerer;
class Summary;
}  // namespace velmora

namespace quildra {

using platform::Error;
using platform::Result;

// A write transaction. Used by one task at a time and finished by Commit or Rollback; finishing again
// does nothing, and adding after finishing fails.
class Appender {
 public:
  virtual ~Appender() = default;
  // Adds a sample by label set; gives the series reference for later AddFast calls.
  virtual Result<uint64_t> Add(const labels::Labels& l, int64_t t, double v) = 0;
  // Adds a sample by series reference: fails for an unknown reference (cause ErrNotFound), a time
  // before the series' last committed sample (ErrOutOfOrderSample), that time with other value bits
  // (ErrAmendSample) and a time below the appender's lower bound (ErrOutOfBounds).
  virtual Error AddFast(uint64_t ref, int64_t t, double v) = 0;
  // Logs the new series and the samples, then appends the samples to their series; a sample that is by
  // then not newer than its series' last one is dropped without an error. Samples that the head can
  // no longer store (their range was persisted or dropped since they were added) are neither logged
  // nor appended: the others are committed and the error's cause is ErrOutOfBounds.
  virtual Error Commit() = 0;
  // Drops the batch.
  virtual Error Rollback() = 0;
};

// "appender already finished": Add or AddFast after Commit or Rollback.
extern const Error errAppenderFinished;
// "series ID exceeds 5 bytes": the head has given out every series identifier.
extern const Error errSeriesIDsExhausted;
// "invalid label set": a label set that an index cannot hold (see validateLabelSet).
extern const Error errInvalidLabelSet;

// Whether l is a label set that a block's index can order: no empty name, names strictly ascending
// (so no name twice). The error names the set; its cause is errInvalidLabelSet. The empty set passes
// (appenders take it, as callers rely on), although an index cannot hold it.
Error validateLabelSet(const labels::Labels& l);

// Head chunk references: the series identifier in the upper 40 bits, the chunk ID in the lower 24.
// Out-of-range parts are programmer errors: packChunkID throws std::out_of_range with "series ID
// exceeds 5 bytes" or "chunk ID exceeds 3 bytes" (the head never gives out such identifiers).
uint64_t packChunkID(uint64_t seriesID, uint64_t chunkID);
std::pair<uint64_t, uint64_t> unpackChunkID(uint64_t ref);

struct headMetrics {
  std::shared_ptr<velmora::Gauge> activeAppenders;
  std::shared_ptr<velmora::Gauge> series;
  std::shared_ptr<velmora::Gauge> seriesCreated;
  std::shared_ptr<velmora::Gauge> seriesRemoved;
  std::shared_ptr<velmora::Gauge> chunks;
  std::shared_ptr<velmora::Gauge> chunksCreated;
  std::shared_ptr<velmora::Gauge> chunksRemoved;
  std::shared_ptr<velmora::Summary> gcDuration;
  std::shared_ptr<velmora::GaugeFunc> minTime;
  std::shared_ptr<velmora::GaugeFunc> maxTime;
  std::shared_ptr<velmora::Counter> samplesAppended;
  std::shared_ptr<velmora::Summary> walTruncateDuration;
};

class Head;

// Creates a head whose chunks end within windows of chunkRange (at least 1, else "invalid chunk range
// %d"). r: where the metrics are registered (none when null); l: the logger (a no-op one when null);
// wal: the log it writes to and replays (a no-op log when null).
Result<std::unique_ptr<Head>> NewHead(velmora::Registerer* r, std::shared_ptr<platform::Logger> l,
                                      std::unique_ptr<WAL> wal, int64_t chunkRange);

class Head final : public BlockReader {
 public:
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;
  ~Head() override;

  // Readers of the whole head from MinTime() on; they never fail.
  Result<std::unique_ptr<ChunkReader>> Chunks() override;
  Result<std::unique_ptr<IndexReader>> Index() override;
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override;

  // A write transaction: while the head holds no sample, one whose first sample fixes the head's time
  // range; otherwise one that accepts samples from max(MinTime(), MaxTime() - chunkRange / 2) on.
  std::unique_ptr<quildra::Appender> Appender();

  // Replays the log into the head; call once, before anything is appended. Samples and deletions
  // that end below MinTime() are skipped; the time range grows to cover the replayed samples.
  Error ReadWAL();

  // Drops everything before mint: seals the head below mint, raises the time range, collects old
  // chunks and emptied series with their tombstones, and truncates the log (a failure there is only
  // logged). Never fails.
  Error Truncate(int64_t mint);

  // From now on no commit stores a sample below t (the bound only rises); returns once the commits in
  // progress, which may still store such samples, are done. Sealing before a range below t is read
  // for persisting guarantees that no later commit adds to the range.
  void seal(int64_t t);

  // Records deletions of [mint, maxt] (clamped to the head) for the series the matchers select, first
  // in the log, then in the tombstones. Stops at the first postings or log error, changing nothing.
  Error Delete(int64_t mint, int64_t maxt, const Matchers& ms);

  // The time range; kUnsetTime while the head never held a sample.
  int64_t MinTime() const { return times_->minTime.load(std::memory_order_acquire); }
  int64_t MaxTime() const { return times_->maxTime.load(std::memory_order_acquire); }

  const int64_t chunkRange;

  // ---- Internals, reached by the database and by tests. ----

  // Readers restricted to [max(mint, MinTime()), maxt].
  std::unique_ptr<IndexReader> indexRange(int64_t mint, int64_t maxt);
  std::unique_ptr<ChunkReader> chunksRange(int64_t mint, int64_t maxt);

  // Sets the time range from the first sample t (above kUnsetTime): MinTime() to the start of t's
  // window, floored so that the window holds t, MaxTime() to t (unless a commit raised it already).
  // False when the range was set before.
  bool initTime(int64_t t);
  // Raises MaxTime() to t (compare-and-swap; concurrent raises leave the largest).
  void raiseMaxTime(int64_t t);
  // A head appender over the current time range.
  std::unique_ptr<quildra::Appender> appender();

  // The series with that label set, created with a fresh identifier when missing (true). Null when
  // the identifiers are exhausted.
  std::pair<std::shared_ptr<memSeries>, bool> getOrCreate(uint64_t hash, const labels::Labels& lset);
  std::pair<std::shared_ptr<memSeries>, bool> getOrCreateWithID(uint64_t id, uint64_t hash,
                                                                const labels::Labels& lset);

  // Drops chunks and series below MinTime() and cleans the postings, the tombstones and the label
  // tables. The new label tables are built without the symbol lock, which is taken only to swap them.
  void gc();
  // Test seam: when set, gc runs it after building the new label tables and before swapping them in.
  std::function<void()> onLabelTablesBuilt;

  // The tombstones readers see now. Replaced as a whole, never mutated under readers except through
  // their own locked add.
  std::shared_ptr<memTombstones> tombstones() const;
  void setTombstones(std::shared_ptr<memTombstones> t);

  // A sample buffer for an appender, and its return.
  std::vector<RefSample> getAppendBuffer();
  void putAppendBuffer(std::vector<RefSample> b);

  WAL& wal() { return *wal_; }
  // The log as one that takes a commit's two records in one call; null when it does not.
  commitLog* walCommits() { return walCommits_; }
  platform::Logger& logger() { return *logger_; }

  headMetrics metrics;
  std::atomic<uint64_t> lastSeriesID{0};
  stripeSeries series;
  // Guards symbols and values. Taken after no other head lock; the postings lock may be taken under it.
  mutable platform::RWMutex symMtx;
  StringSet symbols;
  absl::flat_hash_map<std::string, stringset> values;
  // While gc rebuilds the label tables (guarded by symMtx): the series created meanwhile, whose
  // symbols the rebuilt tables may lack.
  bool rebuildingLabelTables = false;
  std::vector<std::shared_ptr<memSeries>> createdDuringRebuild;
  std::unique_ptr<memPostings> postings;

  // Commits hold it shared from their bound check to their last append; seal takes it exclusively
  // to raise commitFloor (written under it exclusively, read under it shared).
  platform::RWMutex commitMtx;
  std::atomic<int64_t> commitFloor{kUnsetTime};

 private:
  friend Result<std::unique_ptr<Head>> NewHead(velmora::Registerer*, std::shared_ptr<platform::Logger>,
                                               std::unique_ptr<WAL>, int64_t);

  // The time range, shared with the gauge functions that report it (which may outlive the head).
  struct timeRange {
    std::atomic<int64_t> minTime{kUnsetTime};
    std::atomic<int64_t> maxTime{kUnsetTime};
  };

  Head(std::shared_ptr<platform::Logger> l, std::unique_ptr<WAL> wal, int64_t chunkRange);

  // Replay: one worker's partition of the samples; gives the number of samples of unknown series.
  struct replayStats {
    uint64_t unknown = 0;
    int64_t mint = std::numeric_limits<int64_t>::max();  // of the samples appended
    int64_t maxt = kUnsetTime;
  };
  replayStats processWALSamples(int64_t mint, uint64_t partition, uint64_t total,
                                platform::Chan<std::vector<RefSample>>& input,
                                platform::Chan<std::vector<RefSample>>& output);

  std::shared_ptr<timeRange> times_;
  std::unique_ptr<WAL> wal_;
  commitLog* walCommits_;
  std::shared_ptr<platform::Logger> logger_;

  mutable std::mutex tombstonesMtx_;
  std::shared_ptr<memTombstones> tombstones_;  // guarded by tombstonesMtx_

  std::mutex poolMtx_;
  std::vector<std::vector<RefSample>> appendPool_;  // guarded by poolMtx_

  std::mutex truncateMtx_;  // one truncation (and so one collection) at a time
  // The references that replay mapped to another series of the same label set (the series was
  // collected while its record stayed in the log, then logged anew), to that series' reference.
  // The log keeps their records while that series lives: samples logged under them may still be
  // kept. Guarded by truncateMtx_.
  absl::flat_hash_map<uint64_t, uint64_t> replayAliases_;
};

// A view of the head restricted to [mint, maxt], as a block reader (for writing that range as a block).
class rangeHead final : public BlockReader {
 public:
  rangeHead(Head* head, int64_t mint, int64_t maxt) : head_(head), mint_(mint), maxt_(maxt) {}

  Result<std::unique_ptr<ChunkReader>> Chunks() override;
  Result<std::unique_ptr<IndexReader>> Index() override;
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override;

 private:
  Head* head_;
  int64_t mint_;
  int64_t maxt_;
};

}  // namespace quildra
