// What a block's meta.json holds, and reading and writing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ulid.h"

namespace quildra {

using platform::Error;
using platform::Result;
using platform::ULID;

struct BlockStats {
  uint64_t NumSamples = 0;
  uint64_t NumSeries = 0;
  uint64_t NumChunks = 0;
  // Series with tombstones (not intervals).
  uint64_t NumTombstones = 0;

  friend bool operator==(const BlockStats&, const BlockStats&) = default;
};

struct BlockMetaCompaction {
  int Level = 0;
  // The level-1 blocks this block was merged from, ascending.
  std::vector<ULID> Sources;

  friend bool operator==(const BlockMetaCompaction&, const BlockMetaCompaction&) = default;
};

struct BlockMeta {
  ULID ulid;
  int64_t MinTime = 0;
  int64_t MaxTime = 0;
  BlockStats Stats;
  BlockMetaCompaction Compaction;

  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

inline constexpr int kMetaVersion1 = 1;
inline constexpr char kMetaFilename[] = "meta.json";

// The JSON text of meta.json: {"version": 1, then the meta's keys}, one tab per level, a final newline.
std::string encodeMetaFile(const BlockMeta& meta);
// Decodes meta.json's text; a version other than 1 fails with "unexpected meta file version %d". The
// version, "ulid", "minTime" and "maxTime" must be present and well-formed, with minTime not above
// maxTime; the statistics and the compaction keys may be left out (zero values). No object may repeat
// a key.
Result<BlockMeta> decodeMetaFile(std::string_view text);

// Reads dir/meta.json; a decoding failure is wrapped with the file's path.
Result<BlockMeta> readMetaFile(const std::string& dir);
// Writes dir/meta.json under a temporary name, syncs it, and renames it into place (which syncs dir).
Error writeMetaFile(const std::string& dir, const BlockMeta& meta);

}  // namespace quildra
