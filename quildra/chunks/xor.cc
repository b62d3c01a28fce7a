// XOR chunk bits. Sample 0: the timestamp as a zig-zag varint (byte by byte), then the value's 64
// IEEE-754 bits. Sample 1: the timestamp delta as an unsigned varint, then the value. Later samples:
// the delta of deltas (dod) in the first bucket that holds it,
//   0                 dod = 0
//   10   + 14 bits    -8191 <= dod <= 8192
//   110  + 17 bits    -65535 <= dod <= 65536
//   1110 + 20 bits    -524287 <= dod <= 524288
//   1111 + 64 bits    otherwise
// then the value. A value after the first is x = bits XOR the previous bits: 0 when x is 0; else 1,
// then either 0 and x's bits inside the current window of leading/trailing zeros, or 1, the leading
// zero count (capped at 31) in 5 bits, the significant length (64 written as 0) in 6 bits and the
// significant bits. All timestamp arithmetic wraps modulo 2^64 on both sides.
#include "quildra/chunks/xor.h"

#include <bit>

namespace quildra::chunks {

namespace {

constexpr size_t kReserveBytes = 128;
constexpr uint8_t kEmptyChunk[2] = {0, 0};
// The first bytes of an open chunk's own allocation: a first sample takes the count (2 bytes), its
// timestamp as a zig-zag varint (6 bytes for millisecond times before 2039, 7 after), the value (8
// bytes) and the free byte after it, 17 or 18 in all; the rest of what that allocation's size class
// leaves takes a second sample that changes little.
constexpr size_t kFirstBytes = 32;
constexpr uint8_t kNoWindow = 0xff;

uint16_t ReadCount(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// An unsigned varint, byte by byte.
void WriteUvarint(bstream& b, uint64_t x) {
  for (; x >= 0x80; x >>= 7) b.writeByte(static_cast<uint8_t>(x | 0x80));
  b.writeByte(static_cast<uint8_t>(x));
}

// Whether dod lies in -(2^(w-1) - 1) .. 2^(w-1).
bool InBucket(int64_t dod, unsigned w) {
  const int64_t half = int64_t{1} << (w - 1);
  return -(half - 1) <= dod && dod <= half;
}

}  // namespace

class xorIterator final : public Iterator {
 public:
  // Reads numTotal samples from br; keep holds the buffer br reads (null for caller bytes).
  xorIterator(std::shared_ptr<const uint8_t[]> keep, bstreamReader br, uint16_t numTotal)
      : keep_(std::move(keep)), br_(br), numTotal_(numTotal) {}
  // Fails at its first Next with err.
  explicit xorIterator(Error err) : err_(std::move(err)) {}

  std::pair<int64_t, double> At() const override { return {t_, std::bit_cast<double>(val_)}; }
  Error Err() const override { return err_; }
  bool Next() override;

 private:
  friend class XORChunk;

  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool bits(unsigned n, uint64_t* out) { return br_.readBits(n, out) || fail(platform::ErrEOF); }
  bool readUvarint(uint64_t* out);
  bool readValue();

