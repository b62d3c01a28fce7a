/*
 * Implements the CRC-32C digest, the growing encoder and the bounds-checked decoder. Checksums run
 * through Update, which works on the raw register; starting from all ones and complementing the
 * result is left to its callers. On the decode side, fixed-width reads go through take and varint
 * reads through uvarint64. Both leave the remaining bytes untouched when they fail, and the
 * narrower varint reads add a range check on top.
 */
#include "quildra/encoding.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace quildra {

namespace {

// crc32_iscsi takes an int length and neither inverts its input state nor its result.
uint32_t Update(uint32_t state, const uint8_t* p, size_t n) {
  // An int cannot hold every size_t, so long input is cut into steps of 2^30 bytes with state
  // carried across: 2^30 + 5 bytes take two calls, the second of 5 bytes.
  constexpr size_t kMaxStep = size_t{1} << 30;
  while (n > 0) {
    const size_t step = n < kMaxStep ? n : kMaxStep;
    state = crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(step), state);
    p += step;
    n -= step;
  }
  return state;
}

}  // namespace

void CRC32::Write(std::span<const uint8_t> b) { state_ = Update(state_, b.data(), b.size()); }

void CRC32::Write(std::string_view b) {
  state_ = Update(state_, reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

std::array<uint8_t, 4> CRC32::Sum() const {
  const uint32_t s = Sum32();
  return {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
          static_cast<uint8_t>(s)};
}

void CRC32::Sum(std::vector<uint8_t>& out) const {
  const auto s = Sum();
  out.insert(out.end(), s.begin(), s.end());
}

uint32_t Crc32c(std::span<const uint8_t> b) { return ~Update(0xFFFFFFFF, b.data(), b.size()); }

uint32_t Crc32c(std::string_view b) {
  return ~Update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// The vector's size, not its capacity, is the usable room. With n_ = 8 and 10 bytes of storage,
// asking for 4 gives max(12, 20) = 20.
void encbuf::grow(size_t n) { b_.resize(std::max(n_ + n, 2 * b_.size())); }

void encbuf::putRaw(const uint8_t* p, size_t n) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  std::memcpy(room(n), p, n);
  n_ += n;
}

void encbuf::putHash(CRC32& h) {
  h.Reset();
  // The digest must be finished before putRaw, which may reallocate b_ and leave the span from
  // get() dangling.
  h.Write(get());
  const auto sum = h.Sum();
  putRaw(sum.data(), sum.size());
}

bool decbuf::take(size_t n, const uint8_t** p) {
  if (e_) return false;
  if (b_.size() < n) {
    e_ = errInvalidSize;
    return false;
  }
  *p = b_.data();
  b_ = b_.subspan(n);
  return true;
}

uint64_t decbuf::uvarint64() {
  if (e_) return 0;
  uint64_t x = 0;
  // Each byte adds 7 bits, lowest group first: AC 02 gives 0x2C | 2 << 7 = 300.
  for (size_t i = 0; i < b_.size() && i < 10; i++) {
    const uint8_t c = b_[i];
    if (c < 0x80) {
      if (i == 9 && c > 1) break;  // more than 64 bits
      b_ = b_.subspan(i + 1);
      return x | uint64_t{c} << (7 * i);
    }
    x |= uint64_t{c & 0x7fu} << (7 * i);
  }
  e_ = errInvalidSize;
  return 0;
}

int64_t decbuf::uvarint() {
  const uint64_t x = uvarint64();
  // The varint is already consumed here, so a value out of range leaves b_ past it.
  if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    e_ = errInvalidSize;
    return 0;
  }
  return static_cast<int64_t>(x);
}

uint32_t decbuf::uvarint32() {
  const uint64_t x = uvarint64();
  if (x > std::numeric_limits<uint32_t>::max()) {
    e_ = errInvalidSize;
    return 0;
  }
  return static_cast<uint32_t>(x);
}

int64_t decbuf::varint64() {
  const uint64_t u = uvarint64();
  // The low bit is the sign: u = 1 gives 0 ^ all ones = -1, and u = 2 gives 1.
  return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
}

std::string_view decbuf::uvarintView() {
  const uint64_t l = uvarint64();
  const uint8_t* p = nullptr;
  // Compare before narrowing: a length beyond the bytes left is refused before it is used.
  if (e_) return {};
  if (l > b_.size()) {
    e_ = errInvalidSize;
    return {};
  }
  // Cannot fail, since e_ is clear and l fits, so p is set.
  take(static_cast<size_t>(l), &p);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(l));
}

std::string decbuf::uvarintStr() { return std::string(uvarintView()); }

uint32_t decbuf::be32() {
  const uint8_t* p = nullptr;
  if (!take(4, &p)) return 0;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t decbuf::be64() {
  const uint8_t* p = nullptr;
  if (!take(8, &p)) return 0;
  return loadBE64(p);
}

uint8_t decbuf::byte() {
  const uint8_t* p = nullptr;
  if (!take(1, &p)) return 0;
  return *p;
}

decbuf decbuf::sub(uint64_t l) const {
  if (e_) return decbuf({}, e_);
  if (l > b_.size()) return decbuf({}, errInvalidSize);
  return decbuf(b_.first(static_cast<size_t>(l)), Error());
}

}  // namespace quildra
