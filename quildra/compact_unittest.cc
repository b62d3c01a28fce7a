/*
 * Exercises the compactor from its planning helpers up to whole blocks on disk. The first tests
 * call the range, split, plan and meta functions on values made in memory. The CompactTest fixture
 * then writes source blocks under src_, or uses in-memory and head readers, runs Compact, Write or
 * write into dest_, and reads the result back through ReadOnlyBlock, which expects exactly one
 * entry there. Metrics are read from the registry the fixture's compactor was built with. The last
 * tests cover commits that land during a write, and what remains after a failure.
 */
#include "quildra/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "quildra/block.h"
#include "quildra/block_testutil.h"
#include "quildra/files.h"
#include "quildra/head.h"
#include "velmora/registry.h"

namespace quildra {
namespace {

// Arguments are the smallest range, the number of ranges and the factor between neighbours: 20, 20
// * 10 = 200, 200 * 10 = 2000. A count of 0 gives an empty list, which NewLeveledCompactor
// refuses.
TEST(ExponentialBlockRanges, GrowsByTheStep) {
  EXPECT_EQ(ExponentialBlockRanges(20, 3, 10), (std::vector<int64_t>{20, 200, 2000}));
  EXPECT_EQ(ExponentialBlockRanges(7200000, 3, 5), (std::vector<int64_t>{7200000, 36000000, 180000000}));
  EXPECT_TRUE(ExponentialBlockRanges(1, 0, 2).empty());
}

// The other tests pass a non-empty list, which is why they can dereference the result without
// looking at it first.
TEST(LeveledCompactor, RefusesNoRanges) {
  auto c = NewLeveledCompactor(nullptr, nullptr, {}, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "at least one range must be provided");
}

// Directory, id, sources and stats keep their defaults; a test that depends on them sets them
// itself.
dirMeta MetaOf(int64_t mint, int64_t maxt) {
  dirMeta dm;
  dm.meta.MinTime = mint;
  dm.meta.MaxTime = maxt;
  return dm;
}

TEST(SplitByRange, ExtremeTimesDoNotOverflow) {
  // The window of INT64_MIN starts below INT64_MIN (at -9223372036854775860), the one of INT64_MAX - 5
  // ends above INT64_MAX; both blocks fit their windows.
  auto groups = splitByRange({MetaOf(INT64_MIN, INT64_MIN + 5), MetaOf(INT64_MAX - 5, INT64_MAX)}, 60);
  // The upper block starts at 9223372036854775802, inside the window that starts at
  // 9223372036854775800. That window's end, 9223372036854775860, does not fit an int64_t, so
  // comparing the block's end with a computed window end would overflow.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0][0].meta.MinTime, INT64_MIN);
  EXPECT_EQ(groups[1][0].meta.MaxTime, INT64_MAX);
  // A range of 0 has no windows to put a block in; the answer is no groups rather than a division
  // by zero.
  EXPECT_TRUE(splitByRange({MetaOf(0, 10)}, 0).empty());
}

TEST(Plan, TombstoneRatioThreshold) {
  auto c = *NewLeveledCompactor(nullptr, nullptr, {20, 60, 240}, nullptr);
  struct Case {
    uint64_t series, stones;
    bool planned;
  };
  // 1 tombstone per 10 series is 1/11 > 0.05; 1 per 20 is 1/21 < 0.05.
  for (Case k : {Case{10, 1, true}, Case{20, 1, false}, Case{0, 0, false}}) {
    // A single block offers nothing to merge with, so a non-empty plan can come just from its
    // tombstones. The last case, 0 of 0, is 0/1 with the same one added to the divisor.
    dirMeta dm = MetaOf(0, 60);
    dm.dir = "b";
    dm.meta.Stats.NumSeries = k.series;
    dm.meta.Stats.NumTombstones = k.stones;
    auto p = c->plan({dm});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(!p->empty(), k.planned) << k.series << "/" << k.stones;
  }
}

TEST(Plan, LeavesOutBlocksAlreadyMergedIntoAnother) {
  auto c = *NewLeveledCompactor(nullptr, nullptr, {20, 60, 240}, nullptr);
  // The constant seed yields the same ids on each run.
  std::mt19937_64 rng(3);
  auto ulid = [&] { return *ULID::New(1, rng); };
  // Three level-1 blocks merged into a level-2 one, whose compaction failed to delete the last two.
  std::vector<dirMeta> sources;
  // Block i covers [i * 20, i * 20 + 20), so the three fill [0, 60) and would be planned together.
  // Each names itself as its sole source, which is how a level-1 block looks.
  for (int64_t i = 0; i < 3; i++) {
    dirMeta dm = MetaOf(i * 20, i * 20 + 20);
    dm.meta.ulid = ulid();
    dm.meta.Compaction = {1, {dm.meta.ulid}};
    dm.dir = platform::Format("l1-%d", i);
    sources.push_back(dm);
  }
  dirMeta merged = MetaOf(0, 60);
  merged.meta.ulid = ulid();
  // The sources are what tells a leftover from fresh data: a block whose sources all appear among
  // another block's sources holds nothing that the other lacks.
  merged.meta.Compaction = {2, {sources[0].meta.ulid, sources[1].meta.ulid, sources[2].meta.ulid}};
  merged.dir = "l2";
  // A block merged from two of the sources (a compaction at a smaller range, undeleted as well).
  dirMeta partial = MetaOf(20, 60);
  partial.meta.ulid = ulid();
  partial.meta.Compaction = {2, {sources[1].meta.ulid, sources[2].meta.ulid}};
  partial.dir = "partial";

  // sources[0] is absent, as the one block whose deletion succeeded. The sources of partial, {1,
  // 2}, are contained in those of merged, {0, 1, 2}, so partial counts as a leftover just like the
  // two level-1 blocks, and merged has no partner left.
  auto p = c->plan({merged, sources[1], sources[2], partial});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->empty()) << "merging a leftover again would hold its samples twice: " << p->size();
  // Without the merged block, the sources are planned as usual.
  p = c->plan({sources[0], sources[1], sources[2]});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (std::vector<std::string>{"l1-0", "l1-1", "l1-2"}));
}

