/*
 * Checks FormatDuration against a table covering each unit, both signs and the extremes.
 */
#include "velmora/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

TEST(FormatDuration, Table) {
  using std::chrono::nanoseconds;
  // Once hours appear, zero minutes and seconds are printed too: "1h0m0s". The last row's
  // magnitude, 2^63, does not fit in int64_t.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {-999, "-999ns"},
      {1500, "1.5µs"},
      {-500000000, "-500ms"},
      {1500000, "1.5ms"},
      {-1000000000, "-1s"},
      {1500000000, "1.5s"},
      {-90000000000, "-1m30s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace velmora
