#include "velmora/runtime_stats.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>

#include "kernstat/kernstat.h"
#include "platform/thread.h"

namespace velmora {

namespace {

// This process's status figures; zero where they cannot be read.
kernstat::ProcStatus readProcStatus() {
  platform::Result<kernstat::Proc> self = kernstat::NewProc(::getpid());
  if (!self) return {};
  return self->NewStatus().value_or(kernstat::ProcStatus{});
}

class hostRuntimeStats final : public RuntimeStats {
 public:
  uint64_t NumTasks() override { return readProcStatus().Threads; }

  uint64_t ThreadsCreated() override { return static_cast<uint64_t>(platform::ThreadsCreated()); }

  GCStats ReadGCStats() override { return GCStats{}; }

  MemStats ReadMemStats() override {
    const struct mallinfo2 mi = ::mallinfo2();
    const kernstat::ProcStatus st = readProcStatus();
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
