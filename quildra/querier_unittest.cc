/*
 * Tests the read path from index postings up to merged query results, by comparing what sets and
 * iterators yield with literal expectations or a simple model. Small builders turn label maps and
 * sample lists into series, chunk metas and in-memory index and chunk readers. These feed the
 * stages one at a time: chunk selection, chunk loading, sample iteration, then a block querier and
 * the querier that joins several blocks. Stages report failure through Err after Next or Seek
 * returns false, so tests check both. The last group tests the substitutes themselves, since the
 * other results depend on them.
 */
#include "quildra/querier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quildra/_test/support/query_mocks.h"
#include "quildra/errors.h"
#include "quildra/multi_error.h"
#include "quildra/querier_internal.h"
#include "quildra/series_set_internal.h"

namespace quildra {
namespace {

using samples = std::vector<sample>;
using labelMap = std::map<std::string, std::string>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Reads the iterator to its end, so a second drain of the same object finds nothing more. An
// iterator without samples expands to an absent value, which value_or turns into an empty list
// that compares equal to samples{}.
samples drain(SeriesIterator& it) {
  auto [res, err] = expandSeriesIterator(it);
  EXPECT_FALSE(err) << err.message();
  return res.value_or(samples{});
}

// Every series of s: its label set and samples. Requires no error.
std::vector<std::pair<labels::Labels, samples>> drainSet(SeriesSet& s) {
  // Labels and samples are copied out at each step, so the result stays usable after the set and
  // its readers are gone.
  std::vector<std::pair<labels::Labels, samples>> res;
  while (s.Next()) res.emplace_back(s.At()->Labels(), drain(*s.At()->Iterator()));
  EXPECT_FALSE(s.Err()) << s.Err().message();
  return res;
}

// A set that yields nothing and fails with err.
std::unique_ptr<SeriesSet> failingSet(Error err) {
  auto s = std::make_unique<mockSeriesSet>();
  s->next = [] { return false; };
  // The callback returns a reference, so the null pointer it refers to needs static storage; a
  // local would be gone when the caller looks at it.
  s->series = []() -> const std::shared_ptr<Series>& {
    static const std::shared_ptr<Series> kNone;
    return kNone;
  };
  // The error is captured by value because the callback runs after this function has returned.
  s->err = [err] { return err; };
  return s;
}

// An iterator that yields nothing and fails with err.
class failingIterator final : public SeriesIterator {
 public:
  explicit failingIterator(Error err) : err_(std::move(err)) {}
  // The pair is a filler: Next and Seek both return false, so the iterator has no current sample
  // to report.
  std::pair<int64_t, double> At() const override { return {0, 0}; }
  Error Err() const override { return err_; }
  bool Next() override { return false; }
  bool Seek(int64_t) override { return false; }

 private:
  Error err_;
};

// Wraps one iterator as a series. Each call of Iterator hands out the same object, so its position
// is shared; that does no harm for failingIterator, which has no position.
std::shared_ptr<Series> iteratorSeries(std::shared_ptr<SeriesIterator> it) {
  auto s = std::make_shared<mockSeries>();
  s->iterator = [it] { return it; };
  return s;
}

// ---- merged and chained series ----

std::unique_ptr<SeriesSet> emptySet() { return newListSeriesSet(std::vector<std::shared_ptr<Series>>{}); }

TEST(MergedSeriesSetTest, EmptyAndOneSidedInputs) {
  EXPECT_TRUE(drainSet(*newMergedSeriesSet(emptySet(), emptySet())).empty());
  // The merge treats its two inputs as distinct sides, so the lone series is tried on each of
  // them. The sets are built inside the loop because the merge takes ownership of them.
  for (bool oneFirst : {true, false}) {
    auto one = newListSeriesSet({newSeries({{"a", "1"}}, {{1, 1}})});
    auto m = oneFirst ? newMergedSeriesSet(std::move(one), emptySet())
                      : newMergedSeriesSet(emptySet(), std::move(one));
    auto res = drainSet(*m);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].first, labels::FromStrings("a", "1"));
    EXPECT_EQ(res[0].second, (samples{{1, 1}}));
  }
}

TEST(MergedSeriesSetTest, OrdersByCompareInEitherInputOrder) {
  const labels::Labels a = labels::FromStrings("a", "1");
  // This label set extends the previous one by a pair, and the shorter set is expected first:
  // {a=1} comes before {a=1, b=2}, whichever side supplies it.
  const labels::Labels ab = labels::FromStrings("a", "1", "b", "2");
  for (bool swap : {false, true}) {
    auto x = newListSeriesSet({newSeries({{"a", "1"}}, {})});
    auto y = newListSeriesSet({newSeries({{"a", "1"}, {"b", "2"}}, {})});
    auto m = swap ? newMergedSeriesSet(std::move(y), std::move(x))
                  : newMergedSeriesSet(std::move(x), std::move(y));
    auto res = drainSet(*m);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].first, a);
    EXPECT_EQ(res[1].first, ab);
  }
}

// The merged set keeps its current series after its input moved on.
TEST(MergedSeriesSetTest, CurrentSeriesOutlivesTheInputsStep) {
  auto m = newMergedSeriesSet(
      newListSeriesSet({newSeries({{"a", "1"}}, {{1, 1}}), newSeries({{"a", "2"}}, {{2, 2}})}), emptySet());
  ASSERT_TRUE(m->Next());
  // Holding the shared pointer across the next step is the point here: it must still refer to a=1
  // with sample 1, and not to the series a=2 that the input has moved to.
  std::shared_ptr<Series> first = m->At();
  ASSERT_TRUE(m->Next());
  EXPECT_EQ(first->Labels(), labels::FromStrings("a", "1"));
  EXPECT_EQ(drain(*first->Iterator()), (samples{{1, 1}}));
}

