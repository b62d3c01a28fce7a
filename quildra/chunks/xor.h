// The XOR chunk encoding: delta-of-delta timestamps and XOR-ed float values in a bit stream, after a
// 2-byte big-endian sample count. The encoding is a file format: its bits are produced and consumed
// exactly as laid out in xor.cc.
//
// Concurrency of a chunk built in memory (one writer, readers beside it): the writer appends under a
// lock of its owner (the series lock), and a reader takes Iterator() under that same lock. The
// iterator then reads without the lock: the stream never reallocates in place (growth and
// ShrinkToFit move it to a new reference-counted buffer, and the iterator keeps the one it started
// on: for the first bytes of NewOpenXORChunk, the chunk's whole allocation), the writer changes
// only the sample count and the stream's last byte, and the iterator reads neither afterwards: it
// takes the count and a copy of the last byte when it is made. Bytes() is a view of the current
// buffer and is safe only while the chunk is not appended to or shrunk (or under the lock);
// NumSamples() and Appender() are taken under the lock too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quildra/chunks/bstream.h"
#include "quildra/chunks/chunk.h"

namespace quildra::chunks {

struct OpenXORChunk;

class XORChunk final : public Chunk {
 public:
  // A chunk over no bytes (what a pool makes when it is empty); see NewXORChunk for one to append to.
  XORChunk() = default;
  XORChunk(const XORChunk&) = delete;
  XORChunk& operator=(const XORChunk&) = delete;

  // Fails with the iterator's error when the existing samples do not decode, and with
  // ErrReadOnlyChunk for a chunk over caller bytes (a reader's chunk has no write position).
  Result<std::unique_ptr<chunks::Appender>> Appender() override;
  std::span<const uint8_t> Bytes() const override { return b_.bytes(); }
  chunks::Encoding Encoding() const override { return EncXOR; }
  // Over bytes fewer than 2 (no sample count), an iterator whose first Next fails with
  // ErrCorruptChunk.
  std::unique_ptr<chunks::Iterator> Iterator() const override;
  // 0 for bytes fewer than 2.
  int NumSamples() const override;
  // Gives the unused room of the chunk's own buffer back, for a chunk that is done taking samples:
  // the bytes move to a buffer of their size as in growth (iterators keep the old one; views from
  // Bytes() end as after an append). Appending later grows the chunk again.
  void ShrinkToFit() {
    if (owned_) b_.shrink();
  }

 private:
  friend std::shared_ptr<XORChunk> NewXORChunk();
  friend OpenXORChunk NewOpenXORChunk();
  friend class xorAppender;
  friend class pool;

  // Makes this a reader's chunk over b (no copy); empty b drops every reference to bytes.
  void resetView(std::span<const uint8_t> b) {
    b_ = bstream::view(b);
    owned_ = false;
  }

  bstream b_;  // the chunk's own bytes, or a view of caller bytes when !owned_
  bool owned_ = false;
};

// An empty chunk to append to: the bytes 00 00, room reserved for 128 bytes.
std::shared_ptr<XORChunk> NewXORChunk();

// An empty chunk to append to and its appender, made together in one allocation that also holds
// the stream's first bytes (room for a first sample): for an owner that keeps one appender per
// chunk, such as a series' open chunk. Readers see a chunk like any other; appends produce the same
// bytes as through NewXORChunk; growth past the first bytes moves the stream to a buffer of its own,
// of at least 128 bytes. The appender lives exactly as long as the chunk object.
struct OpenXORChunk {
  std::shared_ptr<XORChunk> chunk;
  chunks::Appender* appender = nullptr;  // valid while chunk is held
};
OpenXORChunk NewOpenXORChunk();

}  // namespace quildra::chunks
