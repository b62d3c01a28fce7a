// Metric and label name rules shared by the metrics library and its users.
//
//   label names:  [a-zA-Z_][a-zA-Z0-9_]*
//   metric names: [a-zA-Z_:][a-zA-Z0-9_:]*
//
// The checks walk the name byte by byte; the patterns below state the same rules for callers that want
// a regular expression.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace model {

// ^[a-zA-Z_][a-zA-Z0-9_]*$, compiled at start-up.
extern const std::regex LabelNameRE;
// ^[a-zA-Z_:][a-zA-Z0-9_:]*$, compiled at start-up.
extern const std::regex MetricNameRE;

// A label name. Any string can be held; IsValid tells whether it follows the label-name rule.
class LabelName {
 public:
  LabelName() = default;
  explicit LabelName(std::string name) : name_(std::move(name)) {}

  const std::string& str() const { return name_; }

  // Non-empty, ASCII letters, digits and '_' only, not starting with a digit.
  bool IsValid() const;

  // Reads a JSON string into this name. A JSON decoding failure is returned as the decoder reports it;
  // a decoded name that is not valid gives "<name quoted> is not a valid label name" and leaves this
  // name unchanged.
  platform::Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const LabelName&, const LabelName&) = default;

 private:
  std::string name_;
};

// Non-empty, ASCII letters, digits, '_' and ':' only, not starting with a digit.
bool IsValidMetricName(std::string_view name);

}  // namespace model
