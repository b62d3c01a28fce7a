#include "quildra/fileutil/fileutil.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs.h"

namespace quildra::fileutil {

using platform::Error;
using platform::Fail;
using platform::File;
using platform::Result;

Result<File> OpenDir(const std::string& path) { return File::Open(path, O_RDONLY | O_DIRECTORY); }

Result<std::vector<std::string>> ReadDir(const std::string& path) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(path);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (platform::DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Error Preallocate(File& f, int64_t sizeInBytes, bool extendFile) {
  if (sizeInBytes == 0) return Error();
  Result<int64_t> size = f.Size();
  if (!size) return size.error();
  // The reservation is counted from the end of the file and does not change its length.
  Error err = f.Allocate(FALLOC_FL_KEEP_SIZE, *size, sizeInBytes);
  if (err && platform::ErrnoOf(err) != EOPNOTSUPP) return err;
  // Never shortens: the bytes of a longer file beyond sizeInBytes may still be needed. The current
  // offset is untouched (the length comes from fstat, not from seeking).
  if (extendFile && *size < sizeInBytes) return f.Truncate(sizeInBytes);
  return Error();
}

Error Fsync(File& f) { return f.Sync(); }

Error Fdatasync(File& f) { return f.DataSync(); }

}  // namespace quildra::fileutil
