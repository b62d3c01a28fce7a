// The input of the targets that replay a write-ahead log: the segments one after another, each
// beginning at a copy of the segment header. Its first byte chooses whether the harness sets every
// entry's checksum right (odd), so that what lies behind the checksums gets fuzzed too.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/format.h"
#include "quildra/encoding.h"
#include "quildra/wal.h"

namespace fuzz {

// Sets the checksum of every entry that fits in the segment, up to the first that does not.
inline void FixWALChecksums(std::string& seg) {
  auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(seg[i])}; };
  size_t pos = quildra::kSegmentHeaderSize;
  while (pos + quildra::kEntryHeaderSize <= seg.size() && seg[pos] != 0) {
    const uint64_t len = byte(pos + 2) << 24 | byte(pos + 3) << 16 | byte(pos + 4) << 8 | byte(pos + 5);
    const uint64_t end = pos + quildra::kEntryHeaderSize + len;
    if (end + quildra::kEntryChecksumSize > seg.size()) break;
    const uint32_t sum = quildra::Crc32c(std::string_view(seg).substr(pos, end - pos));
    for (size_t i = 0; i < quildra::kEntryChecksumSize; i++)
      seg[end + i] = static_cast<char>(sum >> (24 - 8 * i));
    pos = end + quildra::kEntryChecksumSize;
  }
}

// Writes the input's segments into the fresh directory dir as 000001, 000002, ...; false for an empty
// input.
inline bool WriteWALSegments(const uint8_t* data, size_t size, const std::string& dir) {
  if (size == 0) return false;
  const bool fix = (data[0] & 1) != 0;
  const std::array<uint8_t, quildra::kSegmentHeaderSize> hdr = quildra::segmentHeader();
  const std::string header(hdr.begin(), hdr.end());
  std::vector<std::string_view> segs = SplitAtHeaders(AsText(data + 1, size - 1), header, 4);
  for (size_t i = 0; i < segs.size(); i++) {
    std::string seg(segs[i]);
    if (fix) FixWALChecksums(seg);
    MustWriteFile(platform::JoinPath(dir, platform::Format("%0.6d", i + 1)), seg);
  }
  return true;
}

}  // namespace fuzz
