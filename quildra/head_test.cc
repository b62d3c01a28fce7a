/*
 * Drives a head and its series from the inside: tests plant log entries, chunks or tombstones
 * directly, then check what replay, truncation, deletion and chunk planning make of them. Results
 * are read back through chunk iterators, expanded postings or a block querier, with small helpers
 * that also check the iterator's error. The tests share no head or series, so they can run in any
 * order. The benchmark times series creation alone.
 */
#include "quildra/head.h"

#include <map>
#include <string>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/head_support.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"
#include "quildra/_test/support/series_file.h"
#include "quildra/_test/support/series_sets.h"

namespace quildra {

namespace {

// Next() returning false means either the end or a failure, so Err() is checked after the loop;
// otherwise a chunk that fails to decode would pass for a short one.
std::vector<sample> drainChunkIterator(require::Caller t, chunks::Iterator& it) {
  std::vector<sample> res;
  while (it.Next()) {
    auto [ts, v] = it.At();
    res.push_back({ts, v});
  }
  require::NoError(t, it.Err());
  return res;
}

// A pair that no series carries must expand to an empty list rather than an error: the truncation
// test relies on this for pairs whose series were collected.
std::vector<uint64_t> expandedPostings(require::Caller t, const memPostings& p, const labels::Label& l) {
  std::unique_ptr<Postings> it = p.get(l.Name, l.Value);
  auto [refs, err] = ExpandPostings(*it);
  require::NoError(t, err);
  return refs;
}

}  // namespace

// Series and samples alternate in the log, so replay must resolve each sample batch against series
// from earlier batches. The sample with reference 0 belongs to no logged series and must be
// skipped without failing the replay.
void TestHead_ReadWAL(runner::T* t) {
  auto w = std::make_unique<memoryWAL>(std::vector<memoryWAL::batch>{
      std::vector<RefSeries>{
          {10, labels::FromStrings("a", "1")},
          {11, labels::FromStrings("a", "2")},
          {100, labels::FromStrings("a", "3")},
      },
      std::vector<RefSample>{
          {0, 99, 1, nullptr},
          {10, 100, 2, nullptr},
          {100, 100, 3, nullptr},
      },
      std::vector<RefSeries>{
          {50, labels::FromStrings("a", "4")},
      },
      std::vector<RefSample>{
          {10, 101, 5, nullptr},
          {50, 101, 6, nullptr},
      },
  });

  auto head = NewHead(nullptr, nullptr, std::move(w), 1000);
  require::NoError(t, head ? Error() : head.error());
  Head& h = **head;
  require::NoError(t, h.ReadWAL());

  // The highest reference counts, not the latest: 50 is logged after 100, and continuing from 50
  // would in time hand out 100 again.
  require::Equal(t, uint64_t{100}, h.lastSeriesID.load());

  const auto s10 = h.series.getByID(10);
  const auto s11 = h.series.getByID(11);
  const auto s50 = h.series.getByID(50);
  const auto s100 = h.series.getByID(100);
  require::NotNil(t, s10);
  require::NotNil(t, s11);
  require::NotNil(t, s50);
  require::NotNil(t, s100);
  require::Equal(t, labels::FromStrings("a", "1"), s10->lset);
  require::Equal(t, labels::FromStrings("a", "2"), s11->lset);
  require::Equal(t, labels::FromStrings("a", "4"), s50->lset);
  require::Equal(t, labels::FromStrings("a", "3"), s100->lset);

  // Series 10 gets its samples from two separate batches, joined here in one chunk. Series 11 was
  // logged without samples, so it exists but has no chunk.
  require::Equal(t, std::vector<sample>{{100, 2}, {101, 5}}, drainChunkIterator(t, *s10->iterator(0)));
  require::Equal(t, size_t{0}, s11->chunks.size());
  require::Equal(t, std::vector<sample>{{101, 6}}, drainChunkIterator(t, *s50->iterator(0)));
  require::Equal(t, std::vector<sample>{{100, 3}}, drainChunkIterator(t, *s100->iterator(0)));
}

void TestHead_Truncate(runner::T* t) {
  auto head = NewHead(nullptr, nullptr, nullptr, 1000);
  require::NoError(t, head ? Error() : head.error());
  Head& h = **head;
  // The chunks below are set by hand, so no appended sample fixes the head's time range; this does
  // it instead.
  h.initTime(0);

  const auto s1 = h.getOrCreate(1, labels::FromStrings("a", "1", "b", "1")).first;
  const auto s2 = h.getOrCreate(2, labels::FromStrings("a", "2", "b", "1")).first;
  const auto s3 = h.getOrCreate(3, labels::FromStrings("a", "1", "b", "2")).first;
  const auto s4 = h.getOrCreate(4, labels::FromStrings("a", "2", "b", "2", "c", "1")).first;

  // Truncation looks only at the time bounds, so the chunks need no data. Both bounds are
  // inclusive: at 2000 a chunk ending at 1999 goes and one starting at 2000 stays.
  s1->chunks = {{nullptr, 0, 999}, {nullptr, 1000, 1999}, {nullptr, 2000, 2999}};
  s2->chunks = {{nullptr, 1000, 1999}, {nullptr, 2000, 2999}, {nullptr, 3000, 3999}};
  s3->chunks = {{nullptr, 0, 999}, {nullptr, 1000, 1999}};
  s4->chunks = {};

  // No chunk ends before 1, so this call drops none, not even those that start at 0. The call at
  // 2000 then empties s3.
  require::NoError(t, h.Truncate(1));
  h.Truncate(2000);

  require::Equal(t, std::vector<memChunk>{{nullptr, 2000, 2999}}, s1->chunks);
  require::Equal(t, std::vector<memChunk>{{nullptr, 2000, 2999}, {nullptr, 3000, 3999}}, s2->chunks);
  // The local pointers still own the collected series, so their references can be read after the
  // store has let go of them.
  require::Nil(t, h.series.getByID(s3->ref));
  require::Nil(t, h.series.getByID(s4->ref));

  const std::map<std::pair<std::string, std::string>, std::vector<uint64_t>> postingsWant = {
      {{"a", "1"}, {s1->ref}},
      {{"a", "2"}, {s2->ref}},
      {{"b", "1"}, {s1->ref, s2->ref}},
      {{allPostingsKey.Name, allPostingsKey.Value}, {s1->ref, s2->ref}},
      {{"b", "2"}, {}},
      {{"c", "1"}, {}},
  };
  for (const auto& [l, want] : postingsWant) {
    require::Equal(t, want, expandedPostings(t, *h.postings, labels::Label{l.first, l.second}));
  }

  // A collection rebuilds symbols and values from the remaining postings, which include the
  // all-series pair. The symbol "2" survives through a="2", although b no longer has that value.
  require::Equal(t, StringSet{"", "a", "b", "1", "2"}, h.symbols);
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, vals] : h.values) values[name] = vals.slice();
  require::Equal(
      t, (std::map<std::string, std::vector<std::string>>{{"a", {"1", "2"}}, {"b", {"1"}}, {"", {""}}}),
      values);
}

