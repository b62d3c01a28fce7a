/*
 * Checks that a LockFile excludes a second owner in the same process and in a forked child, and
 * that its file disappears on release or destruction. Each test locks a path in its own temporary
 * directory.
 */
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace platform {
namespace {

// Forks a child that tries to take the lock at path and exits 0 when it got it, 1 when not.
int lockInChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    Result<std::unique_ptr<LockFile>> l = LockFile::Acquire(path);
    // _exit skips destructors and exit handlers, so a child that got the lock leaves the file
    // behind and the kernel drops the lock. It also keeps the child from flushing output buffers
    // copied from the parent.
    _exit(l ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither expected answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFileTest, HoldsTheOwnersPidAndExcludesEveryoneElse) {
  TestTempDir dir;
  const std::string path = dir.Join("lock");
  Result<std::unique_ptr<LockFile>> l = LockFile::Acquire(path);
  ASSERT_TRUE(l) << l.error().message();

  Result<std::string> content = ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, std::to_string(getpid()) + "\n");

  // flock belongs to the open file, not to the process, so a second open here conflicts too.
  Result<std::unique_ptr<LockFile>> again = LockFile::Acquire(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "lock " + path + ": Resource temporarily unavailable");
  EXPECT_EQ(lockInChild(path), 1);

  EXPECT_FALSE((*l)->Release());
  // The fallback true makes a failed lookup fail the test.
  EXPECT_EQ(Exists(path).value_or(true), false);
  EXPECT_FALSE((*l)->Release());  // a second release does nothing
  EXPECT_EQ(lockInChild(path), 0);
}

TEST(LockFileTest, TakesOverAFileLeftByADeadOwner) {
  TestTempDir dir;
  const std::string path = dir.Join("lock");
  // A dead owner leaves its file, but the kernel dropped its lock.
  ASSERT_FALSE(WriteFile(path, "999999999\n"));
  Result<std::unique_ptr<LockFile>> l = LockFile::Acquire(path);
  ASSERT_TRUE(l) << l.error().message();
  // The old text may be longer than the new pid, so this also shows that it was truncated.
  EXPECT_EQ(ReadFile(path).value_or(""), std::to_string(getpid()) + "\n");
}

TEST(LockFileTest, DestructionReleases) {
  TestTempDir dir;
  const std::string path = dir.Join("lock");
  { ASSERT_TRUE(LockFile::Acquire(path)); }
  EXPECT_EQ(Exists(path).value_or(true), false);
  EXPECT_TRUE(LockFile::Acquire(path));
}

TEST(LockFileTest, MissingDirectoryFails) {
  TestTempDir dir;
  Result<std::unique_ptr<LockFile>> l = LockFile::Acquire(dir.Join("no/such/lock"));
  ASSERT_FALSE(l);
  EXPECT_EQ(ErrnoOf(l.error()), ENOENT);
}

}  // namespace
}  // namespace platform
