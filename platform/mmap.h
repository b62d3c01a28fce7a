// Read-only, shared memory mappings of files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

// Maps the first length bytes of f read-only and shared. A length of 0 gives an empty view and maps
// nothing. The view stays valid until Munmap, whatever happens to f.
Result<std::span<const uint8_t>> Mmap(const File& f, size_t length);
// Releases a view made by Mmap; an empty view is a no-op.
Error Munmap(std::span<const uint8_t> b);

// A file opened read-only and mapped whole. The bytes stay valid until Close or destruction, and at
// the same address when the object is moved. Movable, not copyable.
class MmapFile {
 public:
  MmapFile() = default;
  ~MmapFile();
  MmapFile(MmapFile&& o) noexcept;
  MmapFile& operator=(MmapFile&& o) noexcept;
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;

  // Opens path (its error returned unchanged), takes its size (a failure wrapped "stat") and maps
  // the whole file (a failure wrapped "mmap").
  static Result<MmapFile> Open(const std::string& path);

  const File& file() const { return f_; }
  std::span<const uint8_t> bytes() const { return b_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
  size_t size() const { return b_.size(); }

  // Unmaps, then closes the file; returns the unmap error if any, else the close error. A second
  // Close reports the file already closed.
  Error Close();

 private:
  MmapFile(File f, std::span<const uint8_t> b) : f_(std::move(f)), b_(b) {}

  File f_;
  std::span<const uint8_t> b_;
};

}  // namespace platform
