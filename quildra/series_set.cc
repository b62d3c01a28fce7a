#include <utility>

#include "quildra/series_set_internal.h"

namespace quildra {

const std::shared_ptr<Series>& nopSeriesSet::At() const {
  static const std::shared_ptr<Series> kNone;
  return kNone;
}

mergedSeriesSet::mergedSeriesSet(std::unique_ptr<SeriesSet> a, std::unique_ptr<SeriesSet> b)
    : a_(std::move(a)), b_(std::move(b)) {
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
  if (adone_) return 1;
  if (bdone_) return -1;
  return labels::Compare(a_->At()->Labels(), b_->At()->Labels());
}

bool mergedSeriesSet::Next() {
  if ((adone_ && bdone_) || Err()) return false;
  const int d = compare();
  if (d > 0) {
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
    if (cur_->Err() || i_ + 1 >= series_.size()) return false;
    ++i_;
    cur_ = series_[i_]->Iterator();
  }
}

bool chainedSeriesIterator::Seek(int64_t t) {
  for (size_t j = i_; j < series_.size(); j++) {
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

}  // namespace quildra
