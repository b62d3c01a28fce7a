// Counts every allocation made through operator new, for benchmarks that report allocations.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "quildra/_test/support/handle.h"

namespace {
// Relaxed: the counts are statistics read between benchmark phases, never used for synchronisation.
std::atomic<uint64_t> g_allocs{0};
// Adds up requested sizes and is not lowered by operator delete, so it is a running total, not the
// memory in use.
std::atomic<uint64_t> g_bytes{0};

void* Allocate(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte while counting as zero.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t n, std::align_val_t al) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at alignment 16
  // become 35 / 16 * 16 = 32, while g_bytes grew by 20.
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

namespace runner {
// The totals cover the whole process, so the cost of a phase is the difference between two
// readings.
uint64_t AllocCount() { return g_allocs.load(std::memory_order_relaxed); }
uint64_t AllocBytes() { return g_bytes.load(std::memory_order_relaxed); }
}  // namespace runner

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
// Reports failure as null; an exception leaving a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
// Memory from malloc and from aligned_alloc is both released by free, so the delete forms can
// ignore size and alignment. They must stay paired with the replaced new forms above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