TEST(CompactBlockMetas, TakesOuterBoundsHighestLevelAndUnitedSortedSources) {
  // The ids differ in their last letter alone, so their sorted order, a, b, c, can be read off.
  ULID a = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRA");
  ULID b = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRB");
  ULID c = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXRC");
  BlockMeta m1, m2, m3;
  m1.MinTime = 0, m1.MaxTime = 10, m1.Compaction = {1, {c}};
  m2.MinTime = 10, m2.MaxTime = 20, m2.Compaction = {3, {a, c}};
  m3.MinTime = 20, m3.MaxTime = 30, m3.Compaction = {2, {b}};
  m3.Stats.NumSamples = 5;
  ULID uid = ULID::Now();
  // The metas go in by time, so the first gives the start and the last the end. The level is the
  // highest one plus one, 3 + 1 = 4, not the number of merges, and c, named by two blocks, is
  // listed once.
  BlockMeta got = compactBlockMetas(uid, {&m1, &m2, &m3});
  EXPECT_EQ(got.ulid, uid);
  EXPECT_EQ(got.MinTime, 0);
  EXPECT_EQ(got.MaxTime, 30);
  EXPECT_EQ(got.Compaction.Level, 4);
  EXPECT_EQ(got.Compaction.Sources, (std::vector<ULID>{a, b, c}));
  // The 5 samples of m3 are not carried over. Deletions may drop samples during the merge, so the
  // stats have to be counted while the block is written and start from zero.
  EXPECT_EQ(got.Stats, BlockStats{});
}

using testutil::ReadChunk;
using testutil::ReadSeries;
using testutil::Samples;
using testutil::Series;

// The name is the same throughout, so label sets sort by id. Expected series are listed in that
// order, whatever order the sources were written in.
labels::Labels L(const std::string& id) { return labels::FromStrings("__name__", "m", "id", id); }

// The entries of dir, by name.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(dir);
  EXPECT_TRUE(entries.has_value());
  for (const platform::DirEntry& e : entries.value_or(std::vector<platform::DirEntry>{}))
    names.push_back(e.name);
  // Directory listings come in no fixed order; sorting makes the result comparable. A failed
  // listing has already failed the test above and yields an empty list here.
  std::sort(names.begin(), names.end());
  return names;
}

