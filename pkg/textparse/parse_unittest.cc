/*
 * Feeds small texts to Parser and checks the series text, labels, value, optional timestamp and
 * final error it reports. Most tests go through ParseAll, which advances with Next, takes the
 * current line from Metric and At, and asks for Err once Next has returned false. The tests about
 * state between calls, such as staying stopped after an error or appending to labels already
 * there, drive a Parser directly. The last test checks no exact results for damaged input, only
 * that each parse ends and that the lines it yields are well formed.
 */
#include "pkg/textparse/parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pkg::textparse {
namespace {

using labels::Label;
using labels::Labels;

// One parsed sample line.
struct Line {
  std::string series;
  Labels labels;
  double v;
  std::optional<int64_t> t;
};

// The two fields are independent: an input that fails on its second line gives one entry in lines
// and a non-empty err.
struct Parsed {
  std::vector<Line> lines;
  platform::Error err;
};

// Next returns false both at the end of the input and on an error, so err is read after the loop
// to tell them apart. Lines read before a failure are kept.
Parsed ParseAll(std::string_view in) {
  Parsed out;
  Parser p(in);
  while (p.Next()) {
    Line l;
    // Metric appends to the labels it is given. Line is declared inside the loop, so each entry
    // starts empty and holds the labels of its own line only.
    l.series = p.Metric(&l.labels);
    l.v = p.At().v;
    l.t = p.At().t;
    out.lines.push_back(std::move(l));
  }
  out.err = p.Err();
  return out;
}

// Keeps the order in which the labels are listed, so expected values must be written in the
// parser's order: __name__ first, the rest sorted by name.
Labels L(std::vector<Label> ls) { return Labels(std::move(ls)); }

TEST(ParserTest, ReadsSampleLines) {
  struct Case {
    std::string name;
    std::string in;
    std::string series;
    Labels labels;
    double v;
    std::optional<int64_t> t;
  };
  const std::vector<Case> cases = {
      {"labels sorted after __name__",
       "up{b=\"1\",a=\"2\"} 1\n",
       "up{b=\"1\",a=\"2\"}",
       L({{"__name__", "up"}, {"a", "2"}, {"b", "1"}}),
       1,
       {}},
      {"no braces", "up 1", "up", L({{"__name__", "up"}}), 1, {}},
      {"empty braces", "up{} 1\n", "up{}", L({{"__name__", "up"}}), 1, {}},
      {"braces with only a comma", "up{,} 2\n", "up{,}", L({{"__name__", "up"}}), 2, {}},
      {"blanks everywhere", "up \t{ a = \"1\" ,\tb\t=\t\"2\" , }\t 3 \t 42 \n",
       "up \t{ a = \"1\" ,\tb\t=\t\"2\" , }", L({{"__name__", "up"}, {"a", "1"}, {"b", "2"}}), 3, 42},
      {"labels separated by blanks or nothing",
       "up{c=\"3\" b=\"2\"a=\"1\"} 0\n",
       "up{c=\"3\" b=\"2\"a=\"1\"}",
       L({{"__name__", "up"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}),
       0,
       {}},
      {"value right after the brace",
       "up{a=\"1\"}7\n",
       "up{a=\"1\"}",
       L({{"__name__", "up"}, {"a", "1"}}),
       7,
       {}},
      {"metric name with colons",
       "job:rate_5m:sum_total{_x=\"y\"} 1.5e+06\n",
       "job:rate_5m:sum_total{_x=\"y\"}",
       L({{"__name__", "job:rate_5m:sum_total"}, {"_x", "y"}}),
       1.5e6,
       {}},
      {"__name__ stays first before upper-case names",
       "up{Z=\"1\",A=\"2\"} 1\n",
       "up{Z=\"1\",A=\"2\"}",
       L({{"__name__", "up"}, {"A", "2"}, {"Z", "1"}}),
       1,
       {}},
      {"escaped quote",
       "up{a=\"x\\\"y\"} 1\n",
       "up{a=\"x\\\"y\"}",
       L({{"__name__", "up"}, {"a", "x\"y"}}),
       1,
       {}},
      {"unknown escape kept",
       "up{a=\"x\\qy\"} 1\n",
       "up{a=\"x\\qy\"}",
       L({{"__name__", "up"}, {"a", "x\\qy"}}),
       1,
       {}},
      {"known escapes",
       "up{a=\"\\\\n\\n\\t\\\\\"} 1\n",
       "up{a=\"\\\\n\\n\\t\\\\\"}",
       L({{"__name__", "up"}, {"a", "\\n\n\t\\"}}),
       1,
       {}},
      {"raw newline inside quotes",
       "up{a=\"x\ny\"} 1\n",
       "up{a=\"x\ny\"}",
       L({{"__name__", "up"}, {"a", "x\ny"}}),
       1,
       {}},
      {"zero byte inside quotes",
       std::string("up{a=\"x\0y\"} 1\n", 15),
       std::string("up{a=\"x\0y\"}", 11),
       L({{"__name__", "up"}, {"a", std::string("x\0y", 3)}}),
       1,
       {}},
      {"zero byte before the quote",
       std::string("up{a=\0\"y\"} 1\n", 14),
       std::string("up{a=\0\"y\"}", 10),
       L({{"__name__", "up"}, {"a", "y"}}),
       1,
       {}},
      {"UTF-8 value",
       "up{city=\"東京\",b=\"Zürich\"} 1\n",
       "up{city=\"東京\",b=\"Zürich\"}",
       L({{"__name__", "up"}, {"b", "Zürich"}, {"city", "東京"}}),
       1,
       {}},
      {"timestamp", "up 1 1712000000000\n", "up", L({{"__name__", "up"}}), 1, 1712000000000},
      {"largest timestamp", "up 1 9223372036854775807\n", "up", L({{"__name__", "up"}}), 1,
       std::numeric_limits<int64_t>::max()},
      {"carriage returns end a line", "up 1 5\r\n\r\n", "up", L({{"__name__", "up"}}), 1, 5},
      {"+Inf", "up +Inf\n", "up", L({{"__name__", "up"}}), std::numeric_limits<double>::infinity(), {}},
      {"-Inf", "up -Inf\n", "up", L({{"__name__", "up"}}), -std::numeric_limits<double>::infinity(), {}},
      {"negative exponent", "up -2.5e-3\n", "up", L({{"__name__", "up"}}), -2.5e-3, {}},
      {"underflow reads as zero", "up 1e-400\n", "up", L({{"__name__", "up"}}), 0, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; all rows share the same assertions, so the
    // position alone would not tell which one failed.
    SCOPED_TRACE(c.name);
    const Parsed got = ParseAll(c.in);
    // The error and the line count are asserted, not just expected, because the checks after them
    // index lines[0].
    ASSERT_EQ(got.err.message(), "");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].series, c.series);
    EXPECT_EQ(got.lines[0].labels, c.labels);
    // The comparison is exact, which also works for the infinities. NaN compares unequal to itself
    // and therefore has a test of its own.
    EXPECT_EQ(got.lines[0].v, c.v);
    // Comparing the optionals keeps a missing timestamp distinct from a timestamp of 0.
    EXPECT_EQ(got.lines[0].t, c.t);
  }
}

// The spelling decides the result: NaN gives one fixed bit pattern, while nan gives a NaN with
// other bits. The bits are compared because == is false for two NaNs.
TEST(ParserTest, NaNIsTheNormalNaN) {
  const Parsed got = ParseAll("up NaN 5\n");
  ASSERT_EQ(got.err.message(), "");
  ASSERT_EQ(got.lines.size(), 1u);
  // This is the common quiet NaN 0x7ff8000000000000 with its lowest bit set, so isnan alone could
  // not tell the two apart.
  EXPECT_EQ(std::bit_cast<uint64_t>(got.lines[0].v), 0x7ff8000000000001u);
  EXPECT_EQ(got.lines[0].t, 5);
  // Other spellings are ordinary NaNs of the number parser.
  const Parsed other = ParseAll("up nan\n");
  ASSERT_EQ(other.lines.size(), 1u);
  EXPECT_TRUE(std::isnan(other.lines[0].v));
  EXPECT_NE(std::bit_cast<uint64_t>(other.lines[0].v), kNormalNaNBits);
}

// Quotes, braces and an equals sign inside a comment are not read as tokens, and a lone # is a
// complete comment. The last sample has no newline and is still read; a comment in that place
// would be refused, as RefusesBadInput shows.
TEST(ParserTest, SkipsCommentsAndBlanksBetweenLines) {
  const Parsed got = ParseAll(
      "# HELP a Help text with \"quotes\" and {braces} = 1\n"
      "# TYPE a counter\n"
      "\n  \t\r\n"
      "a{x=\"1\"} 1\n"
      "#\n"
      "   # indented comment\n"
      "b 2\n\n\n"
      "c 3");
  ASSERT_EQ(got.err.message(), "");
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].series, "a{x=\"1\"}");
  EXPECT_EQ(got.lines[1].series, "b");
  EXPECT_EQ(got.lines[2].series, "c");
  EXPECT_EQ(got.lines[2].v, 3);
}

