#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kernstat/internal.h"
#include "kernstat/kernstat.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace kernstat {

namespace {

template <typename... Parts>
std::string procPath(const Proc& p, const Parts&... parts) {
  return p.fs.Path(std::to_string(p.PID), parts...);
}

// Reads the blank-separated fields of a stat line in order, keeping the first failure.
class fieldScanner {
 public:
  explicit fieldScanner(std::string_view text) : rest_(text) {}

  void Word(std::string* out) {
    std::string_view f = next();
    if (!err_) out->assign(f);
  }
  void Int(int64_t* out) { scan(out, internal::ParseInt); }
  void Uint(uint64_t* out) { scan(out, internal::ParseUint); }

  const Error& err() const { return err_; }

 private:
  std::string_view next() {
    if (err_) return {};
    std::string_view f = internal::NextField(&rest_);
    if (f.empty()) err_ = platform::ErrUnexpectedEOF;
    return f;
  }
  template <typename T, typename Parse>
  void scan(T* out, Parse parse) {
    std::string_view f = next();
    if (err_) return;
    auto v = parse(f);
    if (v) {
      *out = *v;
    } else {
      err_ = v.error();
    }
  }

  std::string_view rest_;
  Error err_;
};

// The limits file's names and the fields they fill.
constexpr std::pair<std::string_view, int64_t ProcLimits::*> kLimitFields[] = {
    {"Max cpu time", &ProcLimits::CPUTime},
    {"Max file size", &ProcLimits::FileSize},
    {"Max data size", &ProcLimits::DataSize},
    {"Max stack size", &ProcLimits::StackSize},
    {"Max core file size", &ProcLimits::CoreFileSize},
    {"Max resident set", &ProcLimits::ResidentSet},
    {"Max processes", &ProcLimits::Processes},
    {"Max open files", &ProcLimits::OpenFiles},
    {"Max locked memory", &ProcLimits::LockedMemory},
    {"Max address space", &ProcLimits::AddressSpace},
    {"Max file locks", &ProcLimits::FileLocks},
    {"Max pending signals", &ProcLimits::PendingSignals},
    {"Max msgqueue size", &ProcLimits::MsqqueueSize},
    {"Max nice priority", &ProcLimits::NicePriority},
    {"Max realtime priority", &ProcLimits::RealtimePriority},
    {"Max realtime timeout", &ProcLimits::RealtimeTimeout},
};

// Splits line at runs of two or more blanks into at most three parts (the last keeps any further runs).
// Returns how many parts there are.
size_t splitLimitsLine(std::string_view line, std::string_view parts[3]) {
  size_t n = 0;
  while (n < 2) {
    size_t run = line.find("  ");
    if (run == std::string_view::npos) break;
    size_t end = run;
    while (end < line.size() && line[end] == ' ') ++end;
    parts[n++] = line.substr(0, run);
    line.remove_prefix(end);
  }
  parts[n++] = line;
  return n;
}

// A status line's value ("<blanks>value[ kB]") in its unit (bytes for kB); nullopt when it does not
// parse.
std::optional<uint64_t> statusValue(std::string_view rest) {
  std::string_view value = internal::NextField(&rest);
  std::string_view unit = internal::NextField(&rest);
  Result<uint64_t> v = internal::ParseUint(value);
  if (!v) return std::nullopt;
  if (unit == "kB") {
    if (*v > UINT64_MAX / 1024) return std::nullopt;
    return *v * 1024;
  }
  return *v;
}

}  // namespace

