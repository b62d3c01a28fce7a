// The head read like a persisted block: its index, chunk and tombstone readers.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "quildra/chunks/xor.h"
#include "quildra/errors.h"
#include "quildra/head.h"

namespace quildra {

namespace {

const Error errSeriesNotFound = Error::New("series not found");

// The values of name in the head's label tables, ascending, as a block's index lists them. The tables
// are rebuilt from the postings' pairs, among them the all-series pair, which is no label: a block has
// no label index for it, and a selection must mean the same in the head.
std::vector<std::string> indexValues(std::string_view name, const stringset& vals) {
  std::vector<std::string> res = vals.slice();
  if (name == allPostingsKey.Name && !res.empty() && res.front() == allPostingsKey.Value)
    res.erase(res.begin());
  return res;
}

// A head chunk handed to a reader. The chunk object stays alive with it. Bytes and NumSamples are
// taken together once, under the series' mutex: of the open chunk as a copy, of a closed one (never
// appended to again) as a view. Iterator resolves the chunk under the mutex each time.
class safeChunk final : public chunks::Chunk {
 public:
  safeChunk(std::shared_ptr<chunks::Chunk> c, std::shared_ptr<memSeries> s, int64_t cid)
      : chunk_(std::move(c)), s_(std::move(s)), cid_(cid) {}

  // Readers never write into the head: appending belongs to the series' commits.
  Result<std::unique_ptr<chunks::Appender>> Appender() override {
    return platform::Fail(chunks::ErrReadOnlyChunk);
  }
  std::span<const uint8_t> Bytes() const override {
    snapshot();
    return bytes_;
  }
  chunks::Encoding Encoding() const override { return chunk_->Encoding(); }
  std::unique_ptr<chunks::Iterator> Iterator() const override {
    std::lock_guard sl(s_->mtx);
    const memChunk* c = s_->chunk(cid_);
    // A chunk the series dropped is closed for good: its own iterator reads it safely.
    if (c == nullptr || c->chunk != chunk_) return chunk_->Iterator();
    return s_->iterator(cid_);
  }
  int NumSamples() const override {
    snapshot();
    return numSamples_;
  }

 private:
  void snapshot() const {
    std::call_once(once_, [this] {
      std::lock_guard sl(s_->mtx);
      const std::span<const uint8_t> b = chunk_->Bytes();
      numSamples_ = chunk_->NumSamples();
      const memChunk* open = s_->head();
      if (open != nullptr && open->chunk == chunk_) {
        copy_.assign(b.begin(), b.end());
        bytes_ = copy_;
      } else {
        bytes_ = b;
      }
    });
  }

  std::shared_ptr<chunks::Chunk> chunk_;
  std::shared_ptr<memSeries> s_;
  int64_t cid_;
  mutable std::once_flag once_;
  mutable std::vector<uint8_t> copy_;
  mutable std::span<const uint8_t> bytes_;
  mutable int numSamples_ = 0;
};

// A head chunk fixed as of a time: what ChunkAsOf hands out. It reads a chunk that no append reaches
// any more: a closed head chunk in place, or a copy of its own (held in bytes_ when it views them).
class frozenChunk final : public chunks::Chunk {
 public:
  explicit frozenChunk(std::shared_ptr<chunks::Chunk> c) : c_(std::move(c)) {}
  // A chunk of encoding e over a copy of b.
  static Result<std::shared_ptr<chunks::Chunk>> copyOf(chunks::Pool& pool, chunks::Encoding e,
                                                      std::span<const uint8_t> b) {
    auto f = std::make_shared<frozenChunk>(nullptr);
    f->bytes_.assign(b.begin(), b.end());
    Result<std::shared_ptr<chunks::Chunk>> c = pool.Get(e, f->bytes_);
    if (!c) return c;
    f->c_ = std::move(*c);
    return std::shared_ptr<chunks::Chunk>(std::move(f));
  }

  Result<std::unique_ptr<chunks::Appender>> Appender() override {
    return platform::Fail(chunks::ErrReadOnlyChunk);
  }
  std::span<const uint8_t> Bytes() const override { return c_->Bytes(); }
  chunks::Encoding Encoding() const override { return c_->Encoding(); }
  std::unique_ptr<chunks::Iterator> Iterator() const override { return c_->Iterator(); }
  int NumSamples() const override { return c_->NumSamples(); }

