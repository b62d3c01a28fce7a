// Reading the log: segment streams, the plain reader that checks every entry, the checks of a
// segment's header.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <variant>

#include "platform/thread.h"
#include "quildra/wal.h"
#include "quildra/wal_internal.h"

namespace quildra {

namespace {
using platform::Wrap;
using platform::Wrapf;
}  // namespace

// ---- Segment files. ----

Result<platform::File> openSegmentFile(const std::string& path, int flags) {
  auto f = platform::File::Open(path, flags);
  if (!f) return platform::Fail(f.error());
  uint8_t hdr[kSegmentHeaderSize];
  // Reading the header leaves the handle positioned behind it, so a segmentStream made from the
  // returned file starts at the first entry.
  auto n = f->Read(std::span<uint8_t>(hdr, sizeof hdr));
  if (!n) return platform::Fail(Wrapf(n.error(), "validate meta %q", path));
  if (*n != sizeof hdr) return platform::Fail(platform::Errorf("invalid header size %d in %q", *n, path));
  const uint32_t magic = be32(hdr);
  if (magic != kWALMagic)
    return platform::Fail(platform::Errorf("invalid magic header %x in %q", magic, path));
  if (hdr[4] != kWALFormatDefault) {
    return platform::Fail(platform::Errorf("unknown WAL segment format %d in %q", hdr[4], path));
  }
  return f;
}

// ---- Reading. ----

segmentStream::segmentStream(platform::File* f) : f_(f), buf_(size_t{1} << 20) {
  // Offsets count from the start of the file, not of the stream: a handle that has read its 8-byte
  // header starts at 8, so a reported offset can be used for seeking and cutting.
  auto pos = f_->Seek(0, SEEK_CUR);
  if (pos) offset_ = *pos;
  auto size = f_->Size();
  if (size) size_ = *size;
}

// Loops until n bytes are there or the file ends, so a short count means end of file, not a short
// read. entry() relies on this to tell a clean end from an entry that was cut off.
Result<size_t> segmentStream::read(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      // The buffer is empty here, so going around it keeps the bytes in order. A 3 MiB read with
      // 100 bytes buffered copies those 100 first, then fetches directly while at least 1 MiB is
      // missing.
      if (n - got >= buf_.size()) {
        // Large reads go straight to the destination.
        auto r = f_->Read(std::span<uint8_t>(dst + got, n - got));
        if (!r) return platform::Fail(r.error());
        if (*r == 0) break;
        got += *r;
        offset_ += static_cast<int64_t>(*r);
        continue;
      }
      auto r = f_->Read(std::span<uint8_t>(buf_));
      if (!r) return platform::Fail(r.error());
      if (*r == 0) break;
      pos_ = 0;
      end_ = *r;
    }
    const size_t k = std::min(n - got, end_ - pos_);
    std::memcpy(dst + got, buf_.data() + pos_, k);
    pos_ += k;
    got += k;
    // Counts bytes handed out, not bytes fetched: a 6-byte read that triggers a 1 MiB fill moves
    // the offset by 6.
    offset_ += static_cast<int64_t>(k);
  }
  return got;
}

walReader::walReader(std::vector<segment> segments, std::shared_ptr<platform::Logger> logger)
    : logger_(logger ? std::move(logger) : platform::NopLogger()), files_(std::move(segments)) {
  buf_.reserve(kReaderBufferSize);
}

std::unique_ptr<walReader> newWALReader(std::vector<walReader::segment> segments,
                                        std::shared_ptr<platform::Logger> logger) {
  return std::make_unique<walReader>(std::move(segments), std::move(logger));
}

// The position is the start of the entry being read, as next() recorded it, not the place where
// reading stopped. Cutting the file there removes the whole damaged entry. The payload lets the
// repairing reader find file and offset again through Cause.
Error walReader::corruptionErr(Error inner) const {
  const int file = static_cast<int>(cur_);
  return Error::WithPayload(
      platform::Format("%s <file: %d, lastOffset: %d>", inner.message(), file, lastOffset_),
      std::make_shared<walCorruptionErr>(inner, file, lastOffset_));
}

