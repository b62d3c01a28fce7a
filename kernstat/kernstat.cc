/*
 * Builds paths inside a proc tree and checks the places that the readers start from. NewFS
 * examines the mount point and FS::NewProc the pid's path, while the free functions chain these
 * steps on the default mount point. FS::join and cleanPath work on text alone and never look at
 * the disk.
 */
#include "kernstat/kernstat.h"

#include <vector>

#include "platform/fs.h"

namespace kernstat {

namespace {

// Lexical cleaning of a slash-separated path: no empty or "." elements, ".." removes the element
// before it (and is dropped at the root), "." for an empty relative result.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  // Views into the caller's text, which has to outlive them until out is built.
  std::vector<std::string_view> elems;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which nothing can remove
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view e = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Leading ".." elements are never popped: "a/../../b" drops a, keeps the second ".." and
      // ends as "../b".
      if (elems.size() > dotdots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdots;
      }
      continue;
    }
    elems.push_back(e);
  }
  if (elems.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::string_view e : elems) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(e);
  }
  return out;
}

}  // namespace

Result<FS> NewFS(std::string_view mount_point) {
  std::string path(mount_point);
  Result<platform::FileInfo> info = platform::Stat(path);
  if (!info) return platform::Fail(platform::Wrapf(info.error(), "could not read %s", path));
  if (!info->is_dir) return platform::Fail(platform::Errorf("mount point %s is not a directory", path));
  return FS(std::move(path));
}

std::string FS::join(std::initializer_list<std::string_view> parts) const {
  std::string joined;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  };
  add(mount_);
  for (std::string_view p : parts) add(p);
  // cleanPath would turn an empty text into ".", so it is returned before that.
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

Result<Proc> FS::NewProc(int64_t pid) const {
  // This holds only for the moment of the call; the process can end before a reader opens its
  // file.
  Result<platform::FileInfo> info = platform::Stat(Path(std::to_string(pid)));
  if (!info) return platform::Fail(info.error());
  return Proc{pid, *this};
}

Result<Proc> NewProc(int64_t pid) {
  Result<FS> fs = NewFS(DefaultMountPoint);
  if (!fs) return platform::Fail(fs.error());
  return fs->NewProc(pid);
}

Result<Stat> NewStat() {
  Result<FS> fs = NewFS(DefaultMountPoint);
  if (!fs) return platform::Fail(fs.error());
  return fs->NewStat();
}

}  // namespace kernstat
