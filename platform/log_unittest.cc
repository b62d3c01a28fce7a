/*
 * Compares the exact text LogfmtLogger writes to a string stream: key=value pairs in argument
 * order, each Log call ending in a newline. Further tests cover quoting, repaired keys, duration
 * units and null strings. One test shares a logger among threads, and the last covers the logger
 * that discards its input.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "platform/error.h"
#include "platform/task_group.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(LogfmtLoggerTest, FormatsValues) {
  std::ostringstream out;
  LogfmtLogger l(out);
  const Error err = Wrap(Error::New("disk full"), "write");
  l.Log("level", "error", "msg", "compaction failed", "err", err, "pos", 42, "ok", true, "ratio", 0.5,
        "duration", 1500ms);
  EXPECT_EQ(out.str(),
            "level=error msg=\"compaction failed\" err=\"write: disk full\" pos=42 ok=true ratio=0.5 "
            "duration=1.5s\n");
}

TEST(LogfmtLoggerTest, QuotesWhatWouldBreakTheLine) {
  struct Case {
    std::string value, want;
  };
  // A space, =, quote, control character or invalid UTF-8 byte forces quotes, as does an empty
  // value. Slashes and valid UTF-8, such as the pair c3 a9, pass bare. The raw literals expect
  // escapes as visible characters: the byte 0xff becomes the four characters \xff.
  const std::vector<Case> cases = {
      {"plain", "k=plain"},
      {"", "k=\"\""},
      {"a b", "k=\"a b\""},
      {"a=b", "k=\"a=b\""},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"two\nlines", R"(k="two\nlines")"},
      {"tab\there", R"(k="tab\there")"},
      {"caf\xc3\xa9", "k=caf\xc3\xa9"},
      {"bad\xff", R"(k="bad\xff")"},
      {"path/to/000001", "k=path/to/000001"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    LogfmtLogger(out).Log("k", c.value);
    EXPECT_EQ(out.str(), c.want + "\n");
  }
}

TEST(LogfmtLoggerTest, OddCountAndBadKeys) {
  std::ostringstream out;
  LogfmtLogger l(out);
  l.Log("msg", "x", "dangling");
  // A space or = inside a key would break the key=value syntax, so each turns into an underscore;
  // an empty key becomes a single one.
  l.Log("bad key=", 1, "", 2);
  EXPECT_EQ(out.str(), "msg=x dangling=(MISSING)\nbad_key_=1 _=2\n");
}

TEST(LogfmtLoggerTest, DurationsAndNullStrings) {
  std::ostringstream out;
  const char* none = nullptr;
  LogfmtLogger(out).Log("a", 800ns, "b", 12us, "c", 250ms, "d", -2s, "e", none);
  EXPECT_EQ(out.str(), "a=800ns b=12µs c=250ms d=-2s e=<nil>\n");
}

TEST(LogfmtLoggerTest, ConcurrentLinesNeverInterleave) {
  std::ostringstream out;
  std::shared_ptr<Logger> l = NewLogfmtLogger(out);
  constexpr int kThreads = 8, kLines = 300;
  TaskGroup g;
  for (int t = 0; t < kThreads; t++) {
    g.Go([&l, t] {
      for (int i = 0; i < kLines; i++) l->Log("msg", "some words here", "thread", t, "i", i);
      return Error();
    });
  }
  // Joins the writers, so that reading out below races with none of them.
  ASSERT_FALSE(g.Wait());
  std::istringstream in(out.str());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    // The prefix catches a line that starts inside another; the count below, 8 * 300 = 2400,
    // catches lost or split lines.
    ASSERT_EQ(line.rfind("msg=\"some words here\" thread=", 0), 0u) << line;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

TEST(NopLoggerTest, DiscardsAndIsShared) {
  std::shared_ptr<Logger> a = NopLogger();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, NopLogger());
  a->Log("msg", "nothing", "err", Error::New("x"));
}

}  // namespace
}  // namespace platform
