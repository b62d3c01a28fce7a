// Substitute series, sample iterators, series sets and readers for the query scenarios: small
// hand-written data in place of a persisted block. None of them fails or takes a lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "quildra/_test/support/mock_chunk_reader.h"
#include "quildra/_test/support/mock_index.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/sample.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/xor.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"
#include "quildra/series_set.h"
#include "quildra/series_set_internal.h"
#include "quildra/tombstones.h"

namespace quildra {

// Samples from a list in ascending time.
class listSeriesIterator final : public SeriesIterator {
 public:
  explicit listSeriesIterator(std::vector<sample> list) : list_(std::move(list)) {}

  std::pair<int64_t, double> At() const override {
    const sample& s = list_[static_cast<size_t>(idx_)];
    return {s.t, s.v};
  }
  Error Err() const override { return Error(); }
  bool Next() override {
    if (idx_ < size()) idx_++;
    return idx_ < size();
  }
  // Never moves back: a current sample at or after t is kept. Past the end it answers false.
  bool Seek(int64_t t) override {
    if (idx_ == -1) idx_ = 0;
    if (idx_ >= size()) return false;
    auto it = std::lower_bound(list_.begin() + idx_, list_.end(), t,
                               [](const sample& s, int64_t target) { return s.t < target; });
    idx_ = static_cast<int64_t>(it - list_.begin());
    return idx_ < size();
  }

 private:
  int64_t size() const { return static_cast<int64_t>(list_.size()); }

  std::vector<sample> list_;
  int64_t idx_ = -1;
};

inline std::shared_ptr<listSeriesIterator> newListSeriesIterator(std::vector<sample> list) {
  return std::make_shared<listSeriesIterator>(std::move(list));
}

// A series driven by two functions. Without an iterator function it iterates nothing.
class mockSeries final : public Series {
 public:
  std::function<const labels::Labels&()> labels;
  std::function<std::shared_ptr<SeriesIterator>()> iterator;

  std::shared_ptr<SeriesIterator> Iterator() const override {
    return iterator ? iterator() : newListSeriesIterator({});
  }
  const labels::Labels& Labels() const override {
    static const labels::Labels kEmpty;
    return labels ? labels() : kEmpty;
  }
};

// A series of the label set of lset (rebuilt on every Labels call) whose every Iterator call starts
// a fresh, independent list iterator over samples.
inline std::shared_ptr<Series> newSeries(std::map<std::string, std::string> lset,
                                         std::vector<sample> samples) {
  auto s = std::make_shared<mockSeries>();
  s->labels = [m = std::move(lset), built = labels::Labels()]() mutable -> const labels::Labels& {
    built = labels::FromMap(m);
    return built;
  };
  s->iterator = [samples = std::move(samples)]() -> std::shared_ptr<SeriesIterator> {
    return newListSeriesIterator(samples);
  };
  return s;
}

// A series that only wraps one iterator: every Iterator call hands out that same stateful object, so
// what one caller consumed is gone for the next. Its label set is empty.
class itSeries final : public Series {
 public:
  explicit itSeries(std::shared_ptr<SeriesIterator> si) : si_(std::move(si)) {}

  std::shared_ptr<SeriesIterator> Iterator() const override { return si_; }
  const labels::Labels& Labels() const override { return empty_; }

 private:
  std::shared_ptr<SeriesIterator> si_;
  labels::Labels empty_;
};

// A series set driven by three functions.
class mockSeriesSet final : public SeriesSet {
 public:
  std::function<bool()> next;
  std::function<const std::shared_ptr<Series>&()> series;
  std::function<Error()> err;

  const std::shared_ptr<Series>& At() const override { return series(); }
  Error Err() const override { return err(); }
  bool Next() override { return next(); }
};

// The series of list in list order, then false; never an error. The list is shared, not copied.
inline std::unique_ptr<mockSeriesSet> newSharedListSeriesSet(
    std::shared_ptr<const std::vector<std::shared_ptr<Series>>> list) {
  struct state {
    std::shared_ptr<const std::vector<std::shared_ptr<Series>>> list;
    size_t next = 0;  // one past the current position
  };
  auto st = std::make_shared<state>(state{std::move(list)});
  auto s = std::make_unique<mockSeriesSet>();
  s->next = [st] {
    if (st->next <= st->list->size()) st->next++;
    return st->next <= st->list->size();
  };
  s->series = [st]() -> const std::shared_ptr<Series>& {
    static const std::shared_ptr<Series> kNone;
    return st->next == 0 || st->next > st->list->size() ? kNone : (*st->list)[st->next - 1];
  };
  s->err = [] { return Error(); };
  return s;
}

// The series of list in list order, then false; never an error.
inline std::unique_ptr<mockSeriesSet> newListSeriesSet(std::vector<std::shared_ptr<Series>> list) {
  return newSharedListSeriesSet(
      std::make_shared<const std::vector<std::shared_ptr<Series>>>(std::move(list)));
}

// Drains it: the samples it yields (absent when it yields none) and its error.
inline std::pair<std::optional<std::vector<sample>>, Error> expandSeriesIterator(SeriesIterator& it) {
  std::optional<std::vector<sample>> res;
  while (it.Next()) {
    auto [t, v] = it.At();
    if (!res) res.emplace();
    res->push_back({t, v});
  }
  return {std::move(res), it.Err()};
}

// A chunk-series set over parallel lists of label sets and chunk-meta lists, without deletions. Lists
// of different lengths yield nothing.
class mockChunkSeriesSet final : public chunkSeriesSet {
 public:
  mockChunkSeriesSet(std::vector<labels::Labels> l, std::vector<std::vector<ChunkMeta>> cm)
      : l_(std::move(l)), cm_(std::move(cm)) {}

