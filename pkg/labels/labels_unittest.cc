/*
 * Pins down how label sets are sorted, printed and converted to and from maps and JSON, down to
 * the exact error texts. Labels compares as a vector, element by element, so the order of the
 * labels in an expected set is part of what is checked.
 */
#include "pkg/labels/labels.h"

#include <gtest/gtest.h>

namespace pkg::labels {
namespace {

TEST(LabelsTest, NewAndFromMapSortByName) {
  const Labels want{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(New({{"c", "3"}, {"a", "1"}, {"b", "2"}}), want);
  EXPECT_EQ(FromMap({{"b", "2"}, {"c", "3"}, {"a", "1"}}), want);
  EXPECT_EQ(New({}), Labels{});
  // Byte-wise: upper case before "_" before lower case.
  EXPECT_EQ(New({{"b", ""}, {"_", ""}, {"B", ""}}), (Labels{{"B", ""}, {"_", ""}, {"b", ""}}));
}

TEST(LabelsTest, NewCopiesItsInput) {
  std::vector<Label> in = {{"b", "2"}, {"a", "1"}};
  // Passing an lvalue makes New's by-value parameter a copy, and the sort works on that copy.
  const Labels out = New(in);
  EXPECT_EQ(in[0].Name, "b");
  EXPECT_EQ(out[0].Name, "a");
}

TEST(LabelsTest, String) {
  EXPECT_EQ(Labels{}.String(), "{}");
  EXPECT_EQ((Labels{{"a", "b"}, {"c", "d"}}.String()), "{a=\"b\", c=\"d\"}");
  EXPECT_EQ((Labels{{"a", "q\"b\\s\nt\tz"}}.String()), "{a=\"q\\\"b\\\\s\\nt\\tz\"}");
  // The length is given explicitly, and both bytes come out as \x escapes; the valid multi-byte
  // letter in the next check is kept as written.
  EXPECT_EQ((Labels{{"a", std::string("\x01\xff", 2)}}.String()), "{a=\"\\x01\\xff\"}");
  EXPECT_EQ((Labels{{"city", "Zürich"}}.String()), "{city=\"Zürich\"}");
}

TEST(LabelsTest, Map) {
  const Labels ls{{"a", "1"}, {"b", "2"}};
  const std::unordered_map<std::string, std::string> want = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(ls.Map(), want);
  // The map has no order, so this holds because FromMap sorts again and ls is already in name
  // order.
  EXPECT_EQ(FromMap(ls.Map()), ls);
}

TEST(LabelsTest, JSONRoundTrip) {
  const Labels ls{{"__name__", "up"}, {"city", "東京"}, {"q", "say \"hi\"\n"}};
  const std::string js = ls.MarshalJSON();
  EXPECT_EQ(js, "{\"__name__\":\"up\",\"city\":\"東京\",\"q\":\"say \\\"hi\\\"\\n\"}");
  Labels back;
  ASSERT_EQ(back.UnmarshalJSON(js).message(), "");
  EXPECT_EQ(back, ls);
  EXPECT_EQ(Labels{}.MarshalJSON(), "{}");
}

TEST(LabelsTest, MarshalJSONReplacesInvalidUTF8) {
  // The lone byte 0xff becomes ef bf bd, the UTF-8 form of U+FFFD.
  EXPECT_EQ((Labels{{"a", "x\xffy"}}.MarshalJSON()), "{\"a\":\"x\xef\xbf\xbdy\"}");
}

TEST(LabelsTest, UnmarshalJSONSortsAndRefusesWhatIsNotAnObjectOfTexts) {
  Labels ls;
  ASSERT_EQ(ls.UnmarshalJSON(R"({"b":"2","a":"1"})").message(), "");
  EXPECT_EQ(ls, (Labels{{"a", "1"}, {"b", "2"}}));

  struct Case {
    std::string in;
    std::string err;
  };
  // The last case shows that reading is stricter than writing: a raw 0xff inside a JSON string is
  // refused, not replaced.
  const std::vector<Case> cases = {
      {"", "label set JSON: invalid JSON"},
      {"{\"a\":", "label set JSON: invalid JSON"},
      {"[\"a\"]", "label set JSON: not an object"},
      {"\"a\"", "label set JSON: not an object"},
      {R"({"a":1})", "label set JSON: value of \"a\" is not a string"},
      {R"({"a":null})", "label set JSON: value of \"a\" is not a string"},
      {"{\"a\":\"\xff\"}", "label set JSON: invalid JSON"},
  };
  for (const Case& c : cases) {
    // Starting from a filled set exposes a failed read that clears or partly overwrites it.
    Labels keep{{"k", "v"}};
    EXPECT_EQ(keep.UnmarshalJSON(c.in).message(), c.err) << c.in;
    EXPECT_EQ(keep, (Labels{{"k", "v"}})) << c.in;
  }
}

}  // namespace
}  // namespace pkg::labels
