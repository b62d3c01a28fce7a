// Text and JSON forms of MetricType. The enumeration itself, with its name tables, is registered with
// the message runtime as "velmora.exposition.MetricType" by the generated code.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "velmora/exposition/metrics.pb.h"

namespace velmora::exposition {

// The enumerator's name ("HISTOGRAM"), or the value in decimal when it has none ("9").
std::string MetricTypeString(MetricType t);

// Reads a quoted enumerator name ("\"GAUGE\"") or a plain number (1). A name or number the enumeration
// does not have, and any other input, give an error naming MetricType: a proto2 enumeration field can
// hold only known values, so what this returns can always be put into a message.
platform::Result<MetricType> UnmarshalMetricTypeJSON(std::string_view json);

}  // namespace velmora::exposition
