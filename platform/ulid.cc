/*
 * Packs a 48-bit time and 80 random bits into 16 big-endian bytes, and converts those bytes to and
 * from base-32 text. Now reads the clock, seeds a generator and leaves the packing to New. String
 * and ParseULID are inverses: both hold the value as two 64-bit halves and shift it by five bits
 * per character.
 */
#include "platform/ulid.h"

#include <atomic>
#include <chrono>

namespace platform {

namespace {

// The characters ascend in ASCII, which makes text order equal byte order.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Value of each text byte, 0xFF for bytes outside the alphabet.
constexpr std::array<uint8_t, 256> MakeDecoding() {
  std::array<uint8_t, 256> d{};
  for (auto& v : d) v = 0xFF;
  for (uint8_t i = 0; i < 32; i++) d[static_cast<unsigned char>(kAlphabet[i])] = i;
  return d;
}
constexpr std::array<uint8_t, 256> kDecoding = MakeDecoding();

const Error ErrBadLength = Error::New("ulid: text is not 26 characters");
const Error ErrBadCharacter = Error::New("ulid: invalid character");
const Error ErrOverflow = Error::New("ulid: value exceeds 128 bits");

}  // namespace

Result<ULID> ULID::New(uint64_t ms, std::mt19937_64& entropy) {
  if (ms > kMaxTime) return Fail(Errorf("ulid: time %d exceeds 48 bits", ms));
  std::array<uint8_t, 16> b{};
  // The most significant byte goes first, so comparing bytes compares times.
  for (int i = 0; i < 6; i++) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  const uint64_t hi = entropy();
  const uint64_t lo = entropy();
  for (int i = 0; i < 8; i++) b[6 + i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  // Only 16 bits of the second draw are used: 64 + 16 = 80.
  b[14] = static_cast<uint8_t>(lo >> 8);
  b[15] = static_cast<uint8_t>(lo);
  return ULID(b);
}

ULID ULID::Now() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const uint64_t ms = static_cast<uint64_t>(duration_cast<milliseconds>(now).count());
  // Two calls in the same nanosecond (other threads, a coarse clock) must not share a seed.
  static std::atomic<uint64_t> calls{0};
  const uint64_t n = calls.fetch_add(1, std::memory_order_relaxed);
  std::mt19937_64 entropy(static_cast<uint64_t>(duration_cast<nanoseconds>(now).count()) ^
                          (n * 0x9E3779B97F4A7C15ull));
  // The clock cannot pass kMaxTime before the year 10889.
  return *New(ms & kMaxTime, entropy);
}

uint64_t ULID::Time() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; i++) ms = (ms << 8) | b_[i];
  return ms;
}

std::string ULID::String() const {
  // 130 bits of text for 128 of value: the first character holds the top 3 bits.
  std::string s(kTextSize, '0');
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) hi = (hi << 8) | b_[i];
  for (int i = 8; i < 16; i++) lo = (lo << 8) | b_[i];
  for (int i = kTextSize - 1; i >= 0; i--) {
    s[i] = kAlphabet[lo & 31];
    // Shifts the 128-bit pair right by five: the low five bits of hi become the top five of lo, so
    // lo must be updated before hi.
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return s;
}

int Compare(const ULID& a, const ULID& b) {
  const auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<ULID> ParseULID(std::string_view s) {
  if (s.size() != ULID::kTextSize) return Fail(ErrBadLength);
  uint64_t hi = 0, lo = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const uint8_t v = kDecoding[static_cast<unsigned char>(s[i])];
    if (v == 0xFF) return Fail(ErrBadCharacter);
    hi = (hi << 5) | (lo >> 59);
    lo = (lo << 5) | v;
  }
  // A first character of '8' or above has bits that the shifts have already pushed out of hi, so
  // the loss shows only in the text. Coming after the loop, this check lets a bad character
  // anywhere be reported first.
  if (s[0] > '7') return Fail(ErrOverflow);
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; i++) b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  return ULID(b);
}

}  // namespace platform
