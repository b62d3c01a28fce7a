#include "kernstat/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kernstat::internal {

namespace {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

template <typename T>
Result<T> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return platform::Fail(platform::Wrapf(ErrRange, "parsing %q", s));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return platform::Fail(platform::Wrapf(ErrSyntax, "parsing %q", s));
  }
  return v;
}

}  // namespace

Result<FileContents> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail(platform::SysError("open " + path, errno));
  FileContents out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.read_err = platform::SysError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
