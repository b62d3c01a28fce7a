/*
 * Wraps POSIX file system calls and turns a failure into an Error or Result that carries the
 * errno, the call and the path. Tree work runs on open directory descriptors: ReadNames lists one,
 * ListDir sorts that list, and RemoveContents deletes each child relative to its parent's
 * descriptor, so renaming a directory higher up midway does not redirect the deletions. Whoever
 * opens a descriptor closes it; ReadNames and RemoveContents leave the one they are given open.
 * ListDir, Rename and Link ask InjectFault before the real call and report a non-zero answer as
 * its errno.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fault.h"
#include "platform/file.h"

namespace platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  // The stripping above stops at one character, so only a root "/" still ends in a slash here: "/"
  // and "b" give "/b", "a//" and "/b" give "a/b".
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // Nothing left means the cut slashes were leading ones, so the parent is the root. "/a" is cut
  // to "" and gives "/"; "/x/y//z" is cut to "/x/y/" and then loses its last slash.
  return dir.empty() ? "/" : std::string(dir);
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode),
                  S_ISLNK(st.st_mode),
                  static_cast<int64_t>(st.st_size),
                  st.st_mode,
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
}

// Appends the entries of the open directory fd ("." and ".." left out) to *out, unsorted.
Error ReadNames(int fd, const std::string& path, std::vector<DirEntry>* out) {
  // closedir closes the descriptor its stream owns, so the stream gets a duplicate and fd stays
  // usable for fstatat here and for the caller. Both share one read position, so fd is left at the
  // end of the listing.
  const int dupfd = ::dup(fd);
  if (dupfd < 0) return SysError("readdir " + path, errno);
  DIR* d = ::fdopendir(dupfd);
  if (d == nullptr) {
    // A failed fdopendir has not taken dupfd over, so it is closed here, and errno is saved first
    // because close may change it.
    const int code = errno;
    ::close(dupfd);
    return SysError("readdir " + path, code);
  }
  Error err;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. An
    // earlier fstatat may have left a value in it.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = SysError("readdir " + path, errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type. The lookup does not follow links, so a link to a
    // directory counts as a non-directory, just as DT_LNK does.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        err = SysError("lstat " + JoinPath(path, name), errno);
        // Leaves the loop instead of returning, so that the stream is still closed.
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out->push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  return err;
}

// Removes everything inside the open directory fd (path names it in errors).
Error RemoveContents(int fd, const std::string& path) {
  std::vector<DirEntry> entries;
  // The whole list is read before the first deletion, so removing entries cannot disturb the
  // directory read. Each level of recursion holds one descriptor open.
  if (Error err = ReadNames(fd, path, &entries)) return err;
  for (const DirEntry& e : entries) {
    const std::string child = JoinPath(path, e.name);
    if (!e.is_dir) {
      if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // EISDIR means the entry has become a directory since it was listed, so it goes on to the
      // directory branch.
      if (errno != EISDIR) return SysError("unlink " + child, errno);
    }
    // O_NOFOLLOW makes the open fail when the directory has been replaced by a link since the
    // listing, so the link's target is not emptied.
    const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return SysError("open " + child, errno);
    }
    Error err = RemoveContents(sub, child);
    ::close(sub);
    if (err) return err;
    if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return SysError("rmdir " + child, errno);
    }
  }
  return Error();
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat " + path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat " + path, errno));
  return InfoOf(st);
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent: a path that runs through a plain file gives ENOTDIR, which is
  // returned as an error.
  if (errno == ENOENT) return false;
  return Fail(SysError("lstat " + path, errno));
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  if (const int fault = InjectFault(kFaultList)) return Fail(SysError("open " + dir, fault));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + dir, errno));
  std::vector<DirEntry> entries;
  Error err = ReadNames(fd, dir, &entries);
  ::close(fd);
  if (err) return Fail(err);
  // std::string compares bytes as unsigned, so "B" (0x42) comes before "a" (0x61), and UTF-8 lead
  // bytes come after all ASCII.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<int64_t> CountDirEntries(const File& dir) {
  const auto fail = [&](int code) { return Fail(SysError("readdir " + dir.name(), code)); };
  // Rewinds first, so an earlier read or count on the same descriptor does not shorten this one.
  if (::lseek(dir.fd(), 0, SEEK_SET) < 0) return fail(errno);
  // Raw entries (struct dirent64 records) straight from the descriptor: a DIR stream would take the
  // descriptor over or need a duplicate of it.
  alignas(struct dirent64) char buf[16384];
  int64_t n = 0;
  for (;;) {
    const ssize_t got = ::getdents64(dir.fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) return n;
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") ++n;
      // Records vary in length. With records of 24 and 32 bytes, the second starts at 24 and the
      // walk ends at 56, which equals got.
      off += e->d_reclen;
    }
  }
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : SysError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = DirName(path);
  // Recursion climbs to the first ancestor that exists, and the mkdir calls then run from the top
  // down: with "a" present, "a/b/c" creates "a/b" and then "a/b/c". "." and "/" end the climb.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // Made by someone else in the meantime, or path ends in "/." or "/..".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir " + path, code);
  }
  return Error();
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st;
  // lstat looks at the link itself, so a link to a directory is unlinked below and its target
  // stays.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("unlink " + path, errno);
    return Error();
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : SysError("open " + path, errno);
  Error err = RemoveContents(fd, path);
  ::close(fd);
  if (err) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return SysError("rmdir " + path, errno);
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  const int code = errno;
  // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX, so both lead to rmdir.
  if (code == EISDIR || code == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Error();
    // ENOTDIR shows that path is no directory and the EPERM concerned the file itself, so the
    // first code is the one reported.
    if (errno != ENOTDIR) return SysError("remove " + path, errno);
  }
  return SysError("remove " + path, code);
}

Error Rename(const std::string& from, const std::string& to) {
  if (const int fault = InjectFault(kFaultRename)) return SysError("rename " + from + " " + to, fault);
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from + " " + to, errno);
  return Error();
}

Error Link(const std::string& oldpath, const std::string& newpath) {
  if (const int fault = InjectFault(kFaultRename)) return SysError("link " + oldpath + " " + newpath, fault);
  if (::link(oldpath.c_str(), newpath.c_str()) != 0)
    return SysError("link " + oldpath + " " + newpath, errno);
  return Error();
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Fail(Errorf("mkdirtemp %s: prefix %q holds a path separator", dir, prefix));
  }
  std::string base = dir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string tmpl = JoinPath(base, std::string(prefix) + "XXXXXX");
  // mkdtemp overwrites the six X's in place, so tmpl then holds the path of the new directory.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdirtemp " + tmpl, errno));
  return tmpl;
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  std::string out;
  // The size only guides the reservation. Reading goes on until Read returns 0, so a file that
  // reports size 0 or grows meanwhile is still read to its end.
  if (Result<int64_t> size = f->Size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  uint8_t buf[65536];
  for (;;) {
    Result<size_t> n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Result<File> f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return f.error();
  Error err = f->Write(data);
  // Close runs even after a failed write, whose error then takes precedence.
  Error cerr = f->Close();
  return err ? err : cerr;
}

Result<std::string> AbsPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return Fail(SysError("abs " + path, ec.value()));
  std::string out = p.lexically_normal().string();
  // Normalising can leave a final slash ("/x//y/." becomes "/x/y/"), which is cut here; the root
  // "/" is kept.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> CanonicalPath(const std::string& path) {
  Result<std::string> abs = AbsPath(path);
  if (!abs) return abs;
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest: when link points to real,
  // "link/new/dir" ends in "real/new/dir" even if new is missing.
  std::filesystem::path p = std::filesystem::weakly_canonical(*abs, ec);
  if (ec) return Fail(SysError("canonical " + path, ec.value()));
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace platform
