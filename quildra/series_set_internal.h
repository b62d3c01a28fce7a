// The series sets and sample iterators behind queries: the merge of two sets with chaining of equal
// series, and the per-block pipeline (postings -> series with chunk metas -> chunks loaded and
// restricted to the queried range -> series whose iterators clamp to the range and skip deleted
// samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quildra/series_set.h"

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

}  // namespace quildra