// A zero byte stops the parser quietly, whether it follows the newline or comes straight after the
// value, so the b line is not read. Within a quoted value a zero byte is ordinary data instead.
TEST(ParserTest, ZeroByteAtLineStartEndsTheInput) {
  for (const std::string& in : {std::string("a 1\n\0b 2\n", 10), std::string("a 1\0b 2\n", 8)}) {
    const Parsed got = ParseAll(in);
    EXPECT_EQ(got.err.message(), "");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].series, "a");
  }
}

// The comment needs its newline here: without one the same text would give an error instead of a
// clean end.
TEST(ParserTest, EmptyInputHasNoLinesAndNoError) {
  for (const char* in : {"", "\n\n", "# only a comment\n"}) {
    const Parsed got = ParseAll(in);
    EXPECT_EQ(got.err.message(), "") << in;
    EXPECT_TRUE(got.lines.empty()) << in;
  }
}

// The rows fall into three groups: text that does not fit the grammar, label values that are not
// valid UTF-8, and tokens that are well placed but do not convert to a number. Messages of the
// last group quote the token.
TEST(ParserTest, RefusesBadInput) {
  struct Case {
    std::string name;
    std::string in;
    std::string err;
  };
  const std::string kNoToken = "no token found";
  const std::string kUTF8 = "Invalid UTF-8 label value.";
  // Several rows sit just past a limit. The bytes ed a0 80 would encode U+D800, the first
  // surrogate, f4 90 80 80 would encode U+110000, one past the last code point, and c0 af is a
  // two-byte form of the slash. The timestamp 9223372036854775808 is one more than the largest
  // accepted one. Overflow of a value is an error, whereas the underflowing 1e-400 in
  // ReadsSampleLines reads as 0.
  const std::vector<Case> cases = {
      {"no metric name", "{a=\"1\"} 1\n", kNoToken},
      {"metric name starting with a digit", "1up 1\n", kNoToken},
      {"label without a name after the brace", "up{=\"1\"} 1\n", kNoToken},
      {"label without a name after a comma", "up{a=\"1\",=\"2\"} 1\n", kNoToken},
      {"label without a name after a blank", "up{a=\"1\" =\"2\"} 1\n", kNoToken},
      {"label name starting with a digit", "up{1a=\"x\"} 1\n", kNoToken},
      {"label name starting with a colon", "up{:a=\"x\"} 1\n", kNoToken},
      {"label without a value", "up{a} 1\n", kNoToken},
      {"unquoted label value", "up{a=1} 1\n", kNoToken},
      {"two blanks-separated names", "up{a b=\"1\"} 1\n", kNoToken},
      {"name followed by the end of the line", "up\n", kNoToken},
      {"name followed by the end of the input", "up", kNoToken},
      {"name and blanks followed by the end of the line", "up  \n", kNoToken},
      {"braces followed by the end of the line", "up{a=\"1\"}\n", kNoToken},
      {"braces and a blank followed by the end of the input", "up{a=\"1\"} ", kNoToken},
      {"braces not closed", "up{a=\"1\" 1\n", kNoToken},
      {"input ends inside the braces", "up{", kNoToken},
      {"input ends after the label name", "up{a", kNoToken},
      {"input ends after the equals sign", "up{a=", kNoToken},
      {"unterminated quoted value", "up{a=\"1} 1\n", kNoToken},
      {"backslash at the end of the input", "up{a=\"1\\", kNoToken},
      {"backslash before a newline", "up{a=\"x\\\n\"} 1\n", kNoToken},
      {"negative timestamp", "up 1 -5\n", kNoToken},
      {"two timestamps", "up 1 5 6\n", kNoToken},
      {"text after the timestamp", "up 1 5x\n", kNoToken},
      {"comment without a final newline", "# last", kNoToken},
      {"comment ended by a carriage return", "# text\r\nup 1\n", kNoToken},
      {"invalid UTF-8 byte", "up{a=\"\xff\"} 1\n", kUTF8},
      {"truncated UTF-8 sequence", "up{a=\"\xe6\x9d\"} 1\n", kUTF8},
      {"overlong UTF-8 form", "up{a=\"\xc0\xaf\"} 1\n", kUTF8},
      {"UTF-8 surrogate", "up{a=\"\xed\xa0\x80\"} 1\n", kUTF8},
      {"beyond U+10FFFF", "up{a=\"\xf4\x90\x80\x80\"} 1\n", kUTF8},
      {"value not a number", "up abc\n", "invalid sample value \"abc\""},
      {"value with trailing junk", "up 1.5x\n", "invalid sample value \"1.5x\""},
      {"value with two signs", "up +-1\n", "invalid sample value \"+-1\""},
      {"brace where the value belongs", "up{a=\"1\"}} 1\n", "invalid sample value \"}\""},
      {"value overflows", "up 1e999\n", "sample value \"1e999\" out of range"},
      {"timestamp overflows", "up 1 9223372036854775808\n", "timestamp \"9223372036854775808\" out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good line first: it is read; the bad one stops the parser with its error.
    const Parsed got = ParseAll("ok{x=\"1\"} 1\n" + c.in);
    EXPECT_EQ(got.err.message(), c.err);
    // A refused line leaves no entry at all, even when its fault comes after a valid value, as in
    // the rows with a bad timestamp.
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].series, "ok{x=\"1\"}");
  }
}

