// Scenario support: comparing two series sets element by element, and a chunk series set with the
// series it must yield.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quildra/_test/support/handle.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/require.h"
#include "quildra/series_set.h"
#include "quildra/series_set_internal.h"

namespace quildra {

// Advances both sets in step, requiring equal Next results ("next"), equal label sets ("labels"), and
// equal samples and iterator errors ("samples", "samples error"). prefix goes in front of every message.
inline void requireEqualSeriesSets(require::Caller t, SeriesSet& expected, SeriesSet& actual,
                                   const std::string& prefix = "") {
  for (;;) {
    const bool eok = expected.Next();
    const bool rok = actual.Next();
    require::Equal(t, eok, rok, prefix + "next");
    if (!eok) return;
    const std::shared_ptr<Series> sexp = expected.At();
    const std::shared_ptr<Series> sres = actual.At();
    require::Equal(t, sexp->Labels(), sres->Labels(), prefix + "labels");

    auto [smplExp, errExp] = expandSeriesIterator(*sexp->Iterator());
    auto [smplRes, errRes] = expandSeriesIterator(*sres->Iterator());
    require::Equal(t, errExp, errRes, prefix + "samples error");
    require::Equal(t, smplExp, smplRes, prefix + "samples");
  }
}

// A series as a chunk series set yields it: its label set and chunk metas.
using chunkSeriesWant = std::pair<labels::Labels, std::vector<ChunkMeta>>;

// Requires that set yields as many series as want holds, then that each has the label set and chunk
// metas of its counterpart in want, then that set ends without error. The set is drained before
// anything is compared, so an extra series fails the count rather than being looked up in want.
inline void requireChunkSeries(require::Caller t, chunkSeriesSet& set,
                               const std::vector<chunkSeriesWant>& want) {
  std::vector<chunkSeriesWant> got;
  while (set.Next()) {
    chunkSeriesAt at = set.At();
    got.emplace_back(at.lset, at.chks);
  }
  require::Equal(t, want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    require::Equal(t, want[i].first, got[i].first);
    require::Equal(t, want[i].second, got[i].second);
  }
  require::NoError(t, set.Err());
}

}  // namespace quildra
