#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/require.h"
#include "quildra/series_set_internal.h"

namespace quildra {

namespace {

using labelMap = std::map<std::string, std::string>;
using samples = std::vector<sample>;

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

std::unique_ptr<SeriesSet> listSet(std::vector<std::shared_ptr<Series>> list) {
  return newListSeriesSet(std::move(list));
}

// Requires res to hold exactly the series of exp, label sets and samples alike. prefix goes in front
// of every message.
void requireEqualSets(runner::T* t, SeriesSet& exp, SeriesSet& res, const std::string& prefix = "") {
  for (;;) {
    const bool eok = exp.Next();
    const bool rok = res.Next();
    require::Equal(t, eok, rok, prefix + "next");
    if (!eok) return;

    const std::shared_ptr<Series>& es = exp.At();
    const std::shared_ptr<Series>& rs = res.At();
    require::Equal(t, es->Labels(), rs->Labels(), prefix + "labels");

    auto [smplExp, errExp] = expandSeriesIterator(*es->Iterator());
    auto [smplRes, errRes] = expandSeriesIterator(*rs->Iterator());
    require::Equal(t, errExp, errRes, prefix + "samples error");
    require::Equal(t, smplExp, smplRes, prefix + "samples");
  }
}

}  // namespace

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
    requireEqualSets(t, *exp, *res);
  }
}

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
  const auto requireSeek = [](runner::T* t, SeriesIterator& res, const seekCase& tc,
                              const samples& expected) {
    auto exp = newListSeriesIterator(expected);
    require::Equal(t, tc.success, res.Seek(tc.seek));
    if (!tc.success) return;
    require::True(t, exp->Next());
    for (;;) {
      auto [te, ve] = exp->At();
      auto [tr, vr] = res.At();
      require::Equal(t, ve, vr, "samples error");
      require::Equal(t, te, tr, "samples");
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

}  // namespace quildra