  std::shared_ptr<const uint8_t[]> keep_;
  bstreamReader br_;
  uint16_t numTotal_ = 0;
  uint16_t numRead_ = 0;
  int64_t t_ = 0;
  uint64_t val_ = 0;  // the value's bits
  uint8_t leading_ = 0;
  uint8_t trailing_ = 0;
  uint64_t tDelta_ = 0;
  Error err_;
};

bool xorIterator::readUvarint(uint64_t* out) {
  uint64_t x = 0;
  for (unsigned i = 0; i < 10; i++) {
    uint64_t b;
    if (!bits(8, &b)) return false;
    if (b < 0x80) {
      if (i == 9 && b > 1) break;
      *out = x | b << (7 * i);
      return true;
    }
    x |= (b & 0x7f) << (7 * i);
  }
  return fail(platform::Wrap(ErrCorruptChunk, "varint overflows 64 bits"));
}

bool xorIterator::readValue() {
  uint64_t b;
  if (!bits(1, &b)) return false;
  if (b == 0) return true;
  if (!bits(1, &b)) return false;
  if (b == 1) {
    uint64_t hdr;  // 5 bits of leading zeros, 6 of significant length
    if (!bits(11, &hdr)) return false;
    const unsigned leading = static_cast<unsigned>(hdr >> 6);
    unsigned sig = static_cast<unsigned>(hdr & 63);
    if (sig == 0) sig = 64;
    if (leading + sig > 64) {
      return fail(platform::Wrap(ErrCorruptChunk, "value window exceeds 64 bits"));
    }
    leading_ = static_cast<uint8_t>(leading);
    trailing_ = static_cast<uint8_t>(64 - leading - sig);
  }
  uint64_t x;
  if (!bits(64 - leading_ - trailing_, &x)) return false;
  val_ ^= x << trailing_;
  return true;
}

bool xorIterator::Next() {
  if (err_ || numRead_ == numTotal_) return false;
  if (numRead_ == 0) {
    uint64_t zz, v;
    if (!readUvarint(&zz) || !bits(64, &v)) return false;
    t_ = static_cast<int64_t>((zz >> 1) ^ (0 - (zz & 1)));
    val_ = v;
  } else {
    if (numRead_ == 1) {
      if (!readUvarint(&tDelta_)) return false;
    } else {
      // Up to four prefix bits, stopping at the first 0.
      uint64_t prefix;
      unsigned ones = 0;
      if (br_.peek(4, &prefix)) {
        ones = static_cast<unsigned>(std::countl_one(prefix << 60));
        br_.readBits(ones == 4 ? 4 : ones + 1, &prefix);
      } else {
        for (uint64_t b = 1; ones < 4 && b == 1; ones += static_cast<unsigned>(b)) {
          if (!bits(1, &b)) return false;
        }
      }
      static constexpr unsigned kWidth[5] = {0, 14, 17, 20, 64};
      const unsigned w = kWidth[ones];
      if (w > 0) {
        uint64_t dod;
        if (!bits(w, &dod)) return false;
        if (w < 64 && dod > (uint64_t{1} << (w - 1))) dod -= uint64_t{1} << w;  // sign, modulo 2^64
        tDelta_ += dod;
      }
    }
    t_ = static_cast<int64_t>(static_cast<uint64_t>(t_) + tDelta_);
    if (!readValue()) return false;
  }
  numRead_++;
  return true;
}

class xorAppender final : public Appender {
 public:
  xorAppender(XORChunk* c, int n, int64_t t, uint64_t v, uint64_t tDelta, uint8_t leading, uint8_t trailing)
      : c_(c), t_(t), v_(v), tDelta_(tDelta), n_(n), leading_(leading), trailing_(trailing) {}

  Error Append(int64_t t, double v) override;

 private:
  void writeValue(uint64_t v);