// An entry is a type byte, a flag byte, a big-endian 32-bit payload length, the payload and a
// checksum. Failed reads are passed on as they are; only malformed content becomes a corruption
// error, so an I/O error does not make the repairing reader cut the log. The returned payload
// points into buf_ and holds until the next call.
Result<walReader::entryResult> walReader::entry(segmentStream& s) {
  crc32_.Reset();
  uint8_t hdr[kEntryHeaderSize];
  auto n = s.read(hdr, sizeof hdr);
  if (!n) return platform::Fail(n.error());
  if (*n == 0) return platform::Fail(platform::ErrEOF);
  if (*n < sizeof hdr) {
    // Fewer zero bytes than a header at the end of a segment are the preallocated space behind its
    // last entry (a segment cut when the next entry did not fit, and not trimmed before a crash).
    if (std::all_of(hdr, hdr + *n, [](uint8_t b) { return b == 0; })) return entryResult{WALEntryEnd, 0, {}};
    return platform::Fail(corruptionErr(platform::Errorf("invalid entry header size %d", *n)));
  }
  crc32_.Write(std::span<const uint8_t>(hdr, sizeof hdr));

  const auto type = static_cast<WALEntryType>(hdr[0]);
  const uint8_t flag = hdr[1];
  // A header read from preallocated zeros has type 0, which is WALEntryEnd, so the data ends here
  // without a body or checksum being read.
  if (type == WALEntryEnd) return entryResult{type, flag, {}};
  if (type != WALEntrySeries && type != WALEntrySamples && type != WALEntryDeletes) {
    return platform::Fail(corruptionErr(platform::Errorf("invalid entry type %d", static_cast<int>(type))));
  }
  const uint32_t length = be32(hdr + 2);
  // A length beyond the end of the segment is damage: report it as the short body it would read,
  // without allocating for it.
  if (const int64_t rem = s.remaining(); rem >= 0 && length > rem) {
    // The size reported includes the checksum bytes: if a 36-byte entry at the end of a file has
    // its length damaged to nearly 4 GiB, 30 bytes remain behind its 6-byte header.
    return platform::Fail(corruptionErr(platform::Errorf("invalid entry body size %d", rem)));
  }
  // The buffer only grows here and may be longer than this payload, hence the span limited to
  // length.
  if (buf_.size() < length) buf_.resize(length);
  auto got = s.read(buf_.data(), length);
  if (!got) return platform::Fail(got.error());
  if (*got < length)
    return platform::Fail(corruptionErr(platform::Errorf("invalid entry body size %d", *got)));
  const std::span<const uint8_t> payload(buf_.data(), length);
  crc32_.Write(payload);

  uint8_t sum[kEntryChecksumSize];
  auto cs = s.read(sum, sizeof sum);
  if (!cs) return platform::Fail(cs.error());
  if (*cs < sizeof sum)
    return platform::Fail(corruptionErr(platform::Errorf("invalid checksum length %d", *cs)));
  const uint32_t want = be32(sum);
  // The sum covers the header too, so a changed flag or length is caught as well as a changed
  // payload.
  if (crc32_.Sum32() != want) {
    return platform::Fail(
        corruptionErr(platform::Errorf("unexpected CRC32 checksum %x, want %x", crc32_.Sum32(), want)));
  }
  return entryResult{type, flag, payload};
}

// Steps to the next entry, crossing segment ends. False means either the end of the log or a
// failure, so callers must look at the stored error afterwards.
bool walReader::next() {
  while (cur_ < files_.size()) {
    if (!stream_) stream_ = std::make_unique<segmentStream>(files_[cur_].file);
    // Taken before the entry is read: it serves as the cut position if the entry is damaged and as
    // the segment's end if there is none.
    lastOffset_ = stream_->offset();
    auto e = entry(*stream_);
    const bool endOfData = e ? e->type == WALEntryEnd : platform::Cause(e.error()) == platform::ErrEOF;
    if (endOfData) {
      // The first byte behind the last entry: with an 8-byte header, one 36-byte entry and 100
      // zeros, this is 44.
      files_[cur_].end = lastOffset_;
      if (cur_ + 1 == files_.size()) return false;
      cur_++;
      stream_.reset();
      continue;
    }
    if (!e) {
      err_ = e.error();
      return false;
    }
    curType = e->type;
    curFlag = e->flag;
    curBuf = e->payload;
    return true;
  }
  return false;
}

