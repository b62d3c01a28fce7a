#include "quildra/postings.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace quildra {

namespace {

class errPostings final : public Postings {
 public:
  explicit errPostings(Error err) : err_(std::move(err)) {}
  uint64_t At() const override { return 0; }
  Error Err() const override { return err_; }
  bool Next() override { return false; }
  bool Seek(uint64_t) override { return false; }

 private:
  Error err_;
};

// Where a forward-only postings stands.
enum class position { fresh, on, done };

// Postings over a random-access ascending sequence: Seq gives size() and value(i). The references not
// yet consumed are those from pos_ on.
template <typename Seq>
class seqPostings : public Postings {
 public:
  uint64_t At() const override { return cur_; }
  Error Err() const override { return Error(); }

  bool Next() override {
    if (state_ == position::done || pos_ >= seq_.size()) return exhaust(Seq::kZeroAtEnd);
    cur_ = seq_.value(pos_++);
    state_ = position::on;
    return true;
  }

  bool Seek(uint64_t v) override {
    if (state_ == position::done) return false;
    if (state_ == position::on && cur_ >= v) return true;
    // The first remaining entry not less than v: gallop ahead in doubling steps to bracket it, then
    // bisect the bracket. A near target (the common case in intersections) costs a few probes.
    size_t n = seq_.size(), lo = pos_, hi = pos_;
    for (size_t step = 1; hi < n && seq_.value(hi) < v; step *= 2) {
      lo = hi + 1;
      hi = step < n - hi ? hi + step : n;
    }
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (seq_.value(mid) < v) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == n) return exhaust(false);
    cur_ = seq_.value(lo);
    pos_ = lo + 1;
    state_ = position::on;
    return true;
  }

 protected:
  explicit seqPostings(Seq seq) : seq_(std::move(seq)) {}
  Seq seq_;

 private:
  bool exhaust(bool zero) {
    pos_ = seq_.size();
    state_ = position::done;
    if (zero) cur_ = 0;
    return false;
  }

  size_t pos_ = 0;
  uint64_t cur_ = 0;
  position state_ = position::fresh;
};

struct listSeq {
  static constexpr bool kZeroAtEnd = true;
  std::span<const uint64_t> list;
  size_t size() const { return list.size(); }
  uint64_t value(size_t i) const { return list[i]; }
};

class listPostings final : public seqPostings<listSeq> {
 public:
  listPostings(std::span<const uint64_t> list, std::shared_ptr<const void> keeper)
      : seqPostings(listSeq{list}), keeper_(std::move(keeper)) {}
  explicit listPostings(std::vector<uint64_t>&& owned) : seqPostings(listSeq{}), owned_(std::move(owned)) {
    seq_.list = owned_;
  }

 private:
  std::shared_ptr<const void> keeper_;
  std::vector<uint64_t> owned_;
};

struct bigEndianSeq {
  // A failed Next leaves the current reference as it was.
  static constexpr bool kZeroAtEnd = false;
  std::span<const uint8_t> bytes;
  size_t size() const { return bytes.size() / 4; }
  // Widened to 64 bits, so a target above 2^32-1 is above every entry and exhausts the postings.
  uint64_t value(size_t i) const {
    const uint8_t* p = bytes.data() + 4 * i;
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | uint64_t{p[3]};
  }
};

class bigEndianPostings final : public seqPostings<bigEndianSeq> {
 public:
  explicit bigEndianPostings(std::span<const uint8_t> bytes) : seqPostings(bigEndianSeq{bytes}) {}
};

// Both combinators report the error of a, else that of b.
class pairPostings : public Postings {
 public:
  pairPostings(std::unique_ptr<Postings> a, std::unique_ptr<Postings> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  uint64_t At() const override { return cur_; }
  Error Err() const override {
    Error err = a_->Err();
    return err ? err : b_->Err();
  }

 protected:
  std::unique_ptr<Postings> a_, b_;
  uint64_t cur_ = 0;
};

// Leap-frog intersection.
class intersectPostings final : public pairPostings {
 public:
  using pairPostings::pairPostings;

  bool Next() override { return a_->Next() && doNext(a_->At()); }
  bool Seek(uint64_t v) override { return a_->Seek(v) && doNext(a_->At()); }

