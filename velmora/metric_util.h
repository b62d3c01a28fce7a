// Pieces shared by the metric implementations of this library (not part of its interface).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/metric.h"

namespace velmora {

// Programmer misuse (a negative counter increment, bad bucket order, a failed MustRegister, ...) stops
// the program with message: an exception whose what() is the message, which ends the program unless
// caught.
[[noreturn]] void Stop(const std::string& message);

// The label pairs a metric writes with every sample; null when there are none. Immutable once made.
using LabelPairsPtr = std::shared_ptr<const std::vector<exposition::LabelPair>>;

// No labels: null. No variable labels: the descriptor's own constant pairs (shared, not copied).
// Otherwise the variable pairs (names from the descriptor, values in order) and the constant pairs,
// sorted by name. The caller guarantees one value per variable label.
LabelPairsPtr makeLabelPairs(const DescPtr& desc, std::span<const std::string> labelValues);

// Stops with "inconsistent label cardinality" unless there is one value per variable label.
void checkCardinality(const Desc& desc, std::span<const std::string> labelValues);

// Stops with reserved's text when a variable label or a constant label of desc is named name.
void checkReservedLabel(const Desc& desc, std::string_view name, const platform::Error& reserved);

// Copies labelPairs into out's label list.
void setLabels(const LabelPairsPtr& labelPairs, exposition::Metric* out);

// Sets out's label list and the value member of valueType to v; "encountered unknown type %v" for a
// value type other than counter, gauge or untyped (the labels are set all the same).
platform::Error populateMetric(ValueType valueType, double v, const LabelPairsPtr& labelPairs,
                               exposition::Metric* out);

// A metric that is its own collector: Describe sends its descriptor, Collect sends the metric itself.
// Implementations are always owned by a shared_ptr.
template <typename Interface>
class selfCollector : public Interface, public std::enable_shared_from_this<selfCollector<Interface>> {
 public:
  void Describe(DescQueue& out) const final { out.Send(this->Desc()); }
  void Collect(MetricQueue& out) const final { out.Send(this->shared_from_this()); }
};

}  // namespace velmora
