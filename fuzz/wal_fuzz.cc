// Replays write-ahead-log segments of arbitrary bytes (see wal_input.h) through the log's repairing
// reader, then checks the repair: a second replay gives the same records, and a record logged
// afterwards follows them after a reopen.
#include <bit>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "wal_input.h"

using namespace quildra;

namespace {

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
  std::string dir = fuzz::FreshDir("wal");
  if (!fuzz::WriteWALSegments(data, size, dir)) return 0;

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
