// Replays write-ahead-log segments of arbitrary bytes (see wal_input.h) into a head, as a database
// does when it opens, then reads everything the head holds and appends to it.
#include <cstdlib>
#include <string>

#include "quildra/head.h"
#include "wal_input.h"

using namespace quildra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz::FreshDir("head");
  if (!fuzz::WriteWALSegments(data, size, dir)) return 0;
  Result<std::unique_ptr<SegmentWAL>> w =
      OpenSegmentWAL(dir, nullptr, false, std::chrono::nanoseconds(0), nullptr);
  if (!w) return 0;
  (*w)->segmentSize = 1 << 16;
  // The log moves into the head here and w's pointer is empty afterwards, so the segment size has
  // to be set before this line.
  Result<std::unique_ptr<Head>> h = NewHead(nullptr, nullptr, std::move(*w), 1000);
  if (!h) std::abort();
  // Arbitrary bytes may well fail to replay, so an error just ends the input; failing to build the
  // head or its readers aborts instead.
  if ((*h)->ReadWAL()) return 0;

  Result<std::unique_ptr<IndexReader>> ir = (*h)->Index();
  Result<std::unique_ptr<ChunkReader>> cr = (*h)->Chunks();
  Result<std::unique_ptr<TombstoneReader>> tr = (*h)->Tombstones();
  if (!ir || !cr || !tr) std::abort();
  Result<std::unique_ptr<Postings>> all = (*ir)->Postings(allPostingsKey.Name, allPostingsKey.Value);
  if (!all) std::abort();
  std::unique_ptr<Postings> p = (*ir)->SortedPostings(std::move(*all));
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  // n is tested before Next, so the list is not advanced once 1024 series have been visited.
  for (int n = 0; n < 1024 && p->Next(); n++) {
    if ((*ir)->Series(p->At(), &lset, &chks)) continue;
    (void)(*tr)->Get(p->At());
    for (const ChunkMeta& m : chks) {
      Result<std::shared_ptr<chunks::Chunk>> c = (*cr)->Chunk(m.Ref);
      if (!c) continue;
      std::unique_ptr<chunks::Iterator> it = (*c)->Iterator();
      // At most kMaxSamples + 1 samples are read, which ends the loop whatever the chunk's bytes
      // claim.
      for (int k = 0; k <= chunks::kMaxSamples && it->Next(); k++) (void)it->At();
    }
  }
  (void)(*ir)->Close();
  (void)(*cr)->Close();
  (void)(*tr)->Close();

  // Appends to state rebuilt from the log; either call may refuse, so their results are dropped.
  std::unique_ptr<Appender> app = (*h)->Appender();
  (void)app->Add(labels::FromStrings("__name__", "after_replay"), (*h)->MaxTime(), 1);
  (void)app->Commit();
  return 0;
}
