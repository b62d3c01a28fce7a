/*
 * Checks the computed bucket bounds, the bucket chosen for a value, the printed text and the
 * clamping of out-of-range options. The expected numbers are worked out by hand from the options,
 * given in the order bucket count, growth, base width, minimum.
 */
#include "platform/text_histogram.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextHistogram, BucketBoundsGrowGeometrically) {
  // Widths 1, 1.6, 2.56, 4.096: lows 0, 1, 2.6, 5.16, 9.256 rounded down.
  TextHistogram h(TextHistogramOptions{5, 0.6, 1, 0});
  const int64_t want[] = {0, 1, 2, 5, 9};
  ASSERT_EQ(h.NumBuckets(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(h.BucketLow(i), want[i]) << i;
}

TEST(TextHistogram, ValuesLandInTheirBucket) {
  TextHistogram h(TextHistogramOptions{5, 0.6, 1, 0});
  struct {
    int64_t v;
    int bucket;
  } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {2, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {1000000, 4}};
  // The shared histogram proves the total, while a fresh one per value shows which bucket took it.
  for (const auto& c : cases) {
    TextHistogram one(TextHistogramOptions{5, 0.6, 1, 0});
    one.Add(c.v);
    EXPECT_EQ(one.BucketCount(c.bucket), 1) << c.v;
    h.Add(c.v);
  }
  EXPECT_EQ(h.Count(), 9);
}

TEST(TextHistogram, TextOfEmptyAndFilled) {
  // Widths 2, 4, 8 from 10 give the lows 10, 12, 16.
  TextHistogram h(TextHistogramOptions{3, 1, 2, 10});
  EXPECT_EQ(h.String(), "Count: 0  Min: 0  Max: 0  Avg: 0.00\n");
  h.Add(10);
  h.Add(13);
  h.Add(100);
  const std::string s = h.String();
  // The average is (10 + 13 + 100) / 3 = 41.
  EXPECT_EQ(s.substr(0, s.find('\n')), "Count: 3  Min: 10  Max: 100  Avg: 41.00");
  // One line per bucket after the summary: [10, 12), [12, 16), [16, inf).
  EXPECT_NE(s.find("[10, 12)"), std::string::npos) << s;
  EXPECT_NE(s.find("[12, 16)"), std::string::npos) << s;
  EXPECT_NE(s.find("[16, inf)"), std::string::npos) << s;
  EXPECT_NE(s.find("33.33%"), std::string::npos) << s;
}

TEST(TextHistogram, DegenerateOptionsStillCount) {
  // These options are clamped to one bucket, growth 0 and width 1.
  TextHistogram h(TextHistogramOptions{0, -1, 0, 0});
  ASSERT_EQ(h.NumBuckets(), 1);
  h.Add(7);
  EXPECT_EQ(h.BucketCount(0), 1);
}

}  // namespace
}  // namespace platform
