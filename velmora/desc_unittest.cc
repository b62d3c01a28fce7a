/*
 * Pins what BuildFQName and NewDesc promise: how names are joined, which error is reported first,
 * what each hash covers and how a descriptor prints. The hash tests mostly compare a base
 * descriptor with variants that change one input, and one test computes an id independently of the
 * library's hash functions.
 */
#include "velmora/desc.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The last row shows that joining does not validate: "1 bad" passes through and would be refused
// only by NewDesc.
TEST(BuildFQName, Table) {
  const struct {
    const char *ns, *sub, *name, *want;
  } cases[] = {
      {"", "", "", ""},
      {"a", "b", "", ""},
      {"", "", "x", "x"},
      {"a", "", "x", "a_x"},
      {"", "b", "x", "b_x"},
      {"a", "b", "x", "a_b_x"},
      {"1 bad", "", "x", "1 bad_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildFQName(c.ns, c.sub, c.name), c.want) << c.ns << "|" << c.sub;
}

// The first row is wrong in both help and metric name, which fixes the order of the checks. The
// last two rows cover a duplicate between constant and variable labels and one among the variable
// labels alone.
TEST(NewDesc, Errors) {
  const struct {
    const char* fq_name;
    const char* help;
    std::vector<std::string> variable;
    Labels constant;
    const char* want;
  } cases[] = {
      {"1bad", "", {}, {}, "empty help string"},  // help is checked first
      {"1bad", "h", {}, {}, R"("1bad" is not a valid metric name)"},
      {"a\xc3\xa4", "h", {}, {}, R"("aä" is not a valid metric name)"},
      {"m", "h", {}, {{"__x", "v"}}, R"("__x" is not a valid label name)"},
      {"m", "h", {"__name"}, {}, R"("__name" is not a valid label name)"},
      {"m", "h", {"a:b"}, {}, R"("a:b" is not a valid label name)"},
      {"m", "h", {"a"}, {{"a", "v"}}, "duplicate label names"},
      {"m", "h", {"a", "b", "a"}, {}, "duplicate label names"},
  };
  for (const auto& c : cases) {
    DescPtr d = NewDesc(c.fq_name, c.help, c.variable, c.constant);
    EXPECT_EQ(d->err().message(), c.want) << c.fq_name;
    // A failed descriptor must leave its id and constant pairs unset, even in the rows where
    // constant labels were given.
    EXPECT_EQ(d->id(), 0u);
    EXPECT_TRUE(d->constLabelPairs().empty());
    EXPECT_EQ(d->fqName(), c.fq_name);
    EXPECT_EQ(d->variableLabels(), c.variable);  // kept as given, also when invalid
  }
}

TEST(NewDesc, ReservedPrefixIsTwoUnderscores) {
  // A single leading underscore and a trailing pair are both allowed; only a leading pair is
  // reserved.
  for (const char* name : {"_", "_a", "a__"}) EXPECT_TRUE(NewDesc("m", "h", {name}, {})->err().ok()) << name;
}

// Each variant differs from base in one respect, so a changed hash can be traced to that input,
// and an unchanged one shows that the input is left out.
TEST(NewDesc, IdCoversNameAndConstValuesDimHashCoversHelpAndLabelNames) {
  DescPtr base = NewDesc("m", "help", {"v"}, {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(base->err().ok());
  DescPtr other_help = NewDesc("m", "other help", {"v"}, {{"a", "1"}, {"b", "2"}});
  DescPtr other_value = NewDesc("m", "help", {"v"}, {{"a", "1"}, {"b", "3"}});
  DescPtr other_variable = NewDesc("m", "help", {"w"}, {{"a", "1"}, {"b", "2"}});
  DescPtr other_name = NewDesc("n", "help", {"v"}, {{"a", "1"}, {"b", "2"}});
  // "b" as a variable label rather than a constant one: other dimensions.
  DescPtr moved = NewDesc("m", "help", {"v", "b"}, {{"a", "1"}});

  EXPECT_EQ(other_help->id(), base->id());
  EXPECT_NE(other_help->dimHash(), base->dimHash());
  EXPECT_NE(other_value->id(), base->id());
  EXPECT_EQ(other_value->dimHash(), base->dimHash());
  EXPECT_EQ(other_variable->id(), base->id());
  EXPECT_NE(other_variable->dimHash(), base->dimHash());
  EXPECT_NE(other_name->id(), base->id());
  EXPECT_NE(moved->dimHash(), base->dimHash());
  // Values are separated: ("ab","c") and ("a","bc") differ.
  EXPECT_NE(NewDesc("m", "h", {}, {{"x", "ab"}, {"y", "c"}})->id(),
            NewDesc("m", "h", {}, {{"x", "a"}, {"y", "bc"}})->id());
}

// FNV-1a 64 over "m" 0xff: computed by hand from the published constants.
TEST(NewDesc, IdIsFnv1aWithSeparator) {
  // One round per byte, xor before multiply, with unsigned arithmetic wrapping modulo 2^64. The
  // help text "h" takes no part, because it belongs to dimHash.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : {static_cast<unsigned char>('m'), static_cast<unsigned char>(0xff)}) {
    h = (h ^ b) * 1099511628211ull;
  }
  EXPECT_EQ(NewDesc("m", "h", {}, {})->id(), h);
}

// Order is by byte value, so upper case comes first: "B" is 0x42, "a" is 0x61 and "z" is 0x7a.
TEST(NewDesc, ConstPairsSortedByName) {
  DescPtr d = NewDesc("m", "h", {}, {{"zz", "1"}, {"a", "2"}, {"B", "3"}});
  ASSERT_EQ(d->constLabelPairs().size(), 3u);
  EXPECT_EQ(d->constLabelPairs()[0].name(), "B");
  EXPECT_EQ(d->constLabelPairs()[1].name(), "a");
  EXPECT_EQ(d->constLabelPairs()[2].name(), "zz");
}

// The second case covers escaping of quotes inside the help text, and constant labels printed in
// name order though given as b, a.
TEST(DescString, Forms) {
  EXPECT_EQ(NewDesc("m", "h", {}, {})->String(),
            R"(Desc{fqName: "m", help: "h", constLabels: {}, variableLabels: []})");
  EXPECT_EQ(NewDesc("m", "say \"hi\"", {"x", "y"}, {{"b", "2"}, {"a", "1"}})->String(),
            R"(Desc{fqName: "m", help: "say \"hi\"", constLabels: {a="1",b="2"}, variableLabels: [x y]})");
}

TEST(LabelPairLess, AbsentNameSortsAsEmpty) {
  // The middle pair gets no name. It must move to the front and still report its name as absent,
  // not as set to an empty string.
  std::vector<exposition::LabelPair> pairs(3);
  pairs[0].set_name("b");
  pairs[2].set_name("a");
  SortLabelPairs(pairs);
  EXPECT_FALSE(pairs[0].has_name());
  EXPECT_EQ(pairs[1].name(), "a");
  EXPECT_EQ(pairs[2].name(), "b");
}

}  // namespace
}  // namespace velmora
