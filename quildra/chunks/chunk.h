// Sample chunks: compressed runs of consecutive (timestamp, value) samples of one series, and the pool
// that recycles chunk objects for readers.
//
// Ownership: chunk objects are handed around as std::shared_ptr<Chunk>. A head's growing chunk is
// shared by the head and the readers that hold it; a pooled reader chunk is handed back to its pool
// with Put once the reader is done. An Appender or Iterator does not own its chunk object:
//   - an Appender must not outlive the chunk it appends to;
//   - an Iterator holds the bytes it reads, not the chunk: for a chunk built in memory it keeps the
//     buffer it started on alive by itself; for a chunk over caller bytes (a memory-mapped file) those
//     bytes must stay mapped while it is used, and it survives Put of the chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace quildra::chunks {

using platform::Error;
using platform::Result;

// The byte that names a chunk's encoding; stored before each chunk in chunk segment files. Any byte
// value may come from a file.
struct Encoding {
  uint8_t value = 0;

  // "none", "XOR", or "<unknown>".
  std::string_view String() const;
  friend bool operator==(Encoding, Encoding) = default;
};
inline constexpr Encoding EncNone{0};
inline constexpr Encoding EncXOR{1};

// The most samples one chunk holds (its sample count is 16 bits).
inline constexpr int kMaxSamples = 65535;

extern const Error ErrChunkFull;      // "chunk is full": an append past kMaxSamples samples
extern const Error ErrCorruptChunk;   // "corrupt chunk": bytes that no writer produces
extern const Error ErrReadOnlyChunk;  // "chunk is read-only": an appender of a chunk over caller bytes

// Adds samples after a chunk's last one. Samples are not checked for time order here.
class Appender {
 public:
  virtual ~Appender() = default;
  // Fails with ErrChunkFull, changing nothing, when the chunk already holds kMaxSamples samples.
  [[nodiscard]] virtual Error Append(int64_t t, double v) = 0;
};

// Decodes a chunk's samples in order. After a failure Next gives false and Err the first error.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // The sample Next moved to; unspecified before the first Next.
  virtual std::pair<int64_t, double> At() const = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
};

class Chunk {
 public:
  virtual ~Chunk() = default;
  // An appender positioned after the last sample; fails when the existing samples do not decode.
  virtual Result<std::unique_ptr<chunks::Appender>> Appender() = 0;
  // The chunk's bytes, sample count included, without a copy: a view valid until the chunk is
  // next appended to, recycled or destroyed.
  virtual std::span<const uint8_t> Bytes() const = 0;
  virtual chunks::Encoding Encoding() const = 0;
  virtual std::unique_ptr<chunks::Iterator> Iterator() const = 0;
  virtual int NumSamples() const = 0;
};

// Recycles chunk objects for readers. Safe for concurrent use.
class Pool {
 public:
  virtual ~Pool() = default;
  // A chunk reading b without a copy; b must outlive the chunk's use. Encodings other than XOR fail
  // with "invalid encoding %q".
  virtual Result<std::shared_ptr<Chunk>> Get(chunks::Encoding e, std::span<const uint8_t> b) = 0;
  // Hands c back (move it in). An XOR chunk of which the caller held the last reference drops its
  // bytes and is reused; one still held elsewhere is left to its other holders, and a chunk of
  // another kind is left alone. Encodings other than XOR fail with "invalid encoding %q".
  virtual Error Put(std::shared_ptr<Chunk> c) = 0;
};

std::unique_ptr<Pool> NewPool();

}  // namespace quildra::chunks
