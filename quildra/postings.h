// Postings lists: ascending series references that carry one label pair, the iterators that combine
// them, and the in-memory postings index.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/rw_mutex.h"
#include "quildra/labels/labels.h"

namespace quildra {

using platform::Error;

// A forward-only iterator over strictly ascending series references. It is consumed as it is iterated;
// iterating twice means making it twice. Used by one task at a time.
class Postings {
 public:
  virtual ~Postings() = default;

  // The current reference; 0 before the first successful Next or Seek.
  virtual uint64_t At() const = 0;
  // The error that ended the iteration, or none.
  virtual Error Err() const = 0;
  // Advances to the next reference; false when there is none.
  virtual bool Next() = 0;
  // Advances to the first reference not less than v; false when there is none. Once the postings stands
  // on a reference, a target not above it answers true without moving, so a seek never goes back. A
  // fresh postings searches for the target. Once false, the postings stays exhausted.
  virtual bool Seek(uint64_t v) = 0;
};

// A postings without references and without error: the postings of a label pair that has no series.
std::unique_ptr<Postings> EmptyPostings();
// A postings without references that reports err.
std::unique_ptr<Postings> ErrPostings(Error err);

// Postings over an ascending list in memory, without copying it: the list must outlive the postings.
std::unique_ptr<Postings> newListPostings(std::span<const uint64_t> list);
// Postings that takes ownership of list (an rvalue, so that a temporary can never dangle).
std::unique_ptr<Postings> newListPostings(std::vector<uint64_t>&& list);
// Postings over list, kept alive by keeper (the owner of the memory list points into).
std::unique_ptr<Postings> newListPostings(std::span<const uint64_t> list, std::shared_ptr<const void> keeper);

// Postings over a run of 4-byte big-endian references, read in place: bytes must outlive the postings
// (for the index reader they lie in its mapped file). A trailing partial entry is ignored.
std::unique_ptr<Postings> newBigEndianPostings(std::span<const uint8_t> bytes);

// The references common to a and b; the error of a, else that of b.
std::unique_ptr<Postings> newIntersectPostings(std::unique_ptr<Postings> a, std::unique_ptr<Postings> b);
// The union of a and b, each reference once; the error of a, else that of b.
std::unique_ptr<Postings> newMergedPostings(std::unique_ptr<Postings> a, std::unique_ptr<Postings> b);

// The intersection of its, as a balanced tree of two-way intersections. One input is returned as it
// is; none gives EmptyPostings().
std::unique_ptr<Postings> Intersect(std::vector<std::unique_ptr<Postings>> its);
// The union of its, as a balanced tree of two-way unions. One input is returned as it is; none gives
// EmptyPostings().
std::unique_ptr<Postings> Merge(std::vector<std::unique_ptr<Postings>> its);

namespace postings_internal {
template <typename... P>
std::vector<std::unique_ptr<Postings>> collect(P... ps) {
  std::vector<std::unique_ptr<Postings>> its;
  its.reserve(sizeof...(P));
  (its.push_back(std::move(ps)), ...);
  return its;
}
}  // namespace postings_internal

template <typename... P>
std::unique_ptr<Postings> Intersect(std::unique_ptr<Postings> first, P... rest) {
  return Intersect(postings_internal::collect(std::move(first), std::move(rest)...));
}
template <typename... P>
std::unique_ptr<Postings> Merge(std::unique_ptr<Postings> first, P... rest) {
  return Merge(postings_internal::collect(std::move(first), std::move(rest)...));
}

// Drains p into a new list; the error is Err() of p, and the list holds what was read before it.
std::pair<std::vector<uint64_t>, Error> ExpandPostings(Postings& p);

// The label pair ("", "") under which the in-memory postings index lists every series.
extern const labels::Label allPostingsKey;

// The in-memory postings index: one list of references per label pair.
//
// Ordered (newMemPostings): every insert leaves its list ascending. Unordered (newUnorderedMemPostings):
// inserts only append, and ensureOrder sorts every list once. A postings handed out by get is a stable
// snapshot: it keeps its memory alive and never sees a later insert, reallocation or sort.
class memPostings {
 public:
  explicit memPostings(bool ordered);
  memPostings(const memPostings&) = delete;
  memPostings& operator=(const memPostings&) = delete;

