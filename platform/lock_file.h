// The lock file of a directory that one live owner may use at a time.
//
// Acquire takes an exclusive flock(2) on the file, so a second owner, in this process or another,
// fails; the kernel drops the lock when the owner dies, so a file left behind by a dead owner is
// simply taken over. The file holds the owner's process id and a newline.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

class LockFile {
 public:
  // Creates the file at path when missing and locks it without waiting: a file locked by someone
  // else fails with "lock <path>: Resource temporarily unavailable" (EWOULDBLOCK).
  static Result<std::unique_ptr<LockFile>> Acquire(const std::string& path);

  // Releases the lock when it is still held.
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Removes the file while still holding the lock, then unlocks it by closing it. A second call
  // does nothing.
  Error Release();

  const std::string& path() const { return path_; }

 private:
  LockFile(std::string path, File f) : path_(std::move(path)), f_(std::move(f)) {}

  std::string path_;
  File f_;
};

}  // namespace platform
