// Files of the engine's directories: memory-mapped reads, replacing by rename, block directories
// (named by ULID) and numbered sequence files (000001, 000002, ...).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/mmap.h"

namespace quildra {

// A file opened read-only and mapped whole; Close unmaps, then closes, returning the unmap error if
// any, else the close error. The bytes stay valid until then.
using mmapFile = platform::MmapFile;

// Opens path (its error unchanged), takes its size ("stat" wraps a failure) and maps the whole file
// ("mmap" wraps a failure). An empty file maps as an empty view.
platform::Result<mmapFile> openMmapFile(const std::string& path);

// Moves from into place as to, then syncs to's parent directory. A file at to is replaced
// atomically by rename(2), so one of the two always exists; a directory at to is removed with
// everything in it first, and only once from is known to exist. Returns the first error; a failed
// directory sync is returned after the directory is closed.
platform::Error renameFile(const std::string& from, const std::string& to);

// Syncs the directory dir (its entries become durable); the error of the sync, else of the close.
platform::Error syncDir(const std::string& dir);

// Whether the entry is a directory whose name is a ULID.
bool isBlockDir(const platform::DirEntry& info);
// The full paths (dir joined with the name) of the block directories in dir, in name order.
platform::Result<std::vector<std::string>> blockDirs(const std::string& dir);

// The full paths of the entries of dir whose name is a base-10 unsigned 64-bit number, in
// ascending order of that number (the name order while names have six digits); no check that they
// are files.
platform::Result<std::vector<std::string>> sequenceFiles(const std::string& dir);
// The path of the sequence file after the numerically highest one in dir (dir joined with the
// number written with at least six digits, "%0.6d"), and that number: 000001 and 1 in a directory
// without sequence files.
platform::Result<std::pair<std::string, uint64_t>> nextSequenceFile(const std::string& dir);
// Creates the next sequence file of dir (see nextSequenceFile) as a new file, permission 0666, opened
// with access (O_WRONLY or O_RDWR). An existing file is never reused: it fails with EEXIST.
platform::Result<platform::File> createSequenceFile(const std::string& dir, int access = O_WRONLY);

}  // namespace quildra
