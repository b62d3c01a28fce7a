/*
 * Exercises the directory helpers on real files, with a new temporary directory for each test, so
 * the results rest on what the file system does and not on mocks. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE around a call means that the call must succeed. Failures are
 * compared by errno, or by their full message where the wording is part of the contract. The tests
 * go from replacing by rename, through listing block directories and numbering sequence files, to
 * mapping a file.
 */
#include "quildra/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "quildra/multi_error.h"

namespace quildra {
namespace {

using platform::TestTempDir;

// In byte order kULID1 comes before kULID2 (they first differ at the third character, A against
// B), which the ordering check on blockDirs relies on.
constexpr char kULID1[] = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr char kULID2[] = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// A fatal assertion leaves only the function it stands in, so a failed write marks the test as
// failed but the caller still goes on.
void Touch(const std::string& path, std::string_view data = "") {
  ASSERT_FALSE(platform::WriteFile(path, data));
}

TEST(RenameFileTest, ReplacesAFileAtomically) {
  TestTempDir tmp;
  Touch(tmp.Join("meta.json.tmp"), "new");
  Touch(tmp.Join("meta.json"), "old");
  ASSERT_FALSE(renameFile(tmp.Join("meta.json.tmp"), tmp.Join("meta.json")));
  EXPECT_EQ(*platform::ReadFile(tmp.Join("meta.json")), "new");
  EXPECT_FALSE(*platform::Exists(tmp.Join("meta.json.tmp")));

  // The same call with nothing at the target: there is no old file to replace and the move is a
  // plain rename.
  Touch(tmp.Join("a"), "A");
  ASSERT_FALSE(renameFile(tmp.Join("a"), tmp.Join("fresh")));
  EXPECT_EQ(*platform::ReadFile(tmp.Join("fresh")), "A");
}

// rename(2) refuses a target directory that has entries, so this passes only if the old tree is
// removed before the move.
TEST(RenameFileTest, ReplacesAWholeDirectory) {
  TestTempDir tmp;
  const std::string from = tmp.Join(std::string(kULID1) + ".tmp"), to = tmp.Join(kULID1);
  ASSERT_FALSE(platform::MkdirAll(platform::JoinPath(from, "chunks")));
  Touch(platform::JoinPath(from, "chunks/000001"), "new chunks");
  ASSERT_FALSE(platform::MkdirAll(platform::JoinPath(to, "chunks")));
  Touch(platform::JoinPath(to, "chunks/000001"), "old chunks");
  // Only the old directory has an index, so merging the two trees instead of replacing one would
  // leave it behind.
  Touch(platform::JoinPath(to, "index"), "old index");

  ASSERT_FALSE(renameFile(from, to));
  EXPECT_EQ(*platform::ReadFile(platform::JoinPath(to, "chunks/000001")), "new chunks");
  EXPECT_FALSE(*platform::Exists(platform::JoinPath(to, "index")));  // nothing of the old one is left
  EXPECT_FALSE(*platform::Exists(from));

  // A file may replace a directory too.
  Touch(tmp.Join("file"), "f");
  // rename(2) does not put a file over a directory either; the target tree has to go first here as
  // well.
  ASSERT_FALSE(renameFile(tmp.Join("file"), to));
  EXPECT_EQ(*platform::ReadFile(to), "f");
}

// Nothing is removed when there is nothing to move into its place.
TEST(RenameFileTest, MissingSourceLeavesTargetAlone) {
  TestTempDir tmp;
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("dir")));
  Touch(tmp.Join("dir/keep"), "k");
  Touch(tmp.Join("file"), "f");
  // The directory is the delicate target: it is removed before the rename, so the source has to be
  // checked before that removal.
  for (const char* target : {"dir", "file"}) {
    const platform::Error err = renameFile(tmp.Join("missing"), tmp.Join(target));
    EXPECT_EQ(platform::ErrnoOf(err), ENOENT) << target;
  }
  EXPECT_EQ(*platform::ReadFile(tmp.Join("dir/keep")), "k");
  EXPECT_EQ(*platform::ReadFile(tmp.Join("file")), "f");
}

// The two paths differ as text but name one directory. Removing the target first would delete the
// source with it, and comparing the strings would not notice.
TEST(RenameFileTest, OntoItselfKeepsTheDirectory) {
  TestTempDir tmp;
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("d")));
  Touch(tmp.Join("d/x"), "x");
  ASSERT_FALSE(renameFile(tmp.Join("d"), tmp.Join("./d")));
  EXPECT_EQ(*platform::ReadFile(tmp.Join("d/x")), "x");
}

// The target's parent does not exist, so the rename itself fails; its errno comes back and the
// source stays where it was.
TEST(RenameFileTest, FailedRenameIsReturned) {
  TestTempDir tmp;
  Touch(tmp.Join("a"));
  EXPECT_EQ(platform::ErrnoOf(renameFile(tmp.Join("a"), tmp.Join("no/such/dir/a"))), ENOENT);
  EXPECT_TRUE(*platform::Exists(tmp.Join("a")));
}

