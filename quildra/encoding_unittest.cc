/*
 * Pins down the byte formats and failure behaviour of the CRC-32C digest, encbuf and decbuf.
 * Checksums are held against fixed vectors and a slow reference that shares no code with the
 * digest. Encoder cases compare exact bytes, and a round trip then reads values back in the order
 * they were put. Decoder cases feed truncated or out-of-range input and check the zero result, the
 * error, and that later reads do not move the position.
 */
#include "quildra/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quildra {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies into a vector because std::span has no operator== for the comparisons to use.
Bytes Of(const encbuf& e) { return Bytes(e.get().begin(), e.get().end()); }

// A table-driven CRC-32C reference over the reflected Castagnoli polynomial, one byte at a time.
uint32_t ReferenceCrc32c(const Bytes& b) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // The polynomial is in reflected form, so the low bit is tested and the register shifts right.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t x : b) crc = table[(crc ^ x) & 0xff] ^ (crc >> 8);
  return ~crc;
}

TEST(CRC32, KnownVectors) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"abc", 0x364B3FB7},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
  };
  // Each vector goes through both the one-call function and the class, which apply the initial and
  // final inversion separately. For the empty string no byte is fed, so the result is ~0xFFFFFFFF
  // = 0.
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.in), c.want) << c.in;
    CRC32 h = newCRC32();
    h.Write(c.in);
    EXPECT_EQ(h.Sum32(), c.want) << c.in;
  }
}

TEST(CRC32, IncrementalEqualsOneShotAndReference) {
  // 100003 is not a multiple of 8, so 3 bytes remain after the last whole 8-byte word.
  Bytes data(100003);
  uint32_t x = 12345;
  // A linear congruential sequence gives the same data on every run; the byte comes from bits 16
  // to 23 because the lowest bits of such a sequence repeat after short periods.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  const uint32_t want = ReferenceCrc32c(data);
  EXPECT_EQ(Crc32c(data), want);

  CRC32 h = newCRC32();
  h.Write(std::string_view("junk that reset discards"));
  h.Reset();
  const std::span<const uint8_t> all(data);
  for (size_t off = 0; off < data.size();) {
    // Chunk sizes range from 1 to 977 with the offset, so the splits fall at varied alignments:
    // offsets 0, 1, 3 and 7 give sizes 1, 2, 4 and 8. The minimum trims the last chunk to the end
    // of the data.
    const size_t n = std::min<size_t>(data.size() - off, 1 + off % 977);
    h.Write(all.subspan(off, n));
    off += n;
  }
  EXPECT_EQ(h.Sum32(), want);
  const auto sum = h.Sum();
  EXPECT_EQ(sum, (std::array<uint8_t, 4>{static_cast<uint8_t>(want >> 24), static_cast<uint8_t>(want >> 16),
                                         static_cast<uint8_t>(want >> 8), static_cast<uint8_t>(want)}));
}

