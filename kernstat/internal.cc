/*
 * Reads whole files and takes text apart into fields and decimal integers. ParseInt and ParseUint
 * share parseDecimal, which maps the outcome of std::from_chars to one of two fixed errors,
 * wrapped with the quoted input. NextField keeps no state of its own: the caller's view is the
 * cursor.
 */
#include "kernstat/internal.h"

#include <fcntl.h>

#include <charconv>

#include "platform/file.h"

namespace kernstat::internal {

namespace {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

template <typename T>
Result<T> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a '-' but no '+', so one plus is dropped here; "+-5" keeps its plus and fails
  // as a syntax error.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return platform::Fail(platform::Wrapf(ErrRange, "parsing %q", s));
  // An end short of the text means trailing bytes, as in "12x".
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return platform::Fail(platform::Wrapf(ErrSyntax, "parsing %q", s));
  }
  return v;
}

}  // namespace

Result<FileContents> ReadFile(const std::string& path) {
  Result<platform::File> f = platform::File::Open(path, O_RDONLY);
  if (!f) return platform::Fail(f.error());
  FileContents out;
  uint8_t buf[8192];
  for (;;) {
    Result<size_t> n = f->Read(buf);
    if (!n) {
      out.read_err = n.error();
      break;
    }
    if (*n == 0) break;
    out.data.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) { return parseDecimal<int64_t>(s); }
Result<uint64_t> ParseUint(std::string_view s) { return parseDecimal<uint64_t>(s); }

std::string_view NextField(std::string_view* rest) {
  size_t i = 0;
  while (i < rest->size() && IsBlank((*rest)[i])) ++i;
  size_t j = i;
  while (j < rest->size() && !IsBlank((*rest)[j])) ++j;
  std::string_view field = rest->substr(i, j - i);
  rest->remove_prefix(j);
  return field;
}

}  // namespace kernstat::internal
