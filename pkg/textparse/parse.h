// A parser of series data files in the text exposition format.
//
// The parser walks the sample lines of a byte buffer one at a time; comment lines ("# ...") and blank
// space between lines are skipped. A sample line is a metric name, optional labels in braces, a value
// and an optional timestamp:
//
//   http_requests_total{method="GET", code="200"} 1027 1395066363000
//
// Every position the parser records lies inside the buffer, and Metric reads only the current line.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/labels/labels.h"
#include "platform/error.h"

namespace pkg::textparse {

// The NaN a sample value written as "NaN" reads as (bit pattern 0x7ff8000000000001).
inline constexpr uint64_t kNormalNaNBits = 0x7ff8000000000001;
inline constexpr double kNormalNaN = std::bit_cast<double>(kNormalNaNBits);

// "no token found": a byte the line's grammar does not allow at its position, an unterminated quoted
// value, a backslash before a newline or at the end of the input, a comment without a final newline.
extern const platform::Error ErrNoTokenFound;
// "Invalid UTF-8 label value.": a quoted label value whose bytes are not valid UTF-8.
extern const platform::Error ErrInvalidUTF8;

// The value and timestamp of a sample line.
struct Sample {
  double v = 0;
  std::optional<int64_t> t;  // absent when the line has none
};

// Reads sample lines from b, which must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view b) : b_(b) {}

  // Advances to the next sample line: true when one was read, false at the end of the input or on an
  // error (see Err).
  bool Next();
  // The error that stopped Next; no error when the input simply ended.
  platform::Error Err() const;
  // The value and timestamp of the current line.
  Sample At() const { return Sample{val_, ts_}; }
  // Appends the current line's labels to *l: first "__name__" with the metric name, then the written
  // labels (values unescaped) sorted by name after it. Returns the line's series part, from the
  // metric name to the closing brace.
  std::string Metric(labels::Labels* l) const;

 private:
  // One sample line from i_; false at the end of the input or on an error.
  bool Lex();
  // Ends parsing with err (ErrEOF at the end of the input); returns false.
  bool Stop(platform::Error err);

  std::string_view b_;
  size_t i_ = 0;
  platform::Error err_;
  double val_ = 0;
  std::optional<int64_t> ts_;
  // Of the current line: [mstart_, mend_) is its series part; offsets_ holds the end of the metric name,
  // then per label its name's start and end and its value's start and end (inside the quotes).
  size_t mstart_ = 0;
  size_t mend_ = 0;
  std::vector<size_t> offsets_;
};

}  // namespace pkg::textparse