  // The postings of the pair, with the length the list has now; EmptyPostings() for an unknown pair.
  std::unique_ptr<Postings> get(std::string_view name, std::string_view value) const;

  // Files id under every label of lset, in order, and under allPostingsKey.
  void add(uint64_t id, const labels::Labels& lset);
  // Appends id to the list of l (creating it); in an ordered index moves it back into its sorted place.
  // Takes no lock: the caller holds the index alone (or calls it from add).
  void addFor(uint64_t id, const labels::Label& l);

  // Sorts every list and marks the index ordered; does nothing when it already is. One worker per
  // usable processor; holds the write lock throughout.
  void ensureOrder();

  // Replaces the list of l by list, as given.
  void set(const labels::Label& l, std::vector<uint64_t> list);
  // Every label pair that has a list, in no particular order.
  std::vector<labels::Label> keys() const;

  // Removes the references in deleted from the lists of keys and drops the lists left empty. keys must
  // name every pair whose list may hold one of them; other lists are not looked at. The lists are
  // cleaned a few at a time without a lock, and each batch is swapped in under the write lock together
  // with the references added meanwhile (none of which may be in deleted), so that an insert waits for
  // one small batch at most. Each list is replaced whole, so readers see it before or after, never half.
  void deleteRefs(const absl::flat_hash_set<uint64_t>& deleted, std::span<const labels::Label> keys);
  // Test seam: when set, deleteRefs runs it without the lock after cleaning each batch, before
  // swapping it in.
  std::function<void()> onBatchCleaned;

 private:
  // One label pair's references. Readers capture a prefix of refs under the read lock and read it after
  // releasing it, so a writer changes only positions at or past `published` (the longest prefix ever
  // handed out) and never reallocates refs in place: it builds a new list and swaps the pointer.
  struct list {
    std::vector<uint64_t> refs;
    std::atomic<size_t> published{0};
    // Raises published to n; called under the read lock (or the write lock). Readers race only with
    // each other here; a writer reads published under the write lock, which orders it after this
    // store, so relaxed suffices.
    void publish(size_t n) {
      size_t seen = published.load(std::memory_order_relaxed);
      while (seen < n && !published.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
      }
    }
  };

  // Heterogeneous hashing so that get looks up (name, value) views without building a Label.
  using labelView = std::pair<std::string_view, std::string_view>;
  struct labelHash {
    using is_transparent = void;
    size_t operator()(const labelView& l) const { return absl::Hash<labelView>{}(l); }
    size_t operator()(const labels::Label& l) const { return (*this)(labelView(l.Name, l.Value)); }
  };
  struct labelEq {
    using is_transparent = void;
    static labelView view(const labelView& l) { return l; }
    static labelView view(const labels::Label& l) { return {l.Name, l.Value}; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };

  mutable platform::RWMutex mtx_;
  absl::flat_hash_map<labels::Label, std::shared_ptr<list>, labelHash, labelEq> m_;  // guarded by mtx_
  bool ordered_;                                                                     // guarded by mtx_
};

// An ordered in-memory postings index, presized for 512 label pairs.
std::unique_ptr<memPostings> newMemPostings();
// An unordered in-memory postings index, presized for 512 label pairs.
std::unique_ptr<memPostings> newUnorderedMemPostings();

// A set of strings.
class stringset {
 public:
  void set(std::string s) { m_.insert(std::move(s)); }
  // The members, ascending byte-wise.
  std::vector<std::string> slice() const;
  // slice() joined with ",".
  std::string String() const;

 private:
  absl::flat_hash_set<std::string> m_;
};

}  // namespace quildra