// The source and output directories are separate, so that dest_ holds nothing but what the call
// under test left there. Each test gets fresh directories, a fresh registry and a fresh compactor.
class CompactTest : public ::testing::Test {
 protected:
  std::string Write(std::vector<Series> series, int64_t mint, int64_t maxt) {
    Result<std::string> d = testutil::WriteBlock(*compactor_, src_.path(), std::move(series), mint, maxt);
    // The streamed message is evaluated when the check fails and not otherwise, so error() is not
    // called on a good result. The same holds for the other checks that print an error.
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or("");
  }

  // The single block under dest: its meta and what it holds.
  std::pair<BlockMeta, std::vector<ReadSeries>> ReadOnlyBlock() {
    std::vector<std::string> names = Entries(dest_.path());
    EXPECT_EQ(names.size(), 1u);
    // Returns an empty meta and no series after a failed check, so the caller's own comparisons
    // still run without touching a missing block.
    if (names.size() != 1) return {};
    Result<std::shared_ptr<Block>> b = OpenBlock(dest_.Join(names[0]), nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    if (!b) return {};
    // A block's directory is named after its id; the merge tests rely on that when they parse
    // source ids from paths.
    EXPECT_EQ((*b)->String(), names[0]);
    auto series = testutil::ReadAll(**b);
    EXPECT_TRUE(series.has_value()) << series.error().message();
    // The series have been read out by now, so nothing returned depends on the block staying open.
    // An Error converts to true when it holds one, hence EXPECT_FALSE.
    EXPECT_FALSE((*b)->Close());
    return {(*b)->Meta(), series.value_or(std::vector<ReadSeries>{})};
  }

  // A family of the compactor's registry by name.
  const velmora::exposition::MetricFamily* Family(const velmora::GatherResult& g, const std::string& name) {
    // The pointer leads into g, so it must not be kept once g is assigned a new gather or
    // destroyed.
    for (const auto& f : g.families) {
      if (f.name() == name) return &f;
    }
    ADD_FAILURE() << "no family " << name;
    return nullptr;
  }

  platform::TestTempDir src_;
  platform::TestTempDir dest_;
  // Declared before compactor_, whose initializer reads reg_.get(). Members are destroyed in
  // reverse order, so the registry also outlives the compactor's destructor.
  std::shared_ptr<velmora::Registry> reg_ = velmora::NewRegistry();
  std::unique_ptr<LeveledCompactor> compactor_ =
      *NewLeveledCompactor(reg_.get(), nullptr, {20, 60, 240}, nullptr);
};

TEST_F(CompactTest, MergesBlocksInTheGivenOrderChainingSharedSeries) {
  // The nesting is series, then chunks, then {time, value} samples: a has two chunks in this
  // block, {1, 2} and {3}.
  const std::string d1 = Write({{L("a"), {{{1, 1}, {2, 2}}, {{3, 3}}}}, {L("b"), {{{5, 5}}}}}, 0, 10);
  const std::string d2 = Write({{L("a"), {{{11, 11}}}}, {L("c"), {{{12, 12}}}}}, 10, 20);
  const std::string d3 = Write({{L("a"), {{{21, 21}, {22, 22}}}}, {L("b"), {{{25, 25}}}}}, 20, 30);
  ASSERT_FALSE(compactor_->Compact(dest_.path(), {d1, d2, d3}));

  auto [meta, series] = ReadOnlyBlock();
  // Chunks are chained, not joined: a gets 2 + 1 + 1 = 4 of them, although together they hold just
  // 6 samples. With b's two chunks and c's one, that makes the 7 chunks and 9 samples in the
  // stats.
  EXPECT_EQ(series, (std::vector<ReadSeries>{
                        {L("a"),
                         {ReadChunk{1, 2, {{1, 1}, {2, 2}}}, ReadChunk{3, 3, {{3, 3}}},
                          ReadChunk{11, 11, {{11, 11}}}, ReadChunk{21, 22, {{21, 21}, {22, 22}}}}},
                        {L("b"), {ReadChunk{5, 5, {{5, 5}}}, ReadChunk{25, 25, {{25, 25}}}}},
                        {L("c"), {ReadChunk{12, 12, {{12, 12}}}}},
                    }));
  EXPECT_EQ(meta.MinTime, 0);
  EXPECT_EQ(meta.MaxTime, 30);
  EXPECT_EQ(meta.Stats, (BlockStats{.NumSamples = 9, .NumSeries = 3, .NumChunks = 7}));
  EXPECT_EQ(meta.Compaction.Level, 2);
  std::vector<ULID> sources;
  for (const std::string& d : {d1, d2, d3})
    sources.push_back(*platform::ParseULID(d.substr(d.rfind('/') + 1)));
  // Sources are kept sorted by id. Ids made within the same millisecond need not sort in the order
  // they were made, so the expected list is sorted too.
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(meta.Compaction.Sources, sources);
}

TEST_F(CompactTest, SharedSeriesTakeTheEarlierDirectoryFirst) {
  const std::string d1 = Write({{L("a"), {{{1, 1}}}}}, 0, 10);
  const std::string d2 = Write({{L("a"), {{{11, 11}}}}}, 10, 20);
  // Compact does not sort the directories. Passing d2 first puts the chunk at 11 before the one at
  // 1, so a caller that wants time order has to pass the blocks that way.
  ASSERT_FALSE(compactor_->Compact(dest_.path(), {d2, d1}));
  auto [meta, series] = ReadOnlyBlock();
  EXPECT_EQ(series, (std::vector<ReadSeries>{
                        {L("a"), {ReadChunk{11, 11, {{11, 11}}}, ReadChunk{1, 1, {{1, 1}}}}},
                    }));
  // The range is the first block's start to the last one's end, in the given order.
  EXPECT_EQ(meta.MinTime, 10);
  // The last directory given is d1, which ends at 10; d2's end of 20 does not count, and the range
  // comes out empty.
  EXPECT_EQ(meta.MaxTime, 10);
}

TEST_F(CompactTest, LevelIsTheHighestPlusOneAndSourcesAreUnitedOnceSorted) {
  // x sorts before y. Giving the metas explicit sources keeps the expected list independent of the
  // ids WriteBlock generates.
  const ULID x = *platform::ParseULID("01BX6V6TY06G5MFQ0GPH7EMXR0");
  const ULID y = *platform::ParseULID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  testutil::MemBlock m1({{L("a"), {{{1, 1}}}}});
  testutil::MemBlock m2({{L("a"), {{{11, 11}}}}});
  BlockMeta meta1, meta2;
  meta1.Compaction = {.Level = 1, .Sources = {y}};
  meta2.Compaction = {.Level = 2, .Sources = {y, x}};
  // y is a source of both blocks and must appear once in the result. The level is the higher of 1
  // and 2, plus one.
  auto d1 = testutil::WriteBlock(*compactor_, src_.path(), m1, meta1);
  auto d2 = testutil::WriteBlock(*compactor_, src_.path(), m2, meta2);
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  ASSERT_FALSE(compactor_->Compact(dest_.path(), {*d1, *d2}));
  auto [meta, series] = ReadOnlyBlock();
  EXPECT_EQ(meta.Compaction.Level, 3);
  EXPECT_EQ(meta.Compaction.Sources, (std::vector<ULID>{x, y}));
}

TEST_F(CompactTest, DeletedSamplesAreDroppedAndCutChunksReencoded) {
  const std::string d = Write(
      {
          // Every chunk inside one deleted interval: the series is not written.
          {L("gone"), {{{10, 1}, {20, 1}}, {{30, 1}, {40, 1}}}},
          // The first samples deleted: re-encoded, starting at the first sample kept.
          {L("head cut"), {{{10, 1}, {20, 2}, {30, 3}, {40, 4}}, {{50, 5}}}},
          // A hole in the middle of a chunk.
          {L("holed"), {{{10, 1}, {20, 2}, {30, 3}}}},
          // No sample survives two intervals, though the chunk lies inside neither: dropped.
          {L("emptied"), {{{10, 1}, {20, 1}}}},
          {L("kept"), {{{10, 1}, {20, 1}}}},
      },
      0, 100);
  {
    // Compact is given the path and opens the block by itself, so the deletions reach it through
    // what this Block stored in the directory. It is closed before that.
    std::shared_ptr<Block> b = *OpenBlock(d, nullptr);
    const auto del = [&](int64_t mint, int64_t maxt, const char* id) {
      // ASSERT_FALSE returns from the lambda, not from the test: a failed delete is recorded and
      // the remaining ones still run.
      ASSERT_FALSE(b->Delete(mint, maxt, {labels::NewEqualMatcher("id", id)}));
    };
    del(0, 100, "gone");
    del(0, 25, "head cut");
    del(15, 25, "holed");
    // The first interval removes the sample at 10 and the second the one at 20. Neither covers the
    // chunk's span from 10 to 20, so the check for a chunk inside one interval does not catch it;
    // re-encoding finds no sample left.
    del(5, 12, "emptied");
    del(18, 25, "emptied");
    ASSERT_FALSE(b->Close());
  }
  ASSERT_FALSE(compactor_->Compact(dest_.path(), {d}));

  auto [meta, series] = ReadOnlyBlock();
  EXPECT_EQ(series,
            (std::vector<ReadSeries>{
                {L("head cut"), {ReadChunk{30, 40, {{30, 3}, {40, 4}}}, ReadChunk{50, 50, {{50, 5}}}}},
                {L("holed"), {ReadChunk{10, 30, {{10, 1}, {30, 3}}}}},
                {L("kept"), {ReadChunk{10, 20, {{10, 1}, {20, 1}}}}},
            }));
  // 3 + 2 + 2 samples and 2 + 1 + 1 chunks. Series that lost their last sample are not counted.
  EXPECT_EQ(meta.Stats, (BlockStats{.NumSamples = 7, .NumSeries = 3, .NumChunks = 4}));
}

TEST_F(CompactTest, IntervalsOfASharedSeriesApplyToTheChunksOfBothBlocks) {
  // Intervals include both ends, so {20, 20} deletes the one sample at 20. They are keyed by
  // series reference, which is 1 for the only series of each block.
  testutil::MemBlock m1({{L("a"), {{{10, 1}, {20, 2}}}}}, {{1, Intervals{{20, 20}}}});
  testutil::MemBlock m2({{L("a"), {{{30, 3}, {40, 4}}}}}, {{1, Intervals{{40, 45}}}});
  BlockMeta meta;
  meta.Compaction.Level = 2;
  meta.ulid = ULID::Now();
  // write takes a meta whose id and level are already set; Compact and Write normally prepare it.
  // The merged series carries {20, 20} and {40, 45}, so a loses 20 from the first block's chunk
  // and 40 from the second's.
  ASSERT_FALSE(compactor_->write(dest_.path(), &meta, {&m1, &m2}));
  auto [got, series] = ReadOnlyBlock();
  EXPECT_EQ(series, (std::vector<ReadSeries>{
                        {L("a"), {ReadChunk{10, 10, {{10, 1}}}, ReadChunk{30, 30, {{30, 3}}}}},
                    }));
  EXPECT_EQ(got.Stats.NumSamples, 2u);
  // Readers opened on the sources must be closed by the time write returns.
  EXPECT_EQ(m1.OpenReaders() + m2.OpenReaders(), 0);
}

// The value of the only metric of a family.
double CounterValue(const velmora::exposition::MetricFamily* f) {
  // A missing family gives a value that no expected count equals, so the comparison fails instead
  // of dereferencing null.
  return f == nullptr ? -1 : f->metric(0).counter().value();
}
uint64_t HistogramCount(const velmora::exposition::MetricFamily* f) {
  return f == nullptr ? ~uint64_t{0} : f->metric(0).histogram().sample_count();
}

TEST_F(CompactTest, WriteKeepsTheRangeAsALevelOneBlockOfItsOwnSource) {
  // The source is in memory, so the compactor's metrics count just the runs this test starts.
  testutil::MemBlock head({
      {L("inside"), {{{100, 1}, {150, 2}}}},
      {L("straddles"), {{{90, 1}, {110, 2}}, {{180, 3}, {199, 4}, {200, 5}, {210, 6}}}},
      {L("touches end"), {{{200, 1}, {250, 2}}}},
      {L("before"), {{{10, 1}, {99, 2}}}},
  });
  // The range is half-open: 100 is kept and 200 is not. Of the straddling series, 90 is cut from
  // the first chunk, and 200 and 210 from the second. The last two series have no sample inside
  // and are not written.
  ASSERT_FALSE(compactor_->Write(dest_.path(), head, 100, 200));

  auto [meta, series] = ReadOnlyBlock();
  EXPECT_EQ(meta.MinTime, 100);
  EXPECT_EQ(meta.MaxTime, 200);
  EXPECT_EQ(meta.Compaction.Level, 1);
  // A block written from a head has no parent blocks, so it names itself; later merges collect
  // these ids as their sources.
  EXPECT_EQ(meta.Compaction.Sources, std::vector<ULID>{meta.ulid});
  EXPECT_EQ(
      series,
      (std::vector<ReadSeries>{
          {L("inside"), {ReadChunk{100, 150, {{100, 1}, {150, 2}}}}},
          {L("straddles"), {ReadChunk{110, 110, {{110, 2}}}, ReadChunk{180, 199, {{180, 3}, {199, 4}}}}},
      }));
  EXPECT_EQ(meta.Stats, (BlockStats{.NumSamples = 5, .NumSeries = 2, .NumChunks = 3}));
  EXPECT_EQ(head.OpenReaders(), 0);

  // A level-1 write observes every chunk it writes; a compaction counts as a run only.
  auto g = reg_->Gather();
  ASSERT_FALSE(g.err) << g.err.message();
  EXPECT_EQ(CounterValue(Family(g, "quildra_compactions_total")), 1);
  EXPECT_EQ(CounterValue(Family(g, "quildra_compactions_failed_total")), 0);
  EXPECT_EQ(HistogramCount(Family(g, "quildra_compaction_duration")), 1u);
  EXPECT_EQ(HistogramCount(Family(g, "quildra_compaction_chunk_size")), 3u);
  EXPECT_EQ(HistogramCount(Family(g, "quildra_compaction_chunk_samples")), 3u);
  EXPECT_EQ(HistogramCount(Family(g, "quildra_compaction_chunk_range")), 3u);
  // The spans are 150 - 100, 110 - 110 and 199 - 180. Chunks are observed after trimming: uncut,
  // the straddling ones would have added 20 and 30.
  EXPECT_EQ(Family(g, "quildra_compaction_chunk_range")->metric(0).histogram().sample_sum(), 50 + 0 + 19);

  const std::string block = dest_.Join(Entries(dest_.path())[0]);
  // The output goes to src_, which this test has not used, so dest_ keeps its single block. The
  // chunk size count stays at 3 afterwards because the merged block is above level 1.
  ASSERT_FALSE(compactor_->Compact(src_.path(), {block}));
  g = reg_->Gather();
  EXPECT_EQ(CounterValue(Family(g, "quildra_compactions_total")), 2);
  EXPECT_EQ(HistogramCount(Family(g, "quildra_compaction_chunk_size")), 3u);
}

TEST_F(CompactTest, WriteOfAHeadRangeLeavesTheNextWindowToTheHead) {
  // With a chunk range of 1000, the sample at 1000 opens a new chunk, so a gets one chunk up to
  // 999 and another from 1000.
  auto h = NewHead(nullptr, nullptr, nullptr, 1000);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  std::unique_ptr<Appender> app = (*h)->Appender();
  for (auto [id, t] : {std::pair{"a", 0}, {"a", 500}, {"a", 999}, {"a", 1000}, {"a", 1500}, {"b", 1000}}) {
    ASSERT_TRUE(app->Add(L(id), t, t).has_value());
  }
  ASSERT_FALSE(app->Commit());

  // The chunk that starts the next window touches the range's end: none of its samples is written.
  rangeHead r(h->get(), 0, 1000);
  ASSERT_FALSE(compactor_->Write(dest_.path(), r, 0, 1000));
  auto [meta, series] = ReadOnlyBlock();
  EXPECT_EQ(series,
            (std::vector<ReadSeries>{{L("a"), {ReadChunk{0, 999, {{0, 0}, {500, 500}, {999, 999}}}}}}));
  EXPECT_EQ(meta.Stats, (BlockStats{.NumSamples = 3, .NumSeries = 1, .NumChunks = 1}));

  // Everything up to and including the head's newest sample.
  platform::TestTempDir all;
  // The upper bound is exclusive, so the newest sample, at 1500, needs a bound of 1501. That gives
  // all 6 samples, 5 of a and 1 of b.
  ASSERT_FALSE(compactor_->Write(all.path(), **h, (*h)->MinTime(), (*h)->MaxTime() + 1));
  auto blocks = blockDirs(all.path());
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 1u);
  auto b = OpenBlock((*blocks)[0], nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->Meta().Stats.NumSamples, 6u);
  EXPECT_FALSE((*b)->Close());
}

