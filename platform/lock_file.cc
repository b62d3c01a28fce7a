#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/format.h"
#include "platform/fs.h"

namespace platform {

Result<std::unique_ptr<LockFile>> LockFile::Acquire(const std::string& path) {
  // An owner that releases between our open and our lock has unlinked the file we locked: try again
  // on the file the path names now. Each round trip needs another owner's full release, so this ends.
  for (;;) {
    Result<File> f = File::Open(path, O_RDWR | O_CREAT, 0644);
    if (!f) return Fail(f.error());
    int rc;
    do {
      rc = flock(f->fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(SysError("lock " + path, errno));

    struct stat held;
    if (fstat(f->fd(), &held) != 0) return Fail(SysError("stat " + path, errno));
    Result<FileInfo> named = Stat(path);
    if (!named) {
      if (ErrnoOf(named.error()) == ENOENT) continue;
      return Fail(named.error());
    }
    if (named->dev != static_cast<uint64_t>(held.st_dev) ||
        named->ino != static_cast<uint64_t>(held.st_ino)) {
      continue;
    }

    if (Error err = f->Truncate(0)) return Fail(err);
    // Opened fresh, the offset is 0.
    if (Error err = f->Write(Format("%d\n", static_cast<int64_t>(getpid())))) return Fail(err);
    return std::unique_ptr<LockFile>(new LockFile(path, std::move(*f)));
  }
}

LockFile::~LockFile() { (void)Release(); }

Error LockFile::Release() {
  if (!f_.is_open()) return Error();
  // Unlinking first, while locked, means no one can lock this file and then find it removed.
  Error err = Remove(path_);
  if (Error cerr = f_.Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace platform