void TestMemSeries_truncateChunks(runner::T* t) {
  const auto s = newMemSeries(labels::FromStrings("a", "b"), 1, 2000);

  // 800 samples fill two windows of 2000, 0 to 1999 and 2000 to 3999, which are cut into equally
  // many chunks. Truncating at 2000 therefore leaves exactly half of them.
  for (int64_t i = 0; i < 4000; i += 5) {
    require::True(t, s->append(i, static_cast<double>(i)).ok, "sample appen failed");
  }

  // A chunk ID, unlike an index, keeps naming the same chunk after earlier ones are dropped, so
  // this one is looked up again after the truncation.
  const int64_t lastID = s->chunkID(s->chunks.size() - 1);
  const memChunk* last = s->chunk(lastID);
  require::NotNil(t, s->chunk(0));
  require::NotNil(t, last);
  // Copied by value, because truncation changes the chunk list and the pointer may not stay valid.
  const memChunk lastChunk = *last;

  const size_t countBefore = s->chunks.size();
  s->truncateChunksBefore(2000);

  require::Equal(t, int64_t{2000}, s->chunks[0].minTime, "unexpected start time of first chunks");
  // ID 0 must now find nothing; it must not pass to the chunk that moved to the front.
  require::Nil(t, s->chunk(0), "first chunk not gone");
  require::Equal(t, countBefore / 2, s->chunks.size(), "chunks not truncated correctly");
  const memChunk* again = s->chunk(lastID);
  require::True(t, again != nullptr && *again == lastChunk, "last chunk does not match");

  // Only the last chunk still takes appends, so only its iterator needs the wrapper that serves
  // the newest samples from the series' buffer. The second check needs at least two chunks left
  // after truncation.
  const auto it = s->iterator(s->chunkID(s->chunks.size() - 1));
  require::True(t, dynamic_cast<memSafeIterator*>(it.get()) != nullptr,
                "last chunk not wrapped with sample buffer");
  const auto it2 = s->iterator(s->chunkID(s->chunks.size() - 2));
  require::True(t, dynamic_cast<memSafeIterator*>(it2.get()) == nullptr,
                "non-last chunk incorrectly wrapped with sample buffer");
}

