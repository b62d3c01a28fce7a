// Directory handles, sorted listings, space preallocation and sync for the engine's files.
// Every failure is the system's error, returned unchanged; nothing retries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace quildra::fileutil {

// Opens the directory at path read-only, so that it can be synced.
platform::Result<platform::File> OpenDir(const std::string& path);

// The names of the entries of the directory at path, in byte-wise ascending order.
platform::Result<std::vector<std::string>> ReadDir(const std::string& path);

// Reserves sizeInBytes bytes of space past the end of f (fallocate keeping the size); a file system
// without preallocation (EOPNOTSUPP) counts as success. With extendFile set, a file shorter than
// sizeInBytes is then lengthened to it; a longer file keeps every byte. Size 0 does nothing.
platform::Error Preallocate(platform::File& f, int64_t sizeInBytes, bool extendFile);

// Flushes f's data and metadata to the device (fsync).
platform::Error Fsync(platform::File& f);
// Flushes f's data and the metadata needed to read it (fdatasync).
platform::Error Fdatasync(platform::File& f);

}  // namespace quildra::fileutil
