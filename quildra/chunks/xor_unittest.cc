/*
 * Checks the XOR chunk, its appender, its iterator and the chunk pool by writing samples, reading
 * them back and comparing values bit for bit. Build appends samples to a new chunk, Drain and Read
 * decode one, and View wraps existing bytes through a pool. The encoded bytes are held against
 * literal bytes and against ReferenceEncoder, a plain second implementation. Further tests cover
 * damaged input, allocation counts, and iterators that must keep their samples while the chunk
 * grows, shrinks, is released or is recycled. The concurrent chunk tests lock only appending and
 * taking iterators, and decode unlocked.
 */
#include "quildra/chunks/xor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quildra/_test/support/handle.h"
#include "quildra/chunks/chunk.h"

namespace quildra::chunks {
namespace {

using Bytes = std::vector<uint8_t>;

// A sample with its value as exact IEEE-754 bits, so that NaN payloads and -0 compare exactly.
struct Sample {
  int64_t t;
  uint64_t v;
  friend bool operator==(const Sample&, const Sample&) = default;
};

double D(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t U(double v) { return std::bit_cast<uint64_t>(v); }

// Copies the bytes, so the result stays as it was when the chunk is appended to later.
Bytes BytesOf(const Chunk& c) { return Bytes(c.Bytes().begin(), c.Bytes().end()); }

// The samples must be within the count limit: an Append that returns an error fails the test here.
// The appender is dropped on return, yet the chunk's bytes are already complete.
std::shared_ptr<XORChunk> Build(const std::vector<Sample>& ss) {
  auto c = NewXORChunk();
  auto app = c->Appender();
  EXPECT_TRUE(app.has_value());
  for (const Sample& s : ss) EXPECT_FALSE((*app)->Append(s.t, D(s.v)));
  return c;
}

// Every sample the iterator gives, and its error.
std::pair<std::vector<Sample>, Error> Drain(Iterator& it) {
  std::vector<Sample> out;
  while (it.Next()) {
    auto [t, v] = it.At();
    out.push_back({t, U(v)});
  }
  // Err is read only after Next has returned false, when it tells a normal end from a failed
  // decode.
  return {out, it.Err()};
}

std::vector<Sample> Read(const Chunk& c) {
  // The temporary iterator lives until the end of this full expression, long enough for Drain,
  // which returns copies.
  auto [got, err] = Drain(*c.Iterator());
  EXPECT_FALSE(err) << err.message();
  return got;
}

// A chunk over caller bytes, as a reader gets it from a file.
std::shared_ptr<Chunk> View(Pool& p, const Bytes& b) {
  // The chunk reads b in place, so b must outlive the chunk and any iterator taken from it.
  auto c = p.Get(EncXOR, b);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Packs a text of '0'/'1' (other characters ignored) after a 2-byte sample count.
Bytes Bits(uint16_t count, std::string_view text) {
  // The count goes high byte first: 258 becomes 01 02.
  Bytes out = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  int n = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') continue;
    // Every eighth bit opens a new zero byte, and bits fill it from the top: the text "101" gives
    // A0. Unfilled low bits stay zero.
    if (n % 8 == 0) out.push_back(0);
    if (ch == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    n++;
  }
  return out;
}

// The encoding written the slow way, one bit or byte at a time, exactly as the format is defined:
// the reference for the appender's bytes.
class ReferenceEncoder {
 public:
  // Resets the output and bit position first, so one encoder can be used again. The previous time,
  // delta, value and bit window are locals carried from sample to sample.
  Bytes Encode(const std::vector<Sample>& ss) {
    out_ = {0, 0};
    count_ = 0;
    int64_t t0 = 0;
    uint64_t v0 = 0, d0 = 0;
    // A lead of 0xff means that no window has been written yet, which forces the first changed
    // value to write its own.
    unsigned lead = 0xff, trail = 0;
    for (size_t n = 0; n < ss.size(); n++) {
      const auto [t, v] = ss[n];
      uint64_t d = 0;
      if (n == 0) {
        // Zig-zag keeps small negative times short. For -1000 the shift gives -2000, and flipping
        // all bits gives 1999, which the varint writes as CF 0F.
        Varint((static_cast<uint64_t>(t) << 1) ^ (0 - (static_cast<uint64_t>(t) >> 63)));
        Word(v, 64);
      } else {
        // Unsigned subtraction wraps where signed would overflow: from INT64_MAX to INT64_MIN the
        // delta is 1.
        d = static_cast<uint64_t>(t) - static_cast<uint64_t>(t0);
        if (n == 1) {
          // The second delta is a plain varint without zig-zag, so a negative one takes the full
          // ten bytes.
          Varint(d);
        } else {
          const int64_t dod = static_cast<int64_t>(d - d0);
          const struct {
            const char* prefix;
            unsigned w;
          } buckets[] = {{"10", 14}, {"110", 17}, {"1110", 20}};
          bool done = dod == 0;
          if (done) Bit(0);
          for (const auto& b : buckets) {
            // The ranges are lopsided: 14 bits hold -8191 to 8192. The low 14 bits of 8192 and
            // -8192 are the same, so only one of them can be in this bucket, and -8192 moves on to
            // 17 bits.
            const int64_t half = int64_t{1} << (b.w - 1);
            if (done || dod < -(half - 1) || dod > half) continue;
            for (const char* p = b.prefix; *p; p++) Bit(*p == '1');
            Word(static_cast<uint64_t>(dod), b.w);
            done = true;
          }
          if (!done) {
            // Four ones mark a delta of delta that fits no bucket; it follows in full as 64 bits.
            for (int i = 0; i < 4; i++) Bit(1);
            Word(static_cast<uint64_t>(dod), 64);
          }
        }
        // Equal values XOR to zero and cost one bit. Otherwise the differing bits lie between the
        // leading and trailing zeros, and only that window is stored.
        const uint64_t x = v ^ v0;
        if (x == 0) {
          Bit(0);
        } else {
          Bit(1);
          // The leading count has five bits, so it is capped at 31; zeros beyond that are written
          // as part of the window.
          const unsigned lz = std::min(31, std::countl_zero(x)),
                         tz = static_cast<unsigned>(std::countr_zero(x));
          // The old window is reused when it covers all differing bits. It keeps its old size even
          // if the new XOR is narrower, because the reader knows only the last window written.
          if (lead != 0xff && lz >= lead && tz >= trail) {
            Bit(0);
            Word(x >> trail, 64 - lead - trail);
          } else {
            lead = lz;
            trail = tz;
            Bit(1);
            Word(lz, 5);
            // Six bits cannot hold 64, so that length comes out as 0. For 1.5 followed by 3.0 the
            // XOR is 7FF0000000000000: 1 leading zero, 52 trailing, length 11.
            Word(64 - lz - tz, 6);
            Word(x >> tz, 64 - lz - tz);
          }
        }
      }
      t0 = t;
      v0 = v;
      d0 = d;
      // The header is rewritten after each sample, high byte first, so it matches the samples
      // written so far.
      out_[0] = static_cast<uint8_t>((n + 1) >> 8);
      out_[1] = static_cast<uint8_t>(n + 1);
    }
    return out_;
  }

 private:
  // count_ is the number of free low bits in the last byte. At zero a new byte is opened before
  // the bit is placed.
  void Bit(bool b) {
    if (count_ == 0) out_.push_back(0), count_ = 8;
    if (b) out_.back() |= static_cast<uint8_t>(1 << (count_ - 1));
    count_--;
  }
  // Splits x over the free bits and a new byte, leaving count_ unchanged. With 3 free bits, the
  // top 3 bits of x fill the last byte and the other 5 start the next. With 8 free, x fills the
  // last byte and a wholly free zero byte follows, which is why a one-sample chunk ends in 00.
  void Byte(uint8_t x) {
    if (count_ == 0) out_.push_back(0), count_ = 8;
    out_.back() |= static_cast<uint8_t>(x >> (8 - count_));
    out_.push_back(static_cast<uint8_t>(x << count_));
  }
  // Writes the low n bits of u, highest first: for n = 14, one byte from bits 13 to 6, then six
  // single bits. Higher bits of u are ignored, so negative numbers can be passed as they are.
  void Word(uint64_t u, unsigned n) {
    for (; n >= 8; n -= 8) Byte(static_cast<uint8_t>(u >> (n - 8)));
    for (; n > 0; n--) Bit((u >> (n - 1)) & 1);
  }
  // Seven bits to a byte, lowest group first, with the top bit set while more follow: 2000 becomes
  // D0 0F. The bytes need not start on a byte boundary.
  void Varint(uint64_t x) {
    for (; x >= 0x80; x >>= 7) Byte(static_cast<uint8_t>(x | 0x80));
    Byte(static_cast<uint8_t>(x));
  }

  Bytes out_;
  unsigned count_ = 0;
};

TEST(Encoding, String) {
  EXPECT_EQ(EncNone.String(), "none");
  EXPECT_EQ(EncXOR.String(), "XOR");
  EXPECT_EQ(Encoding{2}.String(), "<unknown>");
  EXPECT_EQ(Encoding{255}.String(), "<unknown>");
}

// An empty chunk still has its two count bytes, and iterating it is a normal end, not an error.
TEST(XORChunk, NewChunkIsEmpty) {
  auto c = NewXORChunk();
  EXPECT_EQ(c->NumSamples(), 0);
  EXPECT_EQ(BytesOf(*c), (Bytes{0, 0}));
  EXPECT_EQ(c->Encoding(), EncXOR);
  auto it = c->Iterator();
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());
}

TEST(XORChunk, OneSampleBytes) {
  auto c = Build({{1000, U(1.5)}});
  // Count 00 01, zig-zag varint of 1000 (2000 = D0 0F), the 8 value bytes, one free zero byte.
  EXPECT_EQ(BytesOf(*c), (Bytes{0x00, 0x01, 0xD0, 0x0F, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x00}));
  EXPECT_EQ(c->NumSamples(), 1);
}

// Every delta-of-delta bucket at its edges (8192 in 14 bits, -8192 in 17, 524288 in 20, 524289 and
// -524288 in 64) and every value case: unchanged, a new window, a reused window, a leading count over
// 31 (written as 31), a significant length of 64, infinities, +0/-0 and NaN payloads. The bytes are
// the file format and must not change.
TEST(XORChunk, GoldenBytes) {
  // The times are chosen for their second differences. From -980 to 7222 the delta is 8202, and
  // 8202 - 10 is 8192, the top of the 14-bit bucket. The next delta is 10 again, which gives
  // -8192.
  const std::vector<Sample> samples = {
      {-1000, 0x3FF8000000000000ULL},   {-990, 0x3FF8000000000000ULL},    {-980, 0x4008000000000000ULL},
      {7222, 0x4008000000000001ULL},    {7232, 0x4008000000000002ULL},    {72778, 0xC008000000000002ULL},
      {72788, 0x7FF0000000000000ULL},   {597086, 0xFFF0000000000000ULL},  {1645673, 0x0000000000000000ULL},
      {2169973, 0x8000000000000000ULL}, {2169985, 0x7FF8000000000001ULL}, {2169998, 0x7FF8000000000001ULL},
      {2170010, 0x7E37E43C8800759CULL}, {2170022, 0xFE37E43C8800759DULL},
  };
  const Bytes want = {
      0x00, 0x0E, 0xCF, 0x0F, 0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x30, 0x97, 0xFF,
      0xE8, 0x00, 0x3F, 0xC2, 0x00, 0x00, 0x00, 0x01, 0xDE, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0xA0,
      0x00, 0x18, 0x01, 0xF7, 0x80, 0x00, 0x60, 0xFE, 0xFF, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F,
      0x40, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x6F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x34, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0x00, 0x00, 0xC0,
      0x07, 0xFF, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x0A, 0xFF, 0xFE, 0x01, 0xCF, 0xE4,
      0x3C, 0x88, 0x00, 0x75, 0x9D, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20,
  };
  auto c = Build(samples);
  EXPECT_EQ(BytesOf(*c), want);
  // Holding the reference encoder to the same literal bytes is what lets the other tests rely on
  // it for series too long to write out.
  EXPECT_EQ(ReferenceEncoder().Encode(samples), want);
  EXPECT_EQ(Read(*c), samples);
  auto pool = NewPool();
  EXPECT_EQ(Read(*View(*pool, want)), samples) << "decoding file bytes";
}

TEST(XORChunk, RoundTrips) {
  // A fixed seed makes a failing series come back on the next run.
  std::mt19937_64 rng(42);
  // Calls f for 0 to n - 1 in order, which the random walk needs because it carries its value from
  // call to call.
  auto series = [](int n, auto&& f) {
    std::vector<Sample> out;
    for (int i = 0; i < n; i++) out.push_back(f(i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"regular constant", series(1000,
                                  [](int i) {
                                    return Sample{1'500'000'000'000 + 15'000 * i, U(42)};
                                  })},
      {"jittered random walk", series(1000,
                                      [&, v = 100.0](int i) mutable {
                                        v += std::uniform_real_distribution<>(-1, 1)(rng);
                                        return Sample{int64_t{i} * 1000 + int64_t(rng() % 50), U(v)};
                                      })},
      {"random timestamps", series(500,
                                   [&](int) {
                                     return Sample{int64_t(rng()), 0};
                                   })},
      {"random values", series(500,
                               [&](int i) {
                                 return Sample{i, rng()};
                               })},
      {"random bits", series(500,
                             [&](int) {
                               return Sample{int64_t(rng()), rng()};
                             })},
      {"counter", series(300,
                         [](int i) {
                           return Sample{i * 10, U(i * 3.0)};
                         })},
      {"wrapping timestamps",
       {{INT64_MAX, 0},
        {INT64_MIN, 1},
        {INT64_MAX, 2},
        {0, 3},
        {INT64_MIN, 4},
        {INT64_MIN, 4},
        {-1, U(-0.0)}}},
      {"special values",
       {{1, U(0.0)},
        {2, U(-0.0)},
        {3, U(std::numeric_limits<double>::infinity())},
        {4, U(-std::numeric_limits<double>::infinity())},
        {5, 0x7FF8000000000000ULL},
        {6, 0xFFF8000000000123ULL},
        {7, 0x7FF0000000000001ULL},
        {8, U(std::numeric_limits<double>::denorm_min())},
        {9, U(std::numeric_limits<double>::max())}}},
      {"dod bucket edges",
       [] {
         std::vector<Sample> out = {{0, 0}, {10, 0}};
         // Starts as the delta between the two samples above, so that the first dod is relative to
         // it.
         int64_t d = 10;
         for (int64_t dod : std::initializer_list<int64_t>{8192, -8192, 8193, -8191, 65536, -65535, 65537,
                                                           -65536, 524288, -524287, 524289, -524288,
                                                           INT64_C(1) << 40, -(INT64_C(1) << 40)}) {
           // d is the running delta, so adding dod makes the next delta differ from the last by
           // exactly dod: 10 + 8192 = 8202 puts the third sample at 8212.
           d += dod;
           out.push_back({out.back().t + d, 0});
         }
         return out;
       }()},
  };
  for (const Case& c : cases) {
    auto chunk = Build(c.samples);
    EXPECT_EQ(chunk->NumSamples(), static_cast<int>(c.samples.size())) << c.name;
    EXPECT_EQ(Read(*chunk), c.samples) << c.name;
    // Matching samples alone would not notice a valid but different encoding, such as a needless
    // new window; comparing bytes does.
    EXPECT_EQ(BytesOf(*chunk), ReferenceEncoder().Encode(c.samples)) << c.name;
  }
}

TEST(XORChunk, ConstantRegularSamplesCostTwoBitsEach) {
  auto c = NewXORChunk();
  auto app = *c->Appender();
  // The first two samples carry a full time, a full value and the first delta, so they are written
  // before the measurement starts.
  for (int i = 0; i < 2; i++) ASSERT_FALSE(app->Append(i * 15, 7));
  const size_t before = c->Bytes().size();
  for (int i = 2; i < 1002; i++) ASSERT_FALSE(app->Append(i * 15, 7));
  // Each sample is one 0 bit for the unchanged delta and one for the unchanged value. 2000 bits
  // are 250 whole bytes, so the bit position within the last byte is the same before and after and
  // rounding plays no part.
  EXPECT_EQ(c->Bytes().size() - before, 1000 * 2 / 8);
}

TEST(XORChunk, AppendAndIterateAllocateNothingPerSample) {
  auto c = NewXORChunk();
  auto app = *c->Appender();
  // 120 regular samples of a slowly changing gauge fit in the 128 bytes a fresh chunk reserves.
  uint64_t before = runner::AllocCount();
  for (int i = 0; i < 120; i++) ASSERT_FALSE(app->Append(int64_t{i} * 15000, 100 + (i % 4)));
  // Checks the premise of the next line: had the samples outgrown the reserved 128 bytes, an
  // allocation would be expected.
  ASSERT_LE(c->Bytes().size(), 128u);
  EXPECT_EQ(runner::AllocCount() - before, 0u);

  // Growth doubles the buffer: a few allocations for thousands of samples.
  before = runner::AllocCount();
  for (int i = 120; i < 20000; i++) ASSERT_FALSE(app->Append(int64_t{i} * 15000, std::sqrt(i)));
  // Eleven doublings take 128 bytes to 262144, about 13 for each of the 20000 samples, so doubling
  // stays within the limit while growing by a small fixed step would not.
  EXPECT_LE(runner::AllocCount() - before, 12u);

  auto it = c->Iterator();
  // Taken after the iterator is made, so that only stepping through the samples is counted.
  before = runner::AllocCount();
  int n = 0;
  while (it->Next()) n++;
  EXPECT_EQ(runner::AllocCount() - before, 0u);
  EXPECT_EQ(n, 20000);
}

TEST(XORChunk, ResumedAppenderContinuesTheChunk) {
  const std::vector<Sample> all = {{10, U(1)},   {20, U(2)},  {30, U(2)},
                                   {45, U(2.5)}, {60, U(-7)}, {61, U(1e9)}};
  // Splits at 0 and at the full size are included: resuming an empty chunk, and resuming with
  // nothing left to append.
  for (size_t split = 0; split <= all.size(); split++) {
    auto c = NewXORChunk();
    {
      auto app = *c->Appender();
      for (size_t i = 0; i < split; i++) ASSERT_FALSE(app->Append(all[i].t, D(all[i].v)));
    }
    // The first appender is gone by now, so the new one has to recover the write position and the
    // last time, delta and value from the chunk itself.
    auto app = c->Appender();
    ASSERT_TRUE(app.has_value()) << split;
    for (size_t i = split; i < all.size(); i++) ASSERT_FALSE((*app)->Append(all[i].t, D(all[i].v)));
    EXPECT_EQ(Read(*c), all) << "split after " << split;
  }
}

TEST(XORChunk, AppendPastTheCountLimitFails) {
  auto c = NewXORChunk();
  auto app = *c->Appender();
  // The chunk's header has two bytes for the count, so the number of samples is bounded; this
  // fills the chunk up to the last sample that is accepted.
  for (int i = 0; i < kMaxSamples; i++) ASSERT_FALSE(app->Append(i, i % 7)) << i;
  EXPECT_EQ(c->NumSamples(), kMaxSamples);
  const Bytes before = BytesOf(*c);
  EXPECT_EQ(app->Append(kMaxSamples, 1), ErrChunkFull);
  EXPECT_EQ(BytesOf(*c), before) << "a refused append changes nothing";
  // An appender made on a full chunk is still handed out; it is the Append that is refused.
  auto resumed = c->Appender();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ((*resumed)->Append(kMaxSamples, 1), ErrChunkFull);
  const auto got = Read(*c);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMaxSamples));
  EXPECT_EQ(got.back(), (Sample{kMaxSamples - 1, U((kMaxSamples - 1) % 7)}));
}

// Cutting a chunk's bytes anywhere makes the iterator stop early with the end-of-stream error, never
// read past the bytes.
TEST(XORChunk, TruncatedBytesFailWithEOF) {
  std::vector<Sample> ss;
  for (int i = 0; i < 50; i++) ss.push_back({i * 1000 + (i * i) % 17, U(std::sin(i))});
  const Bytes full = BytesOf(*Build(ss));
  auto pool = NewPool();
  // Cutting off only the trailing free byte (or bits) leaves every sample; anything shorter fails.
  for (size_t n = 2; n + 1 < full.size(); n++) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    auto [got, err] = Drain(*View(*pool, cut)->Iterator());
    if (err) {
      EXPECT_EQ(err, platform::ErrEOF) << n;
      EXPECT_EQ(err.message(), "EOF");
      EXPECT_LT(got.size(), ss.size()) << n;
    }
    // Whatever was decoded before the cut must be an exact prefix. The header still says 50, so
    // got cannot be longer than ss.
    EXPECT_EQ(got, std::vector<Sample>(ss.begin(), ss.begin() + static_cast<long>(got.size()))) << n;
  }
  // Claiming more samples than there are bits (a few more may decode from the free bits at the end).
  Bytes more = full;
  // The low count byte goes from 50 to 150 without a carry.
  more[1] += 100;
  auto [got, err] = Drain(*View(*pool, more)->Iterator());
  ASSERT_GE(got.size(), ss.size());
  // Free bits at the end are zero, and two zero bits read as a sample with the same delta and
  // value, so a few made-up samples may appear before the stream runs out.
  EXPECT_LT(got.size(), ss.size() + 100);
  EXPECT_EQ(std::vector<Sample>(got.begin(), got.begin() + static_cast<long>(ss.size())), ss);
  EXPECT_EQ(err, platform::ErrEOF);
}

TEST(XORChunk, DamagedBytesFailWithAnError) {
  const std::string zero64(64, '0');
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;
  };
  // Nine varint bytes carry 63 bits, so the tenth may add only one more: 00000010 would set bit
  // 64. Ten bytes of ones still ask for an eleventh. A lone count is a complete header with no
  // stream behind it, hence the end-of-stream error and not corruption.
  const Case cases[] = {
      {"no bytes", {}, ErrCorruptChunk},
      {"one byte", {0x00}, ErrCorruptChunk},
      {"timestamp varint over 10 bytes", Bits(1, std::string(10 * 8, '1') + "00000001" + zero64),
       ErrCorruptChunk},
      {"timestamp varint over 64 bits", Bits(1, std::string(9 * 8, '1') + "00000010" + zero64),
       ErrCorruptChunk},
      // Sample 1 with a new window of 31 leading and 63 significant bits: more than 64.
      {"value window over 64 bits",
       Bits(2, "00000000" + zero64 + "00000001" + "1 1 11111 111111" + std::string(64, '1')),
       ErrCorruptChunk},
      {"only the count", {0x00, 0x01}, platform::ErrEOF},
  };
  for (const Case& c : cases) {
    auto pool = NewPool();
    auto chunk = View(*pool, c.bytes);
    auto it = chunk->Iterator();
    bool any = false;
    while (it->Next()) any = true;
    EXPECT_EQ(platform::Cause(it->Err()), c.want) << c.name << ": " << it->Err().message();
    // Calling Next again after a failure must neither resume decoding nor replace the error.
    EXPECT_FALSE(it->Next()) << c.name << ": the error is sticky";
    EXPECT_EQ(platform::Cause(it->Err()), c.want) << c.name;
    (void)any;
  }
  auto pool = NewPool();
  // With fewer than two bytes there is no count to read, so it is 0 even when the single byte is
  // not zero.
  EXPECT_EQ(View(*pool, {})->NumSamples(), 0);
  EXPECT_EQ(View(*pool, {0x07})->NumSamples(), 0);
}

// Random damage anywhere: the iterator gives samples or an error and never reads out of bounds (run
// under the address sanitizer).
TEST(XORChunk, RandomDamageNeverCrashes) {
  std::mt19937_64 rng(7);
  std::vector<Sample> ss;
  for (int i = 0; i < 200; i++)
    ss.push_back({int64_t(i) * 997 + int64_t(rng() % 100), rng() & 0xFFFF0000FFFFULL});
  const Bytes full = BytesOf(*Build(ss));
  auto pool = NewPool();
  for (int round = 0; round < 2000; round++) {
    Bytes b = full;
    // One to four hits in a round. The XOR operand is 1 to 255, so a single hit changes its byte
    // for certain.
    for (int k = 0; k < 1 + round % 4; k++) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // The new length is between 2 and the full size, so the count bytes remain and some rounds are
    // not cut at all.
    b.resize(2 + rng() % (b.size() - 1));
    std::vector<uint8_t> exact(b);  // exactly sized, so any overread is caught
    auto [got, err] = Drain(*View(*pool, exact)->Iterator());
    // The count field is 16 bits wide, so even a damaged one cannot announce more samples than
    // this.
    EXPECT_LE(got.size(), 0xFFFFu);
  }
}

TEST(XORChunk, IteratorKeepsItsSnapshotWhileTheChunkGrows) {
  auto c = NewXORChunk();
  auto app = *c->Appender();
  std::vector<Sample> ss;
  for (int i = 0; i < 10; i++) {
    ss.push_back({i * 10, U(i * 1.25)});
    ASSERT_FALSE(app->Append(ss.back().t, D(ss.back().v)));
  }
  auto it = c->Iterator();
  // Kept only to compare addresses later; it is not read through after the buffer has moved.
  const uint8_t* before = c->Bytes().data();
  for (int i = 10; i < 5000; i++) ASSERT_FALSE(app->Append(i * 10, std::sqrt(i)));
  ASSERT_NE(c->Bytes().data(), before) << "the chunk must have moved to a larger buffer";
  c.reset();  // the iterator holds the bytes, not the chunk
  auto [got, err] = Drain(*it);
  EXPECT_FALSE(err);
  // Ten samples, not 5000: the iterator stops at the count the chunk had when it was taken.
  EXPECT_EQ(got, ss);
}

// One writer appends under a lock; readers take iterators under the lock and decode without it.
// Run under the thread sanitizer.
TEST(XORChunk, ConcurrentReadersOfAGrowingChunk) {
  std::mutex mu;
  auto c = NewXORChunk();
  auto app = *c->Appender();
  constexpr int kSamples = 20000;
  // Values follow from the index alone, so readers can check any sample without sharing a table
  // with the writer.
  auto valueAt = [](int i) { return i % 3 == 0 ? i * 0.5 : std::sqrt(i); };
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::unique_ptr<Iterator> it;
        {
          // The lock covers only taking the iterator. Decoding runs while the writer appends,
          // which is the overlap this test is about.
          std::lock_guard<std::mutex> lock(mu);
          it = c->Iterator();
        }
        int i = 0;
        while (it->Next()) {
          auto [t, v] = it->At();
          // Readers check each sample against its index but not how many there are, as that
          // depends on when the iterator was taken. Bits are compared, so the values must match
          // exactly.
          if (t != int64_t{i} * 30 || U(v) != U(valueAt(i))) failures++;
          i++;
        }
        if (it->Err()) failures++;
      }
    });
  }
  for (int i = 0; i < kSamples; i++) {
    // Locked anew for each append, so readers can get iterators at many different lengths.
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(app->Append(int64_t{i} * 30, valueAt(i)));
  }
  done = true;
  // After the joins no other thread uses the chunk, so the checks below need no lock.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->NumSamples(), kSamples);
}

