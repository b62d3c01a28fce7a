// An open file descriptor with the calls the engine makes on files. Every failure is a SysError
// naming the call and the file ("write /db/wal/000001: No space left on device"); interrupted calls
// are retried. Owns its descriptor: closed by Close or the destructor. Movable, not copyable.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

class File {
 public:
  // A closed file; every call but Close fails.
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) with the given flags (O_CLOEXEC is added) and, when creating, the permission mode.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0666);

  int fd() const { return fd_; }
  // The path the file was opened with.
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }
  // A second descriptor of the same open file (dup(2)), with the same name; it shares the offset.
  Result<File> Dup() const;

  // Reads at the current offset; returns the bytes read, 0 only at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads at offset off until buf is full or the file ends; returns the bytes read.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off);
  // Writes all of data at the current offset (short writes are continued).
  Error Write(std::span<const uint8_t> data);
  Error Write(std::string_view data);
  // Writes all of data at offset off; the current offset is unchanged.
  Error WriteAt(std::span<const uint8_t> data, int64_t off);

  // lseek(2); returns the new offset.
  Result<int64_t> Seek(int64_t off, int whence);
  // The file's length (fstat).
  Result<int64_t> Size() const;
  // Sets the file's length.
  Error Truncate(int64_t size);
  // fsync(2): data and metadata.
  Error Sync();
  // fdatasync(2): data and the metadata needed to read it back.
  Error DataSync();
  // fallocate(2) as it stands; an unsupported call fails with EOPNOTSUPP.
  Error Allocate(int mode, int64_t off, int64_t len);

  // Closes the descriptor. Closing a closed file is an error ("file already closed").
  Error Close();

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Fail(std::string_view op, int code) const;
  // Writes all of data at off, or at the current offset when off is negative.
  Error WriteAll(std::span<const uint8_t> data, int64_t off);

  int fd_ = -1;
  std::string name_;
};

}  // namespace platform
