// Scenario support: comparing two series sets element by element.
#pragma once

#include <memory>
#include <string>

#include "quildra/_test/support/handle.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/require.h"
#include "quildra/series_set.h"

namespace quildra {

// Advances both sets in step, requiring equal Next results ("next"), equal label sets ("labels"), and
// equal samples and iterator errors ("samples", "samples error"). prefix goes in front of every message.
inline void requireEqualSeriesSets(runner::TB* t, SeriesSet& expected, SeriesSet& actual,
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

}  // namespace quildra
