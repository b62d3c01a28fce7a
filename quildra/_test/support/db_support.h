// Support of the database scenarios: a database in a fresh temporary directory, and a query result
// read into a map from label-set text to samples.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "quildra/_test/support/handle.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/require.h"
#include "quildra/_test/support/sample.h"
#include "quildra/_test/support/series_sets.h"
#include "quildra/db.h"
#include "quildra/series_set.h"

namespace quildra {

using seriesMap = std::unordered_map<std::string, std::vector<sample>>;

// Opens a database (no logger, no registerer, opts) in a new directory "test*" under the system's
// temporary location. The clean-up function removes the directory; it does not close the database.
inline std::pair<std::unique_ptr<DB>, std::function<void()>> openTestDB(require::Caller t,
                                                                        std::optional<Options> opts) {
  Result<std::string> dir = platform::MkdirTemp("", "test");
  require::NoError(t, dir ? Error() : dir.error());
  Result<std::unique_ptr<DB>> db = Open(*dir, nullptr, nullptr, std::move(opts));
  if (!db) platform::RemoveAll(*dir);
  require::NoError(t, db ? Error() : db.error());
  return {std::move(*db), [d = *dir] { platform::RemoveAll(d); }};
}

// Every series of ss with its samples (an empty list for a series without any), under the text of
// its label set.
inline seriesMap readSeriesSet(require::Caller t, SeriesSet& ss) {
  seriesMap result;
  while (ss.Next()) {
    std::shared_ptr<Series> series = ss.At();
    std::vector<sample> samples;
    std::shared_ptr<SeriesIterator> it = series->Iterator();
    while (it->Next()) {
      auto [ts, v] = it->At();
      samples.push_back({ts, v});
    }
    require::NoError(t, it->Err());
    result[series->Labels().String()] = std::move(samples);
  }
  require::NoError(t, ss.Err());
  return result;
}

}  // namespace quildra