// A head read for writing a block while a commit lands between a series' chunk metas and its chunks:
// the commit follows the reading of each series' metas.
class commitAfterSeries final : public BlockReader {
 public:
  // Keeps references, so b and h must outlive it. h has to be the head that b reads from, since
  // the references seen in the index are used to append to it.
  commitAfterSeries(BlockReader& b, Head& h, int64_t t) : b_(b), h_(h), t_(t) {}

  Result<std::unique_ptr<ChunkReader>> Chunks() override { return b_.Chunks(); }
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override { return b_.Tombstones(); }
  Result<std::unique_ptr<IndexReader>> Index() override {
    Result<std::unique_ptr<IndexReader>> ir = b_.Index();
    if (!ir) return ir;
    // Just the index is wrapped. Chunks and tombstones come straight from b_, so the chunks loaded
    // after a Series call already contain the committed sample.
    return std::unique_ptr<IndexReader>(std::make_unique<index>(std::move(*ir), h_, t_));
  }

 private:
  class index final : public IndexReader {
   public:
    index(std::unique_ptr<IndexReader> ir, Head& h, int64_t t) : ir_(std::move(ir)), h_(h), t_(t) {}
    Error Close() override { return ir_->Close(); }
    Result<std::vector<std::vector<std::string>>> LabelIndices() const override { return ir_->LabelIndices(); }
    Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
      return ir_->LabelValues(names);
    }
    Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                        std::string_view value) const override {
      return ir_->Postings(name, value);
    }
    Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
      // The inner reader fills chks first; committing before that would put the late sample into
      // the meta and test nothing.
      Error err = ir_->Series(ref, lset, chks);
      if (!err) {
        // Commits on the calling thread, which puts the sample between metas and chunks on every
        // run, without depending on thread timing. The value -1 differs from the 1 of the other
        // samples, so it would stand out in the block.
        std::unique_ptr<Appender> app = h_.Appender();
        EXPECT_FALSE(app->AddFast(ref, t_, -1));
        EXPECT_FALSE(app->Commit());
      }
      return err;
    }
    std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
      return ir_->SortedPostings(std::move(p));
    }
    Result<StringSet> Symbols() const override { return ir_->Symbols(); }

   private:
    std::unique_ptr<IndexReader> ir_;
    Head& h_;
    int64_t t_;
  };

  BlockReader& b_;
  Head& h_;
  int64_t t_;
};

