// What the fuzz targets share: a scratch directory for the readers that open files by path, and the
// splitting of one input into several files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace fuzz {

// A fresh directory of this process, removed with everything in it by its destructor when the process
// exits. (Not an atexit handler: registered while the static path was built, it ran after the path's
// destruction and removed nothing.)
class scratchDir {
 public:
  scratchDir() {
    platform::Result<std::string> d = platform::MkdirTemp("", "quildra-fuzz-");
    if (!d) std::abort();
    path_ = *d;
  }
  ~scratchDir() { (void)platform::RemoveAll(path_); }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory under which FreshDir makes one directory per input.
inline const std::string& ScratchDir() {
  static const scratchDir dir;
  return dir.path();
}

// ScratchDir()/name, emptied: a fresh directory for one input.
inline std::string FreshDir(std::string_view name) {
  std::string dir = platform::JoinPath(ScratchDir(), name);
  if (platform::RemoveAll(dir) || platform::MkdirAll(dir, 0777)) std::abort();
  return dir;
}

inline void MustWriteFile(const std::string& path, std::string_view data) {
  if (platform::WriteFile(path, data)) std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Cuts input before every later occurrence of header (a file's leading bytes): the files that a
// multi-file input was concatenated from. At most max parts; the last takes the rest.
inline std::vector<std::string_view> SplitAtHeaders(std::string_view input, std::string_view header,
                                                    size_t max) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() + 1 < max) {
    size_t next = input.find(header, start + 1);
    if (next == std::string_view::npos) break;
    parts.push_back(input.substr(start, next - start));
    start = next;
  }
  parts.push_back(input.substr(start));
  return parts;
}

}  // namespace fuzz