Result<ProcStat> Proc::NewStat() const {
  const std::string path = procPath(*this, "stat");
  Result<internal::FileContents> file = internal::ReadFile(path);
  if (!file) return platform::Fail(file.error());
  if (file->read_err) return platform::Fail(file->read_err);
  const std::string& data = file->data;

  // The command name runs from the first '(' to the last ')', so that names holding parentheses or
  // blanks are read whole. The fields follow the last ')', which therefore must not end the text.
  size_t l = data.find('(');
  size_t r = data.rfind(')');
  if (l == std::string::npos || r == std::string::npos || r < l || r + 1 >= data.size()) {
    return platform::Fail(platform::Errorf("unexpected format, couldn't extract comm: %s", data));
  }

  ProcStat s;
  s.PID = PID;
  s.Comm = data.substr(l + 1, r - l - 1);
  int64_t ignored = 0;
  fieldScanner sc(std::string_view(data).substr(r + 1));
  sc.Word(&s.State);
  sc.Int(&s.PPID);
  sc.Int(&s.PGRP);
  sc.Int(&s.Session);
  sc.Int(&s.TTY);
  sc.Int(&s.TPGID);
  sc.Uint(&s.Flags);
  sc.Uint(&s.MinFlt);
  sc.Uint(&s.CMinFlt);
  sc.Uint(&s.MajFlt);
  sc.Uint(&s.CMajFlt);
  sc.Uint(&s.UTime);
  sc.Uint(&s.STime);
  sc.Uint(&s.CUTime);
  sc.Uint(&s.CSTime);
  sc.Int(&s.Priority);
  sc.Int(&s.Nice);
  sc.Int(&s.NumThreads);
  sc.Int(&ignored);  // the obsolete interval-timer field
  sc.Uint(&s.Starttime);
  sc.Int(&s.VSize);
  sc.Int(&s.RSS);
  if (sc.err()) return platform::Fail(sc.err());
  s.fs = fs;
  return s;
}

int64_t ProcStat::ResidentMemory() const {
  int64_t bytes;
  // A page count no kernel reports could overflow; saturate rather than wrap.
  if (__builtin_mul_overflow(RSS, static_cast<int64_t>(::sysconf(_SC_PAGESIZE)), &bytes)) {
    return RSS < 0 ? INT64_MIN : INT64_MAX;
  }
  return bytes;
}

Result<double> ProcStat::StartTime() const {
  Result<Stat> stat = fs.NewStat();
  if (!stat) return platform::Fail(stat.error());
  return static_cast<double>(stat->BootTime) + static_cast<double>(Starttime) / static_cast<double>(UserHZ);
}

// Each limit holds its soft limit. Values are parsed as 64-bit: limits of 2 GiB and more (address
// space, locked memory, file size) are ordinary, and refusing them would lose every other limit too.
Result<ProcLimits> Proc::NewLimits() const {
  const std::string path = procPath(*this, "limits");
  Result<internal::FileContents> file = internal::ReadFile(path);
  if (!file) return platform::Fail(file.error());

  ProcLimits limits;
  Error err;
  internal::ForEachLine(file->data, [&](std::string_view line) {
    std::string_view parts[3];
    if (splitLimitsLine(line, parts) != 3) {
      err = platform::Errorf("couldn't parse %s line %s", path, line);
      return false;
    }
    for (const auto& [name, field] : kLimitFields) {
      if (parts[0] != name) continue;
      if (parts[1] == "unlimited") {
        limits.*field = -1;
      } else {
        Result<int64_t> v = internal::ParseInt(parts[1]);
        if (!v) {
          err = platform::Wrapf(v.error(), "couldn't parse value %s", parts[1]);
          return false;
        }
        limits.*field = *v;
      }
      break;
    }
    return true;
  });
  if (err) return platform::Fail(err);
  if (file->read_err) return platform::Fail(file->read_err);
  return limits;
}

Result<ProcStatus> Proc::NewStatus() const {
  Result<internal::FileContents> file = internal::ReadFile(procPath(*this, "status"));
  if (!file) return platform::Fail(file.error());
  if (file->read_err) return platform::Fail(file->read_err);
  ProcStatus st;
  internal::ForEachLine(file->data, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = line.substr(0, colon);
    uint64_t* field = name == "Threads"  ? &st.Threads
                      : name == "VmData" ? &st.VmData
                      : name == "VmStk"  ? &st.VmStk
                                         : nullptr;
    if (field != nullptr) *field = statusValue(line.substr(colon + 1)).value_or(0);
    return true;
  });
  return st;
}

// Counted through the one descriptor that reads the directory, which is then among the entries of
// the reading process's own fd directory.
Result<int64_t> Proc::FileDescriptorsLen() const {
  const std::string dir = procPath(*this, "fd");
  Result<platform::File> d = platform::File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return platform::Fail(d.error());
  Result<int64_t> n = platform::CountDirEntries(*d);
  if (!n) return platform::Fail(platform::Errorf("could not read %s: %s", dir, n.error().message()));
  return *n;
}

}  // namespace kernstat