 private:
  std::vector<uint8_t> bytes_;
  std::shared_ptr<chunks::Chunk> c_;
};

class headIndexReader final : public IndexReader {
 public:
  headIndexReader(Head* head, int64_t mint, int64_t maxt) : head_(head), mint_(mint), maxt_(maxt) {}

  Error Close() override { return Error(); }

  Result<std::vector<std::vector<std::string>>> LabelIndices() const override {
    std::shared_lock lock(head_->symMtx);
    std::vector<std::vector<std::string>> res;
    res.reserve(head_->values.size());
    for (const auto& [name, vals] : head_->values) {
      if (name == allPostingsKey.Name && indexValues(name, vals).empty()) continue;
      res.push_back({name});
    }
    return res;
  }

  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
    if (names.size() != 1) return platform::Fail(errInvalidSize);
    std::vector<std::string> sorted;
    {
      std::shared_lock lock(head_->symMtx);
      auto it = head_->values.find(names[0]);
      if (it != head_->values.end()) sorted = indexValues(it->first, it->second);
    }
    Result<std::unique_ptr<stringTuples>> t = newStringTuples(std::move(sorted), 1);
    if (!t) return platform::Fail(t.error());
    return std::unique_ptr<StringTuples>(std::move(*t));
  }

  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override {
    return head_->postings->get(name, value);
  }

  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
    const std::shared_ptr<memSeries> s = head_->series.getByID(ref);
    if (!s) return ErrNotFound;
    lset->assign(s->lset.begin(), s->lset.end());
    std::lock_guard sl(s->mtx);
    chks->clear();
    for (size_t i = 0; i < s->chunks.size(); i++) {
      const memChunk& c = s->chunks[i];
      if (c.minTime > maxt_ || mint_ > c.maxTime) continue;
      chks->push_back(ChunkMeta{.Ref = packChunkID(s->ref, static_cast<uint64_t>(s->chunkID(i))),
                                .Chunk = nullptr,
                                .MinTime = c.minTime,
                                .MaxTime = c.maxTime});
    }
    return Error();
  }

  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    std::vector<uint64_t> refs;
    refs.reserve(128);
    while (p->Next()) refs.push_back(p->At());
    if (Error err = p->Err()) return ErrPostings(platform::Wrap(err, "expand postings"));
    // Every series is resolved before sorting, so that the comparison never fails midway.
    std::vector<std::shared_ptr<memSeries>> ss;
    ss.reserve(refs.size());
    for (uint64_t ref : refs) {
      std::shared_ptr<memSeries> s = head_->series.getByID(ref);
      if (!s) return ErrPostings(errSeriesNotFound);
      ss.push_back(std::move(s));
    }
    std::sort(ss.begin(), ss.end(),
              [](const std::shared_ptr<memSeries>& a, const std::shared_ptr<memSeries>& b) {
                return labels::Compare(a->lset, b->lset) < 0;
              });
    for (size_t i = 0; i < ss.size(); i++) refs[i] = ss[i]->ref;
    return newListPostings(std::move(refs));
  }

  Result<StringSet> Symbols() const override {
    std::shared_lock lock(head_->symMtx);
    StringSet res;
    res.reserve(head_->symbols.size());
    for (const std::string& s : head_->symbols) res.insert(s);
    return res;
  }

 private:
  Head* head_;
  int64_t mint_;
  int64_t maxt_;
};

class headChunkReader final : public ChunkReader, public growingChunkReader {
 public:
  headChunkReader(Head* head, int64_t mint, int64_t maxt) : head_(head), mint_(mint), maxt_(maxt) {}