TEST(MergedSeriesSetTest, ErrorOfEitherSideStopsTheMergeAndASideWins) {
  const Error ea = Error::New("a failed"), eb = Error::New("b failed");

  // The left side has a series ready, yet the first Next is already false. A failure on one side
  // ends the set before anything from the other is handed out.
  auto m = newMergedSeriesSet(newListSeriesSet({newSeries({{"a", "1"}}, {})}), failingSet(eb));
  EXPECT_FALSE(m->Next());
  EXPECT_EQ(m->Err(), eb);

  // With both sides failed a single error is reported, that of the first argument.
  m = newMergedSeriesSet(failingSet(ea), failingSet(eb));
  EXPECT_FALSE(m->Next());
  EXPECT_EQ(m->Err(), ea);
}

TEST(ChainedSeriesIteratorTest, IteratesEachSeriesInTurnAndSeeksBackThroughFreshIterators) {
  // The middle series is empty, so the third Next has to step over it: the calls land on 1, 2 and
  // then 5.
  auto it =
      newChainedSeriesIterator({newSeries({}, {{1, 1}, {2, 2}}), newSeries({}, {}), newSeries({}, {{5, 5}})});
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->At(), (std::pair<int64_t, double>{5, 5}));
  // The current series is sought through a fresh iterator: an earlier target is found again.
  ASSERT_TRUE(it->Seek(5));
  EXPECT_EQ(it->At().first, 5);
  // No sample lies at or after 6. Running out is a plain false, and Err stays empty.
  EXPECT_FALSE(it->Seek(6));
  EXPECT_FALSE(it->Err());
}

TEST(ChainedSeriesIteratorTest, AnErrorEndsTheChain) {
  const Error err = Error::New("broken");
  // The failing series sits between two good ones. Sample 1 comes out, then the chain stops with
  // the error, and sample 5 behind the failure is not reached.
  auto it = newChainedSeriesIterator({newSeries({}, {{1, 1}}),
                                      iteratorSeries(std::make_shared<failingIterator>(err)),
                                      newSeries({}, {{5, 5}})});
  EXPECT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err(), err);

  // A series that fails while seeking is not passed over silently.
  auto sk = newChainedSeriesIterator(
      {iteratorSeries(std::make_shared<failingIterator>(err)), newSeries({}, {{5, 5}})});
  // Sample 5 in the second series would satisfy the target 3. Returning it would hide that the
  // first series might have held an earlier match, so the seek must fail instead.
  EXPECT_FALSE(sk->Seek(3));
  EXPECT_EQ(sk->Err(), err);
}

TEST(ChainedSeriesIteratorTest, EmptyListYieldsNothing) {
  auto it = newChainedSeriesIterator({});
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Seek(0));
  EXPECT_FALSE(it->Err());
}

// ---- chunk series iterator ----

std::vector<ChunkMeta> chunksOf(const std::vector<samples>& lists) {
  // Builds one chunk per list and keeps empty lists as chunks without samples, so a test controls
  // exactly where chunk borders and gaps fall.
  std::vector<ChunkMeta> res;
  for (const samples& l : lists) res.push_back(chunkFromSamples(l));
  return res;
}

// The model that the chunk iterator is compared with: it looks at each sample alone and ignores
// chunk borders. Both time bounds are inclusive, and an inverted range such as [6, 3] lets nothing
// through.
samples filtered(const std::vector<samples>& lists, int64_t mint, int64_t maxt, const Intervals& dranges) {
  samples res;
  for (const samples& l : lists) {
    for (const sample& s : l) {
      // A sample counts as an interval of one point, so it is deleted when [t, t] lies inside one
      // of the deleted intervals.
      const bool deleted = Interval{s.t, s.t}.isSubrange(dranges);
      if (mint <= s.t && s.t <= maxt && !deleted) res.push_back(s);
    }
  }
  return res;
}

// Next yields exactly the samples inside [mint, maxt] and outside the deleted intervals, whatever the
// layout of the chunks.
TEST(ChunkSeriesIteratorTest, NextClampsToTheRangeAndSkipsDeletedSamples) {
  // Empty chunks stand at the start, in the middle and at the end, so the iterator has to step
  // over them in each position. The times leave gaps, such as 4 between two chunks and 10 to 11
  // inside one.
  const std::vector<samples> data = {{}, {{1, 1}, {2, 2}, {3, 3}}, {}, {{5, 5}, {6, 6}}, {{9, 9}, {12, 12}},
                                     {}};
  struct {
    int64_t mint, maxt;
    Intervals dranges;
  } cases[] = {
      {kMin, kMax, {}},
      {2, 6, {}},
      {4, 4, {}},
      {3, 9, {}},
      {13, kMax, {}},
      {kMin, 0, {}},
      {kMin, kMax, {{2, 5}}},
      {1, 9, {{6, 100}}},
      {0, 12, {{0, 3}, {9, 12}}},
      {6, 3, {}},
  };
  // Two traces: the range [4, 4] falls into the gap between 3 and 5 and yields nothing, while [0,
  // 12] with {0, 3} and {9, 12} deleted leaves samples 5 and 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Format("[%d, %d] deleted %d", c.mint, c.maxt, c.dranges.size()));
    auto it = newChunkSeriesIterator(chunksOf(data), c.dranges, c.mint, c.maxt);
    EXPECT_EQ(drain(*it), filtered(data, c.mint, c.maxt, c.dranges));
  }
}

TEST(ChunkSeriesIteratorTest, SeekIsNeverTruePastMaxt) {
  // Samples 1 and 10 share a chunk. The first one at or after 3 is 10, which lies past maxt 5, so
  // the seek must report false although the chunk holds a candidate.
  auto it = newChunkSeriesIterator(chunksOf({{{1, 1}, {10, 10}}}), {}, 0, 5);
  EXPECT_FALSE(it->Seek(3));

  // The same samples in two chunks: now the candidate 10 is found only by moving on to another
  // chunk, and the limit must hold there too.
  auto it2 = newChunkSeriesIterator(chunksOf({{{1, 1}}, {{10, 10}}}), {}, 0, 5);
  EXPECT_FALSE(it2->Seek(3));
}