// Error compares by identity, so Err has to return the constants themselves; a new error with the
// same text, or a wrapped one, would fail. The table in RefusesBadInput compares text only and
// would not notice.
TEST(ParserTest, ErrorsAreTheSentinels) {
  Parser p("up{=\"1\"} 1\n");
  EXPECT_FALSE(p.Next());
  EXPECT_EQ(p.Err(), ErrNoTokenFound);
  // Once stopped it stays stopped, and the failed line yields nothing.
  EXPECT_FALSE(p.Next());
  Labels ls;
  EXPECT_EQ(p.Metric(&ls), "");
  EXPECT_TRUE(ls.empty());

  Parser q("up{a=\"\xff\"} 1\n");
  EXPECT_FALSE(q.Next());
  EXPECT_EQ(q.Err(), ErrInvalidUTF8);
}

// Labels already in ls stay in front and take no part in the sort: z keeps its place before
// __name__ and a. A caller that reuses one Labels for many lines must clear it before each call.
TEST(ParserTest, MetricAppendsAndSortsOnlyWhatItAppends) {
  Parser p("up{b=\"2\",a=\"1\"} 1\n");
  ASSERT_TRUE(p.Next());
  Labels ls = L({{"z", "first"}});
  EXPECT_EQ(p.Metric(&ls), "up{b=\"2\",a=\"1\"}");
  EXPECT_EQ(ls, L({{"z", "first"}, {"__name__", "up"}, {"a", "1"}, {"b", "2"}}));
}