namespace {

// Lists handed to the consumer task and back.
template <typename T>
class listPool {
 public:
  std::unique_ptr<std::vector<T>> get() {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.empty()) {
      auto v = std::make_unique<std::vector<T>>();
      v->reserve(512);
      return v;
    }
    auto v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void put(std::unique_ptr<std::vector<T>> v) {
    // Cleared before the lock is taken, so destroying the elements does not hold up the other
    // thread.
    v->clear();
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<T>>> free_;
};

using batch = std::variant<std::unique_ptr<std::vector<RefSeries>>, std::unique_ptr<std::vector<RefSample>>,
                           std::unique_ptr<std::vector<Stone>>>;

}  // namespace

// Decodes on the calling thread and runs the callbacks on one consumer thread, in log order. The
// consumer is joined before the results are returned, so callbacks may use the caller's locals. An
// empty callback skips its kind, though the entries are still decoded.
Error walReader::Read(const std::function<void(const std::vector<RefSeries>&)>& series,
                      const std::function<void(const std::vector<RefSample>&)>& samples,
                      const std::function<void(const std::vector<Stone>&)>& deletes) {
  listPool<RefSeries> seriesPool;
  listPool<RefSample> samplePool;
  listPool<Stone> stonePool;
  platform::Chan<batch> datac(100);
  // A callback's exception stops the replay; it is rethrown here, on the caller's thread.
  std::exception_ptr failure;
  // Relaxed access is enough for a stop signal: the exception itself is read only after the join,
  // which orders the two threads.
  std::atomic<bool> failed{false};

  auto consume = [&] {
    while (auto b = datac.Recv()) {
      try {
        // After a failure, batches are still received but no longer delivered; otherwise the
        // decoding thread could block for ever sending to a full channel.
        if (!failed.load(std::memory_order_relaxed)) {
          std::visit(
              [&](auto& list) {
                using L = std::decay_t<decltype(*list)>;
                if constexpr (std::is_same_v<L, std::vector<RefSeries>>) {
                  if (series) series(*list);
                } else if constexpr (std::is_same_v<L, std::vector<RefSample>>) {
                  if (samples) samples(*list);
                } else {
                  if (deletes) deletes(*list);
                }
              },
              *b);
        }
      } catch (...) {
        failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
      std::visit(
          [&](auto& list) {
            using L = std::decay_t<decltype(*list)>;
            if constexpr (std::is_same_v<L, std::vector<RefSeries>>) {
              seriesPool.put(std::move(list));
            } else if constexpr (std::is_same_v<L, std::vector<RefSample>>) {
              samplePool.put(std::move(list));
            } else {
              stonePool.put(std::move(list));
            }
          },
          *b);
    }
  };
  std::jthread consumer;
  try {
    consumer = platform::StartThread(consume);
  } catch (const std::system_error& e) {
    return platform::Errorf("start WAL replay task: %s", e.what());
  }

  Error decodeErr;
  while (!failed.load(std::memory_order_relaxed) && next()) {
    segment& seg = files_[cur_];
    switch (curType) {
      case WALEntrySeries: {
        auto list = seriesPool.get();
        // The entry's checksum matched, so a decode error is not marked as corruption and does not
        // make the repairing reader cut the log.
        if (Error err = decodeSeries(curBuf, curFlag, *list)) {
          decodeErr = Wrap(err, "decode series entry");
          break;
        }
        datac.Send(std::move(list));
        break;
      }
      case WALEntrySamples: {
        auto list = samplePool.get();
        if (Error err = decodeSamples(curBuf, curFlag, *list)) {
          decodeErr = Wrap(err, "decode samples entry");
          break;
        }
        // Computed before the list is handed on: the consumer reuses it once its callback returns.
        for (const RefSample& s : *list) seg.maxTime = std::max(seg.maxTime, s.T);
        datac.Send(std::move(list));
        break;
      }
      case WALEntryDeletes: {
        auto list = stonePool.get();
        if (Error err = decodeDeletes(curBuf, curFlag, *list)) {
          decodeErr = Wrap(err, "decode delete entry");
          break;
        }
        // A deletion counts by the ends of its intervals: {1, 2} and {5, 9} raise the segment's
        // time to 9.
        for (const Stone& s : *list) {
          for (const Interval& iv : s.intervals) seg.maxTime = std::max(seg.maxTime, iv.Maxt);
        }
        datac.Send(std::move(list));
        break;
      }
      default:
        break;
    }
    // The breaks above leave only the switch.
    if (decodeErr) break;
  }
  // Closing comes before joining: the consumer's loop ends only when the channel is closed.
  datac.Close();
  consumer.join();
  if (buf_.capacity() > kReaderBufferSize) {
    buf_.clear();
    buf_.shrink_to_fit();
    buf_.reserve(kReaderBufferSize);
  }
  // A callback's exception takes precedence over a decode error, and that over a read error.
  if (failure) std::rethrow_exception(failure);
  if (decodeErr) return decodeErr;
  if (err_) return Wrap(err_, "read entry");
  return {};
}

}  // namespace quildra
