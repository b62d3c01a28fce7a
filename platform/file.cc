/*
 * Wraps the system's file calls so that each failure comes back as an Error carrying the call, the
 * file's name and the errno. A method first rejects a closed file, then, for writes, syncs and
 * allocation, asks the fault injector whether to fail, and then makes the system call, mostly
 * through Retry. The write methods meet in WriteAll, which hands the bytes to WriteLoop. The
 * descriptor fd_ is the object's whole open state: -1 means closed, and whoever takes it away must
 * leave -1 behind.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.h"

namespace platform {

namespace {

const Error ErrFileClosed = Error::New("file already closed");

// Runs a call until it is not interrupted.
template <typename F>
auto Retry(F f) {
  // The type follows the call, so int and ssize_t results both keep their sign for the test below;
  // errno is left as the last attempt set it.
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Writes all of data to fd at off (at the current offset when off is negative); 0 or the errno.
int WriteLoop(int fd, std::span<const uint8_t> data, int64_t off) {
  size_t done = 0;
  while (done < data.size()) {
    const uint8_t* p = data.data() + done;
    const size_t left = data.size() - done;
    // write(2) advances the file offset itself, while pwrite(2) does not, so the position must be
    // moved by hand: if 3 of 8 bytes went out at offset 100, the next call writes 5 at 103.
    const ssize_t n =
        Retry([&] { return off < 0 ? ::write(fd, p, left) : ::pwrite(fd, p, left, off + done); });
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop forever
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

File::~File() {
  // An error from this close is lost; a caller that needs to know must call Close first.
  if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 in the source keeps two objects from closing the same descriptor.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  const int fd = Retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return platform::Fail(SysError("open " + path, errno));
  return File(fd, path);
}

Result<File> File::Dup() const {
  if (fd_ < 0) return platform::Fail(Wrap(ErrFileClosed, "dup " + name_));
  // Plain dup(2) would leave close-on-exec off in the copy; 0 accepts the lowest free number.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return platform::Fail(Fail("dup", errno));
  return File(fd, name_);
}

// Inside the class an unqualified Fail means this method, which is why callers returning a Result
// write platform::Fail around it.
Error File::Fail(std::string_view op, int code) const {
  std::string text(op);
  text.append(" ").append(name_);
  return SysError(text, code);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return platform::Fail(Wrap(ErrFileClosed, "read " + name_));
  const ssize_t n = Retry([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n < 0) return platform::Fail(Fail("read", errno));
  return static_cast<size_t>(n);
}

Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (fd_ < 0) return platform::Fail(Wrap(ErrFileClosed, "read " + name_));
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = Retry([&] { return ::pread(fd_, buf.data() + done, buf.size() - done, off + done); });
    if (n < 0) return platform::Fail(Fail("read", errno));
    // End of file ends the loop with a short count, 0 when off is at or past the end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::WriteAll(std::span<const uint8_t> data, int64_t off) {
  if (fd_ < 0) return Wrap(ErrFileClosed, "write " + name_);
  bool torn = false;
  // Counted once per call, however many writes the loop needs, and after the closed check, so a
  // closed file uses up no count.
  if (const int fault = InjectFault(kFaultWrite, &torn)) {
    // The half is rounded down, and its own result is dropped because the injected errno is
    // reported either way.
    if (torn) (void)WriteLoop(fd_, data.first(data.size() / 2), off);
    return Fail("write", fault);
  }
  if (const int code = WriteLoop(fd_, data, off)) return Fail("write", code);
  return Error();
}

Error File::Write(std::span<const uint8_t> data) { return WriteAll(data, -1); }

Error File::Write(std::string_view data) {
  return WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), -1);
}

Error File::WriteAt(std::span<const uint8_t> data, int64_t off) {
  // WriteAll takes a negative offset to mean the current one, so letting it through would write in
  // the wrong place.
  if (off < 0) return Fail("write", EINVAL);
  return WriteAll(data, off);
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  if (fd_ < 0) return platform::Fail(Wrap(ErrFileClosed, "seek " + name_));
  const off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return platform::Fail(Fail("seek", errno));
  return static_cast<int64_t>(r);
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return platform::Fail(Wrap(ErrFileClosed, "stat " + name_));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return platform::Fail(Fail("stat", errno));
  return static_cast<int64_t>(st.st_size);
}

Error File::Truncate(int64_t size) {
  if (fd_ < 0) return Wrap(ErrFileClosed, "truncate " + name_);
  if (Retry([&] { return ::ftruncate(fd_, size); }) != 0) return Fail("truncate", errno);
  return Error();
}

Error File::Sync() {
  if (fd_ < 0) return Wrap(ErrFileClosed, "sync " + name_);
  // An injected failure returns before fsync, so nothing is flushed by this call.
  if (const int fault = InjectFault(kFaultSync)) return Fail("sync", fault);
  if (Retry([&] { return ::fsync(fd_); }) != 0) return Fail("sync", errno);
  return Error();
}

Error File::DataSync() {
  if (fd_ < 0) return Wrap(ErrFileClosed, "sync " + name_);
  if (const int fault = InjectFault(kFaultSync)) return Fail("sync", fault);
  if (Retry([&] { return ::fdatasync(fd_); }) != 0) return Fail("sync", errno);
  return Error();
}

Error File::Allocate(int mode, int64_t off, int64_t len) {
  if (fd_ < 0) return Wrap(ErrFileClosed, "fallocate " + name_);
  if (const int fault = InjectFault(kFaultAllocate)) return Fail("fallocate", fault);
  if (Retry([&] { return ::fallocate(fd_, mode, off, len); }) != 0) return Fail("fallocate", errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Wrap(ErrFileClosed, "close " + name_);
  // The descriptor is released even when close reports an error: retrying could close a reused one.
  const int r = ::close(std::exchange(fd_, -1));
  // EINTR counts as success, since fd_ is already -1 and there is nothing left to retry.
  if (r != 0 && errno != EINTR) return Fail("close", errno);
  return Error();
}

}  // namespace platform