 private:
  bool doNext(uint64_t id) {
    for (;;) {
      if (!b_->Seek(id)) return false;
      uint64_t vb = b_->At();
      if (vb == id) break;
      if (!a_->Seek(vb)) return false;
      id = a_->At();
      if (id == vb) break;
    }
    cur_ = id;
    return true;
  }
};

class mergedPostings final : public pairPostings {
 public:
  using pairPostings::pairPostings;

  bool Next() override {
    if (state_ == position::done) return false;
    if (state_ == position::fresh) {
      aok_ = a_->Next();
      bok_ = b_->Next();
    }
    if (!aok_ && !bok_) {
      state_ = position::done;
      return false;
    }
    state_ = position::on;
    if (!aok_) {
      cur_ = b_->At();
      bok_ = b_->Next();
    } else if (!bok_) {
      cur_ = a_->At();
      aok_ = a_->Next();
    } else {
      uint64_t acur = a_->At(), bcur = b_->At();
      if (acur < bcur) {
        cur_ = acur;
        aok_ = a_->Next();
      } else if (bcur < acur) {
        cur_ = bcur;
        bok_ = b_->Next();
      } else {
        cur_ = acur;
        aok_ = a_->Next();
        bok_ = b_->Next();
      }
    }
    return true;
  }

  bool Seek(uint64_t v) override {
    if (state_ == position::done) return false;
    if (state_ == position::on && cur_ >= v) return true;
    // Sides that already ran out stay out; a fresh merge seeks both.
    bool fresh = state_ == position::fresh;
    if (fresh || aok_) aok_ = a_->Seek(v);
    if (fresh || bok_) bok_ = b_->Seek(v);
    state_ = position::on;
    return Next();
  }