TEST(Encbuf, AppendsTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::function<void(encbuf&)> put;
    Bytes want;
  };
  // 300 has the low seven bits 0x2C, which become 0xAC with the continuation bit, followed by 300
  // >> 7 = 2. Zig-zag maps -64 to 127, the largest one-byte value, and INT64_MIN to UINT64_MAX,
  // which takes all ten bytes.
  const Case cases[] = {
      {"uvarint 0", [](encbuf& e) { e.putUvarint64(0); }, {0x00}},
      {"uvarint 300", [](encbuf& e) { e.putUvarint64(300); }, {0xAC, 0x02}},
      {"uvarint max",
       [](encbuf& e) { e.putUvarint64(UINT64_MAX); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"uvarint of a negative int takes 10 bytes",
       [](encbuf& e) { e.putUvarint(-1); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"uvarint32", [](encbuf& e) { e.putUvarint32(127); }, {0x7F}},
      {"varint -1", [](encbuf& e) { e.putVarint64(-1); }, {0x01}},
      {"varint 1", [](encbuf& e) { e.putVarint64(1); }, {0x02}},
      {"varint -64", [](encbuf& e) { e.putVarint64(-64); }, {0x7F}},
      {"varint min",
       [](encbuf& e) { e.putVarint64(INT64_MIN); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"be32", [](encbuf& e) { e.putBE32(0x0130BA30); }, {0x01, 0x30, 0xBA, 0x30}},
      {"be32int truncates", [](encbuf& e) { e.putBE32int(0x1'0000'0102); }, {0x00, 0x00, 0x01, 0x02}},
      {"be64",
       [](encbuf& e) { e.putBE64(0x0102030405060708); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"be64int64 -2",
       [](encbuf& e) { e.putBE64int64(-2); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"byte and string",
       [](encbuf& e) {
         e.putByte(0x80);
         e.putString("ab");
       },
       {0x80, 'a', 'b'}},
      {"uvarint string", [](encbuf& e) { e.putUvarintStr("ab"); }, {0x02, 'a', 'b'}},
      {"empty uvarint string", [](encbuf& e) { e.putUvarintStr(""); }, {0x00}},
      {"hash of nothing",
       [](encbuf& e) {
         CRC32 h;
         e.putHash(h);
       },
       {0, 0, 0, 0}},
      {"hash covers the whole buffer",
       [](encbuf& e) {
         // The expected tail is the "abc" checksum from KnownVectors, most significant byte first,
         // so any leftover digest input would change it.
         e.putString("abc");
         CRC32 h;
         h.Write(std::string_view("stale state that putHash resets"));
         e.putHash(h);
       },
       {'a', 'b', 'c', 0x36, 0x4B, 0x3F, 0xB7}},
  };
  for (const Case& c : cases) {
    encbuf e;
    c.put(e);
    EXPECT_EQ(Of(e), c.want) << c.name;
    // len() must count only the bytes written, although putUvarint64 asks for 10 bytes of room
    // even for a one-byte value.
    EXPECT_EQ(e.len(), c.want.size()) << c.name;
  }
}

TEST(Encbuf, ResetEmptiesAndKeepsWorking) {
  encbuf e;
  e.putString("hello");
  e.reset();
  EXPECT_EQ(e.len(), 0u);
  // One byte over the kept storage must not bring back the rest of "hello".
  e.putByte(7);
  EXPECT_EQ(Of(e), Bytes{7});
}

TEST(Decbuf, RoundTripsEveryOperation) {
  encbuf e;
  e.putUvarint64(UINT64_MAX);
  e.putUvarint(1234567);
  e.putUvarint32(UINT32_MAX);
  e.putVarint64(INT64_MIN);
  e.putVarint64(INT64_MAX);
  e.putVarint64(-300);
  // The length is passed explicitly because the string starts with a zero byte, where construction
  // from a plain char pointer would stop.
  e.putUvarintStr(std::string("\x00\xff z", 4));
  e.putBE32(0xDEADBEEF);
  e.putBE32int(0xFFFFFFFF);
  e.putBE64(0x0102030405060708);
  e.putBE64int64(INT64_MIN);
  e.putByte(0xAB);

  // Reads must repeat the order of the puts, as nothing in the bytes marks their type. d views e's
  // storage, so e must stay unchanged while d is in use.
  decbuf d(e.get());
  EXPECT_EQ(d.uvarint64(), UINT64_MAX);
  EXPECT_EQ(d.uvarint(), 1234567);
  EXPECT_EQ(d.uvarint32(), UINT32_MAX);
  EXPECT_EQ(d.varint64(), INT64_MIN);
  EXPECT_EQ(d.varint64(), INT64_MAX);
  EXPECT_EQ(d.varint64(), -300);
  EXPECT_EQ(d.uvarintStr(), std::string("\x00\xff z", 4));
  EXPECT_EQ(d.be32(), 0xDEADBEEFu);
  EXPECT_EQ(d.be32int(), 0xFFFFFFFF);  // a count, never negative
  EXPECT_EQ(d.be64(), 0x0102030405060708u);
  EXPECT_EQ(d.be64int64(), INT64_MIN);
  EXPECT_EQ(d.byte(), 0xAB);
  EXPECT_EQ(d.len(), 0u);
  EXPECT_FALSE(d.err());
}

// A read over bytes that cannot hold its value: gives zero, sets "invalid size", and from then on
// every read is a no-op.
TEST(Decbuf, MalformedReadsAreStickyInvalidSize) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<uint64_t(decbuf&)> read;
  };
  // Two of the varints are well formed and fail on range alone: 80 80 80 80 10 is 16 << 28 = 2^32,
  // one above the 32-bit limit, and nine 80 bytes then 01 make 2^63, one above INT64_MAX.
  const Case cases[] = {
      {"be64 over 7 bytes", Bytes(7, 0xFF), [](decbuf& d) { return d.be64(); }},
      {"be32 over 3 bytes", Bytes(3, 0xFF), [](decbuf& d) { return d.be32(); }},
      {"byte of nothing", {}, [](decbuf& d) { return d.byte(); }},
      {"unterminated varint", {0x80}, [](decbuf& d) { return d.uvarint64(); }},
      {"empty varint", {}, [](decbuf& d) { return d.varint64(); }},
      {"11-byte varint", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       [](decbuf& d) { return d.uvarint64(); }},
      {"10th varint byte over 1", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       [](decbuf& d) { return d.uvarint64(); }},
      {"uvarint above INT64_MAX", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       [](decbuf& d) { return static_cast<uint64_t>(d.uvarint()); }},
      {"uvarint32 above 32 bits", Bytes{0x80, 0x80, 0x80, 0x80, 0x10},
       [](decbuf& d) { return d.uvarint32(); }},
      {"string longer than the rest", {0x05, 'a', 'b'}, [](decbuf& d) { return d.uvarintStr().size(); }},
      {"string of a huge length", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'},
       [](decbuf& d) { return d.uvarintStr().size(); }},
      {"string whose length varint is cut", {0x80}, [](decbuf& d) { return d.uvarintStr().size(); }},
  };
  for (const Case& c : cases) {
    Bytes in = c.in;
    in.insert(in.end(), {0x00, 0x00, 0x00, 0x01});  // more bytes that later reads must not consume
    // d sees only the case's own bytes; the appended ones lie just past its end in the same
    // allocation.
    decbuf d(std::span<const uint8_t>(in).first(c.in.size()));
    EXPECT_EQ(c.read(d), 0u) << c.name;
    EXPECT_EQ(d.err(), errInvalidSize) << c.name;
    EXPECT_EQ(d.err().message(), "invalid size") << c.name;
    // Taken after the failure, since some failing reads have already consumed a varint: the 32-bit
    // case leaves 0 of its 5 bytes, while the unterminated one leaves its single byte.
    const size_t left = d.len();
    EXPECT_EQ(d.be32(), 0u) << c.name;
    EXPECT_EQ(d.uvarint64(), 0u) << c.name;
    EXPECT_EQ(d.byte(), 0u) << c.name;
    EXPECT_EQ(d.len(), left) << c.name;
    EXPECT_EQ(d.err(), errInvalidSize) << c.name;
  }
}

TEST(Decbuf, FirstFailureStopsLaterReads) {
  const Bytes in = {1, 2, 3, 4, 5, 6, 7};  // 7 bytes: be64 fails, be32 would fit
  decbuf d(in);
  EXPECT_EQ(d.be64(), 0u);
  EXPECT_EQ(d.be32(), 0u);
  EXPECT_EQ(d.len(), 7u);
  EXPECT_EQ(d.err(), errInvalidSize);
}

TEST(Decbuf, StringExactlyFillingTheBuffer) {
  // The literal is split because a hex escape takes in every hex digit after it, so "a" and "b"
  // would become part of the escape.
  decbuf d(
      std::string_view("\x02"
                       "ab"));
  // The length 2 equals the bytes left, the largest value the bounds check accepts.
  EXPECT_EQ(d.uvarintStr(), "ab");
  EXPECT_EQ(d.len(), 0u);
  EXPECT_FALSE(d.err());
}

TEST(Decbuf, SubBuffer) {
  const Bytes in = {0, 0, 0, 9, 0xAA, 0xBB};
  decbuf d(in);
  decbuf s = d.sub(4);
  EXPECT_EQ(d.len(), 6u) << "sub does not advance its parent";
  EXPECT_EQ(s.be32(), 9u);
  // The parent's next byte is 0xAA, so a zero here shows that s does not read beyond its four
  // bytes.
  EXPECT_EQ(s.byte(), 0u) << "a sub-buffer ends at its length";
  EXPECT_EQ(s.err(), errInvalidSize);
  EXPECT_FALSE(d.err());

  decbuf tooLong = d.sub(7);
  EXPECT_EQ(tooLong.err(), errInvalidSize);
  EXPECT_EQ(tooLong.len(), 0u);
  // The length is compared as 64 bits before it is narrowed, so a huge value cannot wrap into a
  // small one.
  EXPECT_EQ(d.sub(UINT64_MAX).err(), errInvalidSize);
  EXPECT_FALSE(d.err());

  decbuf bad(in);
  // Six bytes are too few for be64, so bad now holds an error, although sub(1) by itself would
  // fit.
  bad.be64();
  decbuf inherits = bad.sub(1);
  EXPECT_EQ(inherits.err(), errInvalidSize) << "a sub-buffer carries its parent's error";
  EXPECT_EQ(inherits.byte(), 0u);
}

}  // namespace
}  // namespace quildra
