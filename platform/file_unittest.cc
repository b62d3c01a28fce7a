/*
 * Exercises File on real files in a temporary directory: offsets, error texts, ownership after a
 * move or Close, and duplicated descriptors. Methods returning an Error are checked with
 * ASSERT_FALSE for success, and a Result is dereferenced for its value.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace platform {
namespace {

// A view of s without a copy, so the bytes must outlive the call that uses them.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FileTest, WriteSeekReadTruncate) {
  TestTempDir tmp;
  Result<File> f = File::Open(tmp.Join("f"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_FALSE(f->Write("hello world"));
  ASSERT_FALSE(f->WriteAt(Bytes("W"), 6));
  EXPECT_EQ(*f->Seek(0, SEEK_CUR), 11);  // WriteAt leaves the offset alone
  EXPECT_EQ(*f->Size(), 11);

  // Larger than the 11-byte file, so ReadAt has to stop at the end and report 11, not 32.
  std::vector<uint8_t> buf(32);
  Result<size_t> n = f->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello World");
  EXPECT_EQ(*f->ReadAt(buf, 100), 0u);  // past the end

  // Read starts at the current offset, so from 6 it yields the 5 bytes of "World" and then 0.
  ASSERT_EQ(*f->Seek(6, SEEK_SET), 6);
  n = f->Read(buf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "World");
  EXPECT_EQ(*f->Read(buf), 0u);  // end of file

  ASSERT_FALSE(f->Truncate(5));
  EXPECT_EQ(*f->Size(), 5);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->DataSync());
  EXPECT_FALSE(f->Close());
}

TEST(FileTest, ErrorsNameTheFile) {
  TestTempDir tmp;
  const std::string p = tmp.Join("f");
  ASSERT_FALSE(WriteFile(p, "x"));
  // O_EXCL makes open fail on the file just written, giving a predictable errno and text.
  Result<File> again = File::Open(p, O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().message(), "open " + p + ": File exists");

  Result<File> ro = File::Open(p, O_RDONLY);
  ASSERT_TRUE(ro.has_value());
  // The descriptor is open but read-only, so this EBADF comes from write(2) and not from the
  // closed-file check.
  const Error werr = ro->Write("y");
  EXPECT_EQ(ErrnoOf(werr), EBADF);
  EXPECT_EQ(werr.message(), "write " + p + ": Bad file descriptor");
}

TEST(FileTest, CloseOnceAndMoves) {
  TestTempDir tmp;
  Result<File> f = File::Open(tmp.Join("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(f.has_value());
  File moved = std::move(*f);
  // The source must read as closed, or its destructor would close the descriptor that moved now
  // owns.
  EXPECT_FALSE(f->is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_EQ(moved.name(), tmp.Join("f"));
  EXPECT_FALSE(moved.Close());
  EXPECT_TRUE(moved.Close());  // "file already closed", not a second close(2) of a reused number
  EXPECT_TRUE(moved.Write("x"));
  EXPECT_FALSE(moved.Size().has_value());
  // A default-constructed File behaves like a closed one.
  File never;
  EXPECT_TRUE(never.Sync());
}

TEST(FileTest, DupOutlivesTheOriginal) {
  TestTempDir tmp;
  Result<File> f = File::Open(tmp.Join("f"), O_RDWR | O_CREAT);
  ASSERT_TRUE(f.has_value());
  Result<File> d = f->Dup();
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->fd(), f->fd());
  EXPECT_EQ(d->name(), tmp.Join("f"));
  ASSERT_FALSE(f->Write("abc"));
  ASSERT_FALSE(f->Close());
  // The second descriptor still reaches the file, and shares the offset.
  EXPECT_FALSE(d->DataSync());
  ASSERT_FALSE(d->Write("d"));
  // "abc" moved the shared offset to 3, so "d" lands after it and the size is 4; with an offset of
  // its own it would overwrite the "a" and leave 3.
  ASSERT_EQ(d->Size().value_or(-1), 4);
  File closed;
  EXPECT_FALSE(closed.Dup().has_value());
}

}  // namespace
}  // namespace platform
