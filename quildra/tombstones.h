// Deletion intervals: closed time ranges per series reference whose samples count as deleted, the
// in-memory map of them, the tombstones file of a block, and the iterator that skips deleted samples.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/rw_mutex.h"
#include "quildra/chunks/chunk.h"

namespace quildra {

using platform::Error;
using platform::Result;

class Intervals;

// A closed time range [Mint, Maxt] in milliseconds.
struct Interval {
  int64_t Mint = 0;
  int64_t Maxt = 0;

  bool inBounds(int64_t t) const { return Mint <= t && t <= Maxt; }
  // Whether both ends lie inside one interval of list.
  bool isSubrange(const Intervals& list) const;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// Intervals sorted by Mint, kept disjoint by add.
class Intervals : public std::vector<Interval> {
 public:
  using std::vector<Interval>::vector;

  // Merges n in: an interval that n overlaps, or that ends right before n starts, grows to take n in
  // together with every later interval that starts at or before n.Maxt; one that starts right after
  // n ends grows down to n.Mint; otherwise n is inserted in order. Safe at the int64 extremes.
  Intervals& add(Interval n);
};

// One series' deleted intervals, as logged.
struct Stone {
  uint64_t ref = 0;
  Intervals intervals;

  friend bool operator==(const Stone&, const Stone&) = default;
};

// Deleted intervals by series reference.
class TombstoneReader {
 public:
  virtual ~TombstoneReader() = default;
  virtual Error Close() = 0;
  // The intervals of ref; empty when it has none.
  virtual Intervals Get(uint64_t ref) const = 0;
};

// The in-memory tombstone map. Safe for concurrent use: Get hands out a copy, so a deletion that
// adds intervals never changes what a reader already holds.
class memTombstones final : public TombstoneReader {
 public:
  using map = absl::flat_hash_map<uint64_t, Intervals>;

  memTombstones() = default;
  explicit memTombstones(map m) : m_(std::move(m)) {}

  Error Close() override { return Error(); }
  Intervals Get(uint64_t ref) const override;
  // Merges itv into the intervals of ref (Intervals::add).
  void add(uint64_t ref, Interval itv);
  // Drops the intervals of every series in refs.
  void deleteRefs(const absl::flat_hash_set<uint64_t>& refs);

  // A copy of the whole map.
  map snapshot() const;
  // The number of series with intervals.
  size_t size() const;

  friend bool operator==(const memTombstones& a, const memTombstones& b) {
    return a.snapshot() == b.snapshot();
  }

 private:
  mutable platform::RWMutex mtx_;
  map m_;  // guarded by mtx_
};

std::unique_ptr<memTombstones> newEmptyTombstoneReader();

// The file name of a block's tombstones.
inline constexpr char kTombstonesFilename[] = "tombstones";

// Writes the tombstones file of the block directory dir: under "tombstones.tmp", synced, then moved
// into place (renameFile syncs dir).
Error writeTombstoneFile(const std::string& dir, const memTombstones& tr);

// Reads the tombstones file of dir; every interval read is merged again with add.
Result<std::unique_ptr<memTombstones>> readTombstones(const std::string& dir);

// A chunk iterator that skips the samples inside intervals. Samples must come in ascending time.
class deletedIterator final : public chunks::Iterator {
 public:
  deletedIterator(std::unique_ptr<chunks::Iterator> it, Intervals intervals)
      : it_(std::move(it)), intervals_(std::move(intervals)) {}

  std::pair<int64_t, double> At() const override { return it_->At(); }
  Error Err() const override { return it_->Err(); }
  bool Next() override;

 private:
  std::unique_ptr<chunks::Iterator> it_;
  Intervals intervals_;
  size_t next_ = 0;  // the intervals before next_ end before the current sample
};

}  // namespace quildra