TEST(ChunkSeriesIteratorTest, SeekGoesOnWhenTheRestOfAChunkIsDeletedOrEmpty) {
  // Seeking 3 picks the first chunk, whose samples 3 and 4 are both deleted. The seek has to
  // continue into the second chunk and land on 6 rather than give up.
  auto it = newChunkSeriesIterator(chunksOf({{{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{6, 6}, {7, 7}}}), {{3, 4}},
                                   kMin, kMax);
  ASSERT_TRUE(it->Seek(3));
  EXPECT_EQ(it->At().first, 6);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->At().first, 7);
  EXPECT_FALSE(it->Next());

  // A chunk whose meta claims a later end than its samples reach.
  std::vector<ChunkMeta> metas = chunksOf({{{1, 1}}, {{8, 8}}});
  // The end time 5 makes this chunk look like the one to search for target 4, but its single
  // sample is at 1. The seek must go on to the next chunk and find 8.
  metas[0].MaxTime = 5;
  auto it2 = newChunkSeriesIterator(metas, {}, kMin, kMax);
  ASSERT_TRUE(it2->Seek(4));
  EXPECT_EQ(it2->At().first, 8);
}

TEST(ChunkSeriesIteratorTest, SeekBelowMintLandsOnTheFirstSampleInRange) {
  auto it = newChunkSeriesIterator(chunksOf({{{1, 1}, {2, 2}}, {{4, 4}}}), {}, 3, 10);
  // The target lies far below mint 3, so it must not expose samples 1 and 2, which are in the
  // chunks but out of range. The first one allowed is 4.
  ASSERT_TRUE(it->Seek(kMin));
  EXPECT_EQ(it->At().first, 4);
  // Target 11 lies above maxt 10, so no sample could satisfy it.
  EXPECT_FALSE(it->Seek(11));
}

TEST(ChunkSeriesIteratorTest, EmptyChunkListYieldsNothing) {
  auto it = newChunkSeriesIterator({}, {}, kMin, kMax);
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Seek(0));
  EXPECT_FALSE(it->Err());
}

TEST(ChunkSeriesIteratorTest, ABrokenChunkEndsTheIterationWithItsError) {
  const std::vector<uint8_t> bytes = {0x00};  // shorter than a sample count
  auto pool = chunks::NewPool();
  auto broken = pool->Get(chunks::EncXOR, bytes);
  // The pool hands out a chunk for these bytes without complaint; the damage shows only once the
  // samples are iterated.
  ASSERT_TRUE(broken.has_value());

  // The empty middle list merely reserves a slot for the broken chunk. Its times 2 to 3 keep the
  // metas in time order and make Seek(2) choose it.
  std::vector<ChunkMeta> metas = chunksOf({{{1, 1}}, {}, {{9, 9}}});
  metas[1].Chunk = *broken;
  metas[1].MinTime = 2;
  metas[1].MaxTime = 3;
  auto it = newChunkSeriesIterator(metas, {}, kMin, kMax);
  // The good chunk before the damage still yields its sample 1. The second Next meets the broken
  // chunk and stops, so sample 9 is not reached.
  EXPECT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());
  // The root cause is compared, which leaves the iterator free to wrap the error with more
  // context.
  EXPECT_EQ(platform::Cause(it->Err()), chunks::ErrCorruptChunk);

  auto sk = newChunkSeriesIterator(metas, {}, kMin, kMax);
  EXPECT_FALSE(sk->Seek(2));
  EXPECT_EQ(platform::Cause(sk->Err()), chunks::ErrCorruptChunk);
}

TEST(ChunkSeriesIteratorTest, AMetaWithoutItsChunkFailsInsteadOfCrashing) {
  auto it = newChunkSeriesIterator({ChunkMeta{.Ref = 7, .Chunk = nullptr, .MinTime = 1, .MaxTime = 2}}, {},
                                   kMin, kMax);
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err().message(), "chunk 7 not loaded");
}

// ---- base and populated chunk series ----

ChunkMeta meta(uint64_t ref, int64_t mint, int64_t maxt) {
  // The chunk stays null because metas from the index carry just a reference and times; attaching
  // the data is the job of the populated series set.
  return ChunkMeta{.Ref = ref, .Chunk = nullptr, .MinTime = mint, .MaxTime = maxt};
}

// Three series that differ in label b: series 1 lacks it, series 2 has it with an empty value,
// series 3 has it set to x. Tests add tombstones to the public member before calling read.
struct baseFixture {
  mockIndex index = newMockIndex();
  std::unique_ptr<memTombstones> tombstones = newEmptyTombstoneReader();

  baseFixture() {
    (void)index.AddSeries(1, labels::FromStrings("a", "1"),
                          std::vector<ChunkMeta>{meta(11, 0, 9), meta(12, 10, 19)});
    (void)index.AddSeries(2, labels::FromStrings("a", "1", "b", ""), std::vector<ChunkMeta>{meta(21, 0, 9)});
    (void)index.AddSeries(3, labels::FromStrings("a", "1", "b", "x"), std::vector<ChunkMeta>{meta(31, 0, 9)});
  }

  std::vector<std::pair<labels::Labels, std::vector<uint64_t>>> read(std::vector<uint64_t> refs,
                                                                     std::vector<std::string> absent,
                                                                     Error* err) {
    // The set gets plain pointers to the fixture's index and tombstones, so it must not outlive
    // the fixture; here it ends with this call.
    baseChunkSeries s(newListPostings(std::move(refs)), &index, tombstones.get(), std::move(absent));
    std::vector<std::pair<labels::Labels, std::vector<uint64_t>>> res;
    while (s.Next()) {
      // The third element is ignored, as these tests look just at which chunks remain.
      auto [lset, chks, _] = s.At();
      std::vector<uint64_t> crefs;
      for (const ChunkMeta& c : chks) crefs.push_back(c.Ref);
      res.emplace_back(lset, crefs);
    }
    *err = s.Err();
    // Series read before a failure are returned along with the error, so a test can check how far
    // the set got.
    return res;
  }
};

TEST(BaseChunkSeriesTest, AbsentNamesSkipSeriesWithANonEmptyValue) {
  baseFixture f;
  Error err;
  // An empty value counts as absent: series 1 and 2 pass, while series 3 with b=x is dropped.
  auto res = f.read({1, 2, 3}, {"b"}, &err);
  EXPECT_FALSE(err);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].first, labels::FromStrings("a", "1"));
  EXPECT_EQ(res[1].first, labels::FromStrings("a", "1", "b", ""));
}

