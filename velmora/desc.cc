/*
 * Joins metric names, validates descriptors and computes their two hashes. NewDesc stores the
 * given texts first, then checks help, metric name, constant labels, variable labels and
 * duplicates in that order, returning at the first problem. The hashes and label pairs are stored
 * only once every check has passed, so a descriptor with an error still has its names but an id of
 * 0.
 */
#include "velmora/desc.h"

#include <algorithm>
#include <set>

#include "common/model/model.h"
#include "velmora/fnv.h"

namespace velmora {

namespace {

// Valid, and not reserved for internal use ("__" prefix).
bool checkLabelName(const std::string& name) {
  return model::LabelName(name).IsValid() && !name.starts_with("__");
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // Without a name there is no metric, so the prefixes are dropped too rather than giving "a_b_".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    out.append(part);
    out.push_back('_');
  }
  out.append(name);
  return out;
}

bool LabelPairLess(const exposition::LabelPair& a, const exposition::LabelPair& b) {
  return a.name() < b.name();
}

void SortLabelPairs(std::vector<exposition::LabelPair>& pairs) {
  std::sort(pairs.begin(), pairs.end(), LabelPairLess);
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                const Labels& constLabels) {
  std::shared_ptr<Desc> d(new Desc());
  d->fq_name_ = std::move(fqName);
  d->help_ = std::move(help);
  d->variable_labels_ = std::move(variableLabels);

  if (d->help_.empty()) {
    d->err_ = platform::Error::New("empty help string");
    return d;
  }
  if (!model::IsValidMetricName(d->fq_name_)) {
    d->err_ = platform::Errorf("%q is not a valid metric name", d->fq_name_);
    return d;
  }

  std::vector<std::string> label_names;
  // The views point into constLabels and d->variable_labels_, which stay unchanged while the set
  // lives. They must not point into label_names, whose strings can move when it grows.
  std::set<std::string_view> label_name_set;
  for (const auto& [name, value] : constLabels) {
    if (!checkLabelName(name)) {
      d->err_ = platform::Errorf("%q is not a valid label name", name);
      return d;
    }
    label_names.push_back(name);
    label_name_set.insert(name);
  }
  std::sort(label_names.begin(), label_names.end());
  // The id covers the name and the constant label values in label-name order.
  uint64_t id = FnvAddField(kFnvOffset64, d->fq_name_);
  // Must run before variable names join label_names: at() would throw for a name that is no
  // constant label.
  for (const std::string& name : label_names) id = FnvAddField(id, constLabels.at(name));

  for (const std::string& name : d->variable_labels_) {
    if (!checkLabelName(name)) {
      d->err_ = platform::Errorf("%q is not a valid label name", name);
      return d;
    }
    // The "$" keeps a variable label apart from a constant one of the same name in dimHash; the
    // set takes the bare name, so that the clash is still found.
    label_names.push_back("$" + name);
    label_name_set.insert(name);
  }
  // The list counts every mention and the set only distinct names: constant "a" with variable "a"
  // gives 2 against 1.
  if (label_names.size() != label_name_set.size()) {
    d->err_ = platform::Error::New("duplicate label names");
    return d;
  }

  d->id_ = id;
  // "$" sorts before every valid label name, so variable names come first.
  std::sort(label_names.begin(), label_names.end());
  uint64_t dim_hash = FnvAddField(kFnvOffset64, d->help_);
  for (const std::string& name : label_names) dim_hash = FnvAddField(dim_hash, name);
  d->dim_hash_ = dim_hash;

  d->const_label_pairs_.reserve(constLabels.size());
  for (const auto& [name, value] : constLabels) {
    exposition::LabelPair& p = d->const_label_pairs_.emplace_back();
    p.set_name(name);
    p.set_value(value);
  }
  SortLabelPairs(d->const_label_pairs_);
  return d;
}

std::string Desc::String() const {
  std::string pairs;
  for (const exposition::LabelPair& p : const_label_pairs_) {
    if (!pairs.empty()) pairs.push_back(',');
    pairs += platform::Format("%s=%q", p.name(), p.value());
  }
  return platform::Format("Desc{fqName: %q, help: %q, constLabels: {%s}, variableLabels: %v}", fq_name_,
                          help_, pairs, variable_labels_);
}

}  // namespace velmora
