// The layout constants of the index file, shared by its writer and reader.
//
// clang-format off
//   header              magic (4, big-endian) and format version (1)
//   symbol table        len (4) | count (4) | count strings, ascending | CRC-32C of the len bytes
//   series              per series: uvarint len | payload | CRC-32C of the payload
//   label indices       per entry: pad to 4 | len (4) | names w (4) | tuples k (4) |
//                       k*w symbol refs (4 each) | CRC-32C of the len bytes
//   postings            per entry: pad to 4 | len (4) | count n (4) |
//                       n series refs (4 each, ascending) | CRC-32C of the len bytes
//   label index table   offset table keyed by the names of each label index
//   postings table      offset table keyed by (name, value)
//   TOC                 six 8-byte positions | CRC-32C of them (the last 52 bytes of the file)
// clang-format on
//
// Offset table: len (4) | entries n (4) | per entry: uvarint key count, the keys as strings, uvarint
// position | CRC-32C of the len bytes. Strings are a uvarint byte length and the bytes; every fixed-width
// number is big-endian. A symbol reference is the position of the symbol's string in the file; a series
// reference is the position of the series entry. All positions fit in 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quildra::index_format {

inline constexpr uint32_t kMagic = 0xBAAAD700;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kChecksumSize = 4;
inline constexpr size_t kTOCSize = 6 * 8 + kChecksumSize;
// Label index and postings entries start at multiples of this.
inline constexpr uint64_t kEntryAlignment = 4;
// The largest position a file may reach.
inline constexpr uint64_t kMaxPosition = 0xFFFFFFFFull;

// The positions of the sections; 0 for a section that was never written.
struct TOC {
  uint64_t symbols = 0;
  uint64_t series = 0;
  uint64_t labelIndices = 0;
  uint64_t labelIndicesTable = 0;
  uint64_t postings = 0;
  uint64_t postingsTable = 0;

  friend bool operator==(const TOC&, const TOC&) = default;
};

}  // namespace quildra::index_format