// Well-mixed bits from a seed.
uint64_t Mix(uint64_t x) {
  // Each step is reversible in 64 bits, so different seeds give different results. The added
  // constant matters for seed 0, which the later steps alone would leave at 0.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

TEST(OpenXORChunk, BytesEqualThoseOfANewXORChunkAtEveryAppend) {
  constexpr int64_t kMs = 1700000000000;  // a time of today, in milliseconds
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // n samples, the i-th at time t(i) with value bits v(i).
  auto series = [](int n, auto t, auto v) {
    std::vector<Sample> ss;
    for (int i = 0; i < n; i++) ss.push_back({t(i), v(i)});
    return ss;
  };
  auto scrapes = [](int i) { return kMs + i * 15000 + i % 7 - 3; };  // 15 s, a few ms of jitter
  auto counter = [](int i) { return U(i * 17.0); };
  // Values rounded to two decimals between 19 and 21; most have no short binary form, so their
  // windows are wide.
  auto gauge = [](int i) { return U(std::round(2000 + 100 * std::sin(i)) / 100); };
  // Changes every 40 samples: 0 for i from 0 to 39, 1 from 40 to 79, which gives long runs of
  // unchanged values.
  auto flag = [](int i) { return U(i / 40 % 2); };
  auto raw = [](int i) { return Mix(i); };  // any bits: the widest value windows
  const struct {
    const char* name;
    std::vector<Sample> ss;
  } cases[] = {
      {"one sample", {{kMs, U(0.5)}}},
      {"counter", series(200, scrapes, counter)},
      {"two-decimal gauge", series(200, scrapes, gauge)},
      {"0/1 flag", series(300, scrapes, flag)},
      {"raw value bits", series(200, scrapes, raw)},
      {"special values",
       {{0, U(-0.0)},
        {1, U(0.0)},
        {2, U(INFINITY)},
        {3, U(-INFINITY)},
        {4, U(NAN)},
        {5, 0x7ff0000000000001}}},
      // The longest first sample (a ten-byte varint), then a ten-byte delta: the second sample
      // leaves the first bytes halfway.
      {"extreme times", {{kMin, Mix(1)}, {kMax, Mix(2)}, {kMin, Mix(3)}, {0, Mix(4)}, {-1, Mix(5)}}},
      {"negative times", series(
                             100, [](int i) { return -kMs + i * 10; }, counter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = NewXORChunk();
    auto refApp = *ref->Appender();
    OpenXORChunk open = NewOpenXORChunk();
    ASSERT_TRUE(open.chunk && open.appender);
    EXPECT_EQ(BytesOf(*open.chunk), Bytes({0, 0}));
    for (size_t i = 0; i < c.ss.size(); i++) {
      ASSERT_FALSE(refApp->Append(c.ss[i].t, D(c.ss[i].v)));
      ASSERT_FALSE(open.appender->Append(c.ss[i].t, D(c.ss[i].v)));
      // Comparing after each append pins down the sample at which the two encodings part, in
      // particular around the move out of the first bytes.
      ASSERT_EQ(BytesOf(*open.chunk), BytesOf(*ref)) << "after sample " << i;
    }
    EXPECT_EQ(BytesOf(*open.chunk), ReferenceEncoder().Encode(c.ss));
    EXPECT_EQ(open.chunk->NumSamples(), static_cast<int>(c.ss.size()));
    EXPECT_EQ(Read(*open.chunk), c.ss);
    // An appender resumed on the open chunk writes on where the chunk's own one stopped.
    ASSERT_FALSE((*open.chunk->Appender())->Append(kMax, 1.0));
    ASSERT_FALSE(refApp->Append(kMax, 1.0));
    EXPECT_EQ(Read(*open.chunk), Read(*ref));
  }
}

TEST(OpenXORChunk, OneAllocationHoldsTheChunkItsAppenderAndAFirstSample) {
  uint64_t before = runner::AllocCount();
  const uint64_t bytesBefore = runner::AllocBytes();
  OpenXORChunk open = NewOpenXORChunk();
  EXPECT_EQ(runner::AllocCount() - before, 1u);
  // Saved here, because the comparison below needs the size of this one allocation.
  const uint64_t openBytes = runner::AllocBytes() - bytesBefore;
  {
    const uint64_t apartBefore = runner::AllocBytes();
    auto c = NewXORChunk();
    auto app = *c->Appender();
    EXPECT_LT(openBytes, runner::AllocBytes() - apartBefore) << "smaller than the chunk and appender apart";
  }
  before = runner::AllocCount();
  // By the format this sample takes 2 count bytes, 6 for the time's varint, 8 for the value and a
  // free byte, 17 in all, which must fit in the lent first bytes.
  ASSERT_FALSE(open.appender->Append(1700000000123, std::sqrt(2)));
  EXPECT_EQ(runner::AllocCount() - before, 0u);
  // Past the first bytes the stream moves to a buffer of its own, which then doubles as any chunk's.
  for (int i = 1; i < 20000; i++)
    ASSERT_FALSE(open.appender->Append(1700000000123 + i * 15000, std::sqrt(i)));
  EXPECT_LE(runner::AllocCount() - before, 12u);
  EXPECT_EQ(open.chunk->NumSamples(), 20000);
}

TEST(OpenXORChunk, IteratorKeepsTheFirstBytesAfterTheChunkIsGone) {
  OpenXORChunk open = NewOpenXORChunk();
  const std::vector<Sample> first = {{1000, U(1.5)}};
  ASSERT_FALSE(open.appender->Append(first[0].t, D(first[0].v)));
  auto it = open.chunk->Iterator();  // reads the first bytes, inside the chunk's own allocation
  const uint8_t* inlineBytes = open.chunk->Bytes().data();
  // Mixed bits share hardly any zeros from value to value, so the stream soon outgrows the first
  // bytes.
  for (int i = 1; i < 100; i++) ASSERT_FALSE(open.appender->Append(1000 + i, D(Mix(i))));
  ASSERT_NE(open.chunk->Bytes().data(), inlineBytes) << "the chunk must have moved to a buffer of its own";
  open.chunk.reset();  // the last reference but the iterator's
  auto [got, err] = Drain(*it);
  EXPECT_FALSE(err);
  // Appending 99 more samples must not show in an iterator taken when there was one.
  EXPECT_EQ(got, first);
}

// Readers take iterators of one open chunk after another under the writer's lock and decode them
// without it: one iterator of each chunk while its first sample is in the first bytes, the others
// while the writer moves the stream to the heap and on. Run under the thread sanitizer.
TEST(OpenXORChunk, ConcurrentReadersAcrossTheMoveOutOfTheFirstBytes) {
  constexpr int kChunks = 300, kPerChunk = 40, kReaders = 3;
  // k sits above bit 16 and i stays below 40, so no two samples of any chunks share a seed. Bytes
  // read from the wrong chunk or place would therefore show up as a mismatch.
  auto sampleAt = [](int k, int i) {
    return Sample{int64_t{1700000000000} + i * 15000 + i % 5, Mix(static_cast<uint64_t>(k) << 16 | i)};
  };
  std::mutex mu;
  std::shared_ptr<XORChunk> cur;  // guarded by mu
  // Counts the readers and the writer. Each chunk has three meetings: first sample written, first
  // iterators taken, chunk finished. Both sides must make the same three waits per round or they
  // block each other.
  std::barrier sync(kReaders + 1);
  std::atomic<int> failures{0};
  // Whether an iterator of chunk k gives exactly the samples it was taken with, in order.
  auto check = [&](Iterator& it, int k, int n) {
    auto [got, err] = Drain(it);
    // The size is checked first, which keeps got[i] within bounds in the loop.
    bool ok = !err && got.size() == static_cast<size_t>(n);
    for (int i = 0; ok && i < n; i++) ok = got[i] == sampleAt(k, i);
    if (!ok) failures++;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      for (int k = 0; k < kChunks; k++) {
        sync.arrive_and_wait();  // the chunk holds its first sample
        std::unique_ptr<Iterator> first;
        int n = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          first = cur->Iterator();
          n = cur->NumSamples();
        }
        // The writer appends nothing between the first two meetings, so exactly one sample must be
        // seen here.
        if (n != 1) failures++;
        sync.arrive_and_wait();  // the writer goes on
        // Ends once a snapshot holds all 40 samples, which the writer is sure to reach without
        // waiting for the readers.
        while (n < kPerChunk) {
          std::unique_ptr<Iterator> it;
          {
            std::lock_guard<std::mutex> lock(mu);
            it = cur->Iterator();
            n = cur->NumSamples();
          }
          check(*it, k, n);
        }
        // Decoded last, when the stream has long left the memory this iterator reads.
        check(*first, k, 1);
        // Keeps the writer from replacing cur while a reader still takes iterators for chunk k.
        sync.arrive_and_wait();  // done with the chunk
      }
    });
  }
  for (int k = 0; k < kChunks; k++) {
    // A plain pointer into the open chunk's own allocation, valid as long as cur holds that chunk.
    Appender* app;
    {
      std::lock_guard<std::mutex> lock(mu);
      OpenXORChunk open = NewOpenXORChunk();  // the previous chunk lives on in readers' iterators only
      cur = std::move(open.chunk);
      app = open.appender;
      const Sample s = sampleAt(k, 0);
      // Errors are counted rather than asserted, since leaving the loop early would leave the
      // readers waiting at the barrier.
      if (app->Append(s.t, D(s.v))) failures++;
    }
    // The first wait announces the sample; the second returns once every reader has its first
    // iterator, and only then may the stream move.
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    for (int i = 1; i < kPerChunk; i++) {
      std::lock_guard<std::mutex> lock(mu);
      const Sample s = sampleAt(k, i);
      if (app->Append(s.t, D(s.v))) failures++;
    }
    sync.arrive_and_wait();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(XORChunk, ShrinkToFitMovesTheBytesToTheirSizeAndAppendsGoOn) {
  auto sampleAt = [](int i) { return Sample{int64_t{1700000000000} + i * 15000 + i % 3, Mix(i)}; };
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open chunk" : "new chunk");
    std::shared_ptr<XORChunk> c;
    Appender* app;
    // Owns the separate appender of a new chunk. For an open chunk it stays empty, as the appender
    // there belongs to the chunk.
    std::unique_ptr<Appender> own;
    if (open) {
      OpenXORChunk o = NewOpenXORChunk();
      c = std::move(o.chunk);
      app = o.appender;
    } else {
      c = NewXORChunk();
      own = *c->Appender();
      app = own.get();
    }
    // The same samples go to a chunk that is not shrunk, which gives the bytes to expect at the
    // end.
    auto ref = NewXORChunk();
    auto refApp = *ref->Appender();
    std::vector<Sample> first;
    for (int i = 0; i < 100; i++) {  // about 1000 bytes in a buffer of 2048
      first.push_back(sampleAt(i));
      ASSERT_FALSE(app->Append(first.back().t, D(first.back().v)));
      ASSERT_FALSE(refApp->Append(first.back().t, D(first.back().v)));
    }
    auto it = c->Iterator();
    const Bytes before = BytesOf(*c);
    const uint8_t* moved = c->Bytes().data();
    const uint64_t bytesBefore = runner::AllocBytes();
    c->ShrinkToFit();
    // Bounds what the call allocates, so that a copy with the old spare capacity would fail.
    EXPECT_LT(runner::AllocBytes() - bytesBefore, before.size() + 64);  // the bytes and a control block
    EXPECT_NE(c->Bytes().data(), moved);
    EXPECT_EQ(BytesOf(*c), before);
    const uint8_t* fit = c->Bytes().data();
    c->ShrinkToFit();  // nothing left to give back
    EXPECT_EQ(c->Bytes().data(), fit);
    // The appender was made before the shrink, so it has to follow the chunk to the new buffer,
    // which has no room to spare and must grow again.
    for (int i = 100; i < 200; i++) {
      const Sample s = sampleAt(i);
      ASSERT_FALSE(app->Append(s.t, D(s.v)));
      ASSERT_FALSE(refApp->Append(s.t, D(s.v)));
    }
    EXPECT_EQ(BytesOf(*c), BytesOf(*ref));
    auto [got, err] = Drain(*it);  // the buffer it started on
    EXPECT_FALSE(err);
    EXPECT_EQ(got, first);
  }
  // Lent first bytes and caller bytes stay where they are.
  OpenXORChunk o = NewOpenXORChunk();
  ASSERT_FALSE(o.appender->Append(1, 1));
  // One small sample still fits in the chunk's first bytes, so there is no separate buffer to
  // trim.
  const uint8_t* lent = o.chunk->Bytes().data();
  o.chunk->ShrinkToFit();
  EXPECT_EQ(o.chunk->Bytes().data(), lent);
  auto pool = NewPool();
  const Bytes b = BytesOf(*Build({{5, U(1)}, {6, U(2)}}));
  // The pool returns the Chunk interface, while ShrinkToFit is called on XORChunk.
  auto view = std::dynamic_pointer_cast<XORChunk>(View(*pool, b));
  ASSERT_TRUE(view);
  view->ShrinkToFit();
  EXPECT_EQ(view->Bytes().data(), b.data());
}

TEST(Pool, GetReadsCallerBytesWithoutCopying) {
  const Bytes b = BytesOf(*Build({{5, U(1)}, {6, U(2)}}));
  auto pool = NewPool();
  auto c = View(*pool, b);
  // The same address proves that nothing was copied, and means that b has to stay alive as long as
  // the chunk is read.
  EXPECT_EQ(c->Bytes().data(), b.data());
  EXPECT_EQ(c->Bytes().size(), b.size());
  EXPECT_EQ(c->NumSamples(), 2);
  EXPECT_EQ(c->Encoding(), EncXOR);
  auto app = c->Appender();
  ASSERT_FALSE(app.has_value()) << "a reader's chunk has no write position";
  EXPECT_EQ(app.error(), ErrReadOnlyChunk);
}

TEST(Pool, InvalidEncodings) {
  auto pool = NewPool();
  struct Case {
    Encoding e;
    const char* want;
  };
  for (const Case& c :
       {Case{EncNone, "invalid encoding \"none\""}, Case{Encoding{7}, "invalid encoding \"<unknown>\""}}) {
    auto got = pool->Get(c.e, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }

  // A wrapper chunk: Put of an XOR one is a no-op, of another encoding an error.
  class Wrapper final : public Chunk {
   public:
    // Inside this class the member functions Encoding, Iterator and Appender hide the types of the
    // same names, hence the chunks:: qualifiers.
    explicit Wrapper(chunks::Encoding e) : e_(e) {}
    Result<std::unique_ptr<chunks::Appender>> Appender() override { return platform::Fail(ErrReadOnlyChunk); }
    std::span<const uint8_t> Bytes() const override { return {}; }
    chunks::Encoding Encoding() const override { return e_; }
    std::unique_ptr<chunks::Iterator> Iterator() const override { return nullptr; }
    int NumSamples() const override { return 0; }

   private:
    chunks::Encoding e_;
  };
  // This object reports the XOR encoding without being an XORChunk, so Put may not take the
  // encoding as proof of the type.
  EXPECT_FALSE(pool->Put(std::make_shared<Wrapper>(EncXOR)));
  EXPECT_EQ(pool->Put(std::make_shared<Wrapper>(EncNone)).message(), "invalid encoding \"none\"");
  EXPECT_EQ(pool->Put(std::make_shared<Wrapper>(Encoding{9})).message(), "invalid encoding \"<unknown>\"");
}

TEST(Pool, PutRecyclesOnlyUnsharedChunks) {
  const Bytes a = BytesOf(*Build({{1, U(1)}}));
  const Bytes b = BytesOf(*Build({{2, U(2)}, {3, U(3)}}));
  auto pool = NewPool();

  auto c = View(*pool, a);
  auto it = c->Iterator();
  // Kept for comparing identity only, as the move below gives the sole reference to the pool.
  Chunk* object = c.get();
  ASSERT_FALSE(pool->Put(std::move(c)));
  auto again = View(*pool, b);
  EXPECT_EQ(again.get(), object) << "the object is reused";
  EXPECT_EQ(again->Bytes().data(), b.data());
  auto [got, err] = Drain(*it);
  // The object now reads b, yet the older iterator goes on over a's bytes with a's count.
  EXPECT_EQ(got, (std::vector<Sample>{{1, U(1)}})) << "an iterator outlives Put of its chunk";

  // A second reference: Put must notice it and leave the object alone, or held would lose its
  // samples.
  auto held = again;  // someone else still reads it
  ASSERT_FALSE(pool->Put(std::move(again)));
  EXPECT_EQ(held->NumSamples(), 2) << "a shared chunk keeps its bytes";
  auto other = View(*pool, a);
  // Handing out the object that held still refers to would give one chunk two users.
  EXPECT_NE(other.get(), held.get());

  // A chunk built in memory can be handed back too; readers keep its buffer.
  std::shared_ptr<Chunk> mem = Build({{9, U(9)}});
  auto memIt = mem->Iterator();
  ASSERT_FALSE(pool->Put(std::move(mem)));
  EXPECT_EQ(Drain(*memIt).first, (std::vector<Sample>{{9, U(9)}}));
  // A null chunk is accepted without an error.
  EXPECT_FALSE(pool->Put(nullptr));
}

TEST(Pool, ConcurrentGetAndPut) {
  const Bytes b = BytesOf(*Build({{1, U(1)}, {2, U(4)}}));
  auto pool = NewPool();
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        auto c = pool->Get(EncXOR, b);
        if (!c || (*c)->NumSamples() != 2) bad++;
        // The thread gives up its only reference, so the object can be recycled and may next be
        // handed to another thread. With 4 threads of 2000 rounds, that is 8000 Get and Put pairs
        // on one pool.
        if (pool->Put(std::move(*c))) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quildra::chunks
