/*
 * Checks the name rules and the JSON decoding of label names. A table runs each name through the
 * byte walks and the regular expressions against one expected pair, so a change to one form alone
 * shows up. The JSON tests start from a held name, to see that a refusal keeps it.
 */
#include "common/model/model.h"

#include <gtest/gtest.h>

#include <regex>

namespace model {
namespace {

struct NameCase {
  const char* name;
  bool label_valid;
  bool metric_valid;
};

// The byte walk and the published patterns must agree on every case.
TEST(NameRules, TableOfNames) {
  const NameCase cases[] = {
      {"", false, false},     {"a1", true, true},    {"_", true, true},     {"A_b9", true, true},
      {"1abc", false, false}, {"a:b", false, true},  {":x", false, true},   {"ä", false, false},
      {"aä", false, false},   {"a-b", false, false}, {"a b", false, false}, {"__name__", true, true},
      {"\xff", false, false}, {"9", false, false},   {"a\n", false, false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(LabelName(c.name).IsValid(), c.label_valid) << c.name;
    EXPECT_EQ(IsValidMetricName(c.name), c.metric_valid) << c.name;
    // regex_match has to consume the whole string, so "a\n" fails on its newline.
    EXPECT_EQ(std::regex_match(c.name, LabelNameRE), c.label_valid) << c.name;
    EXPECT_EQ(std::regex_match(c.name, MetricNameRE), c.metric_valid) << c.name;
  }
}

TEST(LabelNameJSON, ReadsValidName) {
  LabelName n;
  EXPECT_TRUE(n.UnmarshalJSON(R"("job_name")").ok());
  EXPECT_EQ(n.str(), "job_name");
}

TEST(LabelNameJSON, InvalidNameIsRefusedAndLeavesNameUnchanged) {
  LabelName n("kept");
  platform::Error err = n.UnmarshalJSON(R"("1a\n")");
  EXPECT_EQ(err.message(), R"("1a\n" is not a valid label name)");
  EXPECT_EQ(n.str(), "kept");
}

TEST(LabelNameJSON, DecodingFailuresAreReported) {
  // The first two fail in parsing; the last three parse but hold no string, so get throws.
  for (const char* json : {"", "\"unterminated", "12", "{}", "null"}) {
    LabelName n("kept");
    EXPECT_FALSE(n.UnmarshalJSON(json).ok()) << json;
    EXPECT_EQ(n.str(), "kept");
  }
}

}  // namespace
}  // namespace model
