/*
 * Checks mappings against real files in a temporary directory: contents, a stable address across
 * moves, empty files, error texts and a view that outlives its descriptor. An Error tests true
 * when it holds a failure, so EXPECT_FALSE on Close or Munmap means success.
 */
#include "platform/mmap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace platform {
namespace {

TEST(MmapFileTest, MapsWholeFileAndSurvivesMove) {
  TestTempDir tmp;
  const std::string p = tmp.Join("f");
  ASSERT_FALSE(WriteFile(p, "mapped bytes"));
  Result<MmapFile> m = MmapFile::Open(p);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->view(), "mapped bytes");
  const uint8_t* addr = m->bytes().data();

  std::vector<MmapFile> files;
  files.push_back(std::move(*m));
  // Growing the vector may reallocate it and move the first element; the mapped address must not
  // change with it.
  files.emplace_back();
  EXPECT_EQ(files[0].bytes().data(), addr);
  EXPECT_EQ(files[0].view(), "mapped bytes");
  EXPECT_EQ(files[0].size(), 12u);
  // The moved-from object keeps no view, so its destructor leaves the mapping to files[0].
  EXPECT_TRUE(m->bytes().empty());
  EXPECT_FALSE(files[0].Close());
  EXPECT_TRUE(files[0].bytes().empty());
  EXPECT_TRUE(files[0].Close());  // already closed
}

TEST(MmapFileTest, EmptyFileIsAnEmptyView) {
  TestTempDir tmp;
  const std::string p = tmp.Join("empty");
  ASSERT_FALSE(WriteFile(p, ""));
  Result<MmapFile> m = MmapFile::Open(p);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->size(), 0u);
  EXPECT_FALSE(m->Close());
}

TEST(MmapFileTest, Errors) {
  TestTempDir tmp;
  // The open error is returned unchanged.
  Result<MmapFile> missing = MmapFile::Open(tmp.Join("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Join("none") + ": No such file or directory");
  // A directory opens read-only but cannot be mapped.
  Result<MmapFile> dir = MmapFile::Open(tmp.path());
  ASSERT_FALSE(dir.has_value());
  // rfind with position 0 matches a prefix only, here the step that Open wrapped around the error.
  EXPECT_EQ(dir.error().message().rfind("mmap: ", 0), 0u) << dir.error().message();
  // The errno stays retrievable through the "mmap" wrapping.
  EXPECT_EQ(ErrnoOf(dir.error()), ENODEV);
}

TEST(MmapTest, LengthZeroMapsNothing) {
  TestTempDir tmp;
  ASSERT_FALSE(WriteFile(tmp.Join("f"), "abc"));
  Result<File> f = File::Open(tmp.Join("f"), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  Result<std::span<const uint8_t>> b = Mmap(*f, 0);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->empty());
  EXPECT_FALSE(Munmap(*b));
  // Maps two bytes of a three-byte file, so index 1 is the last byte of the view.
  b = Mmap(*f, 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(f->Close());  // the view outlives the descriptor
  EXPECT_EQ((*b)[1], 'b');
  EXPECT_FALSE(Munmap(*b));
}

}  // namespace
}  // namespace platform
