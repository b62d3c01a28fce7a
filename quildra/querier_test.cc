/*
 * Checks selection from single iterators up to whole block queries, on small in-memory tables of
 * series and samples. The table-driven tests build a fresh set or iterator for each row, because
 * walking one uses it up, and walk it beside a list-backed one that holds the expected samples.
 * Merging, chunk iteration and chaining are tested on their own, and block queries add matchers,
 * time ranges and deleted intervals. A benchmark at the end measures merging alone, over sets that
 * all hold the same label sets.
 */
#include "quildra/querier.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/format.h"
#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/require.h"
#include "quildra/_test/support/series_file.h"
#include "quildra/_test/support/series_sets.h"
#include "quildra/querier_internal.h"
#include "quildra/series_set_internal.h"

namespace quildra {

namespace {

using labelMap = std::map<std::string, std::string>;
using samples = std::vector<sample>;

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// A chunk meta without its chunk.
ChunkMeta meta(uint64_t ref, int64_t mint = 0, int64_t maxt = 0) {
  ChunkMeta m;
  m.Ref = ref;
  m.MinTime = mint;
  m.MaxTime = maxt;
  return m;
}

std::unique_ptr<SeriesSet> listSet(std::vector<std::shared_ptr<Series>> list) {
  return newListSeriesSet(std::move(list));
}

// No set gives the empty set, one gives itself, more give the merge of both halves.
std::unique_ptr<SeriesSet> selectSets(std::span<std::unique_ptr<SeriesSet>> sets) {
  if (sets.empty()) return std::make_unique<nopSeriesSet>();
  // The pointer is moved out of the caller's storage, which is left holding null, so a list of
  // sets can be passed here once.
  if (sets.size() == 1) return std::move(sets.front());
  const size_t l = sets.size() / 2;
  return newMergedSeriesSet(selectSets(sets.first(l)), selectSets(sets.subspan(l)));
}

}  // namespace

// Both rows have a label set that occurs in each input and must come out as one series with its
// samples joined: in the first, a=a carries 1 from the left and 2 from the right. Label sets found
// in one input pass through in order. In the second row the handler is equal for two series, so
// the instance value decides which comes first.
void TestMergedSeriesSet(runner::T* t) {
  const std::string P = "api", L = "127.0.0.1:8080", H = "localhost:8080";
  struct Case {
    std::vector<std::shared_ptr<Series>> a, b, exp;
  };
  std::vector<Case> cases = {
      {
          {newSeries({{"a", "a"}}, {{1, 1}})},
          {newSeries({{"a", "a"}}, {{2, 2}}), newSeries({{"b", "b"}}, {{1, 1}})},
          {newSeries({{"a", "a"}}, {{1, 1}, {2, 2}}), newSeries({{"b", "b"}}, {{1, 1}})},
      },
      {
          {newSeries({{"handler", P}, {"instance", L}}, {{1, 1}}),
           newSeries({{"handler", P}, {"instance", H}}, {{1, 2}})},
          {newSeries({{"handler", P}, {"instance", L}}, {{2, 1}}),
           newSeries({{"handler", "query"}, {"instance", H}}, {{2, 2}})},
          {newSeries({{"handler", P}, {"instance", L}}, {{1, 1}, {2, 1}}),
           newSeries({{"handler", P}, {"instance", H}}, {{1, 2}}),
           newSeries({{"handler", "query"}, {"instance", H}}, {{2, 2}})},
      },
  };

  for (Case& c : cases) {
    auto exp = listSet(c.exp);
    auto res = newMergedSeriesSet(listSet(c.a), listSet(c.b));
    requireEqualSeriesSets(t, *exp, *res);
  }
}

// The chunk and chain iterators share these tables, but the range concerns the chunk iterator
// alone. In the row with range 2 to 8, the samples lie at 1, 2, 3, 6, 7 and 9: chunks must yield
// 2, 3, 6 and 7, while the chain must yield all of them.
void TestSeriesIterator(runner::T* t) {
  struct itCase {
    samples a, b, c, exp;
    int64_t mint, maxt;
  };
  const std::vector<itCase> itcases = {
      {{}, {}, {}, {}, kMinInt64, kMaxInt64},
      {{{1, 2}, {2, 3}, {3, 5}, {6, 1}},
       {},
       {{7, 89}, {9, 8}},
       {{1, 2}, {2, 3}, {3, 5}, {6, 1}, {7, 89}, {9, 8}},
       kMinInt64,
       kMaxInt64},
      {{},
       {{1, 2}, {2, 3}, {3, 5}, {6, 1}},
       {{7, 89}, {9, 8}},
       {{1, 2}, {2, 3}, {3, 5}, {6, 1}, {7, 89}, {9, 8}},
       2,
       8},
      {{{1, 2}, {2, 3}, {3, 5}, {6, 1}},
       {{7, 89}, {9, 8}},
       {{10, 22}, {203, 3493}},
       {{1, 2}, {2, 3}, {3, 5}, {6, 1}, {7, 89}, {9, 8}, {10, 22}, {203, 3493}},
       6,
       10},
  };

  // Here exp starts at the first sample not before seek, with the range not yet applied. Seeking 2
  // among 1, 3, 6, 7, 9 lists 3, 6, 7, 9: the chain must land on 3, but the chunk iterator,
  // limited to 5 to 8, on 6.
  struct seekCase {
    samples a, b, c;
    int64_t seek;
    bool success;
    samples exp;
    int64_t mint, maxt;
  };
  const std::vector<seekCase> seekcases = {
      {{}, {}, {}, 0, false, {}, 0, 0},
      {{{2, 3}}, {}, {{7, 89}, {9, 8}}, 10, false, {}, kMinInt64, kMaxInt64},
      {{}, {{1, 2}, {3, 5}, {6, 1}}, {{7, 89}, {9, 8}}, 2, true, {{3, 5}, {6, 1}, {7, 89}, {9, 8}}, 5, 8},
      {{{6, 1}}, {{9, 8}}, {{10, 22}, {203, 3493}}, 10, true, {{10, 22}, {203, 3493}}, 10, 203},
      {{{6, 1}}, {{9, 8}}, {{10, 22}, {203, 3493}}, 203, true, {{203, 3493}}, 7, 203},
  };

  // Seeks res and walks it beside the expected samples.
  const auto requireSeek = [](require::Caller t, SeriesIterator& res, const seekCase& tc,
                              const samples& expected) {
    auto exp = newListSeriesIterator(expected);
    require::Equal(t, tc.success, res.Seek(tc.seek));
    if (!tc.success) return;
    // A successful Seek already leaves res on a sample, so just the expected side needs a first
    // Next. A row that claims success must therefore keep at least one expected sample after the
    // range is applied.
    require::True(t, exp->Next());
    for (;;) {
      auto [te, ve] = exp->At();
      auto [tr, vr] = res.At();
      require::Equal(t, ve, vr, "samples error");
      require::Equal(t, te, tr, "samples");
      // Both sides advance before either is read again, so a missing or extra sample shows up as a
      // difference in Next and At is not called past the end.
      const bool ok = exp->Next();
      require::Equal(t, ok, res.Next());
      if (!ok) break;
    }
  };

  const auto chained = [](const samples& a, const samples& b, const samples& c) {
    return newChainedSeriesIterator({std::make_shared<itSeries>(newListSeriesIterator(a)),
                                     std::make_shared<itSeries>(newListSeriesIterator(b)),
                                     std::make_shared<itSeries>(newListSeriesIterator(c))});
  };

  // The samples of list within [mint, maxt].
  const auto inRange = [](const samples& list, int64_t mint, int64_t maxt) {
    samples res;
    for (const sample& s : list) {
      if (mint <= s.t && s.t <= maxt) res.push_back(s);
    }
    return res;
  };

  // Each list becomes one chunk, even when empty, so the rows with empty lists also make the
  // iterator step across chunks without samples.
  const auto chunked = [](const samples& a, const samples& b, const samples& c, int64_t mint, int64_t maxt) {
    return newChunkSeriesIterator({chunkFromSamples(a), chunkFromSamples(b), chunkFromSamples(c)},
                                  Intervals(), mint, maxt);
  };

  t->Run("Chunk", [&](runner::T* t) {
    for (const itCase& tc : itcases) {
      auto res = chunked(tc.a, tc.b, tc.c, tc.mint, tc.maxt);
      auto exp = newListSeriesIterator(inRange(tc.exp, tc.mint, tc.maxt));
      auto [smplExp, errExp] = expandSeriesIterator(*exp);
      auto [smplRes, errRes] = expandSeriesIterator(*res);
      require::Equal(t, errExp, errRes, "samples error");
      require::Equal(t, smplExp, smplRes, "samples");
    }

    t->Run("Seek", [&](runner::T* t) {
      std::vector<seekCase> cases = seekcases;
      // These two rows depend on the range and so are kept from the chain, which has none. Seeking
      // 203 fails although the sample exists, because the range ends at 202. Seeking 5 lands on
      // 10, where the range begins, and 203 is cut off after it.
      cases.push_back({{{6, 1}}, {{9, 8}}, {{10, 22}, {203, 3493}}, 203, false, {}, 2, 202});
      cases.push_back({{{6, 1}}, {{9, 8}}, {{10, 22}, {203, 3493}}, 5, true, {{10, 22}}, 10, 202});
      for (const seekCase& tc : cases) {
        auto res = chunked(tc.a, tc.b, tc.c, tc.mint, tc.maxt);
        requireSeek(t, *res, tc, inRange(tc.exp, tc.mint, tc.maxt));
      }
    });
  });

  t->Run("Chain", [&](runner::T* t) {
    for (const itCase& tc : itcases) {
      auto res = chained(tc.a, tc.b, tc.c);
      auto exp = newListSeriesIterator(tc.exp);
      auto [smplExp, errExp] = expandSeriesIterator(*exp);
      auto [smplRes, errRes] = expandSeriesIterator(*res);
      require::Equal(t, errExp, errRes, "samples error");
      require::Equal(t, smplExp, smplRes, "samples");
    }

    t->Run("Seek", [&](runner::T* t) {
      for (const seekCase& tc : seekcases) {
        auto res = chained(tc.a, tc.b, tc.c);
        requireSeek(t, *res, tc, tc.exp);
      }
    });
  });
}

// The inverted range 1 to 0 and the empty matcher list must both select nothing. Range 2 to 6 cuts
// into both chunks of a series, so the samples at 1 and 7 go and the rest stay. In the prefix
// query the series with a=ab comes out first although the data lists it second of the two, since
// results follow label-set order and not insertion order.
void TestBlockQuerier(runner::T* t) {
  struct query {
    int64_t mint, maxt;
    Matchers ms;
    std::vector<std::shared_ptr<Series>> exp;
  };
  const std::vector<seriesRow> data = {
      {{{"a", "a"}}, {{{1, 2}, {2, 3}, {3, 4}}, {{5, 2}, {6, 3}, {7, 4}}}},
      {{{"a", "a"}, {"b", "b"}}, {{{1, 1}, {2, 2}, {3, 3}}, {{5, 3}, {6, 6}}}},
      {{{"b", "b"}}, {{{1, 3}, {2, 2}, {3, 6}}, {{5, 1}, {6, 7}, {7, 2}}}},
      {{{"p", "abcd"}, {"x", "xyz"}}, {{{1, 2}, {2, 3}, {3, 4}}, {{5, 2}, {6, 3}, {7, 4}}}},
      {{{"a", "ab"}, {"p", "abce"}}, {{{1, 1}, {2, 2}, {3, 3}}, {{5, 3}, {6, 6}}}},
      {{{"p", "xyz"}}, {{{1, 1}, {2, 2}, {3, 3}}, {{4, 4}, {5, 5}, {6, 6}}}},
  };
  const std::vector<query> queries = {
      {0, 0, {}, {}},
      {0, 0, {labels::NewEqualMatcher("a", "a")}, {}},
      {1, 0, {labels::NewEqualMatcher("a", "a")}, {}},
      {2,
       6,
       {labels::NewEqualMatcher("a", "a")},
       {newSeries({{"a", "a"}}, {{2, 3}, {3, 4}, {5, 2}, {6, 3}}),
        newSeries({{"a", "a"}, {"b", "b"}}, {{2, 2}, {3, 3}, {5, 3}, {6, 6}})}},
      {2,
       6,
       {labels::NewPrefixMatcher("p", "abc")},
       {newSeries({{"a", "ab"}, {"p", "abce"}}, {{2, 2}, {3, 3}, {5, 3}, {6, 6}}),
        newSeries({{"p", "abcd"}, {"x", "xyz"}}, {{2, 3}, {3, 4}, {5, 2}, {6, 3}})}},
  };

  for (size_t i = 0; i < queries.size(); i++) {
    const query& c = queries[i];
    auto [ir, cr] = createIdxChkReaders(data);
    // Declared before the result so that it is destroyed after it: the set reads through the
    // readers that this querier owns. It closes them when it goes, which is why each query needs
    // new ones.
    blockQuerier querier(std::move(ir), std::move(cr), newEmptyTombstoneReader(), c.mint, c.maxt);

    auto res = querier.Select(c.ms);
    auto exp = listSet(c.exp);
    requireEqualSeriesSets(t, *exp, *res, platform::Format("%d: ", i));
  }
}

void TestBlockQuerierDelete(runner::T* t) {
  struct query {
    int64_t mint, maxt;
    Matchers ms;
    std::vector<std::shared_ptr<Series>> exp;
  };
  const std::vector<seriesRow> data = {
      {{{"a", "a"}}, {{{1, 2}, {2, 3}, {3, 4}}, {{5, 2}, {6, 3}, {7, 4}}}},
      {{{"a", "a"}, {"b", "b"}}, {{{1, 1}, {2, 2}, {3, 3}}, {{4, 15}, {5, 3}, {6, 6}}}},
      {{{"b", "b"}}, {{{1, 3}, {2, 2}, {3, 6}}, {{5, 1}, {6, 7}, {7, 2}}}},
  };
  // The keys are the series' positions in data, counted from 1, and both ends of an interval are
  // deleted. The second series has samples at 1 to 6 and loses 1 to 3 and 6, which leaves 4 and 5.
  const memTombstones::map stones = {
      {1, Intervals{{1, 3}}},
      {2, Intervals{{1, 3}, {6, 10}}},
      {3, Intervals{{6, 10}}},
  };
  // A series left without samples must vanish from the result, not appear empty. With range 1 to
  // 4, a=a has 1 to 3 deleted and 5 onwards out of range, so just the series with both labels
  // remains, with its sample at 4.
  const std::vector<query> queries = {
      {2,
       7,
       {labels::NewEqualMatcher("a", "a")},
       {newSeries({{"a", "a"}}, {{5, 2}, {6, 3}, {7, 4}}),
        newSeries({{"a", "a"}, {"b", "b"}}, {{4, 15}, {5, 3}})}},
      {2,
       7,
       {labels::NewEqualMatcher("b", "b")},
       {newSeries({{"a", "a"}, {"b", "b"}}, {{4, 15}, {5, 3}}),
        newSeries({{"b", "b"}}, {{2, 2}, {3, 6}, {5, 1}})}},
      {1, 4, {labels::NewEqualMatcher("a", "a")}, {newSeries({{"a", "a"}, {"b", "b"}}, {{4, 15}})}},
      {1, 3, {labels::NewEqualMatcher("a", "a")}, {}},
  };

  for (const query& c : queries) {
    auto [ir, cr] = createIdxChkReaders(data);
    blockQuerier querier(std::move(ir), std::move(cr), std::make_unique<memTombstones>(stones), c.mint,
                         c.maxt);

    auto res = querier.Select(c.ms);
    auto exp = listSet(c.exp);
    requireEqualSeriesSets(t, *exp, *res);
  }
}

// Output must follow the order of the postings, not of the reference numbers: 12, 10, 108 give the
// series at indexes 0, 1 and 3. Reference 1 is in the index but not in the postings, so it must
// not appear. No chunk reader is involved; the chunk metas alone are compared.
void TestBaseChunkSeries(runner::T* t) {
  struct refdSeries {
    labels::Labels lset;
    std::vector<ChunkMeta> chunks;
    uint64_t ref;
  };
  struct Case {
    std::vector<refdSeries> series;
    std::vector<uint64_t> postings;
    std::vector<size_t> expIdxs;
  };
  const auto metas = [](std::vector<uint64_t> refs) {
    std::vector<ChunkMeta> res;
    for (uint64_t r : refs) res.push_back(meta(r));
    return res;
  };
  const std::vector<Case> cases = {
      {{
           {labels::FromStrings("a", "a"), metas({29, 45, 245, 123, 4232, 5344, 121}), 12},
           {labels::FromStrings("a", "a", "b", "b"), metas({82, 23, 234, 65, 26}), 10},
           {labels::FromStrings("b", "c"), metas({8282}), 1},
           {labels::FromStrings("b", "b"), metas({829, 239, 2349, 659, 269}), 108},
       },
       {12, 10, 108},
       {0, 1, 3}},
      {{
           {labels::FromStrings("a", "a", "b", "b"), metas({82, 23, 234, 65, 26}), 10},
           {labels::FromStrings("b", "c"), metas({8282}), 1},
       },
       {},
       {}},
  };

  for (const Case& tc : cases) {
    mockIndex mi = newMockIndex();
    for (const refdSeries& s : tc.series) (void)mi.AddSeries(s.ref, s.lset, s.chunks);
    auto tombstones = newEmptyTombstoneReader();

    // The set gets plain pointers to the index and the tombstones, so both are declared before it
    // and outlive it.
    baseChunkSeries bcs(newListPostings(std::vector<uint64_t>(tc.postings)), &mi, tombstones.get(), {});

    std::vector<chunkSeriesWant> want;
    for (size_t idx : tc.expIdxs) want.emplace_back(tc.series[idx].lset, tc.series[idx].chunks);
    requireChunkSeries(t, bcs, want);
  }
}

// The first target lies before the range, so Seek lands on 2, its start, after passing an empty
// chunk. Seeking 2 again must stay there: an iterator that advanced before comparing would end on
// 3.
void TestChunkSeriesIterator_DoubleSeek(runner::T* t) {
  auto res = newChunkSeriesIterator(
      {chunkFromSamples({}), chunkFromSamples({{1, 1}, {2, 2}, {3, 3}}), chunkFromSamples({{4, 4}, {5, 5}})},
      Intervals(), 2, 8);
  require::True(t, res->Seek(1));
  require::True(t, res->Seek(2));
  auto [ts, v] = res->At();
  require::Equal(t, int64_t{2}, ts);
  require::Equal(t, 2.0, v);
}

// After Next has stopped on 1, seeking 4 must pass over 3 and stop on 5 within the chunk already
// open, without moving on to the empty chunk behind it.
void TestChunkSeriesIterator_SeekInCurrentChunk(runner::T* t) {
  auto it = newChunkSeriesIterator(
      {chunkFromSamples({}), chunkFromSamples({{1, 2}, {3, 4}, {5, 6}, {7, 8}}), chunkFromSamples({})},
      Intervals(), 1, 7);

  require::True(t, it->Next());
  auto [ts, v] = it->At();
  require::Equal(t, int64_t{1}, ts);
  require::Equal(t, 2.0, v);

  require::True(t, it->Seek(4));
  std::tie(ts, v) = it->At();
  require::Equal(t, int64_t{5}, ts);
  require::Equal(t, 6.0, v);
}

// The chunk spans 1 to 7 and so overlaps the range 2 to 4, yet none of its samples at 1, 5 and 7
// is inside. Next has to skip 1 and then treat 5 as the end.
void TestChunkSeriesIterator_NextWithMinTime(runner::T* t) {
  auto it = newChunkSeriesIterator({chunkFromSamples({{1, 6}, {5, 6}, {7, 8}})}, Intervals(), 2, 4);
  require::False(t, it->Next());
}

void TestPopulatedCSReturnsValidChunkSlice(runner::T* t) {
  const std::vector<labels::Labels> lbls = {labels::FromStrings("a", "b")};
  const std::vector<std::vector<ChunkMeta>> chunkMetas = {{
      meta(1, 1, 2),
      meta(2, 3, 4),
      meta(3, 10, 12),
  }};

  mockChunkReader cr;
  // The chunks hold no samples, so the times that place them inside or outside a range come from
  // the metas alone.
  cr.m[1] = chunks::NewXORChunk();
  cr.m[2] = chunks::NewXORChunk();
  cr.m[3] = chunks::NewXORChunk();

  populatedChunkSeries p(std::make_unique<mockChunkSeriesSet>(lbls, chunkMetas), &cr, 0, 0);
  require::False(t, p.Next());

  p.mint = 6;
  p.maxt = 9;
  require::False(t, p.Next());

  // A series whose only chunk lies before the range is skipped: no meta without its chunk comes out.
  const std::vector<std::vector<ChunkMeta>> before = {{meta(1, 1, 2)}};
  populatedChunkSeries p2(std::make_unique<mockChunkSeriesSet>(lbls, before), &cr, 10, 15);
  require::False(t, p2.Next());
}

// Every block holds the same label sets, so each merge step meets equal series on both sides and
// the count stays that of one block, however many are merged.
void BenchmarkMergedSeriesSet(runner::B* b) {
  using seriesList = std::vector<std::shared_ptr<Series>>;

  for (int64_t k : {100, 1000, 10000, 100000}) {
    for (int64_t j : {1, 2, 4, 8, 16, 32}) {
      b->Run(platform::Format("series=%d,blocks=%d", k, j), [k, j](runner::B* b) {
        auto [lbls, err] = readVelmoraLabels("testdata/1m.series", k);
        require::NoError(b, err);
        // Merging compares the heads of its inputs, so each list must be in label-set order before
        // it is shared.
        std::sort(lbls.begin(), lbls.end(),
                  [](const labels::Labels& x, const labels::Labels& y) { return labels::Compare(x, y) < 0; });

        std::vector<std::shared_ptr<const seriesList>> in;
        for (int64_t a = 0; a < j; a++) {
          auto list = std::make_shared<seriesList>();
          for (const labels::Labels& l : lbls) {
            auto s = std::make_shared<mockSeries>();
            // Captures a reference into lbls instead of copying the labels, so lbls must stay
            // alive and unchanged while the lists are in use.
            s->labels = [&l]() -> const labels::Labels& { return l; };
            list->push_back(std::move(s));
          }
          in.push_back(std::move(list));
        }

        b->ResetTimer();
        for (int64_t i = 0; i < b->N; i++) {
          // Rebuilt in each round, since iterating uses the sets up; the series lists behind them
          // are shared and stay as they are.
          std::vector<std::unique_ptr<SeriesSet>> sets;
          sets.reserve(in.size());
          for (const auto& l : in) sets.push_back(newSharedListSeriesSet(l));
          std::unique_ptr<SeriesSet> ms = selectSets(sets);

          size_t count = 0;
          while (ms->Next()) count++;
          require::NoError(b, ms->Err());
          require::Equal(b, lbls.size(), count);
        }
      });
    }
  }
}

}  // namespace quildra
