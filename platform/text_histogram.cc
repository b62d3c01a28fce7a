/*
 * Fixes the bucket bounds once, in the constructor, as an ascending list of lower limits. Add
 * finds a value's bucket by binary search in that list, and String reads the printed ranges from
 * it. Count, minimum, maximum and sum are kept beside the bucket counts, so the summary line needs
 * no stored values.
 */
#include "platform/text_histogram.h"

#include <algorithm>
#include <cmath>

#include "platform/format.h"

namespace platform {

TextHistogram::TextHistogram(const TextHistogramOptions& opts) {
  const int n = std::max(1, opts.NumBuckets);
  // Growth of at least 0 and a width of at least 1 keep the bounds from descending, which the
  // binary search in Add relies on.
  const double growth = std::max(0.0, opts.GrowthFactor);
  double width = std::max(1.0, opts.BaseBucketSize);
  double low = static_cast<double>(opts.MinValue);
  lows_.reserve(n);
  for (int i = 0; i < n; i++) {
    // Bounds beyond the int64 range are clamped; such buckets stay empty.
    lows_.push_back(low >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::floor(low)));
    low += width;
    width *= 1 + growth;
  }
  counts_.assign(n, 0);
}

void TextHistogram::Add(int64_t v) {
  // The last bucket whose lower bound is not above v; bucket 0 for values below MinValue.
  auto it = std::upper_bound(lows_.begin(), lows_.end(), v);
  // With lows 0, 1, 2, 5, 9, the value 4 stops at the 5, index 3, and so belongs to bucket 2.
  const size_t i = it == lows_.begin() ? 0 : static_cast<size_t>(it - lows_.begin()) - 1;
  counts_[i]++;
  // The first value replaces the initial zeros, so count_ must be raised after these two tests.
  if (count_ == 0 || v < min_) min_ = v;
  if (count_ == 0 || v > max_) max_ = v;
  count_++;
  sum_ += static_cast<double>(v);
}

std::string TextHistogram::String() const {
  const double avg = count_ == 0 ? 0 : sum_ / static_cast<double>(count_);
  std::string out = Format("Count: %d  Min: %d  Max: %d  Avg: %.2f\n", count_, min_, max_, avg);
  if (count_ == 0) return out;
  constexpr int kBarWidth = 40;
  for (size_t i = 0; i < counts_.size(); i++) {
    const double share = static_cast<double>(counts_[i]) / static_cast<double>(count_);
    std::string range =
        i + 1 < lows_.size() ? Format("[%d, %d)", lows_[i], lows_[i + 1]) : Format("[%d, inf)", lows_[i]);
    // A share of 1/3 draws lround(13.33) = 13 marks.
    out += Format("%-24s %10d %6.2f%% %s\n", range, counts_[i], share * 100,
                  std::string(static_cast<size_t>(std::lround(share * kBarWidth)), '#'));
  }
  return out;
}

}  // namespace platform
