/*
 * Checks, by tables of time ranges, how blocks are grouped into windows and which directories a
 * compactor picks for its next run. The metas are built in memory and handed straight to
 * splitByRange and plan, so no block is read or written. Expected plans are directory names, in
 * the order of the metas given.
 */
#include "quildra/compact.h"

#include <optional>
#include <utility>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/require.h"

namespace quildra {

void TestSplitByRange(runner::T* t) {
  using Range = std::pair<int64_t, int64_t>;
  struct Case {
    int64_t trange;
    std::vector<Range> ranges;
    std::vector<std::vector<Range>> output;
  };
  // Windows start at multiples of trange, and a block that sticks out of its window is dropped:
  // with 60, {50, 70} starts in [0, 60) but ends past it, while {70, 80} fits [60, 120). Negative
  // times round down, not towards zero: -10 belongs to [-60, 0), so {0, 15} opens a new group.
  const std::vector<Case> cases = {
      {60, {{0, 10}}, {{{0, 10}}}},
      {60, {{0, 60}}, {{{0, 60}}}},
      {60, {{0, 10}, {9, 15}, {30, 60}}, {{{0, 10}, {9, 15}, {30, 60}}}},
      {60,
       {{70, 90}, {125, 130}, {130, 180}, {1000, 1001}},
       {{{70, 90}}, {{125, 130}, {130, 180}}, {{1000, 1001}}}},
      {60, {{50, 70}, {70, 80}}, {{{70, 80}}}},
      {72, {{0, 144}, {144, 216}, {216, 288}}, {{{144, 216}}, {{216, 288}}}},
      {60, {{-10, -5}}, {{{-10, -5}}}},
      {60, {{-60, -50}, {-10, -5}}, {{{-60, -50}, {-10, -5}}}},
      {60, {{-60, -50}, {-10, -5}, {0, 15}}, {{{-60, -50}, {-10, -5}}, {{0, 15}}}},
  };
  const auto toMeta = [](const Range& r) {
    dirMeta dm;
    dm.meta.MinTime = r.first;
    dm.meta.MaxTime = r.second;
    return dm;
  };
  for (const Case& c : cases) {
    std::vector<dirMeta> blocks;
    for (const Range& r : c.ranges) blocks.push_back(toMeta(r));
    std::vector<std::vector<dirMeta>> exp;
    for (const auto& group : c.output) {
      std::vector<dirMeta> g;
      for (const Range& r : group) g.push_back(toMeta(r));
      exp.push_back(std::move(g));
    }
    require::Equal(t, exp, splitByRange(blocks, c.trange));
  }
}

void TestNoPanicFor0Tombstones(runner::T* t) {
  std::vector<dirMeta> metas(2);
  metas[0].dir = "1";
  metas[0].meta.MinTime = 0;
  metas[0].meta.MaxTime = 100;
  metas[1].dir = "2";
  metas[1].meta.MinTime = 101;
  metas[1].meta.MaxTime = 200;

  auto c = NewLeveledCompactor(nullptr, nullptr, {50}, nullptr);
  require::NoError(t, c ? Error() : c.error());
  auto plan = (*c)->plan(metas);
  require::NoError(t, plan ? Error() : plan.error());
  // A block without series has a tombstone ratio of 0, never a division by zero: nothing is planned.
  require::Equal(t, std::vector<std::string>{}, *plan);
}

void TestLeveledCompactor_plan(runner::T* t) {
  auto c = NewLeveledCompactor(nullptr, nullptr, {20, 60, 240, 720, 2160}, nullptr);
  require::NoError(t, c ? Error() : c.error());

  const auto metaRange = [](std::string name, int64_t mint, int64_t maxt,
                            std::optional<BlockStats> stats = {}) {
    dirMeta dm;
    dm.dir = std::move(name);
    dm.meta.MinTime = mint;
    dm.meta.MaxTime = maxt;
    if (stats) dm.meta.Stats = *stats;
    return dm;
  };
  struct Case {
    std::vector<dirMeta> metas;
    std::vector<std::string> expected;
  };
  const BlockStats tenSeriesThreeStones{.NumSeries = 10, .NumTombstones = 3};
  // {1, 2} alone leave [0, 60) unfilled and wait; they are planned once block 3 fills the window
  // or a later block, such as 60 to 80, shows that the window is past. Smaller windows go first:
  // 4, 5 and 6 fill [60, 120) before anything wider is merged. Three tombstones on ten series get
  // the block of width 720 rewritten alone, but not the one of width 30.
  const std::vector<Case> cases = {
      {{metaRange("1", 0, 20)}, {}},
      {{metaRange("1", 0, 20), metaRange("2", 20, 40)}, {}},
      {{metaRange("1", 0, 20), metaRange("2", 20, 40), metaRange("3", 40, 60)}, {"1", "2", "3"}},
      {{metaRange("1", 0, 20), metaRange("2", 20, 40), metaRange("3", 60, 80)}, {"1", "2"}},
      {{metaRange("1", 0, 20), metaRange("2", 20, 40), metaRange("3", 40, 60), metaRange("4", 60, 120),
        metaRange("5", 120, 180)},
       {"1", "2", "3"}},
      {{metaRange("2", 20, 40), metaRange("4", 60, 120), metaRange("5", 120, 180), metaRange("6", 720, 960)},
       {"2", "4", "5"}},
      {{metaRange("1", 0, 60), metaRange("4", 60, 80), metaRange("5", 80, 100), metaRange("6", 100, 120)},
       {"4", "5", "6"}},
      {{metaRange("1", 0, 720, tenSeriesThreeStones)}, {"1"}},
      {{metaRange("1", 0, 30, tenSeriesThreeStones)}, {}},
      {{metaRange("1", 0, 720, BlockStats{})}, {}},
  };
  // One compactor serves the whole table, so a plan must not depend on the calls before it.
  for (size_t i = 0; i < cases.size(); i++) {
    auto res = (*c)->plan(cases[i].metas);
    require::NoError(t, res ? Error() : res.error());
    require::Equal(t, cases[i].expected, *res, "test case %d", i);
  }
}

}  // namespace quildra
