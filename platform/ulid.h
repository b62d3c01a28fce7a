// ULIDs: 128-bit identifiers that sort by creation time. The first 48 bits are a Unix time in
// milliseconds, the other 80 are random; the text form is 26 characters of Crockford base-32
// (upper case), and text order equals byte order equals time order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

class ULID {
 public:
  static constexpr size_t kTextSize = 26;
  static constexpr uint64_t kMaxTime = (uint64_t{1} << 48) - 1;

  // The zero ULID.
  ULID() = default;
  explicit ULID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  // A ULID of time ms with 80 bits drawn from entropy. A time above kMaxTime fails.
  static Result<ULID> New(uint64_t ms, std::mt19937_64& entropy);
  // A ULID of the current time, its entropy from a generator freshly seeded from the clock.
  static ULID Now();

  // The millisecond time of the first 48 bits.
  uint64_t Time() const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // The 26-character text form.
  std::string String() const;

  friend auto operator<=>(const ULID&, const ULID&) = default;
  friend bool operator==(const ULID&, const ULID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// -1, 0 or 1 as a sorts before, with or after b.
int Compare(const ULID& a, const ULID& b);

// Parses the text form strictly: exactly 26 characters of the upper-case Crockford alphabet
// (0-9, A-Z without I, L, O, U), the first at most '7' (larger values exceed 128 bits). Every text
// accepted is the String() of its result.
Result<ULID> ParseULID(std::string_view s);

}  // namespace platform