// The two block directories are created in reverse order, so the expected list also shows that the
// result is sorted. Each other entry fails one condition: the kind of entry or the form of its
// name.
TEST(BlockDirsTest, OnlyDirectoriesNamedByULID) {
  TestTempDir tmp;
  ASSERT_FALSE(platform::MkdirAll(tmp.Join(kULID2)));
  ASSERT_FALSE(platform::MkdirAll(tmp.Join(kULID1)));
  Touch(tmp.Join("01CX5ZZKBKACTAV9WEVGEMMVRZ"));                             // a file with a ULID name
  ASSERT_FALSE(platform::MkdirAll(tmp.Join(std::string(kULID1) + ".tmp")));  // unfinished block
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("wal")));
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("01arz3ndektsv4rrffq69g5fav")));  // not the canonical text
  // The link's name is a ULID and it leads to a real block directory, but the entry itself is a
  // link, so it must not be listed.
  ASSERT_EQ(::symlink(kULID1, tmp.Join("01DX5ZZKBKACTAV9WEVGEMMVRZ").c_str()), 0);
  Touch(tmp.Join("lock"));

  platform::Result<std::vector<std::string>> dirs = blockDirs(tmp.path());
  ASSERT_TRUE(dirs.has_value()) << dirs.error().message();
  EXPECT_EQ(*dirs, (std::vector<std::string>{tmp.Join(kULID1), tmp.Join(kULID2)}));

  EXPECT_TRUE(isBlockDir({kULID1, true}));
  EXPECT_FALSE(isBlockDir({kULID1, false}));
  EXPECT_FALSE(isBlockDir({"wal", true}));
  EXPECT_EQ(platform::ErrnoOf(blockDirs(tmp.Join("none")).error()), ENOENT);
}

TEST(SequenceFilesTest, NumberedEntriesInNumericOrder) {
  TestTempDir tmp;
  // Signs, a hex prefix and trailing letters disqualify a name. The last one is 2^64, one more
  // than an unsigned 64-bit number can hold, so it is skipped and not wrapped to 0.
  for (const char* name : {"000002", "notes", "000001", "1000000", "999999", "0x10", "-1", "+3", "12a",
                           "18446744073709551616"}) {
    Touch(tmp.Join(name));
  }
  ASSERT_FALSE(platform::MkdirAll(tmp.Join("000003")));  // not checked to be a file
  platform::Result<std::vector<std::string>> files = sequenceFiles(tmp.path());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{tmp.Join("000001"), tmp.Join("000002"), tmp.Join("000003"),
                                              tmp.Join("999999"), tmp.Join("1000000")}));
  TestTempDir empty;
  EXPECT_TRUE(sequenceFiles(empty.path())->empty());
  EXPECT_EQ(platform::ErrnoOf(sequenceFiles(tmp.Join("none")).error()), ENOENT);
}

TEST(NextSequenceFileTest, AfterTheNumericallyHighest) {
  struct Case {
    std::vector<std::string> names;
    std::string want_name;
    uint64_t want_n;
  };
  // The highest number decides, not the last name. With "9" and "10" the name order would end at 9
  // and give 10, which exists; the numeric order gives 11, padded to 000011. With "000007" and "3"
  // the result is 8, not 4. The last row reaches the greatest number that can be handed out.
  const std::vector<Case> cases = {
      {{}, "000001", 1},
      {{"000001", "000002", "notes"}, "000003", 3},
      {{"notes"}, "000001", 1},
      {{"999999", "1000000"}, "1000001", 1000001},  // "1000000" sorts first by name
      {{"9", "10"}, "000011", 11},
      {{"000007", "3"}, "000008", 8},
      {{"18446744073709551614"}, "18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    TestTempDir tmp;
    for (const std::string& n : c.names) Touch(tmp.Join(n));
    auto got = nextSequenceFile(tmp.path());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->first, tmp.Join(c.want_name));
    EXPECT_EQ(got->second, c.want_n);
  }
}

TEST(NextSequenceFileTest, Errors) {
  TestTempDir tmp;
  EXPECT_EQ(platform::ErrnoOf(nextSequenceFile(tmp.Join("none")).error()), ENOENT);
  // The greatest 64-bit number is taken, and adding one would wrap to 0, so an error is expected
  // instead of a path.
  Touch(tmp.Join("18446744073709551615"));
  auto full = nextSequenceFile(tmp.path());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "no sequence number after 18446744073709551615 in " + tmp.path());
}

TEST(CreateSequenceFileTest, CreatesTheNextNewFile) {
  TestTempDir tmp;
  Touch(tmp.Join("000004"), "keep me");
  platform::Result<platform::File> f = createSequenceFile(tmp.path());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->name(), tmp.Join("000005"));
  ASSERT_FALSE(f->Write("x"));
  ASSERT_FALSE(f->Close());
  // The number comes from the directory's entries: the 000005 just created moves the next call on
  // to 000006.
  platform::Result<platform::File> g = createSequenceFile(tmp.path(), O_RDWR);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name(), tmp.Join("000006"));
  EXPECT_EQ(*platform::ReadFile(tmp.Join("000004")), "keep me");
  EXPECT_EQ(*platform::ReadFile(tmp.Join("000005")), "x");
}

TEST(OpenMmapFileTest, MapsAndCloses) {
  TestTempDir tmp;
  Touch(tmp.Join("index"), "index bytes");
  platform::Result<mmapFile> m = openMmapFile(tmp.Join("index"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->view(), "index bytes");
  std::vector<mmapFile> files;
  // The mapping moves into the vector, so it is closed through closeAll and no longer through m.
  files.push_back(std::move(*m));
  EXPECT_FALSE(closeAll(files));
  platform::Result<mmapFile> missing = openMmapFile(tmp.Join("none"));
  ASSERT_FALSE(missing.has_value());
  // The open error arrives without a further prefix, unlike failures of the later steps, which are
  // wrapped.
  EXPECT_EQ(missing.error().message(), "open " + tmp.Join("none") + ": No such file or directory");
}

}  // namespace
}  // namespace quildra
