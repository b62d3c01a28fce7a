/*
 * Maps files read-only and ties each MmapFile mapping to one owner. An empty b_ stands for
 * "nothing mapped", the state that moves and Close leave behind.
 */
#include "platform/mmap.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace platform {

Result<std::span<const uint8_t>> Mmap(const File& f, size_t length) {
  // mmap rejects a zero length with EINVAL, so an empty file is answered here.
  if (length == 0) return std::span<const uint8_t>();
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, f.fd(), 0);
  if (p == MAP_FAILED) return Fail(SysError("mmap " + f.name(), errno));
  return std::span<const uint8_t>(static_cast<const uint8_t*>(p), length);
}

Error Munmap(std::span<const uint8_t> b) {
  if (b.empty()) return Error();
  if (::munmap(const_cast<uint8_t*>(b.data()), b.size()) != 0) return SysError("munmap", errno);
  return Error();
}

MmapFile::~MmapFile() { Munmap(b_); }

// The source's view is emptied; otherwise both destructors would unmap the same range.
MmapFile::MmapFile(MmapFile&& o) noexcept : f_(std::move(o.f_)), b_(std::exchange(o.b_, {})) {}

MmapFile& MmapFile::operator=(MmapFile&& o) noexcept {
  if (this != &o) {
    // The old mapping must go before b_ is overwritten, or its address would be lost.
    Munmap(b_);
    f_ = std::move(o.f_);
    b_ = std::exchange(o.b_, {});
  }
  return *this;
}

Result<MmapFile> MmapFile::Open(const std::string& path) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  Result<int64_t> size = f->Size();
  if (!size) return Fail(Wrap(size.error(), "stat"));
  Result<std::span<const uint8_t>> b = Mmap(*f, static_cast<size_t>(*size));
  if (!b) return Fail(Wrap(b.error(), "mmap"));
  return MmapFile(std::move(*f), *b);
}

Error MmapFile::Close() {
  // b_ is emptied even if unmapping fails, so the destructor does not try again.
  Error err = Munmap(std::exchange(b_, {}));
  Error cerr = f_.Close();
  return err ? err : cerr;
}

}  // namespace platform
