// Metric descriptors: a metric's fully-qualified name, help text, constant label pairs and variable label
// names, with the two hashes the registry uses to detect collisions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "velmora/exposition/metrics.pb.h"

namespace velmora {

// Constant labels: label name to label value.
using Labels = std::map<std::string, std::string>;

// The name parts joined by "_", skipping empty namespace and subsystem; empty when name is empty.
// Nothing is validated here.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Orders label pairs by name, bytewise; an absent name counts as the empty string.
bool LabelPairLess(const exposition::LabelPair& a, const exposition::LabelPair& b);
void SortLabelPairs(std::vector<exposition::LabelPair>& pairs);

// Immutable once made; shared by pointer among metrics, collectors and registries.
class Desc {
 public:
  const std::string& fqName() const { return fq_name_; }
  const std::string& help() const { return help_; }
  // One pair per constant label, sorted by name.
  const std::vector<exposition::LabelPair>& constLabelPairs() const { return const_label_pairs_; }
  // As given to NewDesc, also when invalid.
  const std::vector<std::string>& variableLabels() const { return variable_labels_; }
  // Hash of the name and the constant label values: equal ids name the same series.
  uint64_t id() const { return id_; }
  // Hash of the help text and all label names: must agree among descriptors of one name.
  uint64_t dimHash() const { return dim_hash_; }
  // The first problem NewDesc found; empty when the descriptor is valid.
  const platform::Error& err() const { return err_; }

  // Desc{fqName: "n", help: "h", constLabels: {a="1",b="2"}, variableLabels: [x y]}
  std::string String() const;

 private:
  friend std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help,
                                             std::vector<std::string> variableLabels,
                                             const Labels& constLabels);
  Desc() = default;

  std::string fq_name_;
  std::string help_;
  std::vector<exposition::LabelPair> const_label_pairs_;
  std::vector<std::string> variable_labels_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
  platform::Error err_;
};

using DescPtr = std::shared_ptr<const Desc>;

// Never fails: an invalid descriptor carries its error (empty help, a bad metric or label name, a
// reserved "__" label name, a duplicate label name), which surfaces when a collector reporting it is
// registered. The id, dimHash and constant label pairs of an invalid descriptor are left unset.
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                const Labels& constLabels);

}  // namespace velmora
