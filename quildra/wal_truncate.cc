// Truncation of the log: old segments are replaced by one holding only the series records kept.
#include <fcntl.h>

#include <mutex>

#include "platform/fs.h"
#include "quildra/files.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/wal.h"
#include "quildra/wal_internal.h"

namespace quildra {

namespace {
using platform::Wrap;
using platform::Wrapf;
}  // namespace

// ---- Truncation. ----

Error SegmentWAL::Truncate(int64_t mint, const std::function<bool(uint64_t)>& keep) {
  // Close waits for a truncation under way: it closes the directory handle and segments used here.
  const callScope call(this);
  // A call refused by the scope, such as one on a closed log, stops before touching any file.
  if (call.err()) return call.err();
  struct candidate {
    std::string path;
    platform::File file;
  };
  std::vector<candidate> cands;
  {
    std::lock_guard<std::mutex> l(mtx);
    // The last segment is never a candidate, so at least two are needed.
    if (files.size() < 2) return {};
    for (size_t i = 0; i + 1 < files.size(); i++) {
      // Stopping at the first segment that is too new makes the candidates an unbroken run from
      // the oldest. With times 10, 20 and 30 before the last segment, mint 35 takes all three and
      // mint 10 none.
      if (files[i].maxTime >= mint) break;
      cands.push_back(candidate{files[i].path, {}});
    }
  }
  if (cands.empty()) return {};
  for (candidate& c : cands) {
    auto f = openSegmentFile(c.path, O_RDONLY);
    if (!f) return Wrap(f.error(), "open old WAL segment for read");
    c.file = std::move(*f);
  }

  const std::string tmp = platform::JoinPath(dir_, "compact.tmp");
  // Left by a truncation that failed.
  if (Error err = platform::RemoveAll(tmp)) return Wrap(err, "create compaction segment");
  auto cf = createSegmentFile(tmp, segmentSize);
  if (!cf) return Wrap(cf.error(), "create compaction segment");
  platform::File& out = *cf;

  std::vector<walReader::segment> segs;
  for (candidate& c : cands) segs.push_back(walReader::segment{&c.file});
  walReader r(std::move(segs), logger_);
  std::vector<RefSeries> series, kept;
  walByteBuffer b;
  while (r.next()) {
    if (r.curType != WALEntrySeries) continue;
    series.clear();
    if (Error err = decodeSeries(r.curBuf, r.curFlag, series))
      return Wrap(err, "decode samples while truncating");
    kept.clear();
    for (RefSeries& s : series) {
      if (keep(s.Ref)) kept.push_back(std::move(s));
    }
    // A record whose series are all dropped is still written, as an empty series record.
    encodeSeries(&b, kept);
    if (Error err = out.Write(std::span<const uint8_t>(b.bytes()))) return err;
  }
  // next() also returns false on failure. Without this check, series not yet read would be lost
  // with the old segments.
  if (Error err = r.Err()) return Wrap(err, "read candidate WAL files");

  // The position behind the last record: it cuts off the preallocated space and later becomes the
  // segment's valid end.
  auto pos = out.Seek(0, SEEK_CUR);
  if (!pos) return pos.error();
  if (Error err = out.Truncate(*pos)) return err;
  // Synced before the rename, so that the old name does not come to stand for unwritten content
  // after a crash.
  if (Error err = fileutil::Fsync(out)) return Wrap(err, "sync compaction segment");
  if (Error err = out.Close()) return Wrap(err, "close compaction segment");

  // Taking the oldest segment's name keeps the replacement first in sequence. The other candidates
  // go only afterwards, so the kept series are on disk throughout.
  if (Error err = renameFile(tmp, cands.front().path)) return err;
  for (size_t i = 1; i < cands.size(); i++) {
    if (Error err = platform::Remove(cands[i].path)) return Wrap(err, "delete WAL segment file");
  }
  for (candidate& c : cands) (void)c.file.Close();
  if (Error err = fileutil::Fsync(dirFile_)) return err;

  auto nf = openSegmentFile(cands.front().path);
  if (!nf) return nf.error();

  std::lock_guard<std::mutex> l(mtx);
  std::vector<segmentFile> rest;
  rest.push_back(segmentFile{std::move(*nf), cands.front().path, kUnknownTime, *pos});
  // Reads the current size, so segments added since the candidates were chosen are carried over
  // too.
  for (size_t i = cands.size(); i < files.size(); i++) rest.push_back(std::move(files[i]));
  files.swap(rest);  // the replaced segments' handles close with rest
  return {};
}

}  // namespace quildra
