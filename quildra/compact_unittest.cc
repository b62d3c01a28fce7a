#include "quildra/compact.h"

#include <gtest/gtest.h>

#include <climits>

namespace quildra {
namespace {

TEST(ExponentialBlockRanges, GrowsByTheStep) {
  EXPECT_EQ(ExponentialBlockRanges(20, 3, 10), (std::vector<int64_t>{20, 200, 2000}));
  EXPECT_EQ(ExponentialBlockRanges(7200000, 3, 5), (std::vector<int64_t>{7200000, 36000000, 180000000}));
  EXPECT_TRUE(ExponentialBlockRanges(1, 0, 2).empty());
}

TEST(LeveledCompactor, RefusesNoRanges) {
  auto c = NewLeveledCompactor(nullptr, nullptr, {}, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "at least one range must be provided");
}

dirMeta Block(int64_t mint, int64_t maxt) {
  dirMeta dm;
  dm.meta.MinTime = mint;
  dm.meta.MaxTime = maxt;
  return dm;
}

TEST(SplitByRange, ExtremeTimesDoNotOverflow) {
  // The window of INT64_MIN starts below INT64_MIN (at -9223372036854775860), the one of INT64_MAX - 5
  // ends above INT64_MAX; both blocks fit their windows.
  auto groups = splitByRange({Block(INT64_MIN, INT64_MIN + 5), Block(INT64_MAX - 5, INT64_MAX)}, 60);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0][0].meta.MinTime, INT64_MIN);
  EXPECT_EQ(groups[1][0].meta.MaxTime, INT64_MAX);
  EXPECT_TRUE(splitByRange({Block(0, 10)}, 0).empty());
}

TEST(Plan, TombstoneRatioThreshold) {
  auto c = *NewLeveledCompactor(nullptr, nullptr, {20, 60, 240}, nullptr);
  struct Case {
    uint64_t series, stones;
    bool planned;
  };
  // 1 tombstone per 10 series is 1/11 > 0.05; 1 per 20 is 1/21 < 0.05.
  for (Case k : {Case{10, 1, true}, Case{20, 1, false}, Case{0, 0, false}}) {
    dirMeta dm = Block(0, 60);
    dm.dir = "b";
    dm.meta.Stats.NumSeries = k.series;
    dm.meta.Stats.NumTombstones = k.stones;
    auto p = c->plan({dm});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(!p->empty(), k.planned) << k.series << "/" << k.stones;
  }
}

TEST(CompactBlockMetas, TakesOuterBoundsHighestLevelAndUnitedSortedSources) {
  ULID a = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRA");
  ULID b = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRB");
  ULID c = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRC");
  BlockMeta m1, m2, m3;
  m1.MinTime = 0, m1.MaxTime = 10, m1.Compaction = {1, {c}};
  m2.MinTime = 10, m2.MaxTime = 20, m2.Compaction = {3, {a, c}};
  m3.MinTime = 20, m3.MaxTime = 30, m3.Compaction = {2, {b}};
  m3.Stats.NumSamples = 5;
  ULID uid = ULID::Now();
  BlockMeta got = compactBlockMetas(uid, {&m1, &m2, &m3});
  EXPECT_EQ(got.ulid, uid);
  EXPECT_EQ(got.MinTime, 0);
  EXPECT_EQ(got.MaxTime, 30);
  EXPECT_EQ(got.Compaction.Level, 4);
  EXPECT_EQ(got.Compaction.Sources, (std::vector<ULID>{a, b, c}));
  EXPECT_EQ(got.Stats, BlockStats{});
}

}  // namespace
}  // namespace quildra
