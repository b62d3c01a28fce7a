// A histogram of integer values over buckets whose widths grow geometrically, printed as text.
//
// Bucket 0 starts at MinValue and is BaseBucketSize wide; each later bucket is (1 + GrowthFactor)
// times as wide as the one before it; the last bucket is open-ended. Values below MinValue count in
// bucket 0. Not synchronised: callers that share one histogram hold their own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct TextHistogramOptions {
  int NumBuckets = 1;
  double GrowthFactor = 0;
  double BaseBucketSize = 1;
  int64_t MinValue = 0;
};

class TextHistogram {
 public:
  // NumBuckets below 1 is taken as 1; a BaseBucketSize below 1 as 1; a negative GrowthFactor as 0.
  explicit TextHistogram(const TextHistogramOptions& opts);

  void Add(int64_t v);

  int64_t Count() const { return count_; }
  // Lower bound of bucket i (rounded down to an integer).
  int64_t BucketLow(int i) const { return lows_[i]; }
  int64_t BucketCount(int i) const { return counts_[i]; }
  int NumBuckets() const { return static_cast<int>(counts_.size()); }

  // A summary line ("Count: 3  Min: 1  Max: 9  Avg: 4.33"), then, when any value was added, one line
  // per bucket: its range, its count, its share and a bar proportional to the share.
  std::string String() const;

 private:
  std::vector<int64_t> lows_;
  std::vector<int64_t> counts_;
  int64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  double sum_ = 0;
};

}  // namespace platform
