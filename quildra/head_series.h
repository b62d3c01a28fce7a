// The head's series store and its in-memory series.
//
// A series (memSeries) holds its samples as a list of XOR chunks, oldest first; the last one is open
// and takes appends. The store (stripeSeries) finds series by label-set hash, split into 16384
// stripes with a read-write lock each, and by identifier in a table that appenders read without a
// lock.
//
// Lifetime: series and chunks are reference-counted. The store holds every live series; a reader
// that found one keeps it alive by its own reference, an appender by a hold (and, between lookup and
// hold, by the store keeping what a collection drops until the appenders open then have finished), so
// a collection that drops a series or a chunk never frees memory that someone still reads.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/rw_mutex.h"
#include "platform/small_mutex.h"
#include "quildra/chunks/chunk.h"
#include "quildra/labels/labels.h"

namespace quildra {

using platform::Error;

// The value of a time field that has not been set.
inline constexpr int64_t kUnsetTime = std::numeric_limits<int64_t>::min();

// The highest chunk ID a series can give out: head chunk references keep it in 24 bits.
inline constexpr int64_t kMaxChunkID = (int64_t{1} << 24) - 1;
// The highest series identifier: head chunk references keep it in 40 bits.
inline constexpr uint64_t kMaxSeriesID = (uint64_t{1} << 40) - 1;

// "chunk ID exceeds 3 bytes": a series has given out every chunk ID and its last chunk is full.
extern const Error errChunkIDsExhausted;

// The window of width `width` (at least 1) that holds t: start = (t / width) * width, truncating
// toward zero; the end saturates at the largest time.
std::pair<int64_t, int64_t> rangeForTimestamp(int64_t t, int64_t width);

// The window of that grid that holds t, for a negative t too: start = floor(t / width) * width,
// end = start + width; near the ends of the time line the window is cut short, its start never
// below INT64_MIN + 1 (INT64_MIN means unset) and its end never above INT64_MAX.
std::pair<int64_t, int64_t> windowHolding(int64_t t, int64_t width);

// Where a chunk that started at `start` and holds its 31st sample at `cur` ends, given that its
// window ends at `max`: the window is cut into a = (max - start) / ((cur - start + 1) * 4) pieces and
// the chunk ends at the first boundary, start + (max - start) / a; max when a is 0 (or the span is
// not positive). Never divides by zero or overflows.
int64_t computeChunkEndTime(int64_t start, int64_t cur, int64_t max);

struct memChunk {
  std::shared_ptr<chunks::Chunk> chunk;
  int64_t minTime = kUnsetTime;  // the time the chunk was cut for
  int64_t maxTime = kUnsetTime;  // the time of its last sample

  friend bool operator==(const memChunk&, const memChunk&) = default;
};

// A series' chunks: one or two (a series scraped once a minute or less often) inline.
using memChunks = absl::InlinedVector<memChunk, 2>;
// Whether a list holds the same chunks as a series, in the same order.
inline bool operator==(const std::vector<memChunk>& a, const memChunks& b) {
  return std::ranges::equal(a, b);
}

// One series. The mutex guards everything below it except ref, lset and chunkRange, which never
// change after creation, and the atomics. Callers hold the mutex around every member function (log
// replay excepted: each series is replayed by a single worker while nothing else runs). The fields an
// append touches come first, so that it reads as few cache lines as possible.
struct memSeries : std::enable_shared_from_this<memSeries> {
  struct sample {
    int64_t t = 0;
    double v = 0;
  };

  memSeries(uint64_t id, labels::Labels l, int64_t chunkRange)
      : ref(id), chunkRange(chunkRange), lset(std::move(l)) {}
  memSeries(const memSeries&) = delete;
  memSeries& operator=(const memSeries&) = delete;

  void Lock() { mtx.lock(); }
  void Unlock() { mtx.unlock(); }