// Nothing carries over from one line to the next, across both kinds of line end.
TEST(ParserTest, LinesFollowEachOther) {
  const Parsed got = ParseAll("a{x=\"1\"} 1 10\nb 2\r\nc{y=\"\\\"\"} NaN\n");
  ASSERT_EQ(got.err.message(), "");
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].t, 10);
  EXPECT_EQ(got.lines[1].series, "b");
  // The previous line had timestamp 10; a parser that did not reset it would report 10 here too.
  EXPECT_FALSE(got.lines[1].t.has_value());
  EXPECT_EQ(got.lines[2].labels, L({{"__name__", "c"}, {"y", "\""}}));
  EXPECT_TRUE(std::isnan(got.lines[2].v));
}

// Every prefix and every single-bit corruption of a well-formed text either parses or fails with an
// error; under the sanitizers this also shows that no read leaves the buffer. Each prefix is copied
// into a buffer of its own size so that a read past its end is caught.
TEST(ParserTest, TruncatedAndCorruptedInputNeverReadsOutside) {
  // Has five samples and covers comments, a two-byte UTF-8 character, each known escape, blanks
  // around commas, the special values and empty braces. It ends without a newline, so the full
  // text also tests a number that runs up to the end of the buffer.
  const std::string good =
      "# HELP http_requests_total Requests.\n"
      "# TYPE http_requests_total counter\n"
      "http_requests_total{method=\"GET\",code=\"200\",path=\"/caf\xc3\xa9\"} 1027 1395066363000\n"
      "http_requests_total{method=\"POST\", code=\"500\" , msg=\"a\\\"b\\\\c\\nd\"} 3\n"
      "lat_bucket{le=\"+Inf\"} +Inf\n"
      "up NaN\n"
      "x{} -1e-3";
  const Parsed full = ParseAll(good);
  ASSERT_EQ(full.err.message(), "");
  ASSERT_EQ(full.lines.size(), 5u);

  // A failed ASSERT returns from this lambda only, so the loops below go on with their next input.
  const auto check = [](const std::string& in) {
    std::unique_ptr<char[]> exact(new char[in.size()]);
    std::copy(in.begin(), in.end(), exact.get());
    Parser p(std::string_view(exact.get(), in.size()));
    size_t n = 0;
    while (p.Next()) {
      // Declared per line because Metric appends; otherwise ls[0] would be the name from the first
      // line each time.
      Labels ls;
      const std::string series = p.Metric(&ls);
      ASSERT_FALSE(ls.empty());
      ASSERT_EQ(ls[0].Name, "__name__");
      ASSERT_LE(series.size(), in.size());
      // Bounds the loop, so a parser that returns true without moving forward fails here instead
      // of hanging the test.
      ASSERT_LT(++n, 100u);
    }
    (void)p.Err();
  };
  // The bound is inclusive: the prefixes run from the empty text to the whole one.
  for (size_t len = 0; len <= good.size(); len++) check(good.substr(0, len));
  for (size_t i = 0; i < good.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = good;
      // The flip is made on a fresh copy, so each input differs from good in exactly one bit. For
      // example, bit 0 turns the digit 1 (0x31) into 0 (0x30), and bit 7 turns a quote (0x22) into
      // 0xa2, a UTF-8 continuation byte with no lead byte.
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      check(bad);
    }
  }
}

}  // namespace
}  // namespace pkg::textparse
