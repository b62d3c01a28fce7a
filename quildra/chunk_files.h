// Chunk segment files: the numbered files (000001, 000002, ...) under a block's chunks directory that
// hold the chunks of all its series, and the chunk references that name a chunk by segment and offset.
//
// Segment file: magic 0x85BD40DD (4 bytes, big-endian), format version 1 (1 byte), 3 zero bytes, then
// chunk records back to back: the chunk's byte length as an unsigned varint, its encoding byte, its
// bytes, and the big-endian CRC-32C of the encoding byte and the bytes.
//
// Reference: the segment's index (from 0, in name order) << 32 | the record's byte offset in it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "quildra/chunks/chunk.h"
#include "quildra/encoding.h"

namespace quildra {

using platform::Error;
using platform::Result;

// A chunk of one series with its reference and time range. Chunk is absent until loaded.
struct ChunkMeta {
  uint64_t Ref = 0;
  std::shared_ptr<chunks::Chunk> Chunk;
  int64_t MinTime = 0;
  int64_t MaxTime = 0;

  // Feeds h the chunk's encoding byte, then its bytes.
  void writeHash(CRC32& h) const;

  friend bool operator==(const ChunkMeta&, const ChunkMeta&) = default;
};

// Writes chunks of a new block.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Finishes the current segment file. The writer takes no chunks afterwards.
  virtual Error Close() = 0;
  // Writes the chunks in order and sets each one's Ref. After a failure the references of the chunks
  // already written stay set.
  virtual Error WriteChunks(std::span<ChunkMeta> chunks) = 0;
};

// Reads chunks by reference.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // The chunk at ref. A chunk read from files points into the reader's mapped bytes without a copy:
  // it is valid only while the reader is open.
  virtual Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) = 0;
  virtual Error Close() = 0;
};

// A chunk reader whose chunks may take more samples after their metas were read (a head's open
// chunk). A writer that copies such chunks into a block reads them through ChunkAsOf, so that each
// holds what the meta in hand describes.
class growingChunkReader {
 public:
  virtual ~growingChunkReader() = default;
  // The chunk at ref with its samples up to maxt only (the MaxTime of the meta that named it), fixed
  // when it is returned: later appends do not reach it.
  virtual Result<std::shared_ptr<chunks::Chunk>> ChunkAsOf(uint64_t ref, int64_t maxt) = 0;
};

inline constexpr uint32_t kMagicChunks = 0x85BD40DD;
inline constexpr uint8_t kChunksFormatV1 = 1;
inline constexpr int64_t kChunkHeaderSize = 8;
// The size a segment file is preallocated to; a new segment starts once a batch would pass it.
inline constexpr int64_t kDefaultChunkSegmentSize = 512 * 1024 * 1024;

// A writer of segment files into dir, which it creates (permission 0777, parents included).
Result<std::unique_ptr<ChunkWriter>> newChunkWriter(const std::string& dir,
                                                    int64_t segmentSize = kDefaultChunkSegmentSize);

// A reader over the segment files of dir, each mapped whole. Chunks come from pool (a new pool when
// null), which the reader holds. Every chunk's checksum is verified when it is read: a mismatch is an
// error naming dir, the segment and the offset.
Result<std::unique_ptr<ChunkReader>> newChunkReader(const std::string& dir,
                                                    std::shared_ptr<chunks::Pool> pool = nullptr);

}  // namespace quildra
