// Structured logging: a log call is a list of alternating keys and values,
//
//   logger->Log("level", "error", "msg", "compaction failed", "err", err);
//
// Values may be strings, numbers, bools, Errors, durations, or anything Format's %v takes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/format.h"

namespace platform {

namespace log_internal {

// A duration as seconds with a unit suffix: "1.5s", "250ms", "12µs", "800ns".
std::string DurationText(std::chrono::nanoseconds d);

template <typename T>
std::string Text(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    return Format("%v", v);
  }
}

}  // namespace log_internal

class Logger {
 public:
  virtual ~Logger() = default;

  // Logs one record. keyvals alternate keys and values; an odd count gets the value "(MISSING)"
  // for its last key. Safe to call from any thread.
  virtual void LogKV(const std::vector<std::string>& keyvals) = 0;

  template <typename... Args>
  void Log(const Args&... keyvals) {
    LogKV(std::vector<std::string>{log_internal::Text(keyvals)...});
  }
};

// A logger that discards everything; shared, never null.
std::shared_ptr<Logger> NopLogger();

// Writes one logfmt line per record to out: key=value pairs separated by blanks. A value is
// double-quoted (with Quote's escapes) when it is empty or holds a blank, '=', '"', a control byte
// or invalid UTF-8; in keys such bytes become '_'. Lines of concurrent calls never interleave; out
// must outlive the logger and is written to by no one else meanwhile.
class LogfmtLogger : public Logger {
 public:
  explicit LogfmtLogger(std::ostream& out) : out_(out) {}
  void LogKV(const std::vector<std::string>& keyvals) override;

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
};

std::shared_ptr<Logger> NewLogfmtLogger(std::ostream& out);

}  // namespace platform
