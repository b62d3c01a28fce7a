// Replays write-ahead-log segments of arbitrary bytes through the log's repairing reader, then checks
// the repair: a second replay gives the same records, and a record logged afterwards follows them
// after a reopen. The input is the segments one after another, each beginning at a copy of the
// segment header; its first byte chooses whether the harness sets every entry's checksum right
// (odd), so that the payload decoders behind the checksums get fuzzed too.
#include <bit>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "platform/format.h"
#include "quildra/wal.h"

using namespace quildra;

namespace {

uint32_t be32(const char* p) {
  auto b = [&](int i) { return uint32_t{static_cast<uint8_t>(p[i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Sets the checksum of every entry that fits in the segment, up to the first that does not.
void fixChecksums(std::string& seg) {
  size_t pos = kSegmentHeaderSize;
  while (pos + kEntryHeaderSize <= seg.size() && seg[pos] != 0) {
    const uint64_t len = be32(&seg[pos + 2]);
    const uint64_t end = pos + kEntryHeaderSize + len;
    if (end + kEntryChecksumSize > seg.size()) break;
    const uint32_t sum = Crc32c(std::string_view(seg).substr(pos, end - pos));
    for (size_t i = 0; i < kEntryChecksumSize; i++) seg[end + i] = static_cast<char>(sum >> (24 - 8 * i));
    pos = end + kEntryChecksumSize;
  }
}

// Everything a replay delivered, values as bit patterns so that NaNs compare.
struct replay {
  std::vector<RefSeries> series;
  std::vector<std::tuple<uint64_t, int64_t, uint64_t>> samples;
  std::vector<Stone> stones;
  friend bool operator==(const replay&, const replay&) = default;
};

Error read(WAL& w, replay* out) {
  return w.Reader()->Read(
      [&](const std::vector<RefSeries>& s) { out->series.insert(out->series.end(), s.begin(), s.end()); },
      [&](const std::vector<RefSample>& s) {
        for (const RefSample& x : s) out->samples.emplace_back(x.Ref, x.T, std::bit_cast<uint64_t>(x.V));
      },
      [&](const std::vector<Stone>& s) { out->stones.insert(out->stones.end(), s.begin(), s.end()); });
}

Result<std::unique_ptr<SegmentWAL>> open(const std::string& dir) {
  Result<std::unique_ptr<SegmentWAL>> w =
      OpenSegmentWAL(dir, nullptr, false, std::chrono::nanoseconds(0), nullptr);
  if (w) (*w)->segmentSize = 1 << 16;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fix = (data[0] & 1) != 0;
  const std::array<uint8_t, kSegmentHeaderSize> hdr = segmentHeader();
  const std::string header(hdr.begin(), hdr.end());
  std::string dir = fuzz::FreshDir("wal");
  std::vector<std::string_view> segs = fuzz::SplitAtHeaders(fuzz::AsText(data + 1, size - 1), header, 4);
  for (size_t i = 0; i < segs.size(); i++) {
    std::string seg(segs[i]);
    if (fix) fixChecksums(seg);
    fuzz::MustWriteFile(platform::JoinPath(dir, platform::Format("%0.6d", i + 1)), seg);
  }

  Result<std::unique_ptr<SegmentWAL>> w = open(dir);
  if (!w) return 0;
  replay first;
  if (read(**w, &first)) return 0;  // damage that is not a torn or corrupt entry fails the replay

  // The repair holds: the log reads the same again, and takes a new record behind what it kept.
  replay again;
  if (read(**w, &again) || again != first) std::abort();
  const RefSample s{7, 42, 0.5};
  if ((*w)->LogSamples(std::span<const RefSample>(&s, 1))) std::abort();
  if ((*w)->Close()) std::abort();
  w->reset();

  Result<std::unique_ptr<SegmentWAL>> w2 = open(dir);
  if (!w2) std::abort();
  replay after;
  if (read(**w2, &after)) std::abort();
  first.samples.emplace_back(s.Ref, s.T, std::bit_cast<uint64_t>(s.V));
  if (after != first) std::abort();
  return 0;
}
