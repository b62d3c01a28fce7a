#include "velmora/runtime_stats.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>

#include "kernstat/kernstat.h"
#include "platform/thread.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_ALLOCATOR 1
#endif

#ifdef VELMORA_SANITIZER_ALLOCATOR
// The sanitizer runtime's allocator figures (its public interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace velmora {

namespace {

struct heapFigures {
  uint64_t inUse = 0;  // bytes handed out
  uint64_t held = 0;   // bytes the allocator holds from the system
  uint64_t idle = 0;   // free bytes it holds
};

heapFigures readHeap() {
#ifdef VELMORA_SANITIZER_ALLOCATOR
  // Under a sanitizer malloc is the sanitizer's. glibc's mallinfo2 would read arenas malloc never
  // uses, and sets one up for the calling thread that glibc then fails an assertion on (aborting the
  // process) when that thread ends.
  return {__sanitizer_get_current_allocated_bytes(), __sanitizer_get_heap_size(),
          __sanitizer_get_free_bytes()};
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, mi.fordblks};
#endif
}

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
    const heapFigures h = readHeap();
    const kernstat::ProcStatus st = readProcStatus();
    MemStats m;
    m.Alloc = h.inUse;
    m.HeapAlloc = m.Alloc;
    m.HeapInuse = m.Alloc;
    m.HeapSys = h.held;
    m.HeapIdle = h.idle;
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