TEST(BaseChunkSeriesTest, DropsOnlyChunksWhollyInsideADeletedInterval) {
  baseFixture f;
  f.tombstones->add(1, {0, 12});  // covers chunk 11, cuts into chunk 12
  f.tombstones->add(2, {0, 9});   // covers the only chunk
  Error err;
  auto res = f.read({1, 2}, {}, &err);
  EXPECT_FALSE(err);
  ASSERT_EQ(res.size(), 2u);
  // The deletion 0 to 12 covers chunk 11 (0 to 9) fully but chunk 12 (10 to 19) just in part.
  // Chunk 12 has to stay, since its samples from 13 on are still live.
  EXPECT_EQ(res[0].second, std::vector<uint64_t>{12});
  EXPECT_TRUE(res[1].second.empty());  // still handed on; the populated set skips it
}

TEST(BaseChunkSeriesTest, IndexAndPostingsErrorsEndTheSet) {
  baseFixture f;
  Error err;
  // Reference 99 is not in the index. Series 1 was handed out before it; series 2 behind it is not
  // reached, as a failed lookup ends the set instead of being skipped.
  auto res = f.read({1, 99, 2}, {}, &err);
  EXPECT_EQ(res.size(), 1u);
  EXPECT_EQ(err, ErrNotFound);

  const Error perr = Error::New("postings failed");
  baseChunkSeries s(ErrPostings(perr), &f.index, f.tombstones.get(), {});
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Err(), perr);
}

struct populatedCase {
  const char* name;
  int64_t mint, maxt;
  std::vector<uint64_t> want;  // chunk references handed out; none means the series is skipped
};

TEST(PopulatedChunkSeriesTest, KeepsTheChunksThatOverlapTheRangeAndLoadsThem) {
  // The chunks adjoin without overlap and their times are inclusive at both ends. The range [4,
  // 15] therefore touches the last instant of chunk 1 and the first of chunk 4, and all four must
  // be kept.
  const std::vector<ChunkMeta> metas = {meta(1, 0, 4), meta(2, 5, 9), meta(3, 10, 14), meta(4, 15, 19)};
  mockChunkReader cr;
  // A separate chunk object per reference lets the pointer comparison below tell whether the right
  // one was attached.
  for (uint64_t r = 1; r <= 4; r++) cr.m[r] = chunks::NewXORChunk();

  const populatedCase cases[] = {
      {"all", kMin, kMax, {1, 2, 3, 4}},
      {"straddling both ends", 7, 12, {2, 3}},
      {"on the bounds", 4, 15, {1, 2, 3, 4}},
      {"inside one", 6, 7, {2}},
      {"before all", -10, -1, {}},
      {"after all", 20, 30, {}},
      {"inverted", 9, 5, {}},
  };
  for (const populatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    populatedChunkSeries p(
        std::make_unique<mockChunkSeriesSet>(std::vector<labels::Labels>{labels::FromStrings("a", "b")},
                                             std::vector<std::vector<ChunkMeta>>{metas}),
        &cr, c.mint, c.maxt);
    // A series left without chunks is passed over, and as it is the sole one the set ends. That is
    // not an error.
    if (c.want.empty()) {
      EXPECT_FALSE(p.Next());
      EXPECT_FALSE(p.Err());
      continue;
    }
    ASSERT_TRUE(p.Next());
    auto [lset, chks, _] = p.At();
    std::vector<uint64_t> got;
    for (const ChunkMeta& m : chks) {
      got.push_back(m.Ref);
      // Compares pointers, not contents: the meta must carry the very chunk that the reader holds
      // under its reference.
      EXPECT_EQ(m.Chunk, cr.m[m.Ref]);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(p.Next());
  }
}

TEST(PopulatedChunkSeriesTest, ALoadErrorEndsTheSet) {
  mockChunkReader cr;
  cr.m[1] = chunks::NewXORChunk();
  cr.m[3] = nullptr;  // a reader that answers without a chunk
  const std::vector<labels::Labels> l = {labels::FromStrings("a", "1"), labels::FromStrings("a", "2")};

  populatedChunkSeries missing(std::make_unique<mockChunkSeriesSet>(
                                   l, std::vector<std::vector<ChunkMeta>>{{meta(1, 0, 1)}, {meta(2, 0, 1)}}),
                               &cr, kMin, kMax);
  // The first series loads through reference 1. Reference 2 is not in the reader, so the set ends
  // at the second series with the reader's message.
  EXPECT_TRUE(missing.Next());
  EXPECT_FALSE(missing.Next());
  EXPECT_EQ(missing.Err().message(), "Chunk with ref not found");

  populatedChunkSeries null(
      std::make_unique<mockChunkSeriesSet>(std::vector<labels::Labels>{l[0]},
                                           std::vector<std::vector<ChunkMeta>>{{meta(3, 0, 1)}}),
      &cr, kMin, kMax);
  // The reader reports success but gives a null chunk. The set has to turn that into an error of
  // its own, otherwise a later stage would receive a meta without data.
  EXPECT_FALSE(null.Next());
  EXPECT_EQ(null.Err().message(), "chunk 3 not found");
}

// ---- postings selection and the block querier ----

// An index over mockIndex whose reads can be made to fail.
class faultyIndex final : public IndexReader {
 public:
  // Takes the mock by value, so the wrapper owns its data. The two error members are public and
  // empty by default; a test sets them before it hands the index to a querier, which then owns it.
  explicit faultyIndex(mockIndex ix) : ix_(std::move(ix)) {}

  Error Close() override { return ix_.Close(); }
  Result<std::vector<std::vector<std::string>>> LabelIndices() const override { return ix_.LabelIndices(); }
  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
    if (labelValuesErr) return platform::Fail(labelValuesErr);
    return ix_.LabelValues(names);
  }
  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override {
    if (postingsErr) return platform::Fail(postingsErr);
    return ix_.Postings(name, value);
  }
  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
    return ix_.Series(ref, lset, chks);
  }
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    return ix_.SortedPostings(std::move(p));
  }
  Result<StringSet> Symbols() const override { return ix_.Symbols(); }

  Error labelValuesErr;
  Error postingsErr;

 private:
  mockIndex ix_;
};

