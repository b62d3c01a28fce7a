/*
 * Runs the path and file helpers against the real file system. Tests that create entries do so
 * below a TestTempDir of their own, so they share no paths. An Error converts to true when it
 * holds a failure, so ASSERT_FALSE around a call demands success, and ErrnoOf picks out the cause
 * where a failure is expected.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/test_temp_dir.h"

namespace platform {
namespace {

TEST(PathTest, JoinAndDir) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {JoinPath("a", "b"), "a/b"}, {JoinPath("a/", "b"), "a/b"}, {JoinPath("/", "b"), "/b"},
      {JoinPath("", "b"), "b"},    {JoinPath("a", ""), "a"},     {JoinPath("a", "/b"), "a/b"},
      {DirName("a/b"), "a"},       {DirName("a"), "."},          {DirName("/a"), "/"},
      {DirName("a/b/"), "a/b"},    {DirName("/x/y//z"), "/x/y"}, {DirName(""), "."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FsTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  TestTempDir tmp;
  const std::string deep = tmp.Join("a/b/c");
  ASSERT_FALSE(MkdirAll(deep));
  ASSERT_FALSE(MkdirAll(deep));  // already there
  Result<FileInfo> info = Stat(deep);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_dir);

  ASSERT_FALSE(WriteFile(tmp.Join("file"), "x"));
  // The parent is a plain file, so the error arises in the recursive call for "file", before any
  // mkdir.
  const Error err = MkdirAll(tmp.Join("file/sub"));
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
  EXPECT_EQ(ErrnoOf(MkdirAll(tmp.Join("file"))), ENOTDIR);
}

TEST(FsTest, RemoveAllRemovesTreeButNotLinkTargets) {
  TestTempDir tmp;
  const std::string keep = tmp.Join("keep");
  ASSERT_FALSE(MkdirAll(keep));
  ASSERT_FALSE(WriteFile(JoinPath(keep, "precious"), "data"));

  const std::string tree = tmp.Join("tree");
  ASSERT_FALSE(MkdirAll(JoinPath(tree, "x/y/z")));
  ASSERT_FALSE(WriteFile(JoinPath(tree, "x/f1"), "1"));
  ASSERT_FALSE(WriteFile(JoinPath(tree, "x/y/z/f2"), "2"));
  // The link leads out of the tree to keep, so a removal that followed it would delete precious.
  ASSERT_EQ(::symlink(keep.c_str(), JoinPath(tree, "x/link").c_str()), 0);
  ASSERT_FALSE(RemoveAll(tree));
  EXPECT_FALSE(*Exists(tree));
  EXPECT_TRUE(*Exists(JoinPath(keep, "precious")));

  // RemoveAll treats a missing path as success, whereas Remove reports ENOENT for one.
  EXPECT_FALSE(RemoveAll(tmp.Join("never-was")));
  ASSERT_FALSE(WriteFile(tmp.Join("plain"), "p"));
  EXPECT_FALSE(RemoveAll(tmp.Join("plain")));
  EXPECT_FALSE(*Exists(tmp.Join("plain")));
}

TEST(FsTest, ListDirSortedWithTypes) {
  TestTempDir tmp;
  ASSERT_FALSE(WriteFile(tmp.Join("b"), ""));
  ASSERT_FALSE(WriteFile(tmp.Join("B"), ""));
  ASSERT_FALSE(MkdirAll(tmp.Join("a")));
  ASSERT_FALSE(WriteFile(tmp.Join("\xc3\xa9"), ""));  // sorts after every ASCII name
  // The target "a" is a directory, yet the link must be listed with is_dir false.
  ASSERT_EQ(::symlink("a", tmp.Join("link").c_str()), 0);
  Result<std::vector<DirEntry>> got = ListDir(tmp.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<DirEntry> want = {
      {"B", false}, {"a", true}, {"b", false}, {"link", false}, {"\xc3\xa9", false}};
  EXPECT_EQ(*got, want);

  Result<std::vector<DirEntry>> missing = ListDir(tmp.Join("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().message(), "open " + tmp.Join("nope") + ": No such file or directory");
}

TEST(FsTest, ReadWriteFileRoundTrip) {
  TestTempDir tmp;
  const std::string p = tmp.Join("f");
  // Larger than ReadFile's buffer of 65536 bytes: three full buffers hold 196608, so at least a
  // fourth read is needed for the last 3392.
  std::string big(200000, '\0');
  // The pattern runs through all 256 byte values, zero included, so text cut at a NUL would show
  // up.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(WriteFile(p, big));
  EXPECT_EQ(*ReadFile(p), big);
  ASSERT_FALSE(WriteFile(p, "short"));  // truncates
  EXPECT_EQ(*ReadFile(p), "short");
  ASSERT_FALSE(WriteFile(p, ""));
  EXPECT_EQ(*ReadFile(p), "");
  EXPECT_EQ(ErrnoOf(ReadFile(tmp.Join("none")).error()), ENOENT);
}

TEST(FsTest, MkdirTempIsFreshAndRefusesSeparators) {
  TestTempDir tmp;
  Result<std::string> a = MkdirTemp(tmp.path(), "pre");
  Result<std::string> b = MkdirTemp(tmp.path(), "pre");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // rfind limited to position 0 is a prefix test: it gives 0 only when the path starts with the
  // wanted text.
  EXPECT_EQ(a->rfind(tmp.Join("pre"), 0), 0u);
  EXPECT_TRUE(Stat(*a)->is_dir);
  EXPECT_FALSE(MkdirTemp(tmp.path(), "../escape").has_value());
  // The parent directory is not created on demand, so mkdtemp fails.
  EXPECT_EQ(ErrnoOf(MkdirTemp(tmp.Join("missing"), "x").error()), ENOENT);
}

TEST(FsTest, RemoveRenameLinkExists) {
  TestTempDir tmp;
  const std::string a = tmp.Join("a"), b = tmp.Join("b"), c = tmp.Join("c");
  ASSERT_FALSE(WriteFile(a, "A"));
  ASSERT_FALSE(WriteFile(b, "B"));
  // b already exists and is replaced, unlike with Link below, which fails with EEXIST.
  ASSERT_FALSE(Rename(a, b));
  EXPECT_EQ(*ReadFile(b), "A");
  EXPECT_FALSE(*Exists(a));
  ASSERT_FALSE(Link(b, c));
  EXPECT_EQ(*ReadFile(c), "A");
  EXPECT_EQ(ErrnoOf(Link(b, c)), EEXIST);
  ASSERT_FALSE(Remove(b));
  EXPECT_FALSE(*Exists(b));
  EXPECT_EQ(ErrnoOf(Remove(b)), ENOENT);

  ASSERT_FALSE(MkdirAll(tmp.Join("d")));
  ASSERT_FALSE(Remove(tmp.Join("d")));  // an empty directory
  ASSERT_FALSE(MkdirAll(tmp.Join("e/f")));
  // unlink refuses the directory first, and the error reported is the one from the rmdir that
  // follows.
  EXPECT_EQ(ErrnoOf(Remove(tmp.Join("e"))), ENOTEMPTY);

  ASSERT_EQ(::symlink("nowhere", tmp.Join("dangling").c_str()), 0);
  // Exists and Lstat look at the link itself, while Stat follows it to the missing target and
  // fails.
  EXPECT_TRUE(*Exists(tmp.Join("dangling")));
  EXPECT_TRUE(Lstat(tmp.Join("dangling"))->is_symlink);
  EXPECT_FALSE(Stat(tmp.Join("dangling")).has_value());
}

TEST(FsTest, AbsPathResolvesLexically) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The result does not depend on a or b existing, since the names are resolved as text.
  EXPECT_EQ(AbsPath("a/./b/../c/").value_or(""), std::string(cwd) + "/a/c");
  EXPECT_EQ(AbsPath("/x//y/.").value_or(""), "/x/y");
}

TEST(FsTest, CanonicalPathGivesOneTextForEverySpelling) {
  TestTempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.Join("real/sub")));
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  // The expected text also comes from CanonicalPath, because the temporary directory may itself
  // lie behind a link.
  Result<std::string> want = CanonicalPath(tmp.Join("real"));
  ASSERT_TRUE(want);
  for (const std::string& spelling :
       {tmp.Join("real/"), tmp.Join("real/sub/.."), tmp.Join("link"), tmp.Join("./link/sub/../")}) {
    EXPECT_EQ(CanonicalPath(spelling).value_or(""), *want) << spelling;
  }
  // A path that does not exist yet keeps its missing part, normalised.
  EXPECT_EQ(CanonicalPath(tmp.Join("link/new/./dir")).value_or(""), *want + "/new/dir");
}

}  // namespace
}  // namespace platform
