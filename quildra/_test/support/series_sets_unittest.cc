#include "quildra/_test/support/series_sets.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace quildra {
namespace {

// A chunk series set that yields the given series.
class fixedChunkSeries final : public chunkSeriesSet {
 public:
  explicit fixedChunkSeries(std::vector<chunkSeriesWant> series) : series_(std::move(series)) {}
  chunkSeriesAt At() const override { return {series_[i_ - 1].first, series_[i_ - 1].second, none_}; }
  Error Err() const override { return {}; }
  bool Next() override { return i_ < series_.size() && ++i_ > 0; }

 private:
  std::vector<chunkSeriesWant> series_;
  size_t i_ = 0;
  Intervals none_;
};

chunkSeriesWant series(const std::string& v, std::vector<uint64_t> refs) {
  std::vector<ChunkMeta> metas;
  for (uint64_t r : refs) {
    ChunkMeta m;
    m.Ref = r;
    metas.push_back(m);
  }
  return {labels::FromStrings("a", v), metas};
}

// A set that yields more (or fewer) series than wanted fails on the count, before any series is
// compared with what is not there.
TEST(RequireChunkSeries, CountIsCheckedBeforeTheSeries) {
  const std::vector<chunkSeriesWant> two = {series("x", {1}), series("y", {2, 3})};
  struct Case {
    std::vector<chunkSeriesWant> yielded;
    const char* failure;  // empty: passes
  };
  const std::vector<Case> cases = {
      {two, ""},
      {{series("x", {1}), series("y", {2, 3}), series("z", {4})}, "actual  : 3"},
      {{series("x", {1})}, "actual  : 1"},
      {{series("x", {1}), series("y", {2})}, "Not equal"},
  };
  for (const Case& c : cases) {
    fixedChunkSeries set(c.yielded);
    if (*c.failure == 0) {
      runner::RunScenario("s", [&](runner::T* t) { requireChunkSeries(t, set, two); });
    } else {
      EXPECT_NONFATAL_FAILURE(
          runner::RunScenario("s", [&](runner::T* t) { requireChunkSeries(t, set, two); }), c.failure);
    }
  }
}

}  // namespace
}  // namespace quildra
