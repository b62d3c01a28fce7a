// Label sets for scenarios and benchmarks, read from series data files in the text exposition format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "quildra/labels/labels.h"

namespace quildra {

// Reads the first n distinct label sets of the series data file at path, in file order. Each set holds
// "__name__" first, then the written labels sorted by name. Sets are told apart by Hash and confirmed
// with Equals, so a hash collision never drops a distinct set.
//
// On a read or parse error: no sets and the error. When the file holds fewer than n distinct sets: all
// of them and the error "requested <n> metrics but found <found>".
std::pair<std::vector<labels::Labels>, platform::Error> readVelmoraLabels(const std::string& path, int64_t n);

namespace series_file_internal {
using HashFn = uint64_t (*)(const labels::Labels&);
// readVelmoraLabels over bytes already read, with the hash that tells sets apart given (a test seam).
std::pair<std::vector<labels::Labels>, platform::Error> TakeLabelSets(std::string_view data, int64_t n,
                                                                      HashFn hash);
}  // namespace series_file_internal

}  // namespace quildra