  // Starts a new chunk cut for mint and makes it the open one; null when the series has given out
  // every chunk ID.
  memChunk* cut(int64_t mint);
  // Appends the sample to the open chunk, first cutting a new chunk when the chunk-end rule (or a
  // full chunk) says so. Not appended: a time not after the last sample's (duplicates included), or
  // no chunk ID left for a needed chunk.
  struct appendResult {
    bool ok;
    bool chunkCreated;
  };
  appendResult append(int64_t t, double v);
  // Whether append would take the sample: ErrOutOfOrderSample for a time before the last sample's,
  // ErrAmendSample for the last sample's time with other value bits, errChunkIDsExhausted when a new
  // chunk is needed and none can be cut.
  Error appendable(int64_t t, double v) const;
  // Drops the leading chunks whose maxTime is below mint; returns how many.
  int truncateChunksBefore(int64_t mint);
  // An iterator over chunk `id`: the chunk's own for a closed chunk, a memSafeIterator for the open
  // one, and one without samples for an ID the series no longer holds. Take it under the mutex and
  // iterate without it.
  std::unique_ptr<chunks::Iterator> iterator(int64_t id) const;

  // The open chunk; null when there is none.
  memChunk* head() { return chunks.empty() ? nullptr : &chunks.back(); }
  const memChunk* head() const { return chunks.empty() ? nullptr : &chunks.back(); }
  // The chunk with ID id; null when the series does not hold it.
  memChunk* chunk(int64_t id);
  int64_t chunkID(size_t pos) const { return static_cast<int64_t>(pos) + firstChunkID; }
  // Both need at least one chunk.
  int64_t minTime() const { return chunks.front().minTime; }
  int64_t maxTime() const { return chunks.back().maxTime; }

  // Holds: samples added by open appenders and not yet committed or rolled back, plus one while the
  // series is being created. A collection keeps a series with holds even when it has no chunk: it
  // drops a series only by swapping a hold count of 0 for kRemoved, after which no hold is taken.
  static constexpr uint64_t kRemoved = uint64_t{1} << 63;
  // Takes a hold; false (taking none) when a collection dropped the series from the store. The caller
  // keeps the series alive meanwhile (a reference, or the store's stripe lock).
  bool hold() {
    // acq_rel: one order of holds and removal on this word is all it guards; the series' state is
    // guarded by the mutex.
    if ((holdState.fetch_add(1, std::memory_order_acq_rel) & kRemoved) == 0) return true;
    holdState.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  void release() { holdState.fetch_sub(1, std::memory_order_acq_rel); }
  // Marks the series dropped when nothing holds it; false when something does.
  bool tryRemove() {
    uint64_t none = 0;
    return holdState.compare_exchange_strong(none, kRemoved, std::memory_order_acq_rel);
  }
  bool removed() const { return (holdState.load(std::memory_order_acquire) & kRemoved) != 0; }

  // What an appender's check reads comes first, then the rest of what an append touches.
  platform::SmallMutex mtx;
  // Whether the log holds the series' record (a commit logged it, or replay read it). Until then every
  // commit with a sample of the series logs the record too: the commit that created the series may
  // have failed, or not be done yet. Set under the mutex; read without it by appenders (acquire).
  std::atomic<bool> logged{false};
  uint16_t headSamples = 0;  // samples in the open chunk (at most kMaxSamples)
  std::atomic<uint64_t> holdState{0};
  // The time of the open chunk's last sample, for appenders that check a sample without the mutex:
  // kUnsetTime without one, the largest time when no further chunk can be cut (every check then
  // takes the mutex). Written under the mutex.
  std::atomic<int64_t> lastTime{kUnsetTime};
  int64_t nextAt = kUnsetTime;
  // The open chunk's appender: it lives in the chunk's allocation (NewOpenXORChunk), so it is valid
  // while the open chunk is in chunks; null without one.
  chunks::Appender* app = nullptr;
  // What the next append reads and writes outside the series: the open memChunk (outside once the
  // list spills from its inline room), the chunk appender and the chunk's stream (one allocation,
  // usually two cache lines), and the end of the chunk's bytes, as of the last append. Only hints for
  // prefetching (never dereferenced through these), so that a commit can fetch a series' memory a few
  // samples ahead of its turn.
  std::array<std::atomic<const void*>, 4> appendHints{};
  memChunks chunks;
  int64_t firstChunkID = 0;
  // The last four samples, newest last: sampleBuf[3].v is the last value appendable compares.
  std::array<sample, 4> sampleBuf{};
  // The last appender (by ID) that noted the series for its commit's series records.
  uint64_t notedBy = 0;
  const uint64_t ref;
  const int64_t chunkRange;
  const labels::Labels lset;

 private:
  bool canCut() const { return firstChunkID + static_cast<int64_t>(chunks.size()) <= kMaxChunkID; }
};

std::shared_ptr<memSeries> newMemSeries(labels::Labels lset, uint64_t id, int64_t chunkRange);

// Iterates the open chunk as it was when the iterator was made: the first total - 4 samples from the
// chunk's encoding, the last four (or all, when there are fewer) from a copy of the series' ring, so
// that it never decodes bytes an appender may still be writing.
class memSafeIterator final : public chunks::Iterator {
 public:
  memSafeIterator(std::unique_ptr<chunks::Iterator> it, int total,
                  const std::array<memSeries::sample, 4>& buf)
      : it_(std::move(it)), total_(total), buf_(buf) {}

