/*
 * Checks the handles by running small scenarios, most of which fail on purpose, inside real tests.
 * GoogleTest's own failure interception captures what those report, so an expected failure does
 * not fail the outer test, and variables captured by reference show which steps ran. The last test
 * runs without interception, so a failure recorded there would count.
 */
#include "quildra/_test/support/handle.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "quildra/_test/support/require.h"

namespace runner {
namespace {

TEST(Handle, FatalInSubScenarioStopsOnlyThatSubScenario) {
  std::vector<std::string> ran;
  bool parent_failed = false;
  // Accepts exactly one non-fatal failure containing the text, so this also proves that marking
  // the parent failed adds no second report.
  EXPECT_NONFATAL_FAILURE(
      {
        RunScenario("parent", [&](T* t) {
          t->Run("first", [&](T* t) {
            ran.push_back("first");
            t->Fatal("stop here");
            ran.push_back("after fatal");  // never reached
          });
          t->Run("second", [&](T*) { ran.push_back("second"); });
          ran.push_back("parent goes on");
          parent_failed = t->Failed();
        });
      },
      "stop here");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "parent goes on"}));
  EXPECT_TRUE(parent_failed);
}

TEST(Handle, RequirementStopsScenarioAndCleanupsStillRun) {
  bool cleaned = false;
  bool after = false;
  std::string dir;
  EXPECT_NONFATAL_FAILURE(
      {
        RunScenario("s", [&](T* t) {
          dir = t->TempDir("handle_test");
          t->Cleanup([&] { cleaned = true; });
          // 1 and 2 differ, so this throws; the format and its argument 7 become the "values 7"
          // looked for below.
          require::Equal(t, 1, 2, "values %d", 7);
          after = true;
        });
      },
      "values 7");
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(after);
  // The directory's exit step was registered first and so ran last, yet still before RunScenario
  // returned.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Handle, ErrorfContinues) {
  int steps = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        RunScenario("s", [&](T* t) {
          t->Errorf("bad %s", "thing");
          steps++;
        });
      },
      "bad thing");
  EXPECT_EQ(steps, 1);
}

// A helper of scenarios that hands its Caller on to its requirements.
void requireTrueInHelper(require::Caller t, bool v) { require::True(t, v, "from the helper"); }

// Every way of failing reports at the scenario's line: a requirement, a helper's requirement, Errorf,
// Fatalf and FailNow.
TEST(Handle, FailuresAreReportedAtTheCallersLine) {
  ::testing::TestPartResultArray results;
  // Each lambda stores __LINE__ on the same source line as its failing call, so splitting one of
  // those lines would break the match.
  std::vector<int> lines;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    RunScenario("s", [&](T* t) {
      // clang-format off
      t->Run("a", [&](T* t) { lines.push_back(__LINE__); require::Equal(t, 1, 2); });
      // The Caller is built from t here, so this line is reported and not the helper's own.
      t->Run("b", [&](T* t) { lines.push_back(__LINE__); requireTrueInHelper(t, false); });
      t->Run("c", [&](T* t) { lines.push_back(__LINE__); t->Errorf("bad %d", 1); });
      t->Run("d", [&](T* t) { lines.push_back(__LINE__); t->Fatalf("worse"); });
      t->Run("e", [&](T* t) { lines.push_back(__LINE__); t->FailNow("worst"); });
      t->Run("f", [&](T* t) { lines.push_back(__LINE__); require::EqualError(t, platform::Error(), "x"); });
      // clang-format on
    });
  }
  // Stops the test on a mismatch, since the loop below indexes lines by the position of the
  // result.
  ASSERT_EQ(results.size(), static_cast<int>(lines.size()));
  for (int i = 0; i < results.size(); i++) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    EXPECT_STREQ(r.file_name(), __FILE__) << r.message();
    EXPECT_EQ(r.line_number(), lines[i]) << r.message();
  }
}

TEST(Handle, PassingScenarioRecordsNoFailure) {
  RunScenario("s", [](T* t) {
    require::True(t, true);
    require::NoError(t, platform::Error());
    require::EqualError(t, platform::Error::New("x: y"), "x: y");
    int* p = nullptr;
    require::Nil(t, p);
    EXPECT_FALSE(t->Failed());
  });
}

}  // namespace
}  // namespace runner
