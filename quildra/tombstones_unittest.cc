/*
 * Covers the edges of tombstone handling: interval merging at the int64 limits, the exact bytes
 * and damage checks of the file, concurrent use of memTombstones, and filtering by
 * deletedIterator. File tests work on the name "tombstones" in a temporary directory of their own,
 * either through writeTombstoneFile or with hand-made bytes. For the latter, withCRC wraps raw
 * records in a valid header and checksum, so that a test can reach the record decoder. The
 * iterator tests build small chunks and look at which timestamps come through, or at the error
 * left behind.
 */
#include "quildra/tombstones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "quildra/chunks/xor.h"
#include "quildra/encoding.h"
#include "quildra/errors.h"

namespace quildra {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(IntervalsTest, Add) {
  struct {
    const char* name;
    Intervals exist;
    Interval n;
    Intervals want;
  } cases[] = {
      {"covers one", {{5, 10}}, {1, 20}, {{1, 20}}},
      {"before, apart", {{5, 10}}, {1, 3}, {{1, 3}, {5, 10}}},
      {"after, apart", {{5, 10}}, {12, 13}, {{5, 10}, {12, 13}}},
      {"touches the end", {{5, 10}}, {11, 13}, {{5, 13}}},
      {"covers several", {{5, 10}, {12, 20}, {25, 30}, {40, 50}}, {1, 26}, {{1, 30}, {40, 50}}},
      {"inside", {{5, 10}}, {6, 7}, {{5, 10}}},
      // No Mint-1 wrap: the minimum is not right after the maximum.
      {"min after max", {{kMax - 5, kMax}}, {kMin, kMin + 3}, {{kMin, kMin + 3}, {kMax - 5, kMax}}},
      // No Maxt+1 wrap: the maximum is not right before the minimum.
      {"max before min", {{kMin, kMin + 5}}, {kMax - 3, kMax}, {{kMin, kMin + 5}, {kMax - 3, kMax}}},
      {"everything", {{kMin, 0}, {5, 10}, {kMax - 1, kMax}}, {kMin, kMax}, {{kMin, kMax}}},
      {"extremes join", {{kMin, -1}}, {0, kMax}, {{kMin, kMax}}},
      {"into everything", {{kMin, kMax}}, {kMin, kMin}, {{kMin, kMax}}},
  };
  for (const auto& c : cases) {
    Intervals got = c.exist;
    // Touching counts as overlap, so {5,10} and {11,13} become {5,13}. Adding {1,26} to the
    // four-interval row swallows the first three and takes its end, 30, from {25,30}, while
    // {40,50} stays.
    got.add(c.n);
    EXPECT_EQ(c.want, got) << c.name;
  }
}

TEST(IntervalsTest, IsSubrange) {
  Intervals list{{1, 10}, {12, 20}};
  EXPECT_TRUE((Interval{1, 10}).isSubrange(list));
  EXPECT_TRUE((Interval{13, 14}).isSubrange(list));
  EXPECT_FALSE((Interval{9, 13}).isSubrange(list));  // both ends covered, but by two intervals
  EXPECT_FALSE((Interval{0, 5}).isSubrange(list));
  EXPECT_FALSE((Interval{1, 1}).isSubrange(Intervals{}));
}

// Mixes the cases a file must carry: a series with two separate intervals, both int64 extremes,
// and refs of different sizes, one of them above the signed 32-bit maximum.
memTombstones::map sample() {
  memTombstones m;
  m.add(1, {kMin, -3});
  m.add(1, {5, 9});
  m.add(300, {kMax - 1, kMax});
  m.add(1u << 31, {0, 0});
  return m.snapshot();
}

TEST(TombstonesFileTest, RoundTrip) {
  platform::TestTempDir dir;
  memTombstones m(sample());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(writeTombstoneFile(dir.path(), m));
  auto got = readTombstones(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(m.snapshot(), (*got)->snapshot());
  EXPECT_FALSE(platform::Exists(dir.Join("tombstones.tmp")).value());
}

TEST(TombstonesFileTest, EmptyMapIsNineBytes) {
  platform::TestTempDir dir;
  ASSERT_FALSE(writeTombstoneFile(dir.path(), memTombstones()));
  auto data = platform::ReadFile(dir.Join("tombstones"));
  ASSERT_TRUE(data.has_value());
  // Five header bytes are followed directly by the four-byte checksum, which is 0 for no records.
  // The explicit length is needed because the literal contains zero bytes, at the first of which a
  // plain C string would end.
  EXPECT_EQ(std::string("\x01\x30\xBA\x30\x01\x00\x00\x00\x00", 9), *data);
  auto got = readTombstones(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(0u, (*got)->size());
}

TEST(TombstonesFileTest, ReplacesExistingFile) {
  platform::TestTempDir dir;
  ASSERT_FALSE(writeTombstoneFile(dir.path(), memTombstones(sample())));
  memTombstones one;
  one.add(7, {1, 2});
  // The second map is smaller and shares no ref with the first, so anything left over from the old
  // file would show up in the comparison.
  ASSERT_FALSE(writeTombstoneFile(dir.path(), one));
  auto got = readTombstones(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(one.snapshot(), (*got)->snapshot());
}

// Frames records as a complete file. The checksum covers the records alone, not the header, and is
// stored high byte first: 0x01020304 becomes 01 02 03 04.
std::string withCRC(std::string records) {
  std::string out("\x01\x30\xBA\x30\x01", 5);
  out += records;
  uint32_t crc = Crc32c(records);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(crc >> s));
  return out;
}

// The rows follow the order of the reader's checks. The bad magic row has no checksum at all and
// must still be reported as bad magic. The last two rows carry a correct checksum, so their errors
// can only come from decoding: one record stops after its ref and first bound, the other is a lone
// byte whose continuation bit promises another.
TEST(TombstonesFileTest, DamagedFiles) {
  struct {
    const char* name;
    std::string data;
    std::string err;
  } cases[] = {
      {"empty", "", "tombstones header: invalid size"},
      {"4 bytes", std::string("\x01\x30\xBA\x30", 4), "tombstones header: invalid size"},
      {"bad magic", std::string("\x01\x30\xBA\x31\x01", 5), "invalid magic number 130ba31"},
      {"bad format", std::string("\x01\x30\xBA\x30\x02\x00\x00\x00\x00", 9), "invalid tombstone format 2"},
      {"5 bytes", std::string("\x01\x30\xBA\x30\x01", 5), "tombstones checksum: invalid size"},
      {"8 bytes", std::string("\x01\x30\xBA\x30\x01\x00\x00\x00", 8), "tombstones checksum: invalid size"},
      {"bad checksum", std::string("\x01\x30\xBA\x30\x01\x00\x00\x00\x01", 9), "checksum did not match"},
      {"record cut short", withCRC(std::string("\x05\x02", 2)), "invalid size"},
      {"varint never ends", withCRC(std::string("\x80", 1)), "invalid size"},
  };
  for (const auto& c : cases) {
    platform::TestTempDir dir;
    ASSERT_FALSE(platform::WriteFile(dir.Join("tombstones"), c.data));
    auto got = readTombstones(dir.path());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(c.err, got.error().message()) << c.name;
  }
}

// Every single flipped bit of a file is caught: in the header by its checks, elsewhere by the checksum.
TEST(TombstonesFileTest, EveryFlippedBitFails) {
  platform::TestTempDir dir;
  ASSERT_FALSE(writeTombstoneFile(dir.path(), memTombstones(sample())));
  std::string good = platform::ReadFile(dir.Join("tombstones")).value();
  for (size_t i = 0; i < good.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      // Starting from the good bytes each time keeps flips from adding up, so exactly one bit
      // differs.
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      ASSERT_FALSE(platform::WriteFile(dir.Join("tombstones"), bad));
      EXPECT_FALSE(readTombstones(dir.path()).has_value()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(TombstonesFileTest, MissingFile) {
  platform::TestTempDir dir;
  auto got = readTombstones(dir.path());
  ASSERT_FALSE(got.has_value());
  // The errno must survive in the returned error, so that a caller can tell an absent file from a
  // damaged one.
  EXPECT_EQ(ENOENT, platform::ErrnoOf(got.error()));
}

// Intervals read back are merged again, so a file with overlapping records reads as one interval.
TEST(TombstonesFileTest, ReadMergesIntervals) {
  platform::TestTempDir dir;
  encbuf b;
  // The records are out of order on purpose: {5,10} and {1,6} merge to {1,10}, which {11,12} then
  // touches, giving {1,12}.
  for (auto [mint, maxt] : {std::pair{5, 10}, std::pair{1, 6}, std::pair{11, 12}}) {
    b.putUvarint64(9);
    b.putVarint64(mint);
    b.putVarint64(maxt);
  }
  std::span<const uint8_t> rec = b.get();
  ASSERT_FALSE(platform::WriteFile(
      dir.Join("tombstones"), withCRC(std::string(reinterpret_cast<const char*>(rec.data()), rec.size()))));
  auto got = readTombstones(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((Intervals{{1, 12}}), (*got)->Get(9));
}

TEST(MemTombstonesTest, GetOfUnknownIsEmpty) {
  auto m = newEmptyTombstoneReader();
  EXPECT_TRUE(m->Get(3).empty());
  EXPECT_FALSE(m->Close());
}

// Readers take copies while deletions add to the same series; every copy must be a merged list. Run
// under TSan.
TEST(MemTombstonesTest, ConcurrentAddAndGet) {
  memTombstones m;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      Intervals got = m.Get(1);
      for (size_t i = 1; i < got.size(); i++) {
        // A merged list leaves at least one free timestamp between neighbours, so a start at or
        // before the previous end plus one means a half-finished add was seen.
        if (got[i].Mint <= got[i - 1].Maxt + 1) bad++;
      }
    }
  });
  for (int64_t i = 0; i < 2000; i++) m.add(1, {3 * i, 3 * i});
  // Each point extends an existing interval: {3,3} becomes {3,4}. Timestamp 5 stays free before
  // {6,7}, so the list keeps exactly 2000 intervals.
  for (int64_t i = 0; i < 2000; i++) m.add(1, {3 * i + 1, 3 * i + 1});
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(2000u, m.Get(1).size());
}

// Returns the timestamps that survive itvs in a chunk holding times 0 to n - 1. It uses EXPECT
// macros because ASSERT macros need a function returning void.
std::vector<int64_t> deliveredTimes(const Intervals& itvs, int n) {
  auto chk = chunks::NewXORChunk();
  auto app = chk->Appender();
  EXPECT_TRUE(app.has_value());
  for (int i = 0; i < n; i++) EXPECT_FALSE((*app)->Append(i, i));
  deletedIterator it(chk->Iterator(), itvs);
  std::vector<int64_t> ts;
  while (it.Next()) ts.push_back(it.At().first);
  EXPECT_FALSE(it.Err());
  return ts;
}

TEST(DeletedIteratorTest, SkipsDeletedSamples) {
  EXPECT_EQ(std::vector<int64_t>{}, deliveredTimes({{0, 2000}}, 10));
  EXPECT_EQ((std::vector<int64_t>{0, 4, 9}), deliveredTimes({{1, 3}, {5, 8}}, 10));
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), deliveredTimes({}, 3));
  // The intervals reach both int64 limits, so 0 and 3 to 9 are dropped. An end of kMax has no
  // following timestamp to move on to.
  EXPECT_EQ((std::vector<int64_t>{1, 2}), deliveredTimes({{kMin, 0}, {3, kMax}}, 10));
}

TEST(DeletedIteratorTest, PassesOnTheChunkError) {
  auto chk = chunks::NewXORChunk();
  ASSERT_FALSE((*chk->Appender())->Append(1, 1));
  // Dropping the last three bytes damages the only sample. The pool still accepts the bytes, so
  // the damage appears only on iteration.
  std::vector<uint8_t> cut(chk->Bytes().begin(), chk->Bytes().end() - 3);
  auto pool = chunks::NewPool();
  auto damaged = pool->Get(chunks::EncXOR, cut);
  ASSERT_TRUE(damaged.has_value());
  // The interval does not hold the sample's time, 1, so filtering cannot be why Next returns
  // false.
  deletedIterator it((*damaged)->Iterator(), {{5, 6}});
  EXPECT_FALSE(it.Next());
  // A false Next alone looks like a normal end, so the chunk's error has to be visible through
  // Err.
  EXPECT_TRUE(it.Err());
}

}  // namespace
}  // namespace quildra
