/*
 * Checks label sets, matchers and selectors against expected values written out by hand, and
 * hashes against XXH64 run over bytes that HashInput lays out without help from Labels::Hash. The
 * size cases sit on both sides of the 1024-byte stack buffer, and one test counts allocations to
 * show which side a set falls on. Many cases give their labels out of order, so they also depend
 * on the sort done at construction.
 */
#include "quildra/labels/labels.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "quildra/_test/support/handle.h"

namespace quildra::labels {
namespace {

// The hash input assembled independently: name, 0xff, value, 0xff for each label.
std::string HashInput(const Labels& ls) {
  std::string b;
  for (const Label& l : ls) {
    b += l.Name;
    b += '\xff';
    b += l.Value;
    b += '\xff';
  }
  return b;
}

TEST(Labels, ConstructorsSortAndAgree) {
  const Labels want = {{"a", "1"}, {"b", "2"}};
  const Labels fromStrings = FromStrings("b", "2", "a", "1");
  const Labels fromMap = FromMap({{"a", "1"}, {"b", "2"}});
  // Two of the three sources give b before a; the map is already in order.
  const Labels fromNew = New({{"b", "2"}, {"a", "1"}});
  for (const Labels* ls : {&fromStrings, &fromMap, &fromNew}) {
    EXPECT_EQ(*ls, want);
    EXPECT_TRUE(ls->Equals(want));
    EXPECT_EQ(ls->Hash(), want.Hash());
  }
  // Guards the shrink in New: two labels, no spare capacity.
  EXPECT_EQ(fromNew.capacity(), 2u);
  // Zero strings is an even count, so this yields an empty set and no exception.
  EXPECT_TRUE(FromStrings().empty());
}

TEST(Labels, EveryConstructorSorts) {
  // Given in order, so the sorted-already path builds the expected value, while the b, c, a lists
  // below have to go through std::sort.
  const Labels want = FromStrings("a", "2", "b", "1", "c", "3");
  const std::vector<Label> unsorted = {{"b", "1"}, {"c", "3"}, {"a", "2"}};
  const Labels fromList = {{"b", "1"}, {"c", "3"}, {"a", "2"}};
  const Labels fromVector(unsorted);
  const Labels fromRange(unsorted.begin(), unsorted.end());
  for (const Labels* ls : {&fromList, &fromVector, &fromRange}) {
    EXPECT_EQ(*ls, want);
    EXPECT_EQ(ls->Hash(), want.Hash());
  }
}

TEST(Labels, NewDoesNotModifyItsInput) {
  const std::vector<Label> in = {{"z", "1"}, {"a", "2"}};
  // New takes its vector by value; the sort works on that copy and leaves the argument as it was.
  const Labels out = New(in);
  EXPECT_EQ(in[0].Name, "z");
  EXPECT_EQ(out[0].Name, "a");
}

TEST(Labels, FromStringsWithAnOddCountStops) {
  try {
    FromStrings("a", "1", "b");
    // Reached only if the call above returns normally; three strings must throw.
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid number of strings");
  }
}

// Compared as signed char, 0xC3 would be -61 and come first.
TEST(Labels, SortingIsUnsignedBytewise) {
  // 0xC3 (the lead byte of a two-byte UTF-8 character) sorts after every ASCII byte.
  const Labels ls = FromStrings("\xC3\xA9t\xC3\xA9", "x", "zeta", "y", "alpha", "z");
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0].Name, "alpha");
  EXPECT_EQ(ls[1].Name, "zeta");
  EXPECT_EQ(ls[2].Name, "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(ls.Less(1, 2));
  EXPECT_FALSE(ls.Less(2, 1));
}

TEST(Labels, Compare) {
  struct Case {
    Labels a, b;
    int want;
  };
  // A difference in a name or value gives just -1 or 1, but a common prefix gives the difference
  // in size, hence the -3. The NUL value is built with std::string(1, '\0') because a "\0" literal
  // would convert to an empty string. In the last case b against c decides before the values 2 and
  // 0 are looked at.
  const Case cases[] = {
      {FromStrings("a", "1"), FromStrings("a", "1"), 0},
      {FromStrings("a", "1"), FromStrings("a", "1", "b", "2"), -1},
      {FromStrings("a", "1", "b", "2"), FromStrings("a", "1"), 1},
      {Labels{}, FromStrings("a", "1", "b", "2", "c", "3"), -3},
      {FromStrings("a", "1"), FromStrings("a", "2"), -1},
      {FromStrings("a", "2"), FromStrings("b", "1"), -1},  // names before values
      {FromStrings("b", "1"), FromStrings("a", "2"), 1},
      {FromStrings("a", "x"), FromStrings("a", "\x80"), -1},  // unsigned bytes: 0x80 > 'x'
      {FromStrings("a", "\xff"), FromStrings("a", "\x7f"), 1},
      {FromStrings("\xe0", "1"), FromStrings("z", "1"), 1},
      {FromStrings("a", ""), FromStrings("a", std::string(1, '\0')), -1},
      {FromStrings("a", "1", "b", "2"), FromStrings("a", "1", "c", "0"), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
  }

  // The expected order uses each rule once: {a="1"} precedes its own extension by length, 0x90
  // follows '1' as an unsigned byte, and the name b comes last whatever its value.
  Slice s = {FromStrings("b", "1"), FromStrings("a", "\x90"), FromStrings("a", "1", "b", "2"),
             FromStrings("a", "1")};
  std::sort(s.begin(), s.end(), [](const Labels& x, const Labels& y) { return Compare(x, y) < 0; });
  const Slice want = {FromStrings("a", "1"), FromStrings("a", "1", "b", "2"), FromStrings("a", "\x90"),
                      FromStrings("b", "1")};
  EXPECT_EQ(s, want);
  EXPECT_TRUE(s.Less(0, 1));
  EXPECT_FALSE(s.Less(3, 2));
}

TEST(Labels, Get) {
  const Labels ls = FromStrings("a", "1", "empty", "");
  // An empty value and a missing name give the same result, so Get can't tell whether a label is
  // present.
  EXPECT_EQ(ls.Get("a"), "1");
  EXPECT_EQ(ls.Get("empty"), "");
  EXPECT_EQ(ls.Get("missing"), "");
  EXPECT_EQ(Labels{}.Get("a"), "");
}

TEST(Labels, String) {
  struct Case {
    Labels ls;
    std::string want;
  };
  // Quotes, backslashes and control bytes must come out escaped: the single byte 0x01 is printed
  // as the four characters \x01.
  const Case cases[] = {
      {Labels{}, "{}"},
      {FromStrings("a", "1"), "{a=\"1\"}"},
      {FromStrings("b", "2", "a", "1"), "{a=\"1\",b=\"2\"}"},
      {FromStrings("q", "say \"hi\"\\\n"), "{q=\"say \\\"hi\\\"\\\\\\n\"}"},
      {FromStrings("t", "\t\x01"), "{t=\"\\t\\x01\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ls.String(), c.want);
}

TEST(Labels, HashIsXXH64OfNamesAndValues) {
  // Hash passes a null pointer with length 0 for the empty set; the result must equal that of an
  // empty string.
  EXPECT_EQ(Labels{}.Hash(), XXH64("", 0, 0));
  EXPECT_EQ(FromStrings("a", "b").Hash(), XXH64("\x61\xff\x62\xff", 4, 0));

  // Around the 1024-byte stack buffer and far beyond it.
  for (size_t total : {1023u, 1024u, 1025u, 1026u, 5000u, 100000u}) {
    // Two labels whose bytes and separators add up to total.
    const Labels ls = FromStrings("n", std::string(total - 7, 'v'), "n2", "");
    const std::string in = HashInput(ls);
    ASSERT_EQ(in.size(), total);
    EXPECT_EQ(ls.Hash(), XXH64(in.data(), in.size(), 0)) << total;
  }

  // Separators keep label boundaries apart.
  EXPECT_NE(FromStrings("ab", "c").Hash(), FromStrings("a", "bc").Hash());
  // Even an empty value leaves a trace: the second set adds b and two separators, 7 bytes against
  // 4.
  EXPECT_NE(FromStrings("a", "1").Hash(), FromStrings("a", "1", "b", "").Hash());
}

TEST(Labels, HashAllocatesNothingUpTo1024Bytes) {
  // The name and two separators take 3 bytes, so values of 1020, 1021 and 1022 make inputs of
  // 1023, 1024 and 1025.
  const Labels small = FromStrings("n", std::string(1020, 'v'));
  ASSERT_EQ(HashInput(small).size(), 1023u);
  const Labels exact = FromStrings("n", std::string(1021, 'v'));
  ASSERT_EQ(HashInput(exact).size(), 1024u);
  const Labels large = FromStrings("n", std::string(1022, 'v'));

  // Adding up the hashes and checking the sum at the end keeps the calls from being dropped as
  // unused.
  uint64_t sink = 0;
  // Building the sets allocates too, so the count is read only once all three exist.
  const uint64_t before = runner::AllocCount();
  for (int i = 0; i < 100; i++) sink += small.Hash() + exact.Hash();
  EXPECT_EQ(runner::AllocCount() - before, 0u);

  const uint64_t beforeLarge = runner::AllocCount();
  sink += large.Hash();
  EXPECT_EQ(runner::AllocCount() - beforeLarge, 1u) << "larger sets take one buffer";
  EXPECT_NE(sink, 0u);
}

TEST(Labels, Map) {
  const auto m = FromStrings("b", "2", "a", "1").Map();
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(Matchers, Match) {
  struct Case {
    std::shared_ptr<Matcher> m;
    std::string v;
    bool want;
  };
  // Equality needs the whole value, so "1" refuses "10". An empty prefix accepts any value, while
  // an empty equal matcher accepts only the empty one.
  const Case cases[] = {
      {NewEqualMatcher("a", "1"), "1", true},     {NewEqualMatcher("a", "1"), "10", false},
      {NewEqualMatcher("a", "1"), "", false},     {NewEqualMatcher("a", ""), "", true},
      {NewPrefixMatcher("a", "ab"), "abc", true}, {NewPrefixMatcher("a", "ab"), "ab", true},
      {NewPrefixMatcher("a", "ab"), "a", false},  {NewPrefixMatcher("a", "ab"), "xab", false},
      {NewPrefixMatcher("a", ""), "", true},      {NewPrefixMatcher("a", ""), "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m->Matches(c.v), c.want) << c.m->Name() << " on " << c.v;
    EXPECT_EQ(c.m->Name(), "a");
  }
  // Value returns a view into a matcher owned by a temporary shared_ptr, so it has to be compared
  // within the same expression.
  EXPECT_EQ(static_cast<EqualMatcher&>(*NewEqualMatcher("n", "v")).Value(), "v");
  EXPECT_EQ(static_cast<PrefixMatcher&>(*NewPrefixMatcher("n", "p")).Prefix(), "p");
}

TEST(Selector, MatchesEveryMatcher) {
  const Labels ls = FromStrings("job", "api", "instance", "host:9090");
  struct Case {
    const char* name;
    Selector sel;
    bool want;
  };
  // No label named env exists, so the last three cases test what matchers do with the empty value
  // Get returns: equality with "" and an empty prefix accept it, "prod" refuses it. A selector
  // without matchers has nothing to refuse and accepts every set.
  const Case cases[] = {
      {"empty selector", {}, true},
      {"one equal", {NewEqualMatcher("job", "api")}, true},
      {"equal and prefix", {NewEqualMatcher("job", "api"), NewPrefixMatcher("instance", "host:")}, true},
      {"second refuses", {NewEqualMatcher("job", "api"), NewPrefixMatcher("instance", "db")}, false},
      {"missing label reads as empty", {NewEqualMatcher("env", "")}, true},
      {"missing label refuses a value", {NewEqualMatcher("env", "prod")}, false},
      {"empty prefix on a missing label", {NewPrefixMatcher("env", "")}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sel.Matches(ls), c.want) << c.name;
}

}  // namespace
}  // namespace quildra::labels