  std::pair<int64_t, double> At() const override;
  Error Err() const override { return it_->Err(); }
  bool Next() override;

 private:
  std::unique_ptr<chunks::Iterator> it_;
  int i_ = -1;
  int total_;
  std::array<memSeries::sample, 4> buf_;
};

// Series by label-set hash; more than one per hash only on a collision. Takes no lock.
class seriesHashmap {
 public:
  using list = absl::InlinedVector<std::shared_ptr<memSeries>, 1>;

  // The series with label set lset; null when there is none.
  std::shared_ptr<memSeries> get(uint64_t hash, const labels::Labels& lset) const;
  // Stores s, replacing a series with an equal label set.
  void set(uint64_t hash, std::shared_ptr<memSeries> s);
  // Removes the series with label set lset.
  void del(uint64_t hash, const labels::Labels& lset);

  absl::flat_hash_map<uint64_t, list> m;
};

// A lock on a cache line of its own.
struct alignas(64) stripeLock {
  platform::RWMutex mtx;
};
static_assert(sizeof(stripeLock) == 64);

// The series store. By label-set hash: the stripe of a hash is hash & kStripeMask, and each stripe's
// map is guarded by its lock; these maps own the series. By identifier: a table read without a lock
// (appenders look a series up there per sample), whose slots change under the lock of the
// identifier's stripe (id & kStripeMask), so that getByID under that lock reads a slot that cannot
// empty meanwhile. Safe for concurrent use; gc is not concurrent with itself.
//
// Lifetime of what the table points to: a series or table page that a collection unlinks is kept
// until every appender that was open at the time has finished (enterAppender / leaveAppender), since
// such an appender may have read the table just before. Other lock-free readers are log replay,
// which nothing collects beside.
class stripeSeries {
 public:
  static constexpr size_t kStripeSize = 16384;
  static constexpr uint64_t kStripeMask = kStripeSize - 1;

  stripeSeries() = default;
  ~stripeSeries();
  stripeSeries(const stripeSeries&) = delete;
  stripeSeries& operator=(const stripeSeries&) = delete;

  std::shared_ptr<memSeries> getByID(uint64_t id) const;
  // The series with that identifier with a hold taken on it (memSeries::hold), for an appender
  // between enterAppender and leaveAppender: the hold keeps it in the store, and so alive, until
  // released. Null when there is none, or it is being dropped.
  memSeries* holdByID(uint64_t id) const {
    memSeries* s = table_.get(id);
    return s != nullptr && s->hold() ? s : nullptr;
  }
  // The series with that identifier without a reference taken, for log replay: valid only while
  // nothing collects series (the store's own reference keeps it alive). Null when there is none.
  memSeries* replayByID(uint64_t id) const { return table_.get(id); }
  std::shared_ptr<memSeries> getByHash(uint64_t hash, const labels::Labels& lset) const;
  // The series with s's label set, or s itself after storing it (true). s is found by its hash before
  // it is found by its identifier.
  std::pair<std::shared_ptr<memSeries>, bool> getOrSet(uint64_t hash, std::shared_ptr<memSeries> s);