  Result<std::shared_ptr<chunks::Chunk>> ChunkAsOf(uint64_t ref, int64_t maxt) override {
    const auto [sid, cid] = unpackChunkID(ref);
    std::shared_ptr<memSeries> s = head_->series.getByID(sid);
    if (!s) return platform::Fail(ErrNotFound);
    std::unique_ptr<chunks::Iterator> it;
    {
      std::lock_guard sl(s->mtx);
      const memChunk* c = held(*s, cid);
      if (c == nullptr) return platform::Fail(ErrNotFound);
      if (c->maxTime <= maxt) {
        // All its samples: a closed chunk is read in place, the open one copied as it is now.
        if (c != s->head()) return std::shared_ptr<chunks::Chunk>(std::make_shared<frozenChunk>(c->chunk));
        if (pool_ == nullptr) pool_ = chunks::NewPool();
        return frozenChunk::copyOf(*pool_, c->chunk->Encoding(), c->chunk->Bytes());
      }
      // It took samples past maxt: those up to maxt are encoded anew, from a view of the chunk as it
      // is now that is read without the lock.
      it = s->iterator(static_cast<int64_t>(cid));
    }
    std::shared_ptr<chunks::XORChunk> nc = chunks::NewXORChunk();
    Result<std::unique_ptr<chunks::Appender>> app = nc->Appender();
    if (!app) return platform::Fail(app.error());
    while (it->Next() && it->At().first <= maxt) {
      if (Error err = (*app)->Append(it->At().first, it->At().second)) return platform::Fail(err);
    }
    if (Error err = it->Err()) return platform::Fail(err);
    if (nc->NumSamples() == 0) return platform::Fail(ErrNotFound);
    return std::shared_ptr<chunks::Chunk>(std::make_shared<frozenChunk>(std::move(nc)));
  }

  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override {
    const auto [sid, cid] = unpackChunkID(ref);
    std::shared_ptr<memSeries> s = head_->series.getByID(sid);
    if (!s) return platform::Fail(ErrNotFound);
    std::shared_ptr<chunks::Chunk> chunk;
    {
      std::lock_guard sl(s->mtx);
      const memChunk* c = held(*s, cid);
      if (c == nullptr) return platform::Fail(ErrNotFound);
      chunk = c->chunk;
    }
    return std::shared_ptr<chunks::Chunk>(std::make_shared<safeChunk>(std::move(chunk), std::move(s), cid));
  }

  Error Close() override { return Error(); }

 private:
  // Chunk cid of s when s still holds it (a collection may have dropped it since the reference was
  // handed out) and it overlaps the reader's range; else null. s's mutex held.
  const memChunk* held(memSeries& s, uint64_t cid) const {
    const memChunk* c = s.chunk(static_cast<int64_t>(cid));
    if (c == nullptr || !c->chunk || c->minTime > maxt_ || c->maxTime < mint_) return nullptr;
    return c;
  }

  Head* head_;
  int64_t mint_;
  int64_t maxt_;
  std::unique_ptr<chunks::Pool> pool_;  // made by the first copy ChunkAsOf takes
};

// The head's tombstones as a reader: the map that was current when the reader was made.
class headTombstoneReader final : public TombstoneReader {
 public:
  explicit headTombstoneReader(std::shared_ptr<memTombstones> t) : t_(std::move(t)) {}
  Error Close() override { return Error(); }
  Intervals Get(uint64_t ref) const override { return t_->Get(ref); }

 private:
  std::shared_ptr<memTombstones> t_;
};

}  // namespace

std::unique_ptr<IndexReader> Head::indexRange(int64_t mint, int64_t maxt) {
  return std::make_unique<headIndexReader>(this, std::max(mint, MinTime()), maxt);
}

std::unique_ptr<ChunkReader> Head::chunksRange(int64_t mint, int64_t maxt) {
  return std::make_unique<headChunkReader>(this, std::max(mint, MinTime()), maxt);
}

Result<std::unique_ptr<IndexReader>> Head::Index() {
  return indexRange(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Result<std::unique_ptr<ChunkReader>> Head::Chunks() {
  return chunksRange(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Result<std::unique_ptr<TombstoneReader>> Head::Tombstones() {
  return std::unique_ptr<TombstoneReader>(std::make_unique<headTombstoneReader>(tombstones()));
}

Result<std::unique_ptr<IndexReader>> rangeHead::Index() { return head_->indexRange(mint_, maxt_); }

Result<std::unique_ptr<ChunkReader>> rangeHead::Chunks() { return head_->chunksRange(mint_, maxt_); }

Result<std::unique_ptr<TombstoneReader>> rangeHead::Tombstones() { return head_->Tombstones(); }

}  // namespace quildra
