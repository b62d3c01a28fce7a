#include "platform/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-byte case passes its length, because a plain C string would end at the leading
  // zero byte. The C2 85 and C2 A0 cases sit on either side of the boundary at A0, where escaping
  // stops.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a surrogate,
      // a code point above U+10FFFF, and bytes that never start a sequence.
      {"\x80", R"("\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      // A broken sequence does not swallow the valid byte after it.
      {"\xe2"
       "a",
       R"("\xe2a")"},
      // C1 controls are valid UTF-8 but not printable.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", "\"\xc2\xa0\""},
  };
  // PrintToString makes unprintable inputs readable in a failure message.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << testing::PrintToString(c.in);
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The Format calls run while the table is built, so a crash in one of them shows up before any
  // comparison. The rows around 1e6 and 0.0001 pin the points where the shortest float changes to
  // exponent form.
  const std::vector<Case> cases = {
      {Format("%0.6d", 1), "000001"},
      {Format("%0.6d", 1234567), "1234567"},
      {Format("%0.6d", 0), "000000"},
      {Format("%06d", -42), "-00042"},
      {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%x", 0x43AF00EFu), "43af00ef"},
      {Format("%x", 0), "0"},
      {Format("%x", -255), "-ff"},
      {Format("%X", 255), "FF"},
      {Format("%x", std::string_view("\x01\xab")), "01ab"},
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%q", "a\nb"), R"("a\nb")"},
      {Format("%v", true), "true"},
      {Format("%v", 'c'), "c"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%v", std::vector<int>{}), "[]"},
      {Format("%q", std::vector<std::string>{"a", "b c"}), R"(["a" "b c"])"},
      {Format("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {Format("%d%%", 50), "50%"},
      {Format("%f", 1.0), "1.000000"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%v", 0.1), "0.1"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%g", 100.0), "100"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 123456789.0), "1.23456789e+08"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Format("%v", 0.0), "0"},
      {Format("%v", std::vector<double>{0.5, 0.99}), "[0.5 0.99]"},
      {Format("%08.3f", -3.14159), "-003.142"},
      {Format("%.2e", 12345.0), "1.23e+04"},
      {Format("%v", -0.0), "-0"},
      {Format("%s", Error::New("boom")), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("no verbs"), "no verbs"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Infinities and NaN read as the system's own texts, whatever the float verb.
TEST(FormatTest, NonFiniteFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The finite argument beside the infinity still gets the usual six decimals.
  EXPECT_EQ(Format("%f >= %f", inf, 2.0), "+Inf >= 2.000000");
  EXPECT_EQ(Format("%v %v %g", -inf, nan, inf), "-Inf NaN +Inf");
  EXPECT_EQ(Format("%.3f", -inf), "-Inf");
  // "+Inf" is 4 bytes, so a width of 6 adds two blanks.
  EXPECT_EQ(Format("[%6f]", inf), "[  +Inf]");
}

TEST(FormatTest, LongOutputIsNotTruncated) {
  // One digit, the point and 600 decimals make 602 bytes, more than the 128-byte buffer tried
  // first, so the second, larger print is needed.
  const std::string s = Format("%.600f", 1.0);
  ASSERT_EQ(s.size(), 602u);
  EXPECT_EQ(s.substr(0, 4), "1.00");
  // Here the body is a single digit and the length comes from padding, which takes no part in that
  // buffer.
  EXPECT_EQ(Format("%700d", 1).size(), 700u);
  EXPECT_EQ(Format("%700.1f", 1.0).size(), 700u);
}

// The shortest form is built without printf's flags, so sign and width have to be added
// afterwards; these cases would lose them if that step were skipped.
TEST(FormatTest, ShortestFloatKeepsFlagsAndWidth) {
  EXPECT_EQ(Format("%+v", 1.5), "+1.5");
  EXPECT_EQ(Format("[%6v]", 1.5), "[   1.5]");
  EXPECT_EQ(Format("[%-6v]", 1.5), "[1.5   ]");
}

TEST(FormatTest, MissingAndExtraArguments) {
  // The verb left without an argument is named in the marker, so the message shows which one it
  // was.
  EXPECT_EQ(Format("%d and %s", 1), "1 and %!s(MISSING)");
  // The first surplus argument opens the marker, later ones follow a comma, and the bracket is
  // closed once after the last.
  EXPECT_EQ(Format("%d", 1, "x", 2), "1%!(EXTRA x, 2)");
  EXPECT_EQ(Format("", 7), "%!(EXTRA 7)");
  // A lone '%' at the end has no verb to report as missing, so it gets a marker of its own.
  EXPECT_EQ(Format("trailing %"), "trailing %!(NOVERB)");
}

TEST(FormatTest, NullCString) {
  // A typed null pointer is needed to reach the pointer branch, which tests for null before making
  // a string_view.
  const char* p = nullptr;
  EXPECT_EQ(Format("%s", p), "<nil>");
}

// A width or precision too large to parse must not overflow: it is reported and ignored.
TEST(FormatTest, HugeWidthIsRejected) {
  // All the digits are consumed even though the number is rejected, so 'd' is still read as the
  // verb and 5 prints without padding.
  EXPECT_EQ(Format("%99999999999999999999d", 5), "%!(BADWIDTH)5");
  EXPECT_EQ(Format("%.99999999999999999999d", 5), "%!(BADPREC)5");
}

// Has nothing but String(), so it is neither a number nor convertible to a string_view and reaches
// the branch that calls that method.
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatTest, TypesWithString) { EXPECT_EQ(Format("<%v>", Named{}), "<named>"); }

}  // namespace
}  // namespace platform
