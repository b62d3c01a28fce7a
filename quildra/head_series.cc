#include "quildra/head_series.h"

#include <algorithm>
#include <bit>
#include <shared_mutex>

#include "quildra/chunks/xor.h"
#include "quildra/errors.h"

namespace quildra {

const Error errChunkIDsExhausted = Error::New("chunk ID exceeds 3 bytes");

std::pair<int64_t, int64_t> rangeForTimestamp(int64_t t, int64_t width) {
  const int64_t mint = (t / width) * width;
  const int64_t maxt =
      mint > std::numeric_limits<int64_t>::max() - width ? std::numeric_limits<int64_t>::max() : mint + width;
  return {mint, maxt};
}

std::pair<int64_t, int64_t> windowHolding(int64_t t, int64_t width) {
  auto [mint, maxt] = rangeForTimestamp(t, width);
  // Truncation toward zero puts a negative t's window start above t: take the window below.
  if (mint > t) {
    maxt = mint;
    mint = static_cast<int64_t>(std::max<__int128>(static_cast<__int128>(mint) - width, kUnsetTime + 1));
  }
  return {mint, maxt};
}

int64_t computeChunkEndTime(int64_t start, int64_t cur, int64_t max) {
  // In 128 bits nothing overflows; with a != 0 the result lies between start and max.
  const __int128 span = static_cast<__int128>(max) - start;
  const __int128 per = (static_cast<__int128>(cur) - start + 1) * 4;
  if (per <= 0) return max;
  const __int128 a = span / per;
  if (a == 0) return max;
  return static_cast<int64_t>(start + span / a);
}

namespace {

// An iterator over no samples, for a chunk the series no longer holds.
class emptyIterator final : public chunks::Iterator {
 public:
  std::pair<int64_t, double> At() const override { return {0, 0}; }
  Error Err() const override { return Error(); }
  bool Next() override { return false; }
};

}  // namespace

std::shared_ptr<memSeries> newMemSeries(labels::Labels lset, uint64_t id, int64_t chunkRange) {
  return std::make_shared<memSeries>(id, std::move(lset), chunkRange);
}

memChunk* memSeries::cut(int64_t mint) {
  if (!canCut()) return nullptr;
  // The open chunk takes no more samples: its unused room goes back.
  if (memChunk* prev = head(); prev != nullptr) {
    if (auto* x = dynamic_cast<chunks::XORChunk*>(prev->chunk.get())) x->ShrinkToFit();
  }
  chunks::OpenXORChunk c = chunks::NewOpenXORChunk();
  chunks.push_back(memChunk{std::move(c.chunk), mint, kUnsetTime});
  app = c.appender;
  headSamples = 0;
  return &chunks.back();
}

memSeries::appendResult memSeries::append(int64_t t, double v) {
  bool chunkCreated = false;
  memChunk* c = head();
  if (c == nullptr) {
    c = cut(t);
    if (c == nullptr) return {false, false};
    chunkCreated = true;
  }
  const int n = headSamples;
  if (c->maxTime >= t) return {false, chunkCreated};
  int n0 = n;  // samples in the chunk that takes this one
  const bool full = n >= chunks::kMaxSamples;
  if (full || (n > 30 && t >= nextAt)) {
    // Without a chunk ID left, the open chunk goes on taking samples until it is full.
    if (memChunk* next = cut(t)) {
      c = next;
      chunkCreated = true;
      n0 = 0;
    } else if (full) {
      return {false, chunkCreated};
    }
  }
  if (app->Append(t, v)) return {false, chunkCreated};
  c->maxTime = t;
  // Relaxed: a stale value only sends a check to the mutex, or lets through a sample that this
  // append then refuses as not newer, as a commit may.
  lastTime.store(canCut() ? t : std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
  const std::span<const uint8_t> bytes = c->chunk->Bytes();
  appendHints[0].store(c, std::memory_order_relaxed);
  appendHints[1].store(app, std::memory_order_relaxed);
  appendHints[2].store(c->chunk.get(), std::memory_order_relaxed);
  appendHints[3].store(bytes.data() + bytes.size(), std::memory_order_relaxed);
  headSamples = static_cast<uint16_t>(n0 + 1);
  if (n0 == 30) {
    const int64_t end = rangeForTimestamp(c->minTime, chunkRange).second;
    nextAt = computeChunkEndTime(c->minTime, t, end);
  }
  sampleBuf[0] = sampleBuf[1];
  sampleBuf[1] = sampleBuf[2];
  sampleBuf[2] = sampleBuf[3];
  sampleBuf[3] = sample{t, v};
  return {true, chunkCreated};
}

Error memSeries::appendable(int64_t t, double v) const {
  const memChunk* c = head();
  if (c == nullptr) return canCut() ? Error() : errChunkIDsExhausted;
  if (t > c->maxTime) {
    if (!canCut() && headSamples >= chunks::kMaxSamples) return errChunkIDsExhausted;
    return Error();
  }
  if (t < c->maxTime) return ErrOutOfOrderSample;
  if (std::bit_cast<uint64_t>(v) != std::bit_cast<uint64_t>(sampleBuf[3].v)) return ErrAmendSample;
  return Error();
}

int memSeries::truncateChunksBefore(int64_t mint) {
  size_t k = 0;
  while (k < chunks.size() && chunks[k].maxTime < mint) k++;
  if (k == 0) return 0;
  chunks.erase(chunks.begin(), chunks.begin() + static_cast<ptrdiff_t>(k));
  firstChunkID += static_cast<int64_t>(k);
  // The appender lives in the open chunk's allocation: its pointer goes with the chunk.
  if (chunks.empty()) {
    app = nullptr;
    lastTime.store(canCut() ? kUnsetTime : std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
  }
  return static_cast<int>(k);
}

memChunk* memSeries::chunk(int64_t id) {
  const int64_t pos = id - firstChunkID;
  if (pos < 0 || pos >= static_cast<int64_t>(chunks.size())) return nullptr;
  return &chunks[static_cast<size_t>(pos)];
}

std::unique_ptr<chunks::Iterator> memSeries::iterator(int64_t id) const {
  const int64_t pos = id - firstChunkID;
  if (pos < 0 || pos >= static_cast<int64_t>(chunks.size())) return std::make_unique<emptyIterator>();
  const memChunk& c = chunks[static_cast<size_t>(pos)];
  if (!c.chunk) return std::make_unique<emptyIterator>();
  if (pos < static_cast<int64_t>(chunks.size()) - 1) return c.chunk->Iterator();
  return std::make_unique<memSafeIterator>(c.chunk->Iterator(), c.chunk->NumSamples(), sampleBuf);
}

bool memSafeIterator::Next() {
  if (i_ + 1 >= total_) return false;
  i_++;
  if (total_ - i_ > 4) return it_->Next();
  return true;
}

std::pair<int64_t, double> memSafeIterator::At() const {
  if (total_ - i_ > 4) return it_->At();
  const memSeries::sample& s = buf_[static_cast<size_t>(4 - (total_ - i_))];
  return {s.t, s.v};
}

std::shared_ptr<memSeries> seriesHashmap::get(uint64_t hash, const labels::Labels& lset) const {
  auto it = m.find(hash);
  if (it == m.end()) return nullptr;
  for (const std::shared_ptr<memSeries>& s : it->second) {
    if (s->lset.Equals(lset)) return s;
  }
  return nullptr;
}

void seriesHashmap::set(uint64_t hash, std::shared_ptr<memSeries> s) {
  list& l = m[hash];
  for (std::shared_ptr<memSeries>& prev : l) {
    if (prev->lset.Equals(s->lset)) {
      prev = std::move(s);
      return;
    }
  }
  l.push_back(std::move(s));
}

void seriesHashmap::del(uint64_t hash, const labels::Labels& lset) {
  auto it = m.find(hash);
  if (it == m.end()) return;
  list rem;
  for (std::shared_ptr<memSeries>& s : it->second) {
    if (!s->lset.Equals(lset)) rem.push_back(std::move(s));
  }
  if (rem.empty()) {
    m.erase(it);
  } else {
    it->second = std::move(rem);
  }
}

stripeSeries::~stripeSeries() = default;

stripeSeries::table::~table() {
  for (std::atomic<mid*>& m : top_) {
    mid* pm = m.load(std::memory_order_relaxed);
    if (pm == nullptr) continue;
    for (std::atomic<page*>& p : pm->pages) delete p.load(std::memory_order_relaxed);
    delete pm;
  }
}

void stripeSeries::table::set(uint64_t id, memSeries* s) {
  std::lock_guard l(mtx_);
  std::atomic<mid*>& top = top_[topIndex(id)];
  mid* m = top.load(std::memory_order_relaxed);
  if (m == nullptr) {
    m = new mid();
    top.store(m, std::memory_order_release);
  }
  std::atomic<page*>& slot = m->pages[midIndex(id)];
  page* p = slot.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new page();
    p->first = id & ~(kPageSize - 1);
    slot.store(p, std::memory_order_release);
  }
  std::atomic<memSeries*>& e = p->slots[slotIndex(id)];
  if (e.load(std::memory_order_relaxed) == nullptr) p->live++;
  e.store(s, std::memory_order_release);
}

std::unique_ptr<stripeSeries::table::page> stripeSeries::table::clear(uint64_t id, uint64_t lastID) {
  std::lock_guard l(mtx_);
  mid* m = top_[topIndex(id)].load(std::memory_order_relaxed);
  if (m == nullptr) return nullptr;
  std::atomic<page*>& slot = m->pages[midIndex(id)];
  page* p = slot.load(std::memory_order_relaxed);
  if (p == nullptr) return nullptr;
  std::atomic<memSeries*>& e = p->slots[slotIndex(id)];
  if (e.load(std::memory_order_relaxed) == nullptr) return nullptr;
  e.store(nullptr, std::memory_order_relaxed);
  // The page of the newest identifiers stays: the next series go there.
  if (--p->live > 0 || (id | (kPageSize - 1)) > lastID) return nullptr;
  slot.store(nullptr, std::memory_order_relaxed);
  return std::unique_ptr<page>(p);
}

uint64_t stripeSeries::enterAppender() {
  std::lock_guard l(appendersMtx_);
  active_[epoch_]++;
  return epoch_;
}

void stripeSeries::leaveAppender(uint64_t epoch) {
  std::vector<retired> freeable;
  {
    std::lock_guard l(appendersMtx_);
    auto it = active_.find(epoch);
    if (--it->second == 0) active_.erase(it);
    collectFreeable(freeable);
  }
  // Destroyed here, outside the lock.
}

void stripeSeries::retire(retired batch) {
  std::vector<retired> freeable;
  {
    std::lock_guard l(appendersMtx_);
    // Appenders that enter from now on find the slots empty: only those open now may read the batch.
    batch.epoch = epoch_++;
    retired_.push_back(std::move(batch));
    collectFreeable(freeable);
  }
}

void stripeSeries::collectFreeable(std::vector<retired>& out) {
  while (!retired_.empty() && (active_.empty() || active_.begin()->first > retired_.front().epoch)) {
    out.push_back(std::move(retired_.front()));
    retired_.pop_front();
  }
}

std::shared_ptr<memSeries> stripeSeries::getByID(uint64_t id) const {
  // A slot empties only under this lock, before the store drops its own reference to the series.
  std::shared_lock lock(locks[id & kStripeMask].mtx);
  memSeries* s = table_.get(id);
  return s == nullptr ? nullptr : s->shared_from_this();
}

std::shared_ptr<memSeries> stripeSeries::getByHash(uint64_t hash, const labels::Labels& lset) const {
  const size_t i = hash & kStripeMask;
  std::shared_lock lock(locks[i].mtx);
  return hashes[i].get(hash, lset);
}

std::pair<std::shared_ptr<memSeries>, bool> stripeSeries::getOrSet(uint64_t hash,
                                                                   std::shared_ptr<memSeries> s) {
  const size_t i = hash & kStripeMask;
  {
    std::unique_lock lock(locks[i].mtx);
    if (std::shared_ptr<memSeries> prev = hashes[i].get(hash, s->lset)) return {std::move(prev), false};
    hashes[i].set(hash, s);
  }
  std::unique_lock lock(locks[s->ref & kStripeMask].mtx);
  table_.set(s->ref, s.get());
  return {std::move(s), true};
}

stripeSeries::gcResult stripeSeries::gc(int64_t mint, uint64_t lastID) {
  gcResult res;
  retired dropped;
  std::vector<uint64_t> emptied;
  // Lock order: hash stripe i, then a series' mutex. Nothing else takes a stripe lock while holding a
  // series mutex, and only one collection runs at a time. The identifier stripes are taken after
  // the hash stripe is released: no two stripe locks are ever held together.
  for (size_t i = 0; i < kStripeSize; i++) {
    const size_t first = dropped.series.size();
    {
      std::unique_lock lock(locks[i].mtx);
      emptied.clear();
      for (auto& [hash, list] : hashes[i].m) {
        for (size_t k = 0; k < list.size();) {
          memSeries& s = *list[k];
          {
            std::lock_guard sl(s.mtx);
            res.removed += s.truncateChunksBefore(mint);
            if (!s.chunks.empty() || !s.tryRemove()) {
              k++;
              continue;
            }
          }
          dropped.series.push_back(std::move(list[k]));
          list.erase(list.begin() + static_cast<ptrdiff_t>(k));
        }
        if (list.empty()) emptied.push_back(hash);
      }
      for (uint64_t hash : emptied) hashes[i].m.erase(hash);
    }
    // Meanwhile getByID may still give out a dropped series (alive in dropped, and without chunks);
    // no hold can be taken on it.
    for (size_t k = first; k < dropped.series.size(); k++) {
      const uint64_t ref = dropped.series[k]->ref;
      std::unique_lock lock(locks[ref & kStripeMask].mtx);
      if (std::unique_ptr<table::page> p = table_.clear(ref, lastID)) dropped.pages.push_back(std::move(p));
      res.deleted.insert(ref);
      res.series.push_back(dropped.series[k]);
    }
  }
  // getByID reads a page under the lock of the identifier it looks for, not under the table's: once
  // each stripe of a dropped page's identifiers has been locked, no such reader is left in it.
  for (const std::unique_ptr<table::page>& p : dropped.pages) {
    for (uint64_t id = p->first; id < p->first + table::kPageSize; id++) {
      std::unique_lock l(locks[id & kStripeMask].mtx);
    }
  }
  if (!dropped.series.empty()) retire(std::move(dropped));
  return res;
}

}  // namespace quildra