  chunkSeriesAt At() const override {
    const size_t i = static_cast<size_t>(i_);
    return {l_[i], cm_[i], none_};
  }
  Error Err() const override { return Error(); }
  bool Next() override {
    if (l_.size() != cm_.size()) return false;
    if (i_ < size()) i_++;
    return i_ < size();
  }

 private:
  int64_t size() const { return static_cast<int64_t>(l_.size()); }

  std::vector<labels::Labels> l_;
  std::vector<std::vector<ChunkMeta>> cm_;
  Intervals none_;
  int64_t i_ = -1;
};

namespace query_mocks_internal {

// A new XOR chunk holding samples; a chunk that cannot take them stops the scenario's program.
inline std::shared_ptr<chunks::XORChunk> encode(const std::vector<sample>& samples) {
  std::shared_ptr<chunks::XORChunk> c = chunks::NewXORChunk();
  auto app = c->Appender();
  if (!app) throw std::runtime_error("chunk appender: " + app.error().message());
  for (const sample& s : samples) {
    if (Error err = (*app)->Append(s.t, s.v)) throw std::runtime_error("append sample: " + err.message());
  }
  return c;
}

}  // namespace query_mocks_internal

// One chunk (reference 0) holding samples, with their first and last time (0 and 0 for none).
inline ChunkMeta chunkFromSamples(const std::vector<sample>& samples) {
  ChunkMeta m;
  m.Chunk = query_mocks_internal::encode(samples);
  if (!samples.empty()) {
    m.MinTime = samples.front().t;
    m.MaxTime = samples.back().t;
  }
  return m;
}

// A row of createIdxChkReaders: a label set and its samples, one list per chunk.
struct seriesRow {
  std::map<std::string, std::string> lset;
  std::vector<std::vector<sample>> chunks;
};

// An index and a chunk reader over the rows: series references 1, 2, ... in label-set order, chunk
// references drawn from the scenarios' random source; the index's metas carry no chunk.
inline std::pair<std::unique_ptr<IndexReader>, std::unique_ptr<ChunkReader>> createIdxChkReaders(
    const std::vector<seriesRow>& tc) {
  std::vector<std::pair<labels::Labels, const seriesRow*>> rows;
  rows.reserve(tc.size());
  for (const seriesRow& r : tc) rows.emplace_back(labels::FromMap(r.lset), &r);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return labels::Compare(a.first, b.first) < 0; });

  std::unique_ptr<memPostings> postings = newMemPostings();
  auto chkReader = std::make_unique<mockChunkReader>();
  std::map<std::string, std::vector<std::string>> lblIdx;
  mockIndex mi = newMockIndex();

  uint64_t ref = 0;
  for (const auto& [lset, row] : rows) {
    ref++;
    std::vector<ChunkMeta> metas;
    for (const std::vector<sample>& chk : row->chunks) {
      ChunkMeta m;
      m.Ref = runner::rnd::Uint64();
      if (!chk.empty()) {
        m.MinTime = chk.front().t;
        m.MaxTime = chk.back().t;
      }
      metas.push_back(m);
      chkReader->m[m.Ref] = query_mocks_internal::encode(chk);
    }
    (void)mi.AddSeries(ref, lset, metas);
    postings->add(ref, lset);
    for (const labels::Label& l : lset) {
      std::vector<std::string>& vals = lblIdx[l.Name];
      if (std::find(vals.begin(), vals.end(), l.Value) == vals.end()) vals.push_back(l.Value);
    }
  }

  for (auto& [name, vals] : lblIdx) {
    std::sort(vals.begin(), vals.end());
    (void)mi.WriteLabelIndex({name}, vals);
  }
  for (const labels::Label& l : postings->keys()) {
    (void)mi.WritePostings(l.Name, l.Value, *postings->get(l.Name, l.Value));
  }
  return {std::make_unique<mockIndex>(mi), std::move(chkReader)};
}

}  // namespace quildra
