// Histograms: observations counted in buckets of fixed upper bounds, with their total count and sum.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "velmora/metric.h"
#include "velmora/opts.h"

namespace velmora {

class Histogram : public Metric, public Collector {
 public:
  // Lock-free and allocation-free: a binary search and three atomic updates. Upper bounds are inclusive;
  // a value above every bound (or NaN) counts only in the sample count and sum.
  virtual void Observe(double v) = 0;
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
inline constexpr std::array<double, 11> DefBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

// Stops the program on a label named "le", on bounds that are not strictly increasing ("histogram
// buckets must be in increasing order: %f >= %f") and on a NaN bound.
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

// count bounds: start, start*factor, start*factor^2, ... Stops the program on count < 1, start <= 0 or
// factor <= 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

}  // namespace velmora
