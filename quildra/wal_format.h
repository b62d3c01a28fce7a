// The write-ahead log on disk, shared by its writer and its reader so that the two cannot drift.
//
// A segment file:  magic 0x43AF00EF (4 bytes, big-endian) | format 1 (1 byte) | 3 zero bytes |
//                  entries ... | zeros up to the preallocated end (a zero type byte ends the data).
// An entry:        type (1) | flag (1) | payload length n (4, big-endian) | payload (n) |
//                  CRC-32C of the 6 header bytes and the payload (4, big-endian).
// Payloads (fixed-width integers big-endian, varints as in encoding.h):
//   series  (2): per series: ref (8) | label count (uvarint) | per label: name, value (uvarint-length
//   strings) samples (3): base ref (8) | base time (8) | per sample: ref - base (varint) | t - base (varint)
//   | value bits (8) deletes (4): per interval of each stone: ref (8) | mint (varint) | maxt (varint)
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quildra/encoding.h"
#include "quildra/labels/labels.h"
#include "quildra/tombstones.h"

namespace quildra {

// The type byte of an entry. Any value not named here is an invalid entry.
enum WALEntryType : uint8_t {
  WALEntryEnd = 0,  // where an entry would begin: the end of the segment's data
  WALEntrySeries = 2,
  WALEntrySamples = 3,
  WALEntryDeletes = 4,
};

inline constexpr uint32_t kWALMagic = 0x43AF00EF;
inline constexpr uint8_t kWALFormatDefault = 1;
inline constexpr size_t kSegmentHeaderSize = 8;
inline constexpr size_t kEntryHeaderSize = 6;
inline constexpr size_t kEntryChecksumSize = 4;
// The flag of every entry this log writes; readers accept any.
inline constexpr uint8_t kEntryFlag = 1;
// Segments are preallocated to this size, header included.
inline constexpr int64_t kSegmentSize = int64_t{256} << 20;
// Size of a shared record buffer.
inline constexpr uint32_t kWALBufferSize = uint32_t{64} << 10;
// Initial size of a reader's payload buffer.
inline constexpr size_t kReaderBufferSize = size_t{512} << 10;
// Size of the head segment's write buffer.
inline constexpr size_t kWriteBufferSize = size_t{8} << 20;
// The maxTime of a segment or buffer that holds no sample or deletion yet.
inline constexpr int64_t kUnknownTime = std::numeric_limits<int64_t>::min();

struct memSeries;

// A new series of the head: its reference and label set.
struct RefSeries {
  uint64_t Ref = 0;
  labels::Labels Labels;

  friend bool operator==(const RefSeries&, const RefSeries&) = default;
};

// One sample of a series by reference. series is the head's in-memory series, filled by the head's
// appender and never logged; a decoded sample has it null.
struct RefSample {
  uint64_t Ref = 0;
  int64_t T = 0;
  double V = 0;
  memSeries* series = nullptr;

  friend bool operator==(const RefSample&, const RefSample&) = default;
};

// One log call's encoded entry, kept as its three parts so that the payload is never copied to
// frame it: header (type, flag, length), payload, checksum. Pooled by the log; reset() makes it as new.
struct walByteBuffer {
  CRC32 crc32;
  encbuf payload;
  std::array<uint8_t, kEntryHeaderSize> header{};
  std::array<uint8_t, kEntryChecksumSize> sum{};
  int64_t maxTime = kUnknownTime;

  void reset() {
    crc32.Reset();
    payload.reset();
    maxTime = kUnknownTime;
  }
  // The entry's length in bytes.
  size_t size() const { return kEntryHeaderSize + payload.len() + kEntryChecksumSize; }
  std::array<std::span<const uint8_t>, 3> parts() const { return {header, payload.get(), sum}; }
  // The entry as one byte string.
  std::vector<uint8_t> bytes() const;
};

// The 8-byte segment header.
std::array<uint8_t, kSegmentHeaderSize> segmentHeader();

// Each encodes one complete entry (flag 1) into b, replacing what it held; encodeSamples and
// encodeDeletes raise b->maxTime to every timestamp and interval end they encode.
void encodeSeries(walByteBuffer* b, std::span<const RefSeries> series);
void encodeSamples(walByteBuffer* b, std::span<const RefSample> samples);
void encodeDeletes(walByteBuffer* b, std::span<const Stone> stones);
// Frames b->payload as one entry of the given type and flag: fills in its header and checksum.
void frameEntry(walByteBuffer* b, WALEntryType type, uint8_t flag);

// Each appends the payload's records to out. A payload that ends inside a record is errInvalidSize
// (decodeSamples: wrapped "decode error after %d samples", counting the sample being decoded).
Error decodeSeries(std::span<const uint8_t> payload, uint8_t flag, std::vector<RefSeries>& out);
Error decodeSamples(std::span<const uint8_t> payload, uint8_t flag, std::vector<RefSample>& out);
Error decodeDeletes(std::span<const uint8_t> payload, uint8_t flag, std::vector<Stone>& out);

}  // namespace quildra