// Accepts values that end with a suffix: a matcher of neither built-in kind.
class suffixMatcher final : public labels::Matcher {
 public:
  suffixMatcher(std::string name, std::string suffix) : name_(std::move(name)), suffix_(std::move(suffix)) {}
  // An empty value is rejected unless the suffix is empty too, so with suffix "es" this does not
  // ask for absent labels: it accepts "yes" and refuses "no".
  bool Matches(std::string_view v) const override { return v.ends_with(suffix_); }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_, suffix_;
};

// Label b is missing, set, and empty across the first three rows, and label c has the values no
// and yes. This gives each kind of matcher both rows to accept and rows to reject.
const std::vector<seriesRow> kQueryData = {
    {{{"a", "1"}}, {{{1, 1}}}},
    {{{"a", "1"}, {"b", "x"}}, {{{1, 2}}}},
    {{{"a", "1"}, {"b", ""}}, {{{1, 3}}}},
    {{{"a", "2"}, {"c", "yes"}}, {{{1, 4}}}},
    {{{"c", "no"}}, {{{1, 5}}}},
};

// Builds fresh readers for each call because the querier takes them over. The set is drained while
// the querier is still alive, and just the labels are kept.
std::vector<labels::Labels> selectLabels(const Matchers& ms) {
  auto [ir, cr] = createIdxChkReaders(kQueryData);
  blockQuerier q(std::move(ir), std::move(cr), newEmptyTombstoneReader(), kMin, kMax);
  std::vector<labels::Labels> res;
  for (auto& [l, _] : drainSet(*q.Select(ms))) res.push_back(l);
  return res;
}

TEST(BlockQuerierTest, SelectsByEqualityPrefixAbsenceAndOtherMatchers) {
  using labels::FromStrings;
  using labels::NewEqualMatcher;
  using labels::NewPrefixMatcher;
  struct {
    const char* name;
    Matchers ms;
    std::vector<labels::Labels> want;
  } cases[] = {
      {"absent only", {NewEqualMatcher("b", "")}, {}},
      {"equal and absent",
       {NewEqualMatcher("a", "1"), NewEqualMatcher("b", "")},
       {FromStrings("a", "1"), FromStrings("a", "1", "b", "")}},
      {"empty prefix",
       {NewPrefixMatcher("c", "")},
       {FromStrings("a", "2", "c", "yes"), FromStrings("c", "no")}},
      {"prefix without match", {NewPrefixMatcher("c", "z")}, {}},
      {"prefix past every value", {NewPrefixMatcher("c", "yess")}, {}},
      {"other matcher", {std::make_shared<suffixMatcher>("c", "es")}, {FromStrings("a", "2", "c", "yes")}},
      {"unknown name", {NewEqualMatcher("zz", "1")}, {}},
      {"intersection",
       {NewPrefixMatcher("a", ""), NewEqualMatcher("c", "yes")},
       {FromStrings("a", "2", "c", "yes")}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the comparison below is the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectLabels(c.ms), c.want);
  }
}

TEST(BlockQuerierTest, IndexErrorsSurfaceThroughTheSet) {
  const Error err = Error::New("index broken");
  // Round 0 breaks the postings reads, round 1 the label values. The prefix matcher makes the
  // selection read the values of a, so each fault is met on the way.
  for (int which = 0; which < 2; which++) {
    auto [ir, cr] = createIdxChkReaders(kQueryData);
    // The index comes back behind its interface, so the cast recovers the mock, which is then
    // copied into the wrapper.
    auto fi = std::make_unique<faultyIndex>(*dynamic_cast<mockIndex*>(ir.get()));
    (which == 0 ? fi->postingsErr : fi->labelValuesErr) = err;
    blockQuerier q(std::move(fi), std::move(cr), newEmptyTombstoneReader(), kMin, kMax);
    // Select has no error result of its own: it still returns a set, whose first Next is false and
    // whose Err carries the cause.
    auto set = q.Select({labels::NewPrefixMatcher("a", ""), labels::NewEqualMatcher("c", "yes")});
    EXPECT_FALSE(set->Next());
    EXPECT_EQ(platform::Cause(set->Err()), err);
  }
}

TEST(BlockQuerierTest, LabelValues) {
  auto [ir, cr] = createIdxChkReaders(kQueryData);
  blockQuerier q(std::move(ir), std::move(cr), newEmptyTombstoneReader(), kMin, kMax);
  EXPECT_EQ(q.LabelValues("c"), (std::vector<std::string>{"no", "yes"}));
  // An unknown label name gives an empty list rather than an error.
  EXPECT_EQ(q.LabelValues("none"), std::vector<std::string>{});
  auto lf = q.LabelValuesFor("a", labels::Label{"b", "x"});
  ASSERT_FALSE(lf.has_value());
  EXPECT_EQ(lf.error().message(), "not implemented");
}

// Tuples that fail to read at one position.
class brokenTuples final : public StringTuples {
 public:
  brokenTuples(std::vector<std::string> v, int bad, Error err)
      : v_(std::move(v)), bad_(bad), err_(std::move(err)) {}
  Result<std::vector<std::string>> At(int i) const override {
    // Positions start at 0, so a bad position of -1 makes a list that reads without failure.
    if (i == bad_) return platform::Fail(err_);
    return std::vector<std::string>{v_[static_cast<size_t>(i)]};
  }
  int Len() const override { return static_cast<int>(v_.size()); }

 private:
  std::vector<std::string> v_;
  int bad_;
  Error err_;
};

TEST(TuplesByPrefixTest, FindsTheRunOfValuesWithThePrefix) {
  // The values must be ascending, since matches are taken as one unbroken run. For "ab" the run
  // covers positions 1 to 3; "abz" would belong between "abd" and "b", "0" before all values and
  // "c" after them, so those three find nothing.
  const std::vector<std::string> vals = {"a", "ab", "abc", "abd", "b", "ba"};
  struct {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"", vals}, {"ab", {"ab", "abc", "abd"}}, {"b", {"b", "ba"}}, {"abz", {}}, {"0", {}}, {"c", {}},
  };
  for (const auto& c : cases) {
    brokenTuples ts(vals, -1, Error());
    auto [got, err] = tuplesByPrefix(labels::PrefixMatcher("n", c.prefix), ts);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, c.want) << c.prefix;
  }
}

