// Option records from which metrics are made. A zero value means the field is not set. Every
// constructor names its metric BuildFQName(Namespace, Subsystem, Name) and describes it with
// NewDesc(name, Help, no variable labels, ConstLabels).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/desc.h"

namespace velmora {

struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  Labels ConstLabels{};
};

using CounterOpts = Opts;
using GaugeOpts = Opts;

struct HistogramOpts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  Labels ConstLabels{};
  // Upper bounds, strictly increasing; empty means DefBuckets. A trailing +Inf is dropped.
  std::vector<double> Buckets{};
};

// Quantile (0..1) to its allowed absolute error.
using ObjectiveMap = std::unordered_map<double, double>;

struct SummaryOpts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  Labels ConstLabels{};
  // Not given: DefObjectives. Given but empty: no quantiles are reported.
  std::optional<ObjectiveMap> Objectives{};
  // Length of the quantile window; 0 means 10 minutes; negative is refused.
  std::chrono::nanoseconds MaxAge{0};
  // Number of streams in the window's ring; 0 means 5.
  uint32_t AgeBuckets = 0;
  // Capacity of each observation buffer; 0 means 500.
  uint32_t BufCap = 0;
};

}  // namespace velmora