  XORChunk* c_;
  int64_t t_;
  uint64_t v_;  // the last value's bits
  uint64_t tDelta_;
  // The chunk's sample count: this appender is its only writer, so the count in its bytes need not
  // be read back on every append.
  int n_;
  uint8_t leading_;
  uint8_t trailing_;
};

Error xorAppender::Append(int64_t t, double v) {
  const int n = n_;
  if (n >= kMaxSamples) return ErrChunkFull;
  bstream& b = c_->b_;
  const uint64_t vbits = std::bit_cast<uint64_t>(v);
  uint64_t tDelta = 0;
  if (n == 0) {
    const uint64_t u = static_cast<uint64_t>(t);
    WriteUvarint(b, (u << 1) ^ (0 - (u >> 63)));  // zig-zag
    b.writeBits(vbits, 64);
  } else {
    tDelta = static_cast<uint64_t>(t) - static_cast<uint64_t>(t_);
    if (n == 1) {
      WriteUvarint(b, tDelta);
    } else {
      const int64_t dod = static_cast<int64_t>(tDelta - tDelta_);
      const uint64_t ud = static_cast<uint64_t>(dod);
      if (dod == 0) {
        b.writeBit(false);
      } else if (InBucket(dod, 14)) {
        b.writePrefixed(0b10, 2, ud, 14);
      } else if (InBucket(dod, 17)) {
        b.writePrefixed(0b110, 3, ud, 17);
      } else if (InBucket(dod, 20)) {
        b.writePrefixed(0b1110, 4, ud, 20);
      } else {
        b.writePrefixed(0b1111, 4, ud, 64);
      }
    }
    writeValue(vbits);
  }
  t_ = t;
  v_ = vbits;
  tDelta_ = tDelta;
  uint8_t* hdr = b.data();
  hdr[0] = static_cast<uint8_t>((n + 1) >> 8);
  hdr[1] = static_cast<uint8_t>(n + 1);
  n_ = n + 1;
  return Error();
}

void xorAppender::writeValue(uint64_t v) {
  bstream& b = c_->b_;
  const uint64_t x = v ^ v_;
  if (x == 0) {
    b.writeBit(false);
    return;
  }
  unsigned lz = static_cast<unsigned>(std::countl_zero(x));
  const unsigned tz = static_cast<unsigned>(std::countr_zero(x));
  if (lz >= 32) lz = 31;
  if (leading_ != kNoWindow && lz >= leading_ && tz >= trailing_) {
    b.writePrefixed(0b10, 2, x >> trailing_, 64 - leading_ - trailing_);
    return;
  }
  leading_ = static_cast<uint8_t>(lz);
  trailing_ = static_cast<uint8_t>(tz);
  const unsigned sig = 64 - lz - tz;
  // 11, then lz in 5 bits and sig in 6 bits (64 as 0).
  b.writePrefixed(0b11 << 5 | lz, 7, sig, 6);
  b.writeBits(x >> tz, sig);
}

Result<std::unique_ptr<Appender>> XORChunk::Appender() {
  if (!owned_) return platform::Fail(ErrReadOnlyChunk);
  xorIterator it(nullptr, bstreamReader(b_.bytes().subspan(2), -1), static_cast<uint16_t>(NumSamples()));
  while (it.Next()) {
  }
  if (it.err_) return platform::Fail(it.err_);
  const uint8_t leading = NumSamples() == 0 ? kNoWindow : it.leading_;
  return std::make_unique<xorAppender>(this, NumSamples(), it.t_, it.val_, it.tDelta_, leading, it.trailing_);
}

std::unique_ptr<Iterator> XORChunk::Iterator() const {
  const std::span<const uint8_t> b = Bytes();
  if (b.size() < 2) {
    return std::make_unique<xorIterator>(platform::Wrap(ErrCorruptChunk, "no sample count"));
  }
  const uint16_t n = ReadCount(b);
  if (!owned_) return std::make_unique<xorIterator>(nullptr, bstreamReader(b.subspan(2), -1), n);
  // The writer may still fill in the last byte: read it from a copy.
  const int tail = b.size() > 2 ? b.back() : -1;
  const auto body = b.subspan(2, b.size() > 2 ? b.size() - 3 : 0);
  return std::make_unique<xorIterator>(b_.buffer(), bstreamReader(body, tail), n);
}

int XORChunk::NumSamples() const {
  const std::span<const uint8_t> b = Bytes();
  return b.size() < 2 ? 0 : ReadCount(b);
}

std::shared_ptr<XORChunk> NewXORChunk() {
  auto c = std::make_shared<XORChunk>();
  c->b_ = bstream(kEmptyChunk, kReserveBytes);
  c->owned_ = true;
  return c;
}

namespace {

// What an open chunk needs, in one allocation, in the order an append reads it.
struct openXORChunk {
  openXORChunk() : app(&chunk, 0, 0, 0, 0, kNoWindow, 0) {}

  xorAppender app;
  XORChunk chunk;
  uint8_t first[kFirstBytes] = {};
};

}  // namespace

OpenXORChunk NewOpenXORChunk() {
  auto o = std::make_shared<openXORChunk>();
  // The stream lends the first bytes and refers to the allocation weakly: the chunk lies inside it.
  o->chunk.b_ = bstream(kEmptyChunk, o->first, std::weak_ptr<const void>(o));
  o->chunk.owned_ = true;
  return OpenXORChunk{.chunk = std::shared_ptr<XORChunk>(o, &o->chunk), .appender = &o->app};
}

}  // namespace quildra::chunks
