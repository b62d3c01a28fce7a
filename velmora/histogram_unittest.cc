/*
 * Each test builds a histogram through NewHistogram, feeds it with Observe and checks the protobuf
 * message that Write fills, so bounds, cumulative counts, sample count and sum are judged as a
 * scraper would get them. Written takes that snapshot, and Bounds and Cumulative flatten its
 * buckets into vectors that compare in one expectation. Misuse is checked through StopMessage,
 * which is compared with the exact text. The last test runs writers and a reader together to check
 * that a snapshot stays consistent.
 */
#include "velmora/histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/stop_testing.h"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a copy, so the snapshot outlives the local message and later observations don't alter
// it.
exposition::Histogram Written(const Histogram& h) {
  exposition::Metric out;
  EXPECT_TRUE(h.Write(&out).ok());
  EXPECT_TRUE(out.has_histogram());
  return out.histogram();
}

std::vector<double> Bounds(const exposition::Histogram& h) {
  std::vector<double> b;
  for (const auto& bucket : h.bucket()) b.push_back(bucket.upper_bound());
  return b;
}

// Each entry includes the counts of all the lower bounds, so a correct result never decreases from
// left to right.
std::vector<uint64_t> Cumulative(const exposition::Histogram& h) {
  std::vector<uint64_t> c;
  for (const auto& bucket : h.bucket()) c.push_back(bucket.cumulative_count());
  return c;
}

// 0.5 falls under bound 1 and both 1.5s under bound 2, giving 1, then 1 + 2 = 3. 7.0 is above 5,
// so the last bucket stays at 3 while the sample count is 4. The sum 0.5 + 1.5 + 1.5 + 7 is exact
// in binary, which allows EXPECT_EQ.
TEST(Histogram, CumulativeCountsSumAndCount) {
  auto h = NewHistogram({.Name = "h", .Help = "help", .Buckets = {1, 2, 5}});
  for (double v : {0.5, 1.5, 1.5, 7.0}) h->Observe(v);
  exposition::Histogram w = Written(*h);
  EXPECT_EQ(Cumulative(w), (std::vector<uint64_t>{1, 3, 3}));
  EXPECT_EQ(w.sample_count(), 4u);
  EXPECT_EQ(w.sample_sum(), 10.5);
}

