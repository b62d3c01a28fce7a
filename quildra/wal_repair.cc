// The repairing reader of a SegmentWAL: replay that cuts a damaged log back to its last good entry.
#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "platform/fs.h"
#include "quildra/wal.h"
#include "quildra/wal_internal.h"
#include "velmora/value.h"

namespace quildra {

namespace {
using platform::Wrap;
using platform::Wrapf;
}  // namespace

// ---- The repairing reader of a SegmentWAL. ----

class repairingWALReader final : public WALReader {
 public:
  explicit repairingWALReader(SegmentWAL* wal) : wal_(wal) {}

  Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
             const std::function<void(const std::vector<RefSample>&)>& samples,
             const std::function<void(const std::vector<Stone>&)>& deletes) override {
    // The reader reads handles of its own, so the log can be read more than once.
    std::vector<std::string> paths;
    {
      std::lock_guard<std::mutex> l(wal_->mtx);
      for (const segmentFile& f : wal_->files) paths.push_back(f.path);
    }
    std::vector<platform::File> handles;
    for (const std::string& p : paths) {
      auto f = openSegmentFile(p, O_RDONLY);
      if (!f) return Wrap(f.error(), "open WAL segment for read");
      handles.push_back(std::move(*f));
    }
    std::vector<walReader::segment> segs;
    for (platform::File& f : handles) segs.push_back(walReader::segment{&f});
    walReader r(std::move(segs), wal_->logger_);

    Error err = r.Read(series, samples, deletes);
    publish(r, paths);
    if (!err) return {};
    const walCorruptionErr* c = platform::As<walCorruptionErr>(platform::Cause(err));
    if (c == nullptr) return err;
    wal_->corruptions_->Inc();
    return wal_->truncate(c->err, c->file, c->lastOffset);
  }

 private:
  // What reading learnt: the segments' highest times, and where the last one's entries end.
  void publish(const walReader& r, const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> l(wal_->mtx);
    const auto& segs = r.segments();
    for (size_t i = 0; i < segs.size() && i < wal_->files.size(); i++) {
      segmentFile& f = wal_->files[i];
      if (f.path != paths[i]) break;
      f.maxTime = std::max(f.maxTime, segs[i].maxTime);
      if (i + 1 == wal_->files.size() && !wal_->haveHead_ && segs[i].end >= 0) f.validEnd = segs[i].end;
    }
  }

  SegmentWAL* wal_;
};

std::unique_ptr<WALReader> SegmentWAL::Reader() { return std::make_unique<repairingWALReader>(this); }

Error SegmentWAL::truncate(const Error& err, int file, int64_t lastOffset) {
  std::lock_guard<std::mutex> l(mtx);
  if (file < 0 || static_cast<size_t>(file) >= files.size()) return err;
  // Repair belongs to replay: once this log writes, cutting segments away would drop acknowledged records.
  if (haveHead_) return Wrap(err, "WAL corruption found while writing");
  logger_->Log("level", "error", "msg", "WAL corruption detected; truncating", "err", err, "file",
               files[file].path, "pos", lastOffset);
  for (size_t i = static_cast<size_t>(file) + 1; i < files.size(); i++) {
    if (files[i].file.is_open()) {
      if (Error cerr = files[i].file.Close()) return cerr;
    }
    if (Error rerr = platform::Remove(files[i].path)) return rerr;
  }
  files.resize(static_cast<size_t>(file) + 1);
  files.back().validEnd = lastOffset;
  if (files.back().file.is_open()) {
    auto pos = files.back().file.Seek(lastOffset, SEEK_SET);
    if (!pos) return pos.error();
  }
  return {};
}

}  // namespace quildra
