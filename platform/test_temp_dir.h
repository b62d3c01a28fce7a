// For unit tests: a fresh temporary directory, removed with everything in it on destruction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace platform {

class TestTempDir {
 public:
  TestTempDir() {
    Result<std::string> d = MkdirTemp("", "quildra-unittest-");
    EXPECT_TRUE(d.has_value()) << d.error().message();
    if (d) path_ = *d;
  }
  ~TestTempDir() {
    if (!path_.empty()) {
      EXPECT_FALSE(RemoveAll(path_));
    }
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace platform
