/*
 * Converts MetricType to text through the generated name table, and reads it from JSON with
 * failures returned as errors rather than thrown.
 */
#include "velmora/exposition/metric_type.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace velmora::exposition {

std::string MetricTypeString(MetricType t) {
  if (MetricType_IsValid(t)) return MetricType_Name(t);
  return std::to_string(static_cast<int>(t));
}

platform::Result<MetricType> UnmarshalMetricTypeJSON(std::string_view json) {
  // Malformed input gives a discarded value, which is neither string nor integer and so reaches
  // the last error.
  const nlohmann::json v = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (v.is_string()) {
    MetricType t;
    if (MetricType_Parse(v.get<std::string>(), &t)) return t;
    return platform::Fail(platform::Errorf("unrecognized enum MetricType value %q", v.get<std::string>()));
  }
  if (v.is_number_integer()) {
    // Checked before get<int>(), which would narrow: 4294967297 would become 1 and pass as a known
    // type.
    const bool in_range =
        v.is_number_unsigned() ? v.get<uint64_t>() <= INT32_MAX : v.get<int64_t>() >= INT32_MIN;
    if (in_range && MetricType_IsValid(v.get<int>())) return static_cast<MetricType>(v.get<int>());
    return platform::Fail(platform::Errorf("unrecognized enum MetricType value %s", std::string(json)));
  }
  return platform::Fail(platform::Errorf("cannot unmarshal %q into enum MetricType", std::string(json)));
}

}  // namespace velmora::exposition