TEST(TuplesByPrefixTest, ReadErrors) {
  const std::vector<std::string> vals = {"a", "ab", "abc", "abd", "b"};
  const Error cause = Error::New("disk on fire");

  // While searching: no values, the position and count in the message, the cause kept.
  brokenTuples search(vals, 2, cause);
  auto [none, serr] = tuplesByPrefix(labels::PrefixMatcher("n", "ab"), search);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(serr.message(), "Failed to read tuple 2/5: disk on fire");
  EXPECT_EQ(platform::Cause(serr), cause);

  // While collecting: the values found so far and the error.
  brokenTuples collect(vals, 3, cause);
  auto [some, cerr] = tuplesByPrefix(labels::PrefixMatcher("n", "ab"), collect);
  EXPECT_EQ(some, (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(cerr, cause);
}

TEST(MergeStringsTest, UnitesAscendingLists) {
  using sl = std::vector<std::string>;
  // A value present in both lists appears once in the result: {a, c} with {b, c} gives {a, b, c}.
  // Lists that do not overlap are given in both orders, so the leftover tail comes from either
  // side.
  struct {
    sl a, b, want;
  } cases[] = {
      {{}, {}, {}},
      {{"a"}, {}, {"a"}},
      {{}, {"a"}, {"a"}},
      {{"a", "c"}, {"b", "c"}, {"a", "b", "c"}},
      {{"a", "b"}, {"c", "d"}, {"a", "b", "c", "d"}},
      {{"c", "d"}, {"a", "b"}, {"a", "b", "c", "d"}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeStrings(c.a, c.b), c.want);
}

// ---- NewBlockQuerier and closing ----

struct closeLog {
  std::vector<std::string> closed;
};

class loggedIndex final : public IndexReader {
 public:
  loggedIndex(closeLog* log, Error closeErr) : log_(log), closeErr_(std::move(closeErr)) {}
  Error Close() override {
    // Logged before the error is returned, so a close that fails still counts, and a second close
    // would show up as an extra entry.
    log_->closed.push_back("index");
    return closeErr_;
  }
  Result<std::vector<std::vector<std::string>>> LabelIndices() const override { return ix_.LabelIndices(); }
  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& n) const override {
    return ix_.LabelValues(n);
  }
  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view n, std::string_view v) const override {
    return ix_.Postings(n, v);
  }
  Error Series(uint64_t ref, labels::Labels* l, std::vector<ChunkMeta>* c) const override {
    return ix_.Series(ref, l, c);
  }
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    return ix_.SortedPostings(std::move(p));
  }
  Result<StringSet> Symbols() const override { return ix_.Symbols(); }

 private:
  closeLog* log_;
  Error closeErr_;
  mockIndex ix_ = newMockIndex();
};

class loggedChunks final : public ChunkReader {
 public:
  loggedChunks(closeLog* log, Error closeErr) : log_(log), closeErr_(std::move(closeErr)) {}
  // The closing tests read no chunk data, so each lookup can simply fail.
  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t) override { return platform::Fail(ErrNotFound); }
  Error Close() override {
    log_->closed.push_back("chunks");
    return closeErr_;
  }

 private:
  closeLog* log_;
  Error closeErr_;
};

class loggedTombstones final : public TombstoneReader {
 public:
  loggedTombstones(closeLog* log, Error closeErr) : log_(log), closeErr_(std::move(closeErr)) {}
  Error Close() override {
    log_->closed.push_back("tombstones");
    return closeErr_;
  }
  Intervals Get(uint64_t) const override { return {}; }

 private:
  closeLog* log_;
  Error closeErr_;
};

// Hands out readers that log into this object through a pointer, so the block must outlive any
// querier made from it. An error set for a reader makes opening it fail; the two close errors are
// passed on to the index and chunk readers.
class fakeBlock final : public BlockReader {
 public:
  Result<std::unique_ptr<ChunkReader>> Chunks() override {
    if (chunksErr) return platform::Fail(chunksErr);
    return std::make_unique<loggedChunks>(&log, chunksCloseErr);
  }
  Result<std::unique_ptr<IndexReader>> Index() override {
    if (indexErr) return platform::Fail(indexErr);
    return std::make_unique<loggedIndex>(&log, indexCloseErr);
  }
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override {
    if (tombstonesErr) return platform::Fail(tombstonesErr);
    return std::make_unique<loggedTombstones>(&log, Error());
  }

  Error indexErr, chunksErr, tombstonesErr;
  Error indexCloseErr, chunksCloseErr;
  closeLog log;
};

TEST(NewBlockQuerierTest, AFailedReaderReleasesTheOnesAlreadyObtained) {
  const Error cause = Error::New("cannot");
  struct {
    // A pointer to a member lets each case name the fault to inject, so one loop body serves all
    // three.
    Error fakeBlock::*fail;
    std::string msg;
    std::vector<std::string> closed;
  } cases[] = {
      {&fakeBlock::indexErr, "open index reader: cannot", {}},
      {&fakeBlock::chunksErr, "open chunk reader: cannot", {"index"}},
      {&fakeBlock::tombstonesErr, "open tombstone reader: cannot", {"index", "chunks"}},
  };
  for (const auto& c : cases) {
    fakeBlock b;
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // b.*(c.fail).
    b.*c.fail = cause;
    auto q = NewBlockQuerier(b, 0, 10);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.msg);
    EXPECT_EQ(platform::Cause(q.error()), cause);
    // The log shows the opening order: index, chunks, tombstones. When the tombstones fail, the
    // two readers before them have been closed; when the index fails, there is nothing to release.
    EXPECT_EQ(b.log.closed, c.closed);
  }
}

