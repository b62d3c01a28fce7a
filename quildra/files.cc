/*
 * Works on files and directories by path: mapping, renaming with a directory sync, and finding
 * entries by the shape of their names. Block directories are recognised by a ULID name, sequence
 * files by an all-digit one. ListSequence gives sequenceFiles and nextSequenceFile their numeric
 * order, and createSequenceFile opens the path that nextSequenceFile picks.
 */
#include "quildra/files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include "platform/format.h"
#include "platform/ulid.h"
#include "quildra/fileutil/fileutil.h"

namespace quildra {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The value of a name that is all decimal digits and fits 64 bits unsigned.
std::optional<uint64_t> SequenceNumber(const std::string& name) {
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  const char* end = name.data() + name.size();
  const auto [p, ec] = std::from_chars(name.data(), end, v, 10);
  // Both checks are needed: "12a" parses as 12 but stops before the end, while twenty nines reach
  // the end and report overflow. Leading zeros are accepted, so "000012" is 12.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The sequence files of dir as (number, name), ascending by number, then by name.
Result<std::vector<std::pair<uint64_t, std::string>>> ListSequence(const std::string& dir) {
  Result<std::vector<std::string>> names = fileutil::ReadDir(dir);
  if (!names) return Fail(names.error());
  std::vector<std::pair<uint64_t, std::string>> seq;
  for (std::string& name : *names) {
    if (std::optional<uint64_t> n = SequenceNumber(name)) seq.emplace_back(*n, std::move(name));
  }
  // Text order would put "10" before "9". Names with equal numbers, such as "7" and "07", keep the
  // order ReadDir gave them.
  std::stable_sort(seq.begin(), seq.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return seq;
}

}  // namespace

Result<mmapFile> openMmapFile(const std::string& path) { return platform::MmapFile::Open(path); }

Error renameFile(const std::string& from, const std::string& to) {
  // Nothing is removed unless there is something to put in its place.
  Result<platform::FileInfo> src = platform::Lstat(from);
  if (!src) return src.error();
  Result<platform::FileInfo> dst = platform::Lstat(to);
  // A directory at the target is removed first because a rename cannot replace one that has
  // entries. Equal device and inode mean both paths name the same directory, where removal would
  // destroy the source.
  if (dst && dst->is_dir && !(dst->dev == src->dev && dst->ino == src->ino)) {
    if (Error err = platform::RemoveAll(to)) return err;
  }
  if (Error err = platform::Rename(from, to)) return err;
  return syncDir(platform::DirName(to));
}

Error syncDir(const std::string& dir) {
  Result<platform::File> d = fileutil::OpenDir(dir);
  if (!d) return d.error();
  Error serr = fileutil::Fsync(*d);
  // Closes even when the sync failed, so the descriptor is not leaked; the sync error takes
  // precedence.
  Error cerr = d->Close();
  return serr ? serr : cerr;
}

bool isBlockDir(const platform::DirEntry& info) {
  return info.is_dir && platform::ParseULID(info.name).has_value();
}

Result<std::vector<std::string>> blockDirs(const std::string& dir) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> dirs;
  for (const platform::DirEntry& e : *entries) {
    if (isBlockDir(e)) dirs.push_back(platform::JoinPath(dir, e.name));
  }
  return dirs;
}

Result<std::vector<std::string>> sequenceFiles(const std::string& dir) {
  auto seq = ListSequence(dir);
  if (!seq) return Fail(seq.error());
  std::vector<std::string> paths;
  paths.reserve(seq->size());
  for (const auto& [n, name] : *seq) paths.push_back(platform::JoinPath(dir, name));
  return paths;
}

Result<std::pair<std::string, uint64_t>> nextSequenceFile(const std::string& dir) {
  auto seq = ListSequence(dir);
  if (!seq) return Fail(seq.error());
  // An empty list counts as 0, so numbering starts at 1. Gaps are not filled: after 3 and 7 comes
  // 8.
  const uint64_t last = seq->empty() ? 0 : seq->back().first;
  // Adding 1 to the maximum would wrap to 0.
  if (last == std::numeric_limits<uint64_t>::max()) {
    return Fail(platform::Errorf("no sequence number after %d in %s", last, dir));
  }
  const uint64_t n = last + 1;
  return std::pair<std::string, uint64_t>(platform::JoinPath(dir, platform::Format("%0.6d", n)), n);
}

Result<platform::File> createSequenceFile(const std::string& dir, int access) {
  auto next = nextSequenceFile(dir);
  if (!next) return Fail(next.error());
  // O_EXCL makes the open fail if another creator took the name after the listing; the error goes
  // to the caller without a retry.
  return platform::File::Open(next->first, access | O_CREAT | O_EXCL, 0666);
}

}  // namespace quildra
