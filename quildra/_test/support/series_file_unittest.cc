/*
 * Checks that reading a series file gives the first n distinct label sets in file order, and which
 * sets come with which error. Small inputs are written through the fixture and read back with
 * readVelmoraLabels; the collision cases call TakeLabelSets directly, because that is where a weak
 * hash can be passed in. kFive and FiveSets describe the same data, so a change to one needs the
 * same change to the other.
 */
#include "quildra/_test/support/series_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_temp_dir.h"

namespace quildra {
namespace {

using labels::FromStrings;
using labels::Labels;

// Each test writes its files into a fresh directory of its own, removed when the test ends.
class SeriesFileTest : public ::testing::Test {
 protected:
  // Writes data to the file name of the test's directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string path = tmp_.Join(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  platform::TestTempDir tmp_;
};

// Seven lines but five sets: the two comment lines give none. The two sets named a differ only in
// x, b has its labels written out of order, and d holds an escaped quote.
const std::string kFive =
    "# HELP a A counter.\n"
    "# TYPE a counter\n"
    "a{x=\"1\"} 1\n"
    "b{y=\"2\",x=\"1\"} 2\n"
    "c 3\n"
    "a{x=\"2\"} 4\n"
    "d{z=\"\\\"\"} 5\n";

// The sets of kFive in file order, as the reader must return them: b has x before y, and the value
// in d is the single unescaped quote character.
std::vector<Labels> FiveSets() {
  return {FromStrings("__name__", "a", "x", "1"), FromStrings("__name__", "b", "x", "1", "y", "2"),
          FromStrings("__name__", "c"), FromStrings("__name__", "a", "x", "2"),
          FromStrings("__name__", "d", "z", "\"")};
}

TEST_F(SeriesFileTest, TakesTheFirstNDistinctSetsInFileOrder) {
  const std::string path = WriteFile("five", kFive);
  auto [sets, err] = readVelmoraLabels(path, 3);
  EXPECT_EQ(err.message(), "");
  const std::vector<Labels> all = FiveSets();
  EXPECT_EQ(sets, std::vector<Labels>(all.begin(), all.begin() + 3));

  std::tie(sets, err) = readVelmoraLabels(path, 5);
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(sets, all);
}

TEST_F(SeriesFileTest, FewerSetsThanRequestedComeWithAnError) {
  const std::string path = WriteFile("short", kFive);
  // Too large a count is not a total failure: the five sets found come back along with the error.
  auto [sets, err] = readVelmoraLabels(path, 7);
  EXPECT_EQ(err.message(), "requested 7 metrics but found 5");
  EXPECT_EQ(sets, FiveSets());

  std::tie(sets, err) = readVelmoraLabels(WriteFile("empty", "# nothing\n"), 1);
  EXPECT_EQ(err.message(), "requested 1 metrics but found 0");
  EXPECT_TRUE(sets.empty());
}

TEST_F(SeriesFileTest, EqualSetsCountOnce) {
  // Equal sets: other values, timestamps, label order or escapes of the same bytes.
  const std::string path = WriteFile("repeats",
                                     "m{a=\"1\",b=\"2\"} 1\n"
                                     "m{b=\"2\",a=\"1\"} 2 1000\n"
                                     "m{a=\"1\", b=\"2\",} NaN\n"
                                     "m{a=\"1\",b=\"3\"} 1\n"
                                     "m{a=\"\\q\"} 1\n"
                                     "m{a=\"\\\\q\"} 1\n");
  // Six lines make three sets: the first three lines are equal, the fourth differs in b, and the
  // last two both read as a backslash followed by q.
  auto [sets, err] = readVelmoraLabels(path, 3);
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(sets, (std::vector<Labels>{FromStrings("__name__", "m", "a", "1", "b", "2"),
                                       FromStrings("__name__", "m", "a", "1", "b", "3"),
                                       FromStrings("__name__", "m", "a", "\\q")}));
  std::tie(sets, err) = readVelmoraLabels(path, 4);
  EXPECT_EQ(err.message(), "requested 4 metrics but found 3");
}

TEST_F(SeriesFileTest, AHashCollisionNeverDropsADistinctSet) {
  // Every set gets the same hash: only Equals tells them apart.
  const auto same = [](const Labels&) -> uint64_t { return 42; };
  // With one hash for all, the sets form a single chain 0, 1, 2, 3, 4. The second copy of kFive
  // has to be recognised along it, and e, equal to none of them, becomes the sixth set.
  auto [sets, err] = series_file_internal::TakeLabelSets(kFive + kFive + "e 6\n", 6, same);
  EXPECT_EQ(err.message(), "");
  std::vector<Labels> want = FiveSets();
  want.push_back(FromStrings("__name__", "e"));
  EXPECT_EQ(sets, want);
  // Two colliding groups: each chain still finds its duplicates.
  const auto parity = [](const Labels& ls) -> uint64_t { return ls[0].Value[0] % 2; };
  // The first letters a and c are odd character codes, b and d even, so the chains run through
  // positions 0, 2, 3 and 1, 4.
  std::tie(sets, err) = series_file_internal::TakeLabelSets(kFive + kFive, 5, parity);
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(sets, FiveSets());
}

TEST_F(SeriesFileTest, SetsAreEngineSetsWithTheEngineHash) {
  const std::string path =
      WriteFile("hash", "req_total{path=\"/caf\xc3\xa9\",code=\"200\",method=\"GET\"} 7\n");
  auto [sets, err] = readVelmoraLabels(path, 1);
  ASSERT_EQ(err.message(), "");
  ASSERT_EQ(sets.size(), 1u);
  // The labels are written as path, code, method but expected sorted by name, with the non-ASCII
  // bytes unchanged.
  const Labels want =
      FromStrings("__name__", "req_total", "code", "200", "method", "GET", "path", "/caf\xc3\xa9");
  EXPECT_EQ(sets[0], want);
  EXPECT_EQ(sets[0].Hash(), want.Hash());
}

TEST_F(SeriesFileTest, ReadAndParseErrorsGiveNoSets) {
  const std::string absent = tmp_.Join("absent");
  auto [sets, err] = readVelmoraLabels(absent, 1);
  EXPECT_NE(err.message().find(absent), std::string::npos) << err.message();
  EXPECT_TRUE(sets.empty());

  // Asking for 10 makes the reader go past the five good sets to the bad line. The parse error
  // wins over the count error, and the sets already taken are dropped.
  std::tie(sets, err) = readVelmoraLabels(WriteFile("bad", kFive + "up{=\"1\"} 1\n"), 10);
  EXPECT_EQ(err.message(), "no token found");
  EXPECT_TRUE(sets.empty());

  // The line after the n-th set is read as well, so its error is reported.
  std::tie(sets, err) = readVelmoraLabels(WriteFile("bad_after", kFive + "up{a=\"1\"}\n"), 5);
  EXPECT_EQ(err.message(), "no token found");
  EXPECT_TRUE(sets.empty());
  // Here the line read after the fifth set is the valid e, so reading stops before the malformed
  // line.
  std::tie(sets, err) = readVelmoraLabels(WriteFile("bad_later", kFive + "e 1\nup{a=\"1\"}\n"), 5);
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(sets.size(), 5u);
}

TEST_F(SeriesFileTest, NonPositiveCountTakesNothing) {
  auto [sets, err] = readVelmoraLabels(WriteFile("zero", kFive), 0);
  EXPECT_EQ(err.message(), "");
  EXPECT_TRUE(sets.empty());
}

// The generated files of the build tree hold what the scenarios ask of them.
TEST_F(SeriesFileTest, GeneratedFilesHoldEnoughDistinctSets) {
  struct Case {
    std::string path;
    int64_t n;
  };
  // These paths are relative to the working directory of the test run, not to the fixture's
  // directory.
  for (const Case& c : {Case{"testdata/20k.series", 20001}, Case{"testdata/1m.series", 100001}}) {
    auto [sets, err] = readVelmoraLabels(c.path, c.n);
    EXPECT_EQ(err.message(), "") << c.path;
    EXPECT_EQ(static_cast<int64_t>(sets.size()), c.n) << c.path;
  }
}

}  // namespace
}  // namespace quildra
