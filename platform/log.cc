/*
 * Renders log records as logfmt lines. LogKV builds the whole line in a local string, cleaning
 * keys with AppendKey and quoting the values that NeedsQuote picks, and takes the mutex just to
 * write and flush it.
 */
#include "platform/log.h"

#include <cstdint>

namespace platform {

namespace log_internal {

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Negating in unsigned arithmetic also works for the lowest int64_t, which has no positive
  // counterpart. The magnitude picks the unit and v keeps the sign: -1500 is scaled to -1.5
  // microseconds.
  const uint64_t mag = ns < 0 ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  const double v = static_cast<double>(ns);
  if (mag < 1000) return Format("%dns", ns);
  if (mag < 1000000) return Format("%vµs", v / 1e3);
  if (mag < 1000000000) return Format("%vms", v / 1e6);
  return Format("%vs", v / 1e9);
}

}  // namespace log_internal

namespace {

class NopLoggerImpl : public Logger {
 public:
  void LogKV(const std::vector<std::string>&) override {}
};

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  bool high = false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
    high |= c >= 0x80;
  }
  // Non-ASCII text stays bare only when it is valid, printable UTF-8 (Quote escapes nothing).
  return high && Quote(s).size() != s.size() + 2;
}

void AppendKey(std::string& line, std::string_view k) {
  if (k.empty()) {
    line.push_back('_');
    return;
  }
  // Each unusable byte becomes one underscore, so the key "a b=" is written as "a_b_".
  for (unsigned char c : k) line.push_back(c <= ' ' || c == '=' || c == '"' || c == 0x7F ? '_' : c);
}

}  // namespace

std::shared_ptr<Logger> NopLogger() {
  // Initialised once, even under concurrent first calls, and shared by all callers.
  static const std::shared_ptr<Logger> nop = std::make_shared<NopLoggerImpl>();
  return nop;
}

void LogfmtLogger::LogKV(const std::vector<std::string>& keyvals) {
  std::string line;
  for (size_t i = 0; i < keyvals.size(); i += 2) {
    if (i > 0) line.push_back(' ');
    AppendKey(line, keyvals[i]);
    line.push_back('=');
    const std::string_view v = i + 1 < keyvals.size() ? std::string_view(keyvals[i + 1]) : "(MISSING)";
    if (NeedsQuote(v)) {
      line.append(Quote(v));
    } else {
      line.append(v);
    }
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> l(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

std::shared_ptr<Logger> NewLogfmtLogger(std::ostream& out) { return std::make_shared<LogfmtLogger>(out); }

}  // namespace platform
