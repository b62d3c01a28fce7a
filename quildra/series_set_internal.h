// The series sets and sample iterators behind queries: the merge of two sets with chaining of equal
// series, and the per-block pipeline (postings -> series with chunk metas -> chunks loaded and
// restricted to the queried range -> series whose iterators clamp to the range and skip deleted
// samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quildra/chunk_files.h"
#include "quildra/chunks/chunk.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"
#include "quildra/series_set.h"
#include "quildra/tombstones.h"

namespace quildra {

// The empty series set.
class nopSeriesSet final : public SeriesSet {
 public:
  const std::shared_ptr<Series>& At() const override;
  Error Err() const override { return Error(); }
  bool Next() override { return false; }
};

// The union of two sets, in label-set order. A label set present in both gives one chainedSeries of
// a's series followed by b's. Stops at the first error of either side; Err is a's error, else b's.
class mergedSeriesSet final : public SeriesSet {
 public:
  // Advances a and b once each.
  mergedSeriesSet(std::unique_ptr<SeriesSet> a, std::unique_ptr<SeriesSet> b);

  const std::shared_ptr<Series>& At() const override { return cur_; }
  Error Err() const override;
  bool Next() override;

 private:
  // > 0 when b's series goes next, < 0 when a's does, 0 when they are equal.
  int compare() const;

  std::unique_ptr<SeriesSet> a_;
  std::unique_ptr<SeriesSet> b_;
  std::shared_ptr<Series> cur_;
  bool adone_;
  bool bdone_;
};

std::unique_ptr<mergedSeriesSet> newMergedSeriesSet(std::unique_ptr<SeriesSet> a,
                                                    std::unique_ptr<SeriesSet> b);

// Series with one label set from several blocks, oldest first; its samples are theirs in list order.
class chainedSeries final : public Series {
 public:
  // series holds at least one series.
  explicit chainedSeries(std::vector<std::shared_ptr<Series>> series) : series_(std::move(series)) {}

  std::shared_ptr<SeriesIterator> Iterator() const override;
  // The label set of the first series.
  const labels::Labels& Labels() const override;

 private:
  std::vector<std::shared_ptr<Series>> series_;
};

// The samples of each series in turn. An iterator that reports an error ends the chain with it.
class chainedSeriesIterator final : public SeriesIterator {
 public:
  // Starts on the first series' iterator; an empty list yields nothing.
  explicit chainedSeriesIterator(std::vector<std::shared_ptr<Series>> series);

  std::pair<int64_t, double> At() const override { return cur_->At(); }
  Error Err() const override { return cur_ ? cur_->Err() : Error(); }
  bool Next() override;
  // Seeks a fresh iterator of each series from the current one on and keeps the first that finds t,
  // so a target before the current sample is found again. When none finds it, the position stays,
  // unless one of them failed: then that iterator becomes current and Err reports its error.
  bool Seek(int64_t t) override;

 private:
  std::vector<std::shared_ptr<Series>> series_;
  size_t i_ = 0;
  std::shared_ptr<SeriesIterator> cur_;
};

std::unique_ptr<chainedSeriesIterator> newChainedSeriesIterator(std::vector<std::shared_ptr<Series>> series);

// The current series of a chunkSeriesSet. The references are valid until the set's next Next.
struct chunkSeriesAt {
  const labels::Labels& lset;
  const std::vector<ChunkMeta>& chks;
  const Intervals& intervals;
};

// Series with their chunk metas and deleted intervals, in label-set order.
class chunkSeriesSet {
 public:
  virtual ~chunkSeriesSet() = default;

  // Only after a Next that answered true.
  virtual chunkSeriesAt At() const = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
};

// The series of a postings list with their chunk metas (chunks not loaded), less the chunks that lie
// wholly inside a deleted interval. A series that carries a non-empty value for a name in absent is
// skipped. index and tombstones are not owned and must outlive the set.
class baseChunkSeries final : public chunkSeriesSet {
 public:
  baseChunkSeries(std::unique_ptr<Postings> p, const IndexReader* index, const TombstoneReader* tombstones,
                  std::vector<std::string> absent);