TEST(NewBlockQuerierTest, CloseReleasesEveryReaderOnceAndGathersErrors) {
  fakeBlock b;
  b.indexCloseErr = Error::New("index close");
  b.chunksCloseErr = Error::New("chunks close");
  auto q = NewBlockQuerier(b, 0, 10);
  ASSERT_TRUE(q.has_value());
  Error err = (*q)->Close();
  // The index error must not cut the closing short: the chunk error is gathered behind it, and the
  // tombstone reader is closed as well.
  EXPECT_EQ(err.message(), "2 errors: index close; chunks close");
  EXPECT_EQ(b.log.closed, (std::vector<std::string>{"index", "chunks", "tombstones"}));

  // A repeated Close does nothing and reports no error, not even the ones returned the first time.
  EXPECT_FALSE((*q)->Close());
  // Destroys the querier while the result object lives on. The log must still have three entries,
  // which shows that the destructor does not close the readers again.
  q->reset();
  EXPECT_EQ(b.log.closed.size(), 3u);
}

TEST(NewBlockQuerierTest, AQuerierDestroyedUnclosedReleasesItsReaders) {
  fakeBlock b;
  { auto q = NewBlockQuerier(b, 0, 10); }
  // The querier went out of scope without a call to Close, so these entries come from its
  // destructor.
  EXPECT_EQ(b.log.closed, (std::vector<std::string>{"index", "chunks", "tombstones"}));
}

// ---- the querier over several blocks ----

std::unique_ptr<Querier> blockOf(const std::vector<seriesRow>& rows, int64_t mint = kMin,
                                 int64_t maxt = kMax) {
  // Each call makes its own readers and gives them to the returned querier, so blocks in one test
  // share no state. The default bounds leave the time range open.
  auto [ir, cr] = createIdxChkReaders(rows);
  return std::make_unique<blockQuerier>(std::move(ir), std::move(cr), newEmptyTombstoneReader(), mint, maxt);
}

std::unique_ptr<querier> querierOf(std::vector<std::unique_ptr<Querier>> qs) {
  return std::make_unique<querier>(std::move(qs));
}

TEST(QuerierTest, ChainsEqualSeriesAcrossBlocksOldestFirst) {
  std::vector<std::unique_ptr<Querier>> qs;
  // The blocks are listed oldest first, and the samples of a=1 are joined in that order. The
  // series z=1 and b=1 occur in a single block each and lack label a, so they must not appear in
  // the first result.
  qs.push_back(blockOf({{{{"a", "1"}}, {{{1, 1}}}}, {{{"z", "1"}}, {{{1, 1}}}}}));
  qs.push_back(blockOf({{{{"a", "1"}}, {{{2, 2}}}}}));
  qs.push_back(blockOf({{{{"a", "1"}}, {{{3, 3}}}}, {{{"b", "1"}}, {{{3, 3}}}}}));
  auto q = querierOf(std::move(qs));

  // No row has the label zz, so the empty matcher excludes nothing; the prefix matcher alone
  // selects a=1.
  auto res = drainSet(*q->Select({labels::NewPrefixMatcher("a", ""), labels::NewEqualMatcher("zz", "")}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].second, (samples{{1, 1}, {2, 2}, {3, 3}}));

  auto all = drainSet(*q->Select({labels::NewPrefixMatcher("", "")}));
  EXPECT_TRUE(all.empty());  // no series carries the empty name
  EXPECT_FALSE(q->Close());
}

TEST(QuerierTest, NoBlocksAndOneBlock) {
  auto none = querierOf({});
  // Even without blocks Select returns a usable set, which is dereferenced here without a check.
  EXPECT_FALSE(none->Select({labels::NewEqualMatcher("a", "1")})->Next());
  EXPECT_EQ(none->LabelValues("a"), std::vector<std::string>{});

  std::vector<std::unique_ptr<Querier>> qs;
  qs.push_back(blockOf({{{{"a", "1"}}, {{{1, 1}}}}}));
  auto one = querierOf(std::move(qs));
  auto res = drainSet(*one->Select({labels::NewEqualMatcher("a", "1")}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].second, (samples{{1, 1}}));
}

TEST(QuerierTest, LabelValuesAreUnitedAndErrorsReported) {
  std::vector<std::unique_ptr<Querier>> qs;
  qs.push_back(blockOf({{{{"l", "a"}}, {{{1, 1}}}}, {{{"l", "c"}}, {{{1, 1}}}}}));
  qs.push_back(blockOf({{{{"l", "b"}}, {{{1, 1}}}}, {{{"l", "c"}}, {{{1, 1}}}}}));
  auto q = querierOf(std::move(qs));
  // The value c occurs in both blocks but is listed once, and b from the second block is sorted in
  // between.
  EXPECT_EQ(q->LabelValues("l"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q->LabelValuesFor("l", {}).error().message(), "not implemented");

  const Error err = Error::New("values broken");
  auto [ir, cr] = createIdxChkReaders({{{{"l", "a"}}, {{{1, 1}}}}});
  auto fi = std::make_unique<faultyIndex>(*dynamic_cast<mockIndex*>(ir.get()));
  fi->labelValuesErr = err;
  std::vector<std::unique_ptr<Querier>> qs2;
  // The healthy block comes first, so its value z has been available before the failure. The call
  // must still return just the error, not a partial list.
  qs2.push_back(blockOf({{{{"l", "z"}}, {{{1, 1}}}}}));
  qs2.push_back(
      std::make_unique<blockQuerier>(std::move(fi), std::move(cr), newEmptyTombstoneReader(), kMin, kMax));
  auto lv = querierOf(std::move(qs2))->LabelValues("l");
  ASSERT_FALSE(lv.has_value());
  // Compared directly and not by its cause: the block's error is expected to arrive unchanged.
  EXPECT_EQ(lv.error(), err);
}

TEST(QuerierTest, CloseGathersTheErrorsOfAllBlocks) {
  // Declared before the queriers so that both logs outlive the readers that write to them.
  fakeBlock b1, b2;
  b1.indexCloseErr = Error::New("one");
  b2.chunksCloseErr = Error::New("two");
  std::vector<std::unique_ptr<Querier>> qs;
  // Dereferencing the temporary result yields a movable value, so the unique pointer passes into
  // the list without a named variable.
  qs.push_back(*NewBlockQuerier(b1, 0, 1));
  qs.push_back(*NewBlockQuerier(b2, 0, 1));
  // The failure in the first block does not keep the second from being closed. The temporary
  // querier is destroyed at the end of this statement, so the counts below also cover its
  // destructor.
  EXPECT_EQ(querierOf(std::move(qs))->Close().message(), "2 errors: one; two");
  EXPECT_EQ(b1.log.closed.size(), 3u);
  EXPECT_EQ(b2.log.closed.size(), 3u);
}

// ---- the substitutes ----

TEST(ListSeriesIteratorTest, Seek) {
  const samples l = {{1, 2}, {3, 5}, {6, 1}};
  auto it = newListSeriesIterator(l);
  // There is no sample at 2, so the seek lands on the next later one, at 3.
  ASSERT_TRUE(it->Seek(2));
  EXPECT_EQ(it->At(), (std::pair<int64_t, double>{3, 5}));
  EXPECT_TRUE(it->Seek(3));  // a current sample that satisfies the target is kept
  EXPECT_EQ(it->At().first, 3);
  EXPECT_TRUE(it->Seek(1));  // never back
  EXPECT_EQ(it->At().first, 3);
  EXPECT_TRUE(it->Seek(4));
  EXPECT_EQ(it->At().first, 6);
  EXPECT_FALSE(it->Seek(7));
  EXPECT_FALSE(it->Seek(7));  // past the end, without reading out of range
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Next());

  EXPECT_FALSE(newListSeriesIterator({})->Seek(0));
}

