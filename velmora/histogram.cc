/*
 * Implements a histogram with fixed upper bounds that can be observed and written concurrently
 * without a lock. NewHistogram builds the descriptor, and newHistogram checks labels and bounds
 * before making the object. Observe adds to at most one bucket, and Write sums the buckets into
 * the cumulative counts of the output. A value above the last bound shows only in the sample count
 * and sum.
 */
#include "velmora/histogram.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "velmora/errors.h"
#include "velmora/metric_util.h"

namespace velmora {

namespace {

// Consistency under concurrent Observe and Write: Observe increments count before the bucket (the
// bucket with release), Write reads the buckets (acquire) before count. A bucket increment that Write
// sees is then ordered after its count increment, so no cumulative count exceeds the sample count.
class histogram final : public selfCollector<Histogram> {
 public:
  // counts_ takes its size from upper_bounds_, not from the moved-from parameter, so upper_bounds_
  // must stay declared before counts_. make_unique starts the counters at zero.
  histogram(DescPtr desc, std::vector<double> upperBounds, LabelPairsPtr labelPairs)
      : desc_(std::move(desc)),
        upper_bounds_(std::move(upperBounds)),
        counts_(std::make_unique<std::atomic<uint64_t>[]>(upper_bounds_.size())),
        label_pairs_(std::move(labelPairs)) {}

  const DescPtr& Desc() const override { return desc_; }

  void Observe(double v) override {
    // The first bound >= v; none for NaN, since every comparison with NaN is false.
    const auto it = std::partition_point(upper_bounds_.begin(), upper_bounds_.end(),
                                         [v](double bound) { return !(bound >= v); });
    count_.fetch_add(1, std::memory_order_relaxed);
    // With bounds 1, 2.5 and 5, a value of 2.5 goes into the second bucket, since bounds are
    // inclusive, while 7 finds no bucket.
    if (it != upper_bounds_.end())
      counts_[it - upper_bounds_.begin()].fetch_add(1, std::memory_order_release);
    uint64_t old = sum_bits_.load(std::memory_order_relaxed);
    // The sum is a double kept as its bits. When another thread changes it first, the exchange
    // fails and reloads old, and the addition is redone from the new value, so no observation is
    // lost.
    while (!sum_bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                            std::memory_order_relaxed)) {
    }
  }

  platform::Error Write(exposition::Metric* out) const override {
    exposition::Histogram* h = out->mutable_histogram();
    // add_bucket appends, so buckets left from an earlier write into the same message would
    // otherwise stay in front.
    h->clear_bucket();
    h->mutable_bucket()->Reserve(static_cast<int>(upper_bounds_.size()));
    uint64_t cumulative = 0;
    for (size_t i = 0; i < upper_bounds_.size(); ++i) {
      // Per-bucket counts 2, 0, 3 are written as 2, 2, 5.
      cumulative += counts_[i].load(std::memory_order_acquire);
      exposition::Bucket* b = h->add_bucket();
      b->set_cumulative_count(cumulative);
      b->set_upper_bound(upper_bounds_[i]);
    }
    h->set_sample_count(count_.load(std::memory_order_relaxed));
    // Loaded separately from the count, so during a concurrent Observe the two may differ by
    // observations still in progress.
    h->set_sample_sum(std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed)));
    setLabels(label_pairs_, out);
    return {};
  }

 private:
  std::atomic<uint64_t> sum_bits_{0};
  std::atomic<uint64_t> count_{0};
  const DescPtr desc_;
  const std::vector<double> upper_bounds_;  // strictly increasing, never ending in +Inf
  // Per bucket, not cumulative.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  const LabelPairsPtr label_pairs_;
};

std::shared_ptr<Histogram> newHistogram(const DescPtr& desc, const HistogramOpts& opts,
                                        std::span<const std::string> labelValues) {
  checkCardinality(*desc, labelValues);
  checkReservedLabel(*desc, "le", ErrHistogramLabelLe());
  std::vector<double> bounds =
      opts.Buckets.empty() ? std::vector<double>(DefBuckets.begin(), DefBuckets.end()) : opts.Buckets;
  LabelPairsPtr pairs = makeLabelPairs(desc, labelValues);
  // NaN needs its own check: every comparison with it is false, so the order check below would let
  // it through.
  for (double b : bounds) {
    if (std::isnan(b)) Stop("histogram buckets must not be NaN");
  }
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    // Equal neighbours are refused as well, so the bounds are strictly increasing, as the search
    // in Observe needs.
    if (bounds[i] >= bounds[i + 1]) {
      Stop(platform::Format("histogram buckets must be in increasing order: %f >= %f", bounds[i],
                            bounds[i + 1]));
    }
  }
  // A final +Inf bucket would only repeat the sample count, so 1, 5, +Inf is kept as 1, 5. After
  // the order check, +Inf can stand only at the end.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  return std::make_shared<histogram>(desc, std::move(bounds), std::move(pairs));
}

}  // namespace

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts) {
  DescPtr desc =
      NewDesc(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help, {}, opts.ConstLabels);
  // The descriptor has no variable labels, so the empty list of label values matches it.
  return newHistogram(desc, opts, {});
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1) Stop("ExponentialBuckets needs a positive count");
  // Written as a negation so that NaN is refused too; the factor check does the same.
  if (!(start > 0)) Stop("ExponentialBuckets needs a positive start value");
  if (!(factor > 1)) Stop("ExponentialBuckets needs a factor greater than 1");
  std::vector<double> buckets(static_cast<size_t>(count));
  for (double& b : buckets) {
    // Stored before multiplying, so the first bound is start itself: 1, 2, 3 gives 1, 2, 4.
    b = start;
    start *= factor;
  }
  return buckets;
}

}  // namespace velmora
