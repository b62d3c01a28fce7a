// Path and directory helpers. Failures are SysErrors naming the call and the path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

class File;

// a and b joined by one '/' (no other cleaning); either one empty gives the other.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last element: "a/b" -> "a", "a" -> ".", "/a" -> "/", "a/b/" -> "a/b".
std::string DirName(std::string_view path);

struct FileInfo {
  bool is_dir = false;
  bool is_symlink = false;
  int64_t size = 0;
  mode_t mode = 0;  // st_mode
  // Together the identity of the entry: two paths with equal dev and ino name the same one.
  uint64_t dev = 0;
  uint64_t ino = 0;
};
// stat(2) (follows a symbolic link) and lstat(2) (does not).
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// Whether path names an entry (a dangling symbolic link counts); an error other than
// "no such entry" is returned as the error.
Result<bool> Exists(const std::string& path);

// One entry of a directory. is_dir is false for a symbolic link, whatever it points to.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};
// The entries of dir other than "." and "..", in byte-wise ascending order of name.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);
// How many entries the open directory dir holds other than "." and "..", counted from its start
// through dir's own descriptor: no other is opened, so a process's fd directory shows just that one.
// Error: "readdir <name>: <cause>".
Result<int64_t> CountDirEntries(const File& dir);

// Creates path and every missing parent with the given permission (before the umask). An existing
// directory is success; an existing non-directory fails with ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode = 0777);
// Removes path and, for a directory, everything below it. Symbolic links are removed, never
// followed. A path that does not exist is success.
Error RemoveAll(const std::string& path);
// Removes a file or an empty directory.
Error Remove(const std::string& path);
// rename(2): replaces a file at to atomically.
Error Rename(const std::string& from, const std::string& to);
// link(2): a hard link newpath to oldpath.
Error Link(const std::string& oldpath, const std::string& newpath);

// The absolute form of path: joined to the working directory when relative, "." and ".." and repeated
// slashes resolved lexically; symbolic links are not followed.
Result<std::string> AbsPath(const std::string& path);
// The canonical form of path: the longest leading part that exists with every symbolic link, "." and
// ".." resolved (realpath(3)), the rest appended lexically normalised. Two spellings of one existing
// directory give the same text.
Result<std::string> CanonicalPath(const std::string& path);

// Creates a new directory dir/prefix<random> with permission 0700 and returns its path. An empty dir
// means $TMPDIR, else /tmp. A prefix holding '/' is refused.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix);

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);
// Creates or empties the file at path, writes data and closes it (a close failure is the error).
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);

}  // namespace platform
