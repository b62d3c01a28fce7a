// FNV-1a 64-bit, with the separator byte 0xff folded after each string: descriptor ids, dimension
// hashes and the gathering's consistency checks.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

inline constexpr uint64_t kFnvOffset64 = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime64 = 1099511628211ull;
inline constexpr char kSeparatorByte = static_cast<char>(0xff);

inline uint64_t FnvAddByte(uint64_t h, char b) { return (h ^ static_cast<uint8_t>(b)) * kFnvPrime64; }

inline uint64_t FnvAdd(uint64_t h, std::string_view s) {
  for (char b : s) h = FnvAddByte(h, b);
  return h;
}

// s, then the separator.
inline uint64_t FnvAddField(uint64_t h, std::string_view s) {
  return FnvAddByte(FnvAdd(h, s), kSeparatorByte);
}

}  // namespace velmora
