/*
 * Checks preallocation, syncing and directory listing against the real file system, looking at
 * length, reserved blocks and file offset separately, since Preallocate may change the first two
 * but not the third. Errors convert to true on failure, so EXPECT_FALSE around a call expects
 * success.
 */
#include "quildra/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace quildra::fileutil {
namespace {

using platform::File;
using platform::TestTempDir;

// Uses EXPECT, since a fatal assertion cannot return from a function with a result. After a failed
// open the caller gets an unopened File, and its own calls then fail.
File Create(const std::string& path) {
  platform::Result<File> f = File::Open(path, O_RDWR | O_CREAT | O_TRUNC);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : File();
}

TEST(PreallocateTest, ExtendsANewFile) {
  TestTempDir tmp;
  File f = Create(tmp.Join("seg"));
  ASSERT_FALSE(Preallocate(f, 1 << 20, true));
  EXPECT_EQ(*f.Size(), 1 << 20);
  struct stat st;
  ASSERT_EQ(::fstat(f.fd(), &st), 0);
  // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them; lengthening alone
  // would leave the count near zero.
  EXPECT_GE(st.st_blocks * 512, 1 << 20);  // the space is reserved, not a sparse hole
  EXPECT_EQ(*f.Seek(0, SEEK_CUR), 0);
}

TEST(PreallocateTest, WithoutExtensionKeepsTheLength) {
  TestTempDir tmp;
  File f = Create(tmp.Join("seg"));
  ASSERT_FALSE(f.Write("abc"));
  ASSERT_FALSE(Preallocate(f, 1 << 16, false));
  EXPECT_EQ(*f.Size(), 3);
  EXPECT_EQ(*f.Seek(0, SEEK_CUR), 3);
}

// A file that already reaches the requested size keeps every byte.
TEST(PreallocateTest, NeverShortensALongerFile) {
  // The file has 10 bytes and 4 are asked for, so 10 < 4 is false and no truncation happens. The
  // offset is set to 4 beforehand to show that it stays put.
  TestTempDir tmp;
  const std::string p = tmp.Join("seg");
  ASSERT_FALSE(platform::WriteFile(p, "0123456789"));
  platform::Result<File> f = File::Open(p, O_RDWR);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(*f->Seek(4, SEEK_SET), 4);
  ASSERT_FALSE(Preallocate(*f, 4, true));
  EXPECT_EQ(*f->Seek(0, SEEK_CUR), 4);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(*platform::ReadFile(p), "0123456789");
}

TEST(PreallocateTest, SizeZeroDoesNothing) {
  File closed;  // any call on it would fail
  EXPECT_FALSE(Preallocate(closed, 0, true));
  EXPECT_FALSE(Preallocate(closed, 0, false));
}

TEST(PreallocateTest, OtherFailuresAreReturned) {
  TestTempDir tmp;
  File f = Create(tmp.Join("seg"));
  // fallocate rejects a length that is not positive, and that error returns before the extension
  // step.
  EXPECT_EQ(platform::ErrnoOf(Preallocate(f, -5, true)), EINVAL);
  platform::Result<File> ro = File::Open(tmp.Join("seg"), O_RDONLY);
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(platform::ErrnoOf(Preallocate(*ro, 4096, true)), EBADF);
}

// procfs regular files have no preallocation: the reservation is unsupported, which is success.
TEST(PreallocateTest, UnsupportedCountsAsSuccess) {
  platform::Result<File> f = File::Open("/proc/self/comm", O_WRONLY);
  if (!f) GTEST_SKIP() << f.error().message();
  // Asks the kernel directly first, so that the test is skipped where the unsupported case cannot
  // be produced.
  if (platform::ErrnoOf(f->Allocate(FALLOC_FL_KEEP_SIZE, 0, 4096)) != EOPNOTSUPP) {
    GTEST_SKIP() << "this kernel preallocates in procfs";
  }
  EXPECT_FALSE(Preallocate(*f, 4096, false));
}

TEST(SyncTest, FilesAndDirectories) {
  TestTempDir tmp;
  File f = Create(tmp.Join("f"));
  ASSERT_FALSE(f.Write("data"));
  EXPECT_FALSE(Fsync(f));
  EXPECT_FALSE(Fdatasync(f));
  platform::Result<File> d = OpenDir(tmp.path());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_FALSE(Fsync(*d));
  EXPECT_FALSE(d->Close());
  // A closed handle must report an error, not a silent success.
  EXPECT_TRUE(Fsync(*d));  // closed
}

TEST(OpenDirTest, Errors) {
  TestTempDir tmp;
  EXPECT_EQ(platform::ErrnoOf(OpenDir(tmp.Join("none")).error()), ENOENT);
  ASSERT_FALSE(platform::WriteFile(tmp.Join("file"), ""));
  // O_DIRECTORY makes the open itself fail on a regular file.
  EXPECT_EQ(platform::ErrnoOf(OpenDir(tmp.Join("file")).error()), ENOTDIR);
}

TEST(ReadDirTest, SortedByteWise) {
  TestTempDir tmp;
  // Byte order puts "Z" before "a" and "a10" before "a9". The name starting with byte 0xe2 comes
  // last only if bytes compare as unsigned.
  for (const char* name : {"b", "a10", "a9", "Z", "\xe2\x82\xac"})
    ASSERT_FALSE(platform::WriteFile(tmp.Join(name), ""));
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("a1")));
  platform::Result<std::vector<std::string>> names = ReadDir(tmp.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Z", "a1", "a10", "a9", "b", "\xe2\x82\xac"}));
  EXPECT_TRUE(ReadDir(tmp.path() + "/")->size() == 6);
  EXPECT_EQ(platform::ErrnoOf(ReadDir(tmp.Join("none")).error()), ENOENT);
}

}  // namespace
}  // namespace quildra::fileutil