TEST(SubstitutesTest, ItSeriesHandsOutOneStatefulIterator) {
  itSeries s(newListSeriesIterator({{1, 1}, {2, 2}}));
  // Compares the pointers: both calls return the same iterator. That is why the second drain below
  // finds it already at its end.
  EXPECT_EQ(s.Iterator(), s.Iterator());
  EXPECT_EQ(drain(*s.Iterator()).size(), 2u);
  EXPECT_TRUE(drain(*s.Iterator()).empty());
  EXPECT_TRUE(s.Labels().empty());
}

TEST(SubstitutesTest, NewSeriesIteratesIndependently) {
  auto s = newSeries({{"b", "2"}, {"a", "1"}}, {{1, 1}});
  // The labels were given as b, a and come back sorted by name.
  EXPECT_EQ(s->Labels(), labels::FromStrings("a", "1", "b", "2"));
  auto i1 = s->Iterator();
  // Exhausting the first iterator must leave the next one at the start, in contrast to itSeries.
  EXPECT_EQ(drain(*i1).size(), 1u);
  EXPECT_EQ(drain(*s->Iterator()).size(), 1u);
}

TEST(SubstitutesTest, ExpandOfNothingIsAbsent) {
  // Absent rather than an empty list, and without an error; drain relies on this distinction when
  // it supplies its default.
  auto [res, err] = expandSeriesIterator(*newListSeriesIterator({}));
  EXPECT_FALSE(res.has_value());
  EXPECT_FALSE(err);
}

TEST(SubstitutesTest, MockChunkSeriesSetWithUnevenListsYieldsNothing) {
  // Two label sets but a single chunk list: the lengths differ, so the set yields nothing instead
  // of pairing what it can.
  mockChunkSeriesSet s({labels::FromStrings("a", "1"), labels::FromStrings("a", "2")}, {{}});
  EXPECT_FALSE(s.Next());
}

TEST(SubstitutesTest, ChunkFromSamples) {
  ChunkMeta empty = chunkFromSamples({});
  // Without samples there are no first and last times to copy, so both bounds are expected to be
  // 0.
  EXPECT_EQ(empty.Chunk->NumSamples(), 0);
  EXPECT_EQ(empty.MinTime, 0);
  EXPECT_EQ(empty.MaxTime, 0);

  ChunkMeta three = chunkFromSamples({{1, 1}, {2, 2}, {3, 3}});
  EXPECT_EQ(three.Chunk->NumSamples(), 3);
  EXPECT_EQ(three.MinTime, 1);
  EXPECT_EQ(three.MaxTime, 3);
}

TEST(SubstitutesTest, CreateIdxChkReadersNumbersSeriesInLabelOrder) {
  // The rows are deliberately not in label order. The expected numbering is a=a as 1, then a=a
  // with b=b as 2, then b=b as 3, although that last one is the first row.
  const std::vector<seriesRow> rows = {
      {{{"b", "b"}}, {{{1, 1}}, {{5, 5}, {6, 6}}}},
      {{{"a", "a"}, {"b", "b"}}, {{{2, 2}}}},
      {{{"a", "a"}}, {{{3, 3}, {4, 4}}}},
  };
  auto [ir, cr] = createIdxChkReaders(rows);
  const std::vector<labels::Labels> want = {
      labels::FromStrings("a", "a"), labels::FromStrings("a", "a", "b", "b"), labels::FromStrings("b", "b")};
  const std::vector<std::vector<samples>> chunksWant = {
      {{{3, 3}, {4, 4}}}, {{{2, 2}}}, {{{1, 1}}, {{5, 5}, {6, 6}}}};
  // References start at 1, hence the index ref - 1 into the expected lists.
  for (uint64_t ref = 1; ref <= 3; ref++) {
    labels::Labels lset;
    std::vector<ChunkMeta> chks;
    ASSERT_FALSE(ir->Series(ref, &lset, &chks));
    EXPECT_EQ(lset, want[ref - 1]);
    ASSERT_EQ(chks.size(), chunksWant[ref - 1].size());
    for (size_t i = 0; i < chks.size(); i++) {
      // The index hands out metas without data; the chunk has to be fetched from the chunk reader
      // by its reference, which ties the two readers together.
      EXPECT_EQ(chks[i].Chunk, nullptr);
      auto c = cr->Chunk(chks[i].Ref);
      ASSERT_TRUE(c.has_value());
      samples got;
      auto it = (*c)->Iterator();
      while (it->Next()) got.push_back({it->At().first, it->At().second});
      EXPECT_EQ(got, chunksWant[ref - 1][i]);
      // The bounds in the meta are the first and last sample times, both inclusive: the chunk with
      // samples 5 and 6 spans 5 to 6.
      EXPECT_EQ(chks[i].MinTime, got.front().t);
      EXPECT_EQ(chks[i].MaxTime, got.back().t);
    }
  }
}

}  // namespace
}  // namespace quildra
