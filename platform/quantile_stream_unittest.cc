/*
 * Feeds known values to QuantileStream and checks the rank of each answer against the error its
 * target allows. A parameterized table crosses sizes, insertion orders and target lists; separate
 * tests cover the empty stream, Reset, NaN and zero error. Values are 0..n-1 in the table, so a
 * rank follows directly from a value.
 */
#include "platform/quantile_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace platform {
namespace {

enum class Order { kSorted, kReversed, kShuffled };

std::vector<double> Values(int n, Order order) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 0.0);
  if (order == Order::kReversed) std::reverse(v.begin(), v.end());
  // The fixed seed makes a failing shuffled case repeatable.
  if (order == Order::kShuffled) std::shuffle(v.begin(), v.end(), std::mt19937(42));
  return v;
}

const std::vector<QuantileTarget> kDefaultTargets = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
// Covers both ends: q = 0 takes its own branch in Invariant, and q = 1 targets the maximum.
const std::vector<QuantileTarget> kEdgeTargets = {{0, 0.01}, {0.01, 0.001}, {0.25, 0.02}, {1, 0.01}};

struct Case {
  int n;
  Order order;
  const std::vector<QuantileTarget>* targets;
};

class QuantileStreamRankTest : public ::testing::TestWithParam<Case> {};

// The values are 0..n-1, so a returned value v has the 1-based rank v + 1. It must lie within e * n of
// q * n, widened to whole ranks.
TEST_P(QuantileStreamRankTest, RankErrorWithinTarget) {
  const Case& c = GetParam();
  QuantileStream s(*c.targets);
  for (double v : Values(c.n, c.order)) s.Insert(v);
  // Count includes values still in the buffer, so it must be right before the first Query flushes
  // them.
  ASSERT_EQ(s.Count(), static_cast<uint64_t>(c.n));
  for (const QuantileTarget& t : *c.targets) {
    const double got = s.Query(t.quantile);
    const double rank = got + 1;
    // For q = 0.9, e = 0.01 and n = 1000 the ranks run from about 890 to 910. For n = 1 both
    // limits become 1, so the lone value must come back.
    const double lo = std::max(1.0, std::floor((t.quantile - t.epsilon) * c.n));
    const double hi = std::min(static_cast<double>(c.n), std::ceil((t.quantile + t.epsilon) * c.n));
    EXPECT_GE(rank, lo) << "q=" << t.quantile << " e=" << t.epsilon;
    EXPECT_LE(rank, hi) << "q=" << t.quantile << " e=" << t.epsilon;
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  // The sizes 1 and 2 stay in the buffer until Query; 1000 fills the 500-value buffer twice, and
  // 100000 fills it 200 times, with a merge and compression each time.
  for (int n : {1, 2, 1000, 100000}) {
    for (Order o : {Order::kSorted, Order::kReversed, Order::kShuffled}) {
      cases.push_back({n, o, &kDefaultTargets});
      cases.push_back({n, o, &kEdgeTargets});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // Indexed by the enumerator's value, so the names must follow the order of Order. A name reads
  // like N1000ReversedEdge.
  const char* order[] = {"Sorted", "Reversed", "Shuffled"};
  return "N" + std::to_string(info.param.n) + order[static_cast<int>(info.param.order)] +
         (info.param.targets == &kDefaultTargets ? "Default" : "Edge");
}

INSTANTIATE_TEST_SUITE_P(Table, QuantileStreamRankTest, ::testing::ValuesIn(AllCases()), CaseName);

TEST(QuantileStream, EmptyAnswersNaN) {
  QuantileStream s(kDefaultTargets);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
}

TEST(QuantileStream, ResetEmptiesAndForgetsEarlierValues) {
  QuantileStream s(kDefaultTargets);
  // 2000 values fill the buffer four times, so Reset has merged samples to clear. One left over
  // would be at least 1000 and fail the last check.
  for (int i = 0; i < 2000; ++i) s.Insert(1000 + i);
  s.Reset();
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(std::isnan(s.Query(0.5)));
  for (int i = 0; i < 10; ++i) s.Insert(i);
  EXPECT_EQ(s.Count(), 10u);
  EXPECT_LT(s.Query(0.99), 10);
}

// NaN sorts above every number: it can answer only the top ranks and never disturbs the others.
TEST(QuantileStream, NaNValuesRankAboveNumbers) {
  QuantileStream s(kDefaultTargets);
  // Every tenth value is NaN, 100 in all, holding ranks 901 to 1000. The 0.99 quantile aims at
  // rank 990, among them; the median is far below.
  for (int i = 0; i < 1000; ++i) s.Insert(i % 10 == 9 ? std::nan("") : i);
  EXPECT_FALSE(std::isnan(s.Query(0.5)));
  EXPECT_TRUE(std::isnan(s.Query(0.99)));
  EXPECT_TRUE(std::isnan(s.Query(std::nan(""))));
}

// With no allowed error nothing is merged: the answers are exact.
TEST(QuantileStream, ZeroErrorIsExact) {
  const std::vector<QuantileTarget> exact = {{0.5, 0}};
  QuantileStream s(exact);
  for (double v : Values(1001, Order::kShuffled)) s.Insert(v);
  // The target rank is ceil(0.5 * 1001) = 501, which the value 500 holds.
  EXPECT_EQ(s.Query(0.5), 500);
}

}  // namespace
}  // namespace platform
