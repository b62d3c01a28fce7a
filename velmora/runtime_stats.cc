#include "velmora/runtime_stats.h"

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernstat/internal.h"
#include "platform/thread.h"

namespace velmora {

namespace {

// The figures of /proc/self/status that the host statistics use; zero where a line is missing.
struct procStatus {
  uint64_t Threads = 0;
  uint64_t VmData = 0;  // bytes
  uint64_t VmStk = 0;   // bytes
};

// A "Name:<blanks>value[ kB]" line's value in its unit (bytes for kB); nullopt when it does not parse.
std::optional<uint64_t> statusValue(std::string_view rest) {
  std::string_view value = kernstat::internal::NextField(&rest);
  std::string_view unit = kernstat::internal::NextField(&rest);
  platform::Result<uint64_t> v = kernstat::internal::ParseUint(value);
  if (!v) return std::nullopt;
  if (unit == "kB") {
    if (*v > UINT64_MAX / 1024) return std::nullopt;
    return *v * 1024;
  }
  return *v;
}

procStatus readProcStatus() {
  procStatus st;
  platform::Result<kernstat::internal::FileContents> file = kernstat::internal::ReadFile("/proc/self/status");
  if (!file) return st;
  kernstat::internal::ForEachLine(file->data, [&](std::string_view line) {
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

class hostRuntimeStats final : public RuntimeStats {
 public:
  uint64_t NumTasks() override { return readProcStatus().Threads; }

  uint64_t ThreadsCreated() override { return static_cast<uint64_t>(platform::ThreadsCreated()); }

  GCStats ReadGCStats() override { return GCStats{}; }

  MemStats ReadMemStats() override {
    const struct mallinfo2 mi = ::mallinfo2();
    const procStatus st = readProcStatus();
    MemStats m;
    m.Alloc = mi.uordblks + mi.hblkhd;
    m.HeapAlloc = m.Alloc;
    m.HeapInuse = m.Alloc;
    m.HeapSys = mi.arena + mi.hblkhd;
    m.HeapIdle = mi.fordblks;
    m.StackInuse = st.VmStk;
    m.StackSys = st.VmStk;
    m.Sys = st.VmData + st.VmStk;
    const uint64_t accounted = m.HeapSys + m.StackSys;
    m.OtherSys = m.Sys > accounted ? m.Sys - accounted : 0;
    return m;
  }
};

}  // namespace

std::shared_ptr<RuntimeStats> HostRuntimeStats() { return std::make_shared<hostRuntimeStats>(); }

}  // namespace velmora