  chunkSeriesAt At() const override { return {lset_, chks_, intervals_}; }
  Error Err() const override { return err_; }
  bool Next() override;

 private:

  std::unique_ptr<Postings> p_;
  const IndexReader* index_;
  const TombstoneReader* tombstones_;
  std::vector<std::string> absent_;
  labels::Labels lset_;
  std::vector<ChunkMeta> chks_;
  Intervals intervals_;
  Error err_;
};

// The series of set restricted to the chunks that overlap [mint, maxt], with those chunks loaded from
// chunks; a series left without a chunk is skipped. chunks is not owned and must outlive the set.
// mint and maxt may be changed between calls of Next.
class populatedChunkSeries final : public chunkSeriesSet {
 public:
  populatedChunkSeries(std::unique_ptr<chunkSeriesSet> set, ChunkReader* chunks, int64_t mint, int64_t maxt);

  chunkSeriesAt At() const override { return {lset_, chks_, intervals_}; }
  Error Err() const override { return err_; }
  bool Next() override;

  int64_t mint;
  int64_t maxt;

 private:
  std::unique_ptr<chunkSeriesSet> set_;
  ChunkReader* chunks_;
  Error err_;
  std::vector<ChunkMeta> chks_;
  labels::Labels lset_;
  Intervals intervals_;
};

// The series of one block, each a chunkSeries over [mint, maxt].
class blockSeriesSet final : public SeriesSet {
 public:
  blockSeriesSet(std::unique_ptr<chunkSeriesSet> set, int64_t mint, int64_t maxt);

  const std::shared_ptr<Series>& At() const override { return cur_; }
  Error Err() const override { return err_; }
  bool Next() override;

 private:
  std::unique_ptr<chunkSeriesSet> set_;
  Error err_;
  std::shared_ptr<Series> cur_;
  int64_t mint_;
  int64_t maxt_;
};

// One series of one block: loaded chunks, the queried range and the deleted intervals.
class chunkSeries final : public Series {
 public:
  chunkSeries(labels::Labels lset, std::vector<ChunkMeta> chunks, int64_t mint, int64_t maxt,
              Intervals intervals);

  // A fresh iterator on every call; all of them share the chunk list.
  std::shared_ptr<SeriesIterator> Iterator() const override;
  const labels::Labels& Labels() const override { return labels_; }

 private:
  labels::Labels labels_;
  std::shared_ptr<const std::vector<ChunkMeta>> chunks_;
  int64_t mint_;
  int64_t maxt_;
  Intervals intervals_;
};

// The samples of a series' chunks (loaded, in time order) within [mint, maxt], without the deleted
// ones. A chunk that fails ends the iteration with its error. Empty chunks are passed over.
class chunkSeriesIterator final : public SeriesIterator {
 public:
  chunkSeriesIterator(std::shared_ptr<const std::vector<ChunkMeta>> chunks, Intervals dranges, int64_t mint,
                      int64_t maxt);

  std::pair<int64_t, double> At() const override { return cur_->At(); }
  Error Err() const override { return cur_ ? cur_->Err() : Error(); }
  bool Next() override;
  // Advances to the first sample at or after max(t, mint), searching from the current chunk on (a
  // target inside the current chunk is searched from that chunk's start). False when that sample
  // lies past maxt or there is none.
  bool Seek(int64_t t) override;

 private:
  // A fresh iterator of chunk i, skipping deleted samples when there are deleted intervals.
  std::unique_ptr<chunks::Iterator> chunkIterator(size_t i) const;

  std::shared_ptr<const std::vector<ChunkMeta>> chunks_;
  size_t i_ = 0;
  std::unique_ptr<chunks::Iterator> cur_;
  int64_t maxt_;
  int64_t mint_;
  Intervals intervals_;
};

std::unique_ptr<chunkSeriesIterator> newChunkSeriesIterator(std::vector<ChunkMeta> cs, Intervals dranges,
                                                            int64_t mint, int64_t maxt);

}  // namespace quildra