  struct gcResult {
    absl::flat_hash_set<uint64_t> deleted;           // identifiers of the series dropped from the store
    std::vector<std::shared_ptr<memSeries>> series;  // those series
    int removed = 0;                                 // chunks dropped
  };
  // Drops the chunks that end before mint and the series left without chunks and without holds.
  // Identifiers up to lastID have been handed out: a table page of those left empty is freed.
  gcResult gc(int64_t mint, uint64_t lastID);

  // An appender that may call holdByID registers for its life; the value is for leaveAppender.
  uint64_t enterAppender();
  void leaveAppender(uint64_t epoch);

  // Series by label-set hash, under locks[hash & kStripeMask].
  std::array<seriesHashmap, kStripeSize> hashes;
  mutable std::array<stripeLock, kStripeSize> locks;

 private:
  // Three levels of arrays over the 40-bit identifier: kTopBits, kMidBits, kPageBits. Pointers are
  // published with release stores and never change but to null.
  class table {
   public:
    static constexpr unsigned kPageBits = 12;
    static constexpr unsigned kMidBits = 14;
    static constexpr unsigned kTopBits = 14;
    static_assert(kPageBits + kMidBits + kTopBits == 40, "every identifier up to kMaxSeriesID");
    static constexpr uint64_t kPageSize = uint64_t{1} << kPageBits;

    struct page {
      std::array<std::atomic<memSeries*>, kPageSize> slots{};
      uint64_t first = 0;  // the identifier of slots[0]
      uint32_t live = 0;   // non-null slots, under mtx_
    };

    table() = default;
    table(const table&) = delete;
    table& operator=(const table&) = delete;
    ~table();

    memSeries* get(uint64_t id) const {
      if (id > kMaxSeriesID) return nullptr;
      const mid* m = top_[topIndex(id)].load(std::memory_order_acquire);
      if (m == nullptr) return nullptr;
      const page* p = m->pages[midIndex(id)].load(std::memory_order_acquire);
      if (p == nullptr) return nullptr;
      return p->slots[slotIndex(id)].load(std::memory_order_acquire);
    }
    // Stores s in id's slot (id at most kMaxSeriesID).
    void set(uint64_t id, memSeries* s);
    // Empties id's slot; gives its page when that is now empty and every identifier of it is at most
    // lastID (none will be stored again), unlinked from the table for the caller to free.
    std::unique_ptr<page> clear(uint64_t id, uint64_t lastID);

   private:
    static size_t topIndex(uint64_t id) { return id >> (kPageBits + kMidBits); }
    static size_t midIndex(uint64_t id) { return (id >> kPageBits) & ((size_t{1} << kMidBits) - 1); }
    static size_t slotIndex(uint64_t id) { return id & (kPageSize - 1); }

    struct mid {
      std::array<std::atomic<page*>, size_t{1} << kMidBits> pages{};
    };
    std::array<std::atomic<mid*>, size_t{1} << kTopBits> top_{};
    std::mutex mtx_;  // guards set, clear and the live counts
  };

  // What a collection unlinked, kept for the appenders open at the time.
  struct retired {
    uint64_t epoch;
    std::vector<std::shared_ptr<memSeries>> series;
    std::vector<std::unique_ptr<table::page>> pages;
  };
  // Takes the batch; frees whatever no open appender can still read.
  void retire(retired batch);
  // Under appendersMtx_: moves the batches no open appender can read into out.
  void collectFreeable(std::vector<retired>& out);

  table table_;
  std::mutex appendersMtx_;
  uint64_t epoch_ = 0;                 // under appendersMtx_; raised by each retire
  std::map<uint64_t, size_t> active_;  // open appenders by the epoch they entered at
  std::deque<retired> retired_;        // oldest first
};

}  // namespace quildra
