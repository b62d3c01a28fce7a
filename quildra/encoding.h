// The primitives every file format of the engine is built from: big-endian fixed-width integers,
// unsigned and zig-zag signed varints, length-prefixed strings, and the CRC-32C (Castagnoli) digest.
//
// encbuf appends them to a byte list and never fails. decbuf consumes them from bytes it does not own
// (often a memory-mapped file) with a sticky error: the first short or malformed read sets
// errInvalidSize, and from then on every read is a no-op returning zero. A reader therefore decodes a
// record by calling the operations in the format's order and testing err() once at the end.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quildra/errors.h"

namespace quildra {

// The CRC-32 digest with the Castagnoli polynomial (0x82F63B78 reflected), computed with the CPU's
// CRC instructions. The only checksum of the engine's formats.
class CRC32 {
 public:
  // Starts over with no bytes fed.
  void Reset() { state_ = kInit; }
  // Feeds b; never fails.
  void Write(std::span<const uint8_t> b);
  void Write(std::string_view b);
  // The checksum of everything fed since the last Reset.
  uint32_t Sum32() const { return ~state_; }
  // Sum32 as 4 bytes, most significant first.
  std::array<uint8_t, 4> Sum() const;
  // Appends Sum() to out.
  void Sum(std::vector<uint8_t>& out) const;

 private:
  static constexpr uint32_t kInit = 0xFFFFFFFF;
  uint32_t state_ = kInit;
};

// A fresh digest.
inline CRC32 newCRC32() { return CRC32(); }

// The CRC-32C of b in one call.
uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t Crc32c(std::string_view b);

// x's bytes, most significant first, at p (8 and 4 bytes); the compiler makes one store of each.
inline void storeBE64(uint8_t* p, uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  std::memcpy(p, &x, sizeof x);
}
inline void storeBE32(uint8_t* p, uint32_t x) {
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap32(x);
  std::memcpy(p, &x, sizeof x);
}
// The 8 bytes at p, most significant first.
inline uint64_t loadBE64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

// An append-only encoding buffer. Owned by one writer at a time; reuse it across records with reset()
// so that encoding allocates only when the byte list must grow. The puts are inline: record encoders
// call them once per field of every sample.
class encbuf {
 public:
  // Empties the buffer, keeping its storage.
  void reset() { n_ = 0; }
  // The bytes built so far; valid until the next put or reset.
  std::span<const uint8_t> get() const { return {b_.data(), n_}; }
  size_t len() const { return n_; }
  // Bytes the buffer holds room for without growing.
  size_t capacity() const { return b_.size(); }
  // Drops the storage, keeping the bytes built so far.
  void shrink() {
    b_.resize(n_);
    b_.shrink_to_fit();
  }

  void putString(std::string_view s) { putRaw(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void putBytes(std::span<const uint8_t> s) { putRaw(s.data(), s.size()); }
  void putByte(uint8_t c) {
    *room(1) = c;
    n_++;
  }
  void putBE32(uint32_t x) {
    storeBE32(room(4), x);
    n_ += 4;
  }
  // x truncated to 32 bits.
  void putBE32int(int64_t x) { putBE32(static_cast<uint32_t>(x)); }
  void putBE64(uint64_t x) {
    storeBE64(room(8), x);
    n_ += 8;
  }
  void putBE64int(int64_t x) { putBE64(static_cast<uint64_t>(x)); }
  void putBE64int64(int64_t x) { putBE64(static_cast<uint64_t>(x)); }
  // The unsigned varint of x's 64-bit pattern (a negative x takes 10 bytes).
  void putUvarint(int64_t x) { putUvarint64(static_cast<uint64_t>(x)); }
  void putUvarint32(uint32_t x) { putUvarint64(x); }
  void putUvarint64(uint64_t x) {
    uint8_t* p = room(10);
    size_t k = 0;
    for (; x >= 0x80; x >>= 7) p[k++] = static_cast<uint8_t>(x) | 0x80;
    p[k++] = static_cast<uint8_t>(x);
    n_ += k;
  }
  // The zig-zag signed varint.
  void putVarint64(int64_t x) {
    const uint64_t u = static_cast<uint64_t>(x);
    // Arithmetic right shift of the sign into every bit, spelled without signed shifts.
    putUvarint64((u << 1) ^ (0 - (u >> 63)));
  }
  // The unsigned varint of s's byte length, then the bytes of s.
  void putUvarintStr(std::string_view s) {
    putUvarint64(s.size());
    putString(s);
  }
  // Resets h, feeds it everything in the buffer, then appends h's 4-byte big-endian sum.
  void putHash(CRC32& h);

  // For an encoder that writes many fields itself: room for n more bytes at the end, of which it
  // keeps the first k with advance(k). Any put or reset in between loses the room.
  uint8_t* reserve(size_t n) { return room(n); }
  void advance(size_t k) { n_ += k; }

 private:
  // Room for n more bytes at the end; the caller writes them and then advances n_.
  uint8_t* room(size_t n) {
    if (b_.size() - n_ < n) grow(n);
    return b_.data() + n_;
  }
  void grow(size_t n);
  void putRaw(const uint8_t* p, size_t n);

  std::vector<uint8_t> b_;  // storage: the first n_ bytes are the buffer's
  size_t n_ = 0;
};

// A decoding buffer over bytes it does not own; they must outlive it. Each read consumes bytes and
// gives a value; on a short or malformed read it sets err() to errInvalidSize and gives zero, and once
// err() is set every read gives zero and consumes nothing.
class decbuf {
 public:
  decbuf() = default;
  explicit decbuf(std::span<const uint8_t> b) : b_(b) {}
  explicit decbuf(std::string_view b) : b_(reinterpret_cast<const uint8_t*>(b.data()), b.size()) {}

  // An unsigned varint of at most 64 bits (at most 10 bytes).
  uint64_t uvarint64();
  // uvarint64 as a signed count: a value above INT64_MAX is invalid size.
  int64_t uvarint();
  // uvarint64 of at most 32 bits: a larger value is invalid size.
  uint32_t uvarint32();
  // A zig-zag signed varint.
  int64_t varint64();
  // An unsigned varint length l, then l bytes copied into a new string. A length beyond the bytes
  // left is invalid size (nothing is allocated for it).
  std::string uvarintStr();
  // uvarintStr without the copy: a view of the bytes, valid as long as they are.
  std::string_view uvarintView();
  uint32_t be32();
  // be32 as a non-negative count (0 to 2^32-1).
  int64_t be32int() { return be32(); }
  uint64_t be64();
  int64_t be64int64() { return static_cast<int64_t>(be64()); }
  uint8_t byte();

  // A new buffer over the next l bytes, carrying this buffer's error if it has one; this buffer is
  // not advanced. When fewer than l bytes remain, the new buffer is empty and holds errInvalidSize.
  decbuf sub(uint64_t l) const;

  Error err() const { return e_; }
  // The bytes not yet consumed.
  std::span<const uint8_t> get() const { return b_; }
  size_t len() const { return b_.size(); }

 private:
  decbuf(std::span<const uint8_t> b, Error e) : b_(b), e_(std::move(e)) {}
  // Consumes n bytes when they are there; false (and errInvalidSize) otherwise.
  bool take(size_t n, const uint8_t** p);

  std::span<const uint8_t> b_;
  Error e_;
};

}  // namespace quildra
