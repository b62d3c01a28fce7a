// The process-wide pseudo-random source of the scenarios. It is never seeded, so every run draws the
// same sequence. Scenarios run on the runner's task alone; the source has no lock.
#pragma once

#include <cstdint>
#include <random>

namespace runner::rnd {

inline std::mt19937_64& Source() {
  static std::mt19937_64 source;
  return source;
}

// A uniform unsigned 64-bit number.
inline uint64_t Uint64() { return Source()(); }

// A uniform number in [0, n); n must be positive.
inline int64_t Int63n(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(Source()); }

// A uniform number in [0, 1).
inline double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

}  // namespace runner::rnd