void TestHeadDeleteSimple(runner::T* t) {
  auto head = NewHead(nullptr, nullptr, nullptr, 1000);
  require::NoError(t, head ? Error() : head.error());
  Head& h = **head;

  const labels::Labels lset = labels::FromStrings("a", "b");
  std::vector<double> vals;
  {
    auto app = h.Appender();
    // Timestamps run from 0 to 9 and equal the index into vals, which is how the expected samples
    // are looked up below.
    for (int64_t i = 0; i < 10; i++) {
      vals.push_back(runner::rnd::Float64());
      (void)app->Add(lset, i, vals.back());
    }
    require::NoError(t, app->Commit());
  }

  struct Case {
    Intervals intervals;
    std::vector<int64_t> remaint;
  };
  // Intervals include both ends: {1, 3} with {4, 7} leaves 0, 8 and 9. An end far past the last
  // sample, such as 700, is allowed.
  const std::vector<Case> cases = {
      {{{0, 3}}, {4, 5, 6, 7, 8, 9}},
      {{{1, 3}}, {0, 4, 5, 6, 7, 8, 9}},
      {{{1, 3}, {4, 7}}, {0, 8, 9}},
      {{{1, 3}, {4, 700}}, {0}},
      {{{0, 9}}, {}},
  };
  const Matchers ms = {labels::NewEqualMatcher("a", "b")};

  for (const Case& c : cases) {
    // All cases share one head, so the deletions of the previous case must be cleared first.
    h.setTombstones(newEmptyTombstoneReader());
    for (const Interval& r : c.intervals) require::NoError(t, h.Delete(r.Mint, r.Maxt, ms));

    auto q = NewBlockQuerier(h, h.MinTime(), h.MaxTime());
    require::NoError(t, q ? Error() : q.error());
    std::unique_ptr<SeriesSet> res = (*q)->Select(ms);

    std::vector<sample> want;
    for (int64_t ts : c.remaint) want.push_back({ts, vals[static_cast<size_t>(ts)]});
    std::unique_ptr<SeriesSet> expss = newListSeriesSet({newSeries({{"a", "b"}}, want)});

    // With every sample deleted, the series must not be returned at all, whereas the expected set
    // would hold one series without samples.
    if (c.remaint.empty()) {
      require::False(t, res->Next());
      continue;
    }
    requireEqualSeriesSets(t, *expss, *res);
    require::NoError(t, (*q)->Close());
  }
}

void TestComputeChunkEndTime(runner::T* t) {
  struct Case {
    int64_t start, cur, max, res;
  };
  // The end is planned so that the window splits into equal chunks, each about four times the span
  // filled so far. For start 100 and cur 200, 4 x 101 = 404 fits twice into the remaining 900,
  // giving 100 + 450 = 550. At 250 from 0, 4 x 251 = 1004 does not fit into 1000, so the chunk
  // runs to the window's end.
  const std::vector<Case> cases = {
      {0, 250, 1000, 1000},
      {100, 200, 1000, 550},
      {0, 500, 1000, 1000},
      {100, 100, 1000, 104},
  };
  for (const Case& c : cases) {
    const int64_t got = computeChunkEndTime(c.start, c.cur, c.max);
    if (got != c.res) {
      t->Errorf("expected %d for (start: %d, cur: %d, max: %d), got %d", c.res, c.start, c.cur, c.max, got);
    }
  }
}

void BenchmarkCreateSeries(runner::B* b) {
  auto [lbls, err] = readVelmoraLabels("testdata/all.series", b->N);
  require::NoError(b, err);

  auto head = NewHead(nullptr, nullptr, nullptr, 10000);
  require::NoError(b, head ? Error() : head.error());
  Head& h = **head;

  b->ReportAllocs();
  // Reading the label sets and building the head happen before this reset, so they are not timed.
  b->ResetTimer();
  for (const labels::Labels& l : lbls) h.getOrCreate(l.Hash(), l);
}

}  // namespace quildra
