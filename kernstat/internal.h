// Helpers shared by the readers of this package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kernstat::internal {

using platform::Error;
using platform::Result;

// The bytes of a file read to its end. A failure while opening is the Result's error; a failure while
// reading leaves what was read before it in data and the failure in read_err.
struct FileContents {
  std::string data;
  Error read_err;
};
Result<FileContents> ReadFile(const std::string& path);

// Decimal integers: an optional sign (unsigned: only '+') and digits, nothing else. Errors:
// `parsing "<s>": invalid syntax` and `parsing "<s>": value out of range`.
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);

// Calls fn(line) for each line of data, without its "\n" (or "\r\n"); a last line without a newline
// counts, an empty text after the last newline does not. Stops when fn returns false.
template <typename Fn>
void ForEachLine(std::string_view data, Fn&& fn) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
  }
}

// True for the bytes that separate fields of a stat line: blank, tab, newline, carriage return.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next blank-separated field of *rest (leading blanks skipped), which is advanced past it; empty
// when none is left.
std::string_view NextField(std::string_view* rest);

}  // namespace kernstat::internal
