/*
 * Turns a postings list into series whose samples can be read, and merges such sets. Within a
 * block, data is pulled through a chain: baseChunkSeries looks up labels and chunk metas,
 * populatedChunkSeries keeps and loads the chunks in range, and blockSeriesSet wraps each result
 * in a chunkSeries. Whole chunks are dropped early by their time bounds; single samples are
 * filtered late, while chunkSeriesIterator walks the chunks. Errors travel up the same chain: Next
 * answers false and Err tells a failure from a plain end.
 */
#include <algorithm>
#include <utility>

#include "platform/format.h"
#include "quildra/querier_internal.h"
#include "quildra/series_set_internal.h"

namespace quildra {

namespace {

// The iterator of a chunk meta that carries no chunk: it fails at once.
class unloadedChunkIterator final : public chunks::Iterator {
 public:
  explicit unloadedChunkIterator(uint64_t ref) : err_(platform::Errorf("chunk %d not loaded", ref)) {}

  std::pair<int64_t, double> At() const override { return {0, 0}; }
  Error Err() const override { return err_; }
  bool Next() override { return false; }

 private:
  Error err_;
};

}  // namespace

const std::shared_ptr<Series>& nopSeriesSet::At() const {
  // Static, because At returns a reference that must outlive the call.
  static const std::shared_ptr<Series> kNone;
  return kNone;
}

mergedSeriesSet::mergedSeriesSet(std::unique_ptr<SeriesSet> a, std::unique_ptr<SeriesSet> b)
    : a_(std::move(a)), b_(std::move(b)) {
  // Both sides always stand one series ahead of cur_, so that compare can look at their heads. A
  // side that fails here counts as done, and the first Next then stops on its error.
  adone_ = !a_->Next();
  bdone_ = !b_->Next();
}

std::unique_ptr<mergedSeriesSet> newMergedSeriesSet(std::unique_ptr<SeriesSet> a,
                                                    std::unique_ptr<SeriesSet> b) {
  return std::make_unique<mergedSeriesSet>(std::move(a), std::move(b));
}

Error mergedSeriesSet::Err() const {
  if (Error err = a_->Err()) return err;
  return b_->Err();
}

int mergedSeriesSet::compare() const {
  // An exhausted side must lose before its At is read. Next has already ruled out that both are
  // done.
  if (adone_) return 1;
  if (bdone_) return -1;
  return labels::Compare(a_->At()->Labels(), b_->At()->Labels());
}

bool mergedSeriesSet::Next() {
  if ((adone_ && bdone_) || Err()) return false;
  const int d = compare();
  if (d > 0) {
    // The pointer is copied before b_ advances, since the reference from At is valid only until
    // then. If that advance fails, this series is still handed out and the following Next answers
    // false.
    cur_ = b_->At();
    bdone_ = !b_->Next();
  } else if (d < 0) {
    cur_ = a_->At();
    adone_ = !a_->Next();
  } else {
    cur_ = std::make_shared<chainedSeries>(std::vector<std::shared_ptr<Series>>{a_->At(), b_->At()});
    adone_ = !a_->Next();
    bdone_ = !b_->Next();
  }
  return true;
}

std::shared_ptr<SeriesIterator> chainedSeries::Iterator() const {
  return std::make_shared<chainedSeriesIterator>(series_);
}

const labels::Labels& chainedSeries::Labels() const {
  static const labels::Labels kEmpty;
  return series_.empty() ? kEmpty : series_.front()->Labels();
}

chainedSeriesIterator::chainedSeriesIterator(std::vector<std::shared_ptr<Series>> series)
    : series_(std::move(series)) {
  if (!series_.empty()) cur_ = series_.front()->Iterator();
}

std::unique_ptr<chainedSeriesIterator> newChainedSeriesIterator(std::vector<std::shared_ptr<Series>> series) {
  return std::make_unique<chainedSeriesIterator>(std::move(series));
}

bool chainedSeriesIterator::Next() {
  if (!cur_) return false;
  for (;;) {
    if (cur_->Next()) return true;
    // A false Next can mean failure as well as exhaustion; moving on after a failure would
    // silently drop samples and lose the error.
    if (cur_->Err() || i_ + 1 >= series_.size()) return false;
    ++i_;
    cur_ = series_[i_]->Iterator();
  }
}

bool chainedSeriesIterator::Seek(int64_t t) {
  for (size_t j = i_; j < series_.size(); j++) {
    // Works on a local iterator so that cur_ survives a search that finds nothing. With series
    // holding 1, 2 and 5, 6, Seek(4) fails in the first and lands on 5 in the second, setting i_
    // to 1; a later Seek(1) starts there and gives 5 again.
    std::shared_ptr<SeriesIterator> it = series_[j]->Iterator();
    const bool found = it->Seek(t);
    if (found || it->Err()) {
      cur_ = std::move(it);
      i_ = j;
      return found;
    }
  }
  return false;
}

baseChunkSeries::baseChunkSeries(std::unique_ptr<Postings> p, const IndexReader* index,
                                 const TombstoneReader* tombstones, std::vector<std::string> absent)
    : p_(std::move(p)), index_(index), tombstones_(tombstones), absent_(std::move(absent)) {}

bool baseChunkSeries::Next() {
  while (p_->Next()) {
    const uint64_t ref = p_->At();
    if (Error err = index_->Series(ref, &lset_, &chks_)) {
      err_ = err;
      return false;
    }
    if (carriesAbsentLabel(lset_, absent_)) continue;

    intervals_ = tombstones_ != nullptr ? tombstones_->Get(ref) : Intervals();
    if (!intervals_.empty()) {
      // A deleted interval [10, 20] removes a chunk spanning [12, 20] but keeps one spanning [15,
      // 25], whose deleted samples are skipped during iteration. The list may end up empty;
      // populatedChunkSeries passes over such a series.
      std::erase_if(chks_, [&](const ChunkMeta& c) {
        return Interval{c.MinTime, c.MaxTime}.isSubrange(intervals_);
      });
    }
    return true;
  }
  if (Error err = p_->Err()) err_ = err;
  return false;
}

populatedChunkSeries::populatedChunkSeries(std::unique_ptr<chunkSeriesSet> set, ChunkReader* chunks,
                                           int64_t mint, int64_t maxt)
    : mint(mint), maxt(maxt), set_(std::move(set)), chunks_(chunks) {}

bool populatedChunkSeries::Next() {
  while (set_->Next()) {
    auto [lset, chks, dranges] = set_->At();
    // An inverted range holds no time at all: no chunk overlaps it.
    if (mint > maxt) continue;

    // Relies on chunk metas in time order. For mint 15 and maxt 35, the chunks [0, 9], [10, 19],
    // [30, 39], [40, 49] give the middle two: the search skips the first and the loop stops at the
    // last.
    auto first =
        std::find_if(chks.begin(), chks.end(), [&](const ChunkMeta& c) { return c.MaxTime >= mint; });
    chks_.clear();
    for (auto it = first; it != chks.end() && it->MinTime <= maxt; ++it) {
      // The loaded chunk goes into this set's own copy of the meta; the list behind chks belongs
      // to set_ and is read-only here.
      ChunkMeta& c = chks_.emplace_back(*it);
      Result<std::shared_ptr<chunks::Chunk>> chk = chunks_->Chunk(c.Ref);
      if (!chk) {
        err_ = chk.error();
        return false;
      }
      c.Chunk = std::move(*chk);
      if (c.Chunk == nullptr) {
        err_ = platform::Errorf("chunk %d not found", c.Ref);
        return false;
      }
    }
    if (chks_.empty()) continue;

    lset_ = lset;
    intervals_ = dranges;
    return true;
  }
  if (Error err = set_->Err()) err_ = err;
  return false;
}

blockSeriesSet::blockSeriesSet(std::unique_ptr<chunkSeriesSet> set, int64_t mint, int64_t maxt)
    : set_(std::move(set)), mint_(mint), maxt_(maxt) {}

bool blockSeriesSet::Next() {
  if (set_->Next()) {
    auto [lset, chks, dranges] = set_->At();
    // The series copies labels, metas and intervals, because the references from At die with the
    // next set_->Next while a caller may keep the series.
    cur_ = std::make_shared<chunkSeries>(lset, chks, mint_, maxt_, dranges);
    return true;
  }
  if (Error err = set_->Err()) err_ = err;
  return false;
}

chunkSeries::chunkSeries(labels::Labels lset, std::vector<ChunkMeta> chunks, int64_t mint, int64_t maxt,
                         Intervals intervals)
    : labels_(std::move(lset)),
      chunks_(std::make_shared<const std::vector<ChunkMeta>>(std::move(chunks))),
      mint_(mint),
      maxt_(maxt),
      intervals_(std::move(intervals)) {}

std::shared_ptr<SeriesIterator> chunkSeries::Iterator() const {
  return std::make_shared<chunkSeriesIterator>(chunks_, intervals_, mint_, maxt_);
}

chunkSeriesIterator::chunkSeriesIterator(std::shared_ptr<const std::vector<ChunkMeta>> chunks,
                                         Intervals dranges, int64_t mint, int64_t maxt)
    : chunks_(std::move(chunks)), maxt_(maxt), mint_(mint), intervals_(std::move(dranges)) {
  // cur_ stays null just when there are no chunks, which is what Next and Seek test.
  if (chunks_ != nullptr && !chunks_->empty()) cur_ = chunkIterator(0);
}

std::unique_ptr<chunkSeriesIterator> newChunkSeriesIterator(std::vector<ChunkMeta> cs, Intervals dranges,
                                                            int64_t mint, int64_t maxt) {
  return std::make_unique<chunkSeriesIterator>(std::make_shared<const std::vector<ChunkMeta>>(std::move(cs)),
                                               std::move(dranges), mint, maxt);
}

std::unique_ptr<chunks::Iterator> chunkSeriesIterator::chunkIterator(size_t i) const {
  const ChunkMeta& c = (*chunks_)[i];
  // A missing chunk becomes an iterator that fails, so it ends the iteration through the same Err
  // path as a failing chunk.
  if (c.Chunk == nullptr) return std::make_unique<unloadedChunkIterator>(c.Ref);
  std::unique_ptr<chunks::Iterator> it = c.Chunk->Iterator();
  if (intervals_.empty()) return it;
  return std::make_unique<deletedIterator>(std::move(it), intervals_);
}

bool chunkSeriesIterator::Seek(int64_t t) {
  if (t > maxt_ || cur_ == nullptr) return false;
  t = std::max(t, mint_);

  const std::vector<ChunkMeta>& cs = *chunks_;
  for (; i_ < cs.size(); i_++) {
    // Passes over a chunk by its time bounds alone, without creating an iterator for it.
    if (cs[i_].MaxTime < t) continue;
    cur_ = chunkIterator(i_);
    while (cur_->Next()) {
      // The first sample at or after t decides, even when it is out of range: with t 20, maxt_ 25
      // and samples 18 and 30, it is 30 and the answer is false.
      if (const int64_t ts = cur_->At().first; ts >= t) return ts <= maxt_;
    }
    // This chunk holds nothing at or after t (the rest of it may be deleted): try the next one,
    // unless it failed.
    if (cur_->Err()) return false;
  }
  // Keeps i_ a valid index after the loop has run off the end.
  i_ = cs.size() - 1;
  return false;
}

bool chunkSeriesIterator::Next() {
  if (cur_ == nullptr) return false;
  for (;;) {
    if (cur_->Next()) {
      const int64_t t = cur_->At().first;
      // Seek rereads this chunk from its start with a fresh iterator, so the sample just consumed
      // is not lost track of: with mint_ 15 and samples 10, 12, 15, Next reads 10 and Seek stops
      // on 15.
      if (t < mint_) return Seek(mint_);
      return t <= maxt_;
    }
    if (cur_->Err() || i_ + 1 >= chunks_->size()) return false;
    i_++;
    cur_ = chunkIterator(i_);
  }
}

}  // namespace quildra
