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

// A directory of this process, emptied before each input and removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    platform::Result<std::string> d = platform::MkdirTemp("", "quildra-fuzz-");
    if (!d) std::abort();
    std::atexit([] { (void)platform::RemoveAll(ScratchDir()); });
    return *d;
  }();
  return dir;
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
