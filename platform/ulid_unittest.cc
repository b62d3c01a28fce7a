/*
 * Checks the ULID text form, its strict parser, the ordering and the uniqueness of freshly made
 * values. Most tests build values through New with a fixed generator seed, so a failure repeats
 * with the same bytes. The last one uses the real clock and several threads instead.
 */
#include "platform/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/task_group.h"

namespace platform {
namespace {

TEST(ULIDTest, TextRoundTripAndTime) {
  std::mt19937_64 rng(1);
  // Covers both ends of the 48-bit range, where a wrong shift or a lost top bit would show.
  for (uint64_t ms : {uint64_t{0}, uint64_t{1}, uint64_t{1500000000000}, ULID::kMaxTime}) {
    Result<ULID> id = ULID::New(ms, rng);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->Time(), ms);
    const std::string s = id->String();
    ASSERT_EQ(s.size(), 26u);
    Result<ULID> back = ParseULID(s);
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, *id);
  }
  EXPECT_FALSE(ULID::New(ULID::kMaxTime + 1, rng).has_value());
}

TEST(ULIDTest, KnownEncodings) {
  EXPECT_EQ(ULID().String(), "00000000000000000000000000");
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  // 128 one bits split into 3 for the first character, giving 7, and 25 groups of 5, each giving
  // 31, which is Z.
  EXPECT_EQ(ULID(ones).String(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  std::array<uint8_t, 16> low{};
  low[15] = 33;  // 1*32 + 1
  EXPECT_EQ(ULID(low).String(), "00000000000000000000000011");
  // The time occupies the first ten characters.
  std::mt19937_64 rng(2);
  // Ten characters carry 50 bits: two leading zeros and the 48 of the time.
  EXPECT_EQ(ULID::New(1, rng)->String().substr(0, 10), "0000000001");
  EXPECT_EQ(ParseULID("0000000001ZZZZZZZZZZZZZZZZ")->Time(), 1u);
}

TEST(ULIDTest, StrictParsing) {
  const std::vector<std::string> bad = {
      "",
      "0000000000000000000000000",    // 25
      "000000000000000000000000000",  // 27
      "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",   // above 128 bits
      "ZZZZZZZZZZZZZZZZZZZZZZZZZZ",
      "0000000000000000000000000I",  // I, L, O and U are not in the alphabet
      "0000000000000000000000000L",
      "0000000000000000000000000O",
      "0000000000000000000000000U",
      "0000000000000000000000000a",  // lower case is not the canonical text
      "000000000000000000000000 0",
      std::string("0000000000000000000000000\0", 26),
      "01ARZ3NDEKTSV4RRFFQ69G5FA\xc3",
  };
  for (const std::string& s : bad) EXPECT_FALSE(ParseULID(s).has_value()) << testing::PrintToString(s);
  // This is the largest value that fits, the counterpart of the rejected text starting with 8.
  EXPECT_TRUE(ParseULID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ").has_value());
  EXPECT_TRUE(ParseULID("01ARZ3NDEKTSV4RRFFQ69G5FAV").has_value());
}

TEST(ULIDTest, OrderIsTimeOrderIsTextOrder) {
  std::mt19937_64 rng(3);
  std::vector<ULID> ids;
  // The time 3 appears twice, so the order of that pair is decided by the random bits alone.
  for (uint64_t ms : {5u, 1u, 1u << 20, 3u, 1u << 31, 3u}) ids.push_back(*ULID::New(ms, rng));
  std::vector<ULID> by_value = ids;
  std::sort(by_value.begin(), by_value.end());
  std::vector<ULID> by_text = ids;
  std::sort(by_text.begin(), by_text.end(),
            [](const ULID& a, const ULID& b) { return a.String() < b.String(); });
  EXPECT_EQ(by_value, by_text);
  for (size_t i = 1; i < by_value.size(); i++) {
    EXPECT_LE(by_value[i - 1].Time(), by_value[i].Time());
    // Demands a strict order, which for the two values of time 3 holds only if their random parts
    // differ.
    EXPECT_EQ(Compare(by_value[i - 1], by_value[i]), -1);
    EXPECT_EQ(Compare(by_value[i], by_value[i - 1]), 1);
  }
  EXPECT_EQ(Compare(ids[0], ids[0]), 0);
}

// Fresh ULIDs made at the same moment, on several threads, never collide.
TEST(ULIDTest, NowIsUnique) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<ULID>> made(kThreads);
  TaskGroup g;
  for (int t = 0; t < kThreads; t++) {
    // The outer vector already has its full size and a task appends only to its own element, so
    // the tasks need no lock.
    g.Go([&made, t] {
      for (int i = 0; i < kEach; i++) made[t].push_back(ULID::Now());
      return Error();
    });
  }
  ASSERT_FALSE(g.Wait());
  std::set<ULID> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  // The set drops duplicates, so one collision would leave fewer than 4 * 2000 = 8000 values.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace platform
