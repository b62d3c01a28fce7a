// Summaries: the count and sum of all observations, and chosen quantiles estimated over a sliding
// time window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "velmora/metric.h"
#include "velmora/opts.h"

namespace velmora {

class Summary : public Metric, public Collector {
 public:
  // A clock read, a short lock and an append into preallocated room; a full or expired buffer is folded
  // into the quantile streams by the summary's flush task: one thread, started by the first flush and
  // ended when the summary goes (after the flush it may be running).
  virtual void Observe(double v) = 0;
};

// 0.5 with error 0.05, 0.9 with error 0.01, 0.99 with error 0.001.
const ObjectiveMap& DefObjectives();

// Stops the program on a label named "quantile", a negative MaxAge ("illegal max age MaxAge=-1s"), and
// a MaxAge too short to give each of the AgeBuckets streams at least a nanosecond.
std::shared_ptr<Summary> NewSummary(const SummaryOpts& opts);

// An immutable summary with the given count, sum and quantiles (quantile to value), made on the fly
// inside a collector's Collect. One label value per variable label of desc, else "inconsistent label
// cardinality" and no metric.
platform::Result<MetricPtr> NewConstSummary(DescPtr desc, uint64_t count, double sum,
                                            std::unordered_map<double, double> quantiles,
                                            std::vector<std::string> labelValues = {});
// As NewConstSummary, stopping the program instead of returning the error.
MetricPtr MustNewConstSummary(DescPtr desc, uint64_t count, double sum,
                              std::unordered_map<double, double> quantiles,
                              std::vector<std::string> labelValues = {});

}  // namespace velmora
