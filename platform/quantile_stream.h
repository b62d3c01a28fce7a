// A streaming estimator of targeted quantiles: the biased-quantile summary of Cormode, Korn,
// Muthukrishnan and Srivastava (2005), restricted to a set of target quantiles, each with an allowed
// absolute error. For a target (q, e) over n values, Query(q) returns a value whose rank lies within
// e * n of q * n. Memory stays far below n for non-zero errors.
//
// Values are ordered totally: NaN sorts above +Inf, so NaN inputs are held (and can be returned by
// high quantiles) without breaking the estimator. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform {

struct QuantileTarget {
  double quantile;  // 0..1
  double epsilon;   // allowed absolute error of the quantile, 0..1
};

class QuantileStream {
 public:
  explicit QuantileStream(std::span<const QuantileTarget> targets);

  void Insert(double v);

  // The estimate for quantile q of the values inserted since creation or the last Reset; NaN when no
  // value is held. Accurate within the allowed error for the target quantiles; any other q is answered
  // with the error the targets imply at that rank.
  double Query(double q);

  // Number of values inserted since creation or the last Reset.
  uint64_t Count() const { return n_ + buffer_.size(); }

  void Reset();

 private:
  struct Sample {
    double value;
    int64_t width;  // g: rank of this sample minus rank of the previous one (lower bounds)
    int64_t delta;  // uncertainty of this sample's rank
  };

  // The allowed width + delta of a sample whose predecessors' widths sum to r, among n values.
  double Invariant(double r, double n) const;
  void Flush();
  void Merge();
  void Compress();

  std::vector<QuantileTarget> targets_;
  std::vector<double> buffer_;  // unsorted values not yet merged
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  uint64_t n_ = 0;  // values merged into samples_
};

}  // namespace platform