TEST(Histogram, UpperBoundsAreInclusive) {
  auto h = NewHistogram({.Name = "h", .Help = "help", .Buckets = {1, 2}});
  h->Observe(1);
  h->Observe(2);
  h->Observe(2.0000001);
  exposition::Histogram w = Written(*h);
  EXPECT_EQ(Cumulative(w), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(w.sample_count(), 3u);
}

TEST(Histogram, NaNLandsInNoBucket) {
  auto h = NewHistogram({.Name = "h", .Help = "help", .Buckets = {1, 2}});
  h->Observe(std::nan(""));
  exposition::Histogram w = Written(*h);
  EXPECT_EQ(Cumulative(w), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(w.sample_count(), 1u);
  // NaN compares unequal even to itself, so the sum needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(w.sample_sum()));
}

// With the infinite bound gone, 100 shows up in the sample count alone.
TEST(Histogram, TrailingInfIsDropped) {
  auto h = NewHistogram({.Name = "h", .Help = "help", .Buckets = {1, 2, kInf}});
  h->Observe(100);
  exposition::Histogram w = Written(*h);
  EXPECT_EQ(Bounds(w), (std::vector<double>{1, 2}));
  EXPECT_EQ(Cumulative(w), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(w.sample_count(), 1u);
}

TEST(Histogram, EmptyBucketsGiveDefaults) {
  auto h = NewHistogram({.Name = "h", .Help = "help"});
  EXPECT_EQ(Bounds(Written(*h)), std::vector<double>(DefBuckets.begin(), DefBuckets.end()));
  EXPECT_EQ(DefBuckets.size(), 11u);
}

TEST(Histogram, ConstructionStops) {
  // An infinite bound is dropped only at the end, so {1, +Inf, 2} fails as an ordering error.
  // Ordering comparisons with NaN are false, hence separate cases for NaN in the middle, at the
  // end and alone.
  const struct {
    HistogramOpts opts;
    const char* want;
  } cases[] = {
      {{.Name = "h", .Help = "x", .Buckets = {1, 1}},
       "histogram buckets must be in increasing order: 1.000000 >= 1.000000"},
      {{.Name = "h", .Help = "x", .Buckets = {2, 1}},
       "histogram buckets must be in increasing order: 2.000000 >= 1.000000"},
      {{.Name = "h", .Help = "x", .Buckets = {1, kInf, 2}},
       "histogram buckets must be in increasing order: +Inf >= 2.000000"},
      {{.Name = "h", .Help = "x", .Buckets = {1, std::nan(""), 2}}, "histogram buckets must not be NaN"},
      {{.Name = "h", .Help = "x", .Buckets = {1, std::nan("")}}, "histogram buckets must not be NaN"},
      {{.Name = "h", .Help = "x", .Buckets = {std::nan("")}}, "histogram buckets must not be NaN"},
      {{.Name = "h", .Help = "x", .ConstLabels = {{"le", "1"}}},
       R"("le" is not allowed as label name in histograms)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StopMessage([&] { NewHistogram(c.opts); }), c.want);
}

TEST(ExponentialBuckets, ValuesAndStops) {
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  EXPECT_EQ(ExponentialBuckets(100, 4, 1), (std::vector<double>{100}));
  EXPECT_EQ(StopMessage([] { ExponentialBuckets(1, 2, 0); }), "ExponentialBuckets needs a positive count");
  EXPECT_EQ(StopMessage([] { ExponentialBuckets(0, 2, 3); }),
            "ExponentialBuckets needs a positive start value");
  // NaN <= 0 is false, so this case pins that a NaN start is refused like a non-positive one.
  EXPECT_EQ(StopMessage([] { ExponentialBuckets(std::nan(""), 2, 3); }),
            "ExponentialBuckets needs a positive start value");
  EXPECT_EQ(StopMessage([] { ExponentialBuckets(1, 1, 3); }),
            "ExponentialBuckets needs a factor greater than 1");
  // count is checked first.
  EXPECT_EQ(StopMessage([] { ExponentialBuckets(-1, 0, -1); }), "ExponentialBuckets needs a positive count");
}

// While observations run, no cumulative bucket may exceed the sample count written beside it, and the
// buckets never go backwards.
TEST(Histogram, ConcurrentWriteNeverShowsBucketAboveCount) {
  auto h = NewHistogram({.Name = "h", .Help = "help", .Buckets = {1, 2, 3}});
  std::atomic<bool> stop{false};
  std::vector<std::jthread> observers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; stop and h are shared by reference. The
    // observed values are 0, 1 and 2, all within the bounds, so every observation reaches the last
    // bucket.
    observers.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
        h->Observe(static_cast<double>((i + t) % 3));
    });
  }
  uint64_t last_total = 0;
  for (int i = 0; i < 2000; ++i) {
    exposition::Histogram w = Written(*h);
    // Buckets are cumulative, so the last one holds the total of all bucketed observations.
    const uint64_t total = w.bucket(w.bucket_size() - 1).cumulative_count();
    ASSERT_LE(total, w.sample_count());
    ASSERT_GE(total, last_total);
    last_total = total;
  }
  // Clearing the vector joins the threads, and they return only after seeing stop, so the flag
  // must be set first. Once they are joined, the two counts must be equal, not merely ordered.
  stop = true;
  observers.clear();
  exposition::Histogram w = Written(*h);
  EXPECT_EQ(w.bucket(2).cumulative_count(), w.sample_count());
}

}  // namespace
}  // namespace velmora
