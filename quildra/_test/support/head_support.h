// Support of the head scenarios, shared with the database scenarios: a write-ahead log held in memory
// that replays fixed batches, and the cutting of expected samples to a time range.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "quildra/_test/support/sample.h"
#include "quildra/tombstones.h"
#include "quildra/wal.h"

namespace quildra {

// A log that writes nothing and replays entries, batch by batch in order, each to the callback of its
// kind.
class memoryWAL final : public nopWAL {
 public:
  using batch = std::variant<std::vector<RefSeries>, std::vector<RefSample>, std::vector<Stone>>;

  explicit memoryWAL(std::vector<batch> e = {}) : entries(std::move(e)) {}

  Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
             const std::function<void(const std::vector<RefSample>&)>& samples,
             const std::function<void(const std::vector<Stone>&)>& deletes) override {
    for (const batch& b : entries) {
      if (const auto* s = std::get_if<std::vector<RefSeries>>(&b)) {
        if (series) series(*s);
      } else if (const auto* s = std::get_if<std::vector<RefSample>>(&b)) {
        if (samples) samples(*s);
      } else if (const auto* s = std::get_if<std::vector<Stone>>(&b)) {
        if (deletes) deletes(*s);
      }
    }
    return Error();
  }

  std::vector<batch> entries;
};

// The run of full (ascending in time) whose times lie in [mint, maxt].
inline std::vector<sample> boundedSamples(const std::vector<sample>& full, int64_t mint, int64_t maxt) {
  size_t from = 0;
  while (from < full.size() && full[from].t < mint) from++;
  size_t to = from;
  while (to < full.size() && full[to].t <= maxt) to++;
  return std::vector<sample>(full.begin() + static_cast<ptrdiff_t>(from),
                             full.begin() + static_cast<ptrdiff_t>(to));
}

}  // namespace quildra
