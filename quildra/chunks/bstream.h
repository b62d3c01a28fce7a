// The bit streams under chunk encodings: bits are ordered most significant first within each byte.
// Internal to quildra/chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quildra/encoding.h"

namespace quildra::chunks {

// A bit stream writer over a reference-counted buffer that it never reallocates in place: growth
// moves the stream to a new, larger buffer, and whoever holds the old one (an iterator) keeps it.
// Writing touches only the stream's last byte and the bytes after it. The first buffer may be lent
// storage inside an allocation of the stream's owner: readers then hold that allocation instead.
//
// The byte length follows the bit-at-a-time and byte-at-a-time writes it is specified by exactly:
// a bit write appends a byte only when the last one is full; a byte write ORs into the last byte's
// free bits and then always appends a byte for the rest, so a byte written at a byte boundary
// leaves an entirely free zero byte at the end.
class bstream {
 public:
  bstream() = default;
  // The given bytes, fully used (no free bits), with room for at least reserve bytes.
  bstream(std::span<const uint8_t> init, size_t reserve);
  // The given bytes, fully used, in lent storage of at least init.size() bytes, zero past them,
  // that lies inside the allocation owner controls (the stream must not keep that allocation alive
  // by itself: it usually lies in it). Growth moves the stream to a buffer of its own.
  bstream(std::span<const uint8_t> init, std::span<uint8_t> storage, std::weak_ptr<const void> owner);
  // A stream over caller bytes, for reading only: they must outlive its use, and buffer() does not
  // keep them.
  static bstream view(std::span<const uint8_t> b);

  bstream(const bstream&) = delete;
  bstream& operator=(const bstream&) = delete;
  bstream(bstream&&) = default;
  bstream& operator=(bstream&&) = default;

  void writeBit(bool bit) { writeBits(bit ? 1 : 0, 1); }
  void writeByte(uint8_t b) { writeBits(b, 8); }
  // The low n bits of u, most significant first; n from 0 to 64. The byte length ends as if the bits
  // had been written as whole bytes from the top and the n % 8 bits left one at a time.
  void writeBits(uint64_t u, unsigned n) {
    if (n == 0) return;
    put(u, n);
    endWith(n);
  }
  // The m bits of prefix one at a time (m from 1 to 8), then writeBits(u, n) (n from 1 to 64); in one
  // store when they fit in 64 bits.
  void writePrefixed(uint64_t prefix, unsigned m, uint64_t u, unsigned n) {
    if (m + n <= 64) {
      put(prefix << n | (u & ((uint64_t{1} << n) - 1)), m + n);
    } else {
      put(prefix, m);
      put(u, n);
    }
    endWith(n);
  }

  std::span<const uint8_t> bytes() const { return {buf_.get(), len_}; }
  // The storage itself, for in-place header updates; valid until the next write.
  uint8_t* data() { return buf_.get(); }
  // The current buffer, for readers that must keep it alive (lent storage: its owner's allocation).
  std::shared_ptr<const uint8_t[]> buffer() const {
    if (std::shared_ptr<const void> o = owner_.lock()) return {std::move(o), buf_.get()};
    return buf_;
  }
  // Bits written so far (including whole initial bytes).
  uint64_t bitPos() const { return pos_; }
  // Moves the stream to a buffer of its exact length when its own buffer has much room left, as
  // growth would (readers of the old buffer keep it); a later write grows it again. Lent storage
  // and views stay as they are.
  void shrink();

 private:
  // ORs the low n bits of u (1 to 64) in at the write position; updates pos_ only.
  void put(uint64_t u, unsigned n) {
    // The last byte touched is (pos_ + n - 1) / 8; a write ending on whole bytes adds a free byte.
    const size_t need = static_cast<size_t>((pos_ + n) / 8 + 1);
    if (need > cap_) grow(need);
    if (n < 64) u &= (uint64_t{1} << n) - 1;
    uint8_t* p = buf_.get() + pos_ / 8;
    const unsigned taken = static_cast<unsigned>(pos_ % 8);  // bits of *p already written
    if (taken + n <= 64 && pos_ / 8 + 8 <= cap_) {
      // One read-modify-write of the 8 bytes at p: the bytes past the old end are zero, and stay so
      // where the bits do not reach.
      storeBE64(p, loadBE64(p) | u << (64 - taken - n));
      pos_ += n;
      return;
    }
    const unsigned free = 8 - taken;
    pos_ += n;
    if (n <= free) {
      *p |= static_cast<uint8_t>(u << (free - n));
      return;
    }
    n -= free;
    *p++ |= static_cast<uint8_t>(u >> n);
    while (n >= 8) {
      n -= 8;
      *p++ = static_cast<uint8_t>(u >> n);  // past the old end: still zero
    }
    if (n > 0) *p = static_cast<uint8_t>(u << (8 - n));
  }
  // Sets the byte length after a write whose last part was writeBits(., n), n > 0: whole bytes
  // leave a free byte after a byte boundary, single bits do not.
  void endWith(unsigned n) { len_ = static_cast<size_t>(n % 8 == 0 ? pos_ / 8 + 1 : (pos_ + 7) / 8); }
  // Moves the stream to a new buffer of at least need bytes.
  void grow(size_t need);

  std::shared_ptr<uint8_t[]> buf_;  // bytes past len_ are zero; lent storage and views not owned
  size_t cap_ = 0;
  size_t len_ = 0;
  uint64_t pos_ = 0;                 // bits written
  std::weak_ptr<const void> owner_;  // the lent storage's allocation, until the first growth
};

// Reads bits, most significant first, from a byte range and then an optional final byte held by
// value. The range must outlive the reader; the final byte lets a reader snapshot a stream whose last
// byte a writer is still filling in.
class bstreamReader {
 public:
  bstreamReader() = default;
  // tail < 0: no final byte.
  bstreamReader(std::span<const uint8_t> body, int tail)
      : p_(body.data()), end_(body.data() + body.size()), tail_(tail) {}

  // Each gives false, with *out unchanged, when the stream ends first.
  bool readBit(uint64_t* out) { return readBits(1, out); }
  bool readByte(uint64_t* out) { return readBits(8, out); }
  // n from 1 to 64.
  bool readBits(unsigned n, uint64_t* out) {
    if (n > 56) return readLong(n, out);
    if (nacc_ < n && !fill(n)) return false;
    *out = acc_ >> (64 - n);
    acc_ <<= n;
    nacc_ -= n;
    return true;
  }
  // The next n bits (1 to 56) without consuming them; false when fewer remain.
  bool peek(unsigned n, uint64_t* out) {
    if (nacc_ < n && !fill(n)) return false;
    *out = acc_ >> (64 - n);
    return true;
  }
  // Bits left unread (body and tail included).
  uint64_t remaining() const { return nacc_ + 8 * static_cast<uint64_t>(end_ - p_) + (tail_ >= 0 ? 8 : 0); }

 private:
  bool fill(unsigned n);
  bool readLong(unsigned n, uint64_t* out);

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int tail_ = -1;
  // Up to 64 buffered bits, aligned to the top. The bits below the nacc_ valid ones are either zero
  // or the leading bits of the next unread byte, so ORing that byte in again changes nothing.
  uint64_t acc_ = 0;
  unsigned nacc_ = 0;
};

}  // namespace quildra::chunks