 private:
  position state_ = position::fresh;
  bool aok_ = false, bok_ = false;  // whether a / b stand on a reference not yet given out
};

template <typename Pair>
std::unique_ptr<Postings> balancedTree(std::vector<std::unique_ptr<Postings>>& its, size_t lo, size_t hi) {
  if (hi - lo == 1) return std::move(its[lo]);
  size_t mid = lo + (hi - lo) / 2;
  auto a = balancedTree<Pair>(its, lo, mid);
  auto b = balancedTree<Pair>(its, mid, hi);
  return std::make_unique<Pair>(std::move(a), std::move(b));
}

// Processors this process may run on, at least one.
size_t usableProcessors() {
  for (size_t n = CPU_SETSIZE; n <= (1u << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(n);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    if (errno != EINVAL) break;
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

std::unique_ptr<Postings> EmptyPostings() { return std::make_unique<errPostings>(Error()); }

std::unique_ptr<Postings> ErrPostings(Error err) { return std::make_unique<errPostings>(std::move(err)); }

std::unique_ptr<Postings> newListPostings(std::span<const uint64_t> list) {
  return std::make_unique<listPostings>(list, nullptr);
}

std::unique_ptr<Postings> newListPostings(std::vector<uint64_t>&& list) {
  return std::make_unique<listPostings>(std::move(list));
}

std::unique_ptr<Postings> newListPostings(std::span<const uint64_t> list,
                                          std::shared_ptr<const void> keeper) {
  return std::make_unique<listPostings>(list, std::move(keeper));
}

std::unique_ptr<Postings> newBigEndianPostings(std::span<const uint8_t> bytes) {
  return std::make_unique<bigEndianPostings>(bytes);
}

std::unique_ptr<Postings> newIntersectPostings(std::unique_ptr<Postings> a, std::unique_ptr<Postings> b) {
  return std::make_unique<intersectPostings>(std::move(a), std::move(b));
}

std::unique_ptr<Postings> newMergedPostings(std::unique_ptr<Postings> a, std::unique_ptr<Postings> b) {
  return std::make_unique<mergedPostings>(std::move(a), std::move(b));
}

std::unique_ptr<Postings> Intersect(std::vector<std::unique_ptr<Postings>> its) {
  if (its.empty()) return EmptyPostings();
  return balancedTree<intersectPostings>(its, 0, its.size());
}

std::unique_ptr<Postings> Merge(std::vector<std::unique_ptr<Postings>> its) {
  if (its.empty()) return EmptyPostings();
  return balancedTree<mergedPostings>(its, 0, its.size());
}

std::pair<std::vector<uint64_t>, Error> ExpandPostings(Postings& p) {
  std::vector<uint64_t> res;
  while (p.Next()) res.push_back(p.At());
  return {std::move(res), p.Err()};
}

const labels::Label allPostingsKey{"", ""};

memPostings::memPostings(bool ordered) : ordered_(ordered) { m_.reserve(512); }

std::unique_ptr<memPostings> newMemPostings() { return std::make_unique<memPostings>(true); }

std::unique_ptr<memPostings> newUnorderedMemPostings() { return std::make_unique<memPostings>(false); }

std::unique_ptr<Postings> memPostings::get(std::string_view name, std::string_view value) const {
  std::shared_lock lock(mtx_);
  auto it = m_.find(labelView(name, value));
  if (it == m_.end()) return EmptyPostings();
  const std::shared_ptr<list>& l = it->second;
  size_t n = l->refs.size();
  l->publish(n);
  return newListPostings(std::span<const uint64_t>(l->refs.data(), n), l);
}

void memPostings::add(uint64_t id, const labels::Labels& lset) {
  std::unique_lock lock(mtx_);
  for (const labels::Label& l : lset) addFor(id, l);
  addFor(id, allPostingsKey);
}

void memPostings::addFor(uint64_t id, const labels::Label& l) {
  auto [it, inserted] = m_.try_emplace(l);
  if (inserted) {
    it->second = std::make_shared<list>();
    it->second->refs.reserve(1);
    it->second->refs.push_back(id);
    return;
  }
  std::vector<uint64_t>& refs = it->second->refs;
  // In an ordered index the new reference goes after the last one not larger than it.
  size_t pos = refs.size();
  if (ordered_) {
    while (pos > 0 && refs[pos - 1] > id) pos--;
  }
  bool fits = refs.size() < refs.capacity();
  if (fits && pos >= it->second->published.load(std::memory_order_relaxed)) {
    refs.insert(refs.begin() + static_cast<ptrdiff_t>(pos), id);  // moves only what no reader has seen
    return;
  }
  auto fresh = std::make_shared<list>();
  fresh->refs.reserve(fits ? refs.capacity() : std::max<size_t>(2 * refs.capacity(), 4));
  fresh->refs.insert(fresh->refs.end(), refs.begin(), refs.begin() + static_cast<ptrdiff_t>(pos));
  fresh->refs.push_back(id);
  fresh->refs.insert(fresh->refs.end(), refs.begin() + static_cast<ptrdiff_t>(pos), refs.end());
  it->second = std::move(fresh);
}

void memPostings::ensureOrder() {
  std::unique_lock lock(mtx_);
  if (ordered_) return;
  std::vector<std::shared_ptr<list>*> work;
  work.reserve(m_.size());
  for (auto& [label, l] : m_) work.push_back(&l);

  // A list that a reader holds is sorted as a copy; one no reader has seen is sorted in place.
  auto sortOne = [](std::shared_ptr<list>& slot) {
    std::vector<uint64_t>& refs = slot->refs;
    if (std::is_sorted(refs.begin(), refs.end())) return;
    if (slot->published.load(std::memory_order_relaxed) == 0) {
      std::sort(refs.begin(), refs.end());
      return;
    }
    auto sorted = std::make_shared<list>();
    sorted->refs = refs;
    std::sort(sorted->refs.begin(), sorted->refs.end());
    slot = std::move(sorted);
  };
  std::atomic<size_t> next{0};  // hands out work items; the joins publish the results
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < work.size();) sortOne(*work[i]);
  };
  {
    // The calling task is the last of the workers, so the sort completes even when no thread starts.
    size_t workers = std::min(usableProcessors(), std::max<size_t>(work.size(), 1));
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    try {
      for (size_t w = 1; w < workers; w++) pool.push_back(platform::StartThread(worker));
    } catch (const std::system_error&) {
      // Fewer workers than processors: the ones running share the rest.
    }
    worker();
  }
  ordered_ = true;
}

void memPostings::set(const labels::Label& l, std::vector<uint64_t> refs) {
  std::unique_lock lock(mtx_);
  auto fresh = std::make_shared<list>();
  fresh->refs = std::move(refs);
  m_.insert_or_assign(l, std::move(fresh));
}

std::vector<labels::Label> memPostings::keys() const {
  std::shared_lock lock(mtx_);
  std::vector<labels::Label> res;
  res.reserve(m_.size());
  for (const auto& [label, l] : m_) res.push_back(label);
  return res;
}

void memPostings::deleteRefs(const absl::flat_hash_set<uint64_t>& deleted,
                             std::span<const labels::Label> keys) {
  if (deleted.empty()) return;
  // Lists per lock hold: small enough that an insert waiting for a batch waits well under a
  // millisecond, large enough that the lock is not taken once per list.
  constexpr size_t kBatch = 256;
  // A list replaced by an insert between a batch's read and its swap is cleaned again without the
  // lock; after this many tries it is cleaned under the write lock.
  constexpr int kTries = 3;
  struct cleaning {
    const labels::Label* key;
    std::shared_ptr<list> seen;  // held, so that an identical pointer later means the same list
    const uint64_t* refs;        // its entries, taken under the lock
    size_t n;                    // the entries read; kept holds the survivors among them
    std::vector<uint64_t> kept;
  };
  const auto keep = [&](std::span<const uint64_t> refs, std::vector<uint64_t>& out) {
    for (uint64_t ref : refs) {
      if (!deleted.contains(ref)) out.push_back(ref);
    }
  };
  std::vector<const labels::Label*> pending, retry;
  std::vector<cleaning> batch;
  for (size_t first = 0; first < keys.size(); first += kBatch) {
    pending.clear();
    for (size_t k = first; k < std::min(first + kBatch, keys.size()); k++) pending.push_back(&keys[k]);
    for (int tries = 1; !pending.empty(); tries++) {
      batch.clear();
      {
        std::shared_lock lock(mtx_);
        for (const labels::Label* key : pending) {
          auto it = m_.find(*key);
          if (it == m_.end()) continue;
          const std::shared_ptr<list>& l = it->second;
          const size_t n = l->refs.size();
          // Publishing n keeps every later insert away from the entries read, as for get: one that
          // belongs before them builds a new list.
          l->publish(n);
          batch.push_back(cleaning{key, l, l->refs.data(), n, {}});
        }
      }
      // The first n entries of a published list never change: they are read without the lock.
      for (cleaning& c : batch) {
        const std::span<const uint64_t> refs(c.refs, c.n);
        auto hit =
            std::find_if(refs.begin(), refs.end(), [&](uint64_t ref) { return deleted.contains(ref); });
        if (hit == refs.end()) {
          c.seen = nullptr;  // nothing to remove
          continue;
        }
        c.kept.reserve(c.n);
        c.kept.assign(refs.begin(), hit);
        keep(refs.subspan(static_cast<size_t>(hit - refs.begin()) + 1), c.kept);
      }
      if (onBatchCleaned) onBatchCleaned();
      retry.clear();
      {
        std::unique_lock lock(mtx_);
        for (cleaning& c : batch) {
          if (c.seen == nullptr) continue;
          auto it = m_.find(*c.key);
          if (it == m_.end()) continue;
          const std::vector<uint64_t>& cur = it->second->refs;
          std::vector<uint64_t> next;
          if (it->second == c.seen) {
            next = std::move(c.kept);
            keep(std::span<const uint64_t>(cur).subspan(c.n), next);
          } else if (tries < kTries) {
            retry.push_back(c.key);
            continue;
          } else {
            next.reserve(cur.size());
            keep(cur, next);
          }
          if (next.empty()) {
            m_.erase(it);
            continue;
          }
          auto fresh = std::make_shared<list>();
          fresh->refs = std::move(next);
          it->second = std::move(fresh);
        }
      }
      // The replaced lists that no reader holds are freed here, outside the lock.
      batch.clear();
      pending.swap(retry);
    }
  }
}

std::vector<std::string> stringset::slice() const {
  std::vector<std::string> res(m_.begin(), m_.end());
  std::sort(res.begin(), res.end());
  return res;
}

std::string stringset::String() const {
  std::string out;
  bool first = true;
  for (const std::string& s : slice()) {
    if (!first) out.push_back(',');
    first = false;
    out.append(s);
  }
  return out;
}

}  // namespace quildra