// The open chunk takes a sample above the written range after its meta was read (persisting a range
// seals only below its end; a snapshot of the whole head seals nothing): the block holds what the meta
// described, less what deletions cut from it, inside its range, also at the ends of the time line; the
// late sample stays in the head alone.
TEST_F(CompactTest, ASampleCommittedWhileTheHeadIsWrittenStaysOutOfTheBlock) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    const char* name;
    bool whole;                  // the whole head, as a snapshot writes it; else the range [mint, maxt)
    std::vector<int64_t> times;  // committed before the write
    std::optional<std::pair<int64_t, int64_t>> deleted;
    // For a whole head, maxt is not used: the upper bound comes from the head's newest sample.
    // mint is passed to Write in either case.
    int64_t mint, maxt;
    int64_t late;               // committed after the metas were read
    std::vector<int64_t> want;  // in the block
  } cases[] = {
      {"range, late sample above the range", false, {100, 500}, std::nullopt, 0, 1000, 1200, {100, 500}},
      {"range, late sample at the range's end", false, {100, 500}, std::nullopt, 0, 1000, 1000, {100, 500}},
      {"whole head, late sample above the newest", true, {100, 500}, std::nullopt, 0, 0, 600, {100, 500}},
      {"deletion cuts the open chunk", false, {100, 300, 500}, {{250, 350}}, 0, 1000, 1200, {100, 500}},
      {"deletion covers the meta's end", false, {100, 300, 500}, {{450, 2000}}, 0, 1000, 1000, {100, 300}},
      {"sample at the range's last time", false, {100, 999}, std::nullopt, 0, 1000, 1000, {100, 999}},
      {"lowest times", false, {kMin + 1, kMin + 2}, std::nullopt, kMin, kMin + 1000, kMin + 1000,
       {kMin + 1, kMin + 2}},
      {"largest times", false, {kMax - 2, kMax - 1}, std::nullopt, kMax - 500, kMax, kMax, {kMax - 2, kMax - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir dest;
    auto h = NewHead(nullptr, nullptr, nullptr, 1000);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    std::unique_ptr<Appender> app = (*h)->Appender();
    for (int64_t t : c.times) ASSERT_TRUE(app->Add(L("a"), t, 1));
    ASSERT_FALSE(app->Commit());
    if (c.deleted) {
      ASSERT_FALSE((*h)->Delete(c.deleted->first, c.deleted->second, {labels::NewEqualMatcher("id", "a")}));
    }

    rangeHead r(h->get(), c.mint, c.maxt);
    BlockReader& src = c.whole ? static_cast<BlockReader&>(**h) : r;
    // Taken before the write. With samples at 100 and 500 the bound is 501; asked for after the
    // late commit, the head would answer 600 and the bound would let that sample in.
    const int64_t maxt = c.whole ? (*h)->MaxTime() + 1 : c.maxt;
    commitAfterSeries racing(src, **h, c.late);
    ASSERT_FALSE(compactor_->Write(dest.path(), racing, c.mint, maxt));

    auto dirs = blockDirs(dest.path());
    ASSERT_TRUE(dirs.has_value());
    ASSERT_EQ(dirs->size(), 1u);
    auto b = OpenBlock((*dirs)[0], nullptr);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    auto series = testutil::ReadAll(**b);
    ASSERT_TRUE(series.has_value()) << series.error().message();
    // The chunk's bounds must be those of the samples kept: with 300 and 500 left of a deletion's
    // edge and inside it, the block's chunk ends at 300, not at the 500 its meta first named.
    ReadChunk want{c.want.front(), c.want.back(), {}};
    for (int64_t t : c.want) want.samples.push_back({t, 1});
    EXPECT_EQ(*series, (std::vector<ReadSeries>{{L("a"), {want}}}));
    EXPECT_EQ((*b)->Meta().Stats.NumSamples, c.want.size());
    EXPECT_FALSE((*b)->Close());
    // The head has taken the late sample.
    EXPECT_EQ((*h)->MaxTime(), c.late);
  }
}

TEST_F(CompactTest, FailedWriteLeavesNoDirectoryAndCountsTheFailure) {
  testutil::MemBlock head({{L("a"), {{{1, 1}}}}, {L("b"), {{{2, 2}}, {{3, 3}}}}});
  // 2 << 16 | 1 is 131073, the chunk reference named in the expected message. It belongs to b, the
  // second series, so the write fails after a has been merged.
  head.FailChunk(2ull << 16 | 1);
  Error err = compactor_->Write(dest_.path(), head, 0, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "write compaction: iterate compaction set: chunk 131073 not found: injected chunk failure");
  // The partly written block must be gone as well, not just lack its final name.
  EXPECT_TRUE(Entries(dest_.path()).empty());
  EXPECT_EQ(head.OpenReaders(), 0);

  auto g = reg_->Gather();
  // A failed run counts in both metrics, so the total is the number of runs started, not of those
  // that succeeded.
  EXPECT_EQ(CounterValue(Family(g, "quildra_compactions_total")), 1);
  EXPECT_EQ(CounterValue(Family(g, "quildra_compactions_failed_total")), 1);
}

TEST_F(CompactTest, CompactOfAMissingOrDamagedBlockFailsAndClosesTheOpenedOnes) {
  const std::string good = Write({{L("a"), {{{1, 1}}}}}, 0, 10);
  const std::string bad = Write({{L("a"), {{{11, 1}}}}}, 10, 20);
  // The good block comes first in the list and is already open when this meta is refused, so the
  // error path has something to close.
  ASSERT_FALSE(platform::WriteFile(platform::JoinPath(bad, "meta.json"), "{\"version\": 2}"));

  Error err = compactor_->Compact(dest_.path(), {good, bad});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), platform::JoinPath(bad, "meta.json") + ": unexpected meta file version 2");
  // The name is a valid block id, but no such directory exists. An empty list of directories is an
  // error too, and none of the three calls may leave anything in dest_.
  EXPECT_TRUE(compactor_->Compact(dest_.path(), {good, src_.Join("01BX6V6TY06G5MFQ0GPH7EMXR0")}));
  EXPECT_TRUE(compactor_->Compact(dest_.path(), {}));
  EXPECT_TRUE(Entries(dest_.path()).empty());

  // Nothing of the good block stays mapped.
  std::ifstream maps("/proc/self/maps");
  // Linux lists each file mapping of the process here with its path. A line that contains the good
  // block's directory would mean that a failed Compact still holds one of its files.
  for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find(good), std::string::npos) << line;
}

}  // namespace
}  // namespace quildra
