// What the runtime statistics collector reads from the hosting runtime, behind a small interface so
// that the collector can be shown figures of a test's choosing.
//
// The collector's figures were named for a garbage-collected runtime with its own allocator. This
// process has neither a collector nor such an allocator; HostRuntimeStats supplies what glibc and
// /proc/self tell and zero for what nothing here keeps (see each field).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velmora {

// Garbage-collection statistics. A process without a collector reports no collections and no pauses.
struct GCStats {
  uint64_t NumGC = 0;
  std::chrono::nanoseconds PauseTotal{0};
  // Pause quantiles: minimum, 25 %, 50 %, 75 %, maximum.
  std::array<std::chrono::nanoseconds, 5> PauseQuantiles{};
};

// A snapshot of the allocator's statistics. Byte figures are in bytes.
struct MemStats {
  uint64_t Alloc = 0;       // allocated and not yet freed
  uint64_t TotalAlloc = 0;  // cumulative bytes allocated
  uint64_t Sys = 0;         // obtained from the system
  uint64_t Lookups = 0;     // pointer lookups
  uint64_t Mallocs = 0;     // cumulative allocations
  uint64_t Frees = 0;       // cumulative frees
  uint64_t HeapAlloc = 0;
  uint64_t HeapSys = 0;
  uint64_t HeapIdle = 0;
  uint64_t HeapInuse = 0;
  uint64_t HeapReleased = 0;
  uint64_t HeapObjects = 0;
  uint64_t StackInuse = 0;
  uint64_t StackSys = 0;
  uint64_t MSpanInuse = 0;
  uint64_t MSpanSys = 0;
  uint64_t MCacheInuse = 0;
  uint64_t MCacheSys = 0;
  uint64_t BuckHashSys = 0;
  uint64_t GCSys = 0;
  uint64_t OtherSys = 0;
  uint64_t NextGC = 0;
  uint64_t LastGC = 0;  // nanoseconds since the epoch
  double GCCPUFraction = 0;
};

// The hosting runtime's statistics readers. Every method may be called from any thread.
class RuntimeStats {
 public:
  virtual ~RuntimeStats() = default;
  // Live tasks.
  virtual uint64_t NumTasks() = 0;
  // Threads created so far.
  virtual uint64_t ThreadsCreated() = 0;
  virtual GCStats ReadGCStats() = 0;
  virtual MemStats ReadMemStats() = 0;
};

// This process's figures:
//   NumTasks        the live threads of the process ("Threads" of /proc/self/status); every task here
//                   is a thread of its own
//   ThreadsCreated  the threads started through the platform's thread-start helper
//   ReadGCStats     all zero: there is no garbage collector
//   ReadMemStats    from glibc's mallinfo2 (the sanitizer allocator's own figures in a sanitizer
//                   build) and /proc/self/status:
//     Alloc, HeapAlloc, HeapInuse  bytes in use in malloc's arenas plus its mmapped chunks
//     HeapSys                      bytes malloc holds from the system (arenas and mmapped chunks)
//     HeapIdle                     free bytes malloc holds in its arenas
//     StackInuse, StackSys         the main thread's stack ("VmStk")
//     Sys                          private data and stack memory of the process ("VmData" + "VmStk")
//     OtherSys                     Sys less HeapSys and StackSys (thread stacks, other mappings)
//   and zero for what glibc does not keep: TotalAlloc, Lookups, Mallocs, Frees, HeapReleased,
//   HeapObjects, the span, per-thread cache and profiling figures, and every collector figure.
// A figure whose source cannot be read is zero.
std::shared_ptr<RuntimeStats> HostRuntimeStats();

}  // namespace velmora
