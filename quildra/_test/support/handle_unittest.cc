#include "quildra/_test/support/handle.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quildra/_test/support/require.h"

namespace runner {
namespace {

TEST(Handle, FatalInSubScenarioStopsOnlyThatSubScenario) {
  std::vector<std::string> ran;
  bool parent_failed = false;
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
          require::Equal(t, 1, 2, "values %d", 7);
          after = true;
        });
      },
      "values 7");
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(after);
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
