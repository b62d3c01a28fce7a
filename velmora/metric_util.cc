/*
 * Metric implementations use these functions to refuse bad labels, to build their label pairs once
 * and to fill an exposition message at each write. The checks end in Stop, which throws, so they
 * don't return on misuse. makeLabelPairs yields a shared immutable list, or null for no labels,
 * which setLabels and populateMetric then copy into the output.
 */
#include "velmora/metric_util.h"

#include <stdexcept>

#include "velmora/errors.h"

namespace velmora {

void Stop(const std::string& message) { throw std::invalid_argument(message); }

void checkCardinality(const Desc& desc, std::span<const std::string> labelValues) {
  if (labelValues.size() != desc.variableLabels().size()) Stop(ErrInconsistentCardinality().message());
}

void checkReservedLabel(const Desc& desc, std::string_view name, const platform::Error& reserved) {
  for (const std::string& v : desc.variableLabels()) {
    if (v == name) Stop(reserved.message());
  }
  for (const exposition::LabelPair& p : desc.constLabelPairs()) {
    if (p.name() == name) Stop(reserved.message());
  }
}

LabelPairsPtr makeLabelPairs(const DescPtr& desc, std::span<const std::string> labelValues) {
  const auto& variable = desc->variableLabels();
  const auto& constant = desc->constLabelPairs();
  if (variable.empty() && constant.empty()) return nullptr;
  // The aliasing constructor points at the descriptor's own vector while sharing ownership of the
  // descriptor, so the pairs stay valid for as long as this pointer is held.
  if (variable.empty()) return LabelPairsPtr(desc, &constant);
  auto pairs = std::make_shared<std::vector<exposition::LabelPair>>();
  pairs->reserve(variable.size() + constant.size());
  for (size_t i = 0; i < variable.size(); ++i) {
    exposition::LabelPair& p = pairs->emplace_back();
    p.set_name(variable[i]);
    // The index is unchecked: a caller must have run checkCardinality or otherwise know that the
    // counts match.
    p.set_value(labelValues[i]);
  }
  pairs->insert(pairs->end(), constant.begin(), constant.end());
  SortLabelPairs(*pairs);
  return pairs;
}

void setLabels(const LabelPairsPtr& labelPairs, exposition::Metric* out) {
  // Clearing first keeps labels from piling up when out already holds some.
  out->clear_label();
  if (labelPairs == nullptr) return;
  out->mutable_label()->Reserve(static_cast<int>(labelPairs->size()));
  for (const exposition::LabelPair& p : *labelPairs) *out->add_label() = p;
}

platform::Error populateMetric(ValueType valueType, double v, const LabelPairsPtr& labelPairs,
                               exposition::Metric* out) {
  setLabels(labelPairs, out);
  switch (valueType) {
    case CounterValue:
      out->mutable_counter()->set_value(v);
      return {};
    case GaugeValue:
      out->mutable_gauge()->set_value(v);
      return {};
    case UntypedValue:
      out->mutable_untyped()->set_value(v);
      return {};
  }
  // Reached only by a value outside the enumerators, such as one cast from an int.
  return platform::Errorf("encountered unknown type %v", static_cast<int>(valueType));
}

}  // namespace velmora
