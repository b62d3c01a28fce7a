#include "quildra/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/fs.h"
#include "platform/thread.h"
#include "quildra/files.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/wal_internal.h"
#include "velmora/registry.h"
#include "velmora/summary.h"
#include "velmora/value.h"

namespace quildra {

namespace {

using platform::Wrap;
using platform::Wrapf;
using Clock = std::chrono::steady_clock;

const Error errWALClosed = Error::New("WAL is closed");
const Error errWriterStopped = Error::New("WAL writer stopped before the record was written");
const Error errRecordTooLarge = Error::New("WAL record too large");

// The state word of a walBuffer.
constexpr uint64_t kSealed = uint64_t{1} << 63;
constexpr uint64_t kCountMask = 0x7FFFFFFF;
constexpr uint64_t kWrittenMask = 0xFFFFFFFF;
inline uint64_t reservedOf(uint64_t s) { return (s >> 32) & kCountMask; }
inline uint64_t writtenOf(uint64_t s) { return s & kWrittenMask; }
// The bit of SegmentWAL::calls_ that Close sets.
constexpr uint64_t kCallsClosing = uint64_t{1} << 63;
// A record must fit the 31-bit reserved count.
constexpr uint64_t kMaxRecord = kCountMask;
// The most storage a pooled record buffer keeps between log calls.
constexpr size_t kMaxPooledPayload = size_t{4} * kWALBufferSize;
// How often the writer and waiters look again (yielding in between) before they block.
constexpr int kSpinRounds = 50;
// How long a synchronous call waits for the writing role to come free before it hands its record to
// the writer task.
constexpr auto kRoleWait = std::chrono::microseconds(200);

void raiseMax(std::atomic<int64_t>& a, int64_t v) {
  // Relaxed: the value is published together with the record by the release of the written count.
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

namespace {

// Builds a segment under the temporary name tmp: preallocated to size bytes, its header written and
// synced. The file stands right behind the header. A failure removes tmp.
Result<platform::File> prepareSegmentFile(const std::string& tmp, int64_t size) {
  auto f = platform::File::Open(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return platform::Fail(f.error());
  Error err = fileutil::Preallocate(*f, size, true);
  if (!err) {
    const auto hdr = segmentHeader();
    err = f->Write(std::span<const uint8_t>(hdr));
  }
  if (!err) err = fileutil::Fdatasync(*f);
  if (err) {
    (void)platform::Remove(tmp);
    return platform::Fail(err);
  }
  return f;
}

// Puts a prepared segment in place under path. Linking, rather than renaming, never replaces an
// existing file.
Error linkSegmentFile(const std::string& tmp, const std::string& path) {
  Error err = platform::Link(tmp, path);
  (void)platform::Remove(tmp);
  return err;
}
}  // namespace

// Creates a segment preallocated to size bytes with its header; the file stands right behind the
// header. The file is built under a temporary name and linked into place once its header is synced,
// so a crash never leaves a segment without a valid header, and an existing file is never replaced.
Result<platform::File> createSegmentFile(const std::string& path, int64_t size) {
  const std::string tmp = path + ".tmp";
  auto f = prepareSegmentFile(tmp, size);
  if (!f) return f;
  if (Error err = linkSegmentFile(tmp, path)) return platform::Fail(err);
  return f;
}

// ---- walWorker. ----

Error walWorker::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return errWALClosed;
  if (!thread_.joinable()) {
    try {
      thread_ = platform::StartThread([this] { loop(); });
    } catch (const std::system_error& e) {
      return platform::Errorf("start WAL background task: %s", e.what());
    }
  }
  jobs_.push_back(std::move(fn));
  cv_.notify_one();
  return {};
}

void walWorker::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return !jobs_.empty() || stopped_; });
    if (jobs_.empty()) return;
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;  // what the job holds (a segment's file) is released before the next one runs
    l.lock();
  }
}

void walWorker::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// ---- nopWAL. ----

namespace {
// A reader that forwards to another object's Read.
class forwardingReader final : public WALReader {
 public:
  explicit forwardingReader(WALReader* r) : r_(r) {}
  Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
             const std::function<void(const std::vector<RefSample>&)>& samples,
             const std::function<void(const std::vector<Stone>&)>& deletes) override {
    return r_->Read(series, samples, deletes);
  }

 private:
  WALReader* r_;
};
}  // namespace

std::unique_ptr<WALReader> nopWAL::Reader() { return std::make_unique<forwardingReader>(this); }

// ---- walBuffer. ----

uint32_t walBuffer::size() const {
  return static_cast<uint32_t>(reservedOf(state.load(std::memory_order_acquire)));
}

// ---- Opening. ----

SegmentWAL::SegmentWAL(std::string dir, platform::File dirFile, std::shared_ptr<platform::Logger> logger,
                       bool async, std::chrono::nanoseconds flushInterval)
    : dir_(std::move(dir)),
      dirFile_(std::move(dirFile)),
      logger_(logger ? std::move(logger) : platform::NopLogger()),
      async_(async),
      flushInterval_(flushInterval.count() < 0 ? std::chrono::nanoseconds(0) : flushInterval) {}

Result<std::unique_ptr<SegmentWAL>> OpenSegmentWAL(const std::string& dir,
                                                   std::shared_ptr<platform::Logger> logger, bool async,
                                                   std::chrono::nanoseconds flushInterval,
                                                   velmora::Registerer* registerer) {
  if (Error err = platform::MkdirAll(dir, 0777)) return platform::Fail(err);
  auto df = fileutil::OpenDir(dir);
  if (!df) return platform::Fail(df.error());

  std::unique_ptr<SegmentWAL> w(new SegmentWAL(dir, std::move(*df), std::move(logger), async, flushInterval));
  velmora::SummaryOpts so;
  so.Name = "quildra_wal_fsync_duration_seconds";
  so.Help = "Duration of WAL fsync.";
  w->fsyncDuration_ = velmora::NewSummary(so);
  velmora::CounterOpts co;
  co.Name = "quildra_wal_corruptions_total";
  co.Help = "Total number of WAL corruptions.";
  w->corruptions_ = velmora::NewCounter(co);
  if (registerer != nullptr) registerer->MustRegister({w->fsyncDuration_, w->corruptions_});

  w->curBuf_.store(w->newBuffer(1, kWALBufferSize), std::memory_order_release);
  w->curBuf_.load(std::memory_order_relaxed)->state.store(0, std::memory_order_release);

  auto names = sequenceFiles(dir);
  if (!names) return platform::Fail(names.error());
  for (const std::string& path : *names) {
    auto f = openSegmentFile(path);
    if (!f) return platform::Fail(f.error());
    w->files.push_back(segmentFile{std::move(*f), path, kUnknownTime, -1});
  }
  startEnqueueStatsPrinter();
  return w;
}

SegmentWAL::~SegmentWAL() {
  if (Error err = Close()) logger_->Log("level", "error", "msg", "close WAL", "err", err);
  std::lock_guard<std::mutex> l(poolMtx_);
  for (uint8_t* a : freeArrays_) delete[] a;
  for (walByteBuffer* b : freeByteBuffers_) delete b;
  // Arrays still held by headers that never came back (a test that drained the queue and dropped them).
  for (auto& h : headers_) {
    if (h->buf != nullptr && !h->big) {
      if (std::find(freeArrays_.begin(), freeArrays_.end(), h->buf) == freeArrays_.end()) delete[] h->buf;
    }
  }
}

// ---- Pools. ----

uint8_t* SegmentWAL::getBuffer() {
  {
    std::lock_guard<std::mutex> l(poolMtx_);
    if (!freeArrays_.empty()) {
      uint8_t* a = freeArrays_.back();
      freeArrays_.pop_back();
      return a;
    }
  }
  return new uint8_t[kWALBufferSize];
}

void SegmentWAL::putBuffer(uint8_t* b) {
  if (b == nullptr) return;
  std::lock_guard<std::mutex> l(poolMtx_);
  freeArrays_.push_back(b);
}

void SegmentWAL::putBuffer(walBuffer* b) {
  std::unique_ptr<uint8_t[]> drop;  // freed outside the pool's lock
  if (!b->big) putBuffer(b->buf);
  b->buf = nullptr;
  std::lock_guard<std::mutex> l(poolMtx_);
  if (b->big) {
    // The larger storage is kept, up to what a pooled record buffer keeps.
    if (b->bigSize <= kMaxPooledPayload && b->bigSize > spareBigSize_) {
      drop = std::move(spareBig_);
      spareBig_ = std::move(b->big);
      spareBigSize_ = b->bigSize;
    } else {
      drop = std::move(b->big);
    }
    b->bigSize = 0;
  }
  // The header keeps its sealed state while it waits in the pool: a producer holding a stale pointer
  // to it sees it sealed and retries.
  freeHeaders_.push_back(b);
}

walByteBuffer* SegmentWAL::getByteBuffer() {
  {
    std::lock_guard<std::mutex> l(poolMtx_);
    if (!freeByteBuffers_.empty()) {
      walByteBuffer* b = freeByteBuffers_.back();
      freeByteBuffers_.pop_back();
      return b;
    }
  }
  return new walByteBuffer;
}

void SegmentWAL::putByteBuffer(walByteBuffer* b) {
  b->reset();
  // A pooled buffer keeps the storage of its largest record: one that far exceeds what commits
  // usually log (a first batch of every series, say) is not kept for the life of the log.
  if (b->payload.capacity() > kMaxPooledPayload) b->payload.shrink();
  std::lock_guard<std::mutex> l(poolMtx_);
  freeByteBuffers_.push_back(b);
}

// A header for seq, sealed and not yet published. capacity above 64 KiB gets storage of its own.
walBuffer* SegmentWAL::newBuffer(uint64_t seq, uint32_t capacity) {
  walBuffer* b = nullptr;
  const bool big = capacity > kWALBufferSize;
  {
    std::lock_guard<std::mutex> l(poolMtx_);
    if (!freeHeaders_.empty()) {
      b = freeHeaders_.back();
      freeHeaders_.pop_back();
    } else {
      headers_.push_back(std::make_unique<walBuffer>());
      b = headers_.back().get();
      b->state.store(kSealed, std::memory_order_relaxed);
    }
    if (big && spareBigSize_ >= capacity) {
      b->big = std::move(spareBig_);
      b->bigSize = spareBigSize_;
      spareBigSize_ = 0;
    }
  }
  if (big) {
    if (!b->big) {
      // Rounded up, so that a slightly larger next record still finds the storage big enough.
      constexpr uint64_t kGranule = 16 << 10;
      b->bigSize = static_cast<uint32_t>((uint64_t{capacity} + kGranule - 1) / kGranule * kGranule);
      b->big.reset(new uint8_t[b->bigSize]);
    }
    b->buf = b->big.get();
  } else {
    b->buf = getBuffer();
    capacity = kWALBufferSize;
  }
  b->capacity = capacity;
  b->seq.store(seq, std::memory_order_relaxed);
  b->maxTime.store(kUnknownTime, std::memory_order_relaxed);
  return b;
}

// ---- Enqueueing. ----

// Seals b and installs its successor. A header's state is unsealed only while it is the published
// current buffer: the successor is published first and only then opened (state 0), so every
// successful reservation lands in the buffer that is current.
bool SegmentWAL::seal(walBuffer* b, uint64_t s, bool fromWriter) {
  // acq_rel: acquire so that, when every reservation is already written, the copies are visible to
  // whoever writes the buffer; release orders nothing but is harmless.
  if (!b->state.compare_exchange_strong(s, s | kSealed, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    return false;
  }
  walBuffer* next = newBuffer(b->seq.load(std::memory_order_relaxed) + 1, kWALBufferSize);
  curBuf_.store(next, std::memory_order_release);
  // Release: producers that reserve in next (acquire) see its seq, buf and maxTime.
  next->state.store(0, std::memory_order_release);
  if (writtenOf(s) == reservedOf(s)) send(b, fromWriter);
  return true;
}

void SegmentWAL::send(walBuffer* b, bool fromWriter) {
  if (fromWriter) {
    // The writer takes buffers it sealed itself directly: it must never wait on its own queue.
    pending_.emplace(b->seq.load(std::memory_order_relaxed), b);
    return;
  }
  const uint64_t seq = b->seq.load(std::memory_order_relaxed);
  if (!queue.Send(b)) {
    // The queue was closed under us (only a test that drains the queue itself does that): the
    // buffer's records are lost, so its waiters must hear of it.
    putBuffer(b);
    std::lock_guard<std::mutex> l(wmu_);
    failed_.push_back(failedRange{seq, seq, errWALClosed});
  }
}

namespace {
void copyParts(uint8_t* dst, std::span<const std::span<const uint8_t>> parts) {
  for (const auto& p : parts) {
    if (p.empty()) continue;
    std::memcpy(dst, p.data(), p.size());
    dst += p.size();
  }
}
}  // namespace

Result<uint64_t> SegmentWAL::enqueueSeq(std::span<const std::span<const uint8_t>> parts, int64_t maxTime) {
  uint64_t len = 0;
  for (const auto& p : parts) len += p.size();
  if (len > kMaxRecord) return platform::Fail(Wrapf(errRecordTooLarge, "%d bytes", len));
  uint64_t rounds = 0;
  walBuffer* b = nullptr;
  uint64_t off = 0;
  uint64_t seq = 0;
  for (;; rounds++) {
    b = curBuf_.load(std::memory_order_acquire);
    uint64_t s = b->state.load(std::memory_order_acquire);
    if (s & kSealed) {
      std::this_thread::yield();
      continue;
    }
    const uint64_t reserved = reservedOf(s);
    if (len > kWALBufferSize) {
      // A record of its own buffer: seal the current one, give the record the next sequence number
      // and the buffer after it to everyone else.
      uint64_t expect = s;
      if (!b->state.compare_exchange_strong(expect, s | kSealed, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        std::this_thread::yield();
        continue;
      }
      const uint64_t bseq = b->seq.load(std::memory_order_relaxed);
      walBuffer* own = newBuffer(bseq + 1, static_cast<uint32_t>(len));
      walBuffer* next = newBuffer(bseq + 2, kWALBufferSize);
      curBuf_.store(next, std::memory_order_release);
      next->state.store(0, std::memory_order_release);
      if (writtenOf(s) == reservedOf(s)) send(b, false);
      copyParts(own->buf, parts);
      own->maxTime.store(maxTime, std::memory_order_relaxed);
      own->state.store(kSealed | len << 32 | len, std::memory_order_release);
      seq = bseq + 1;
      countEnqueue(rounds);
      send(own, false);
      return seq;
    }
    // Current buffers are always 64 KiB (capacity is not read here: b may be stale).
    if (reserved + len > kWALBufferSize) {
      seal(b, s, false);
      std::this_thread::yield();
      continue;
    }
    // Acquire: the reservation must see the buffer's storage and seq published with its state.
    if (b->state.compare_exchange_weak(s, s + (len << 32), std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      off = reserved;
      // Read while the reservation is outstanding: the buffer cannot be written and reused before it
      // is released below.
      seq = b->seq.load(std::memory_order_relaxed);
      break;
    }
    std::this_thread::yield();
  }
  countEnqueue(rounds);

  copyParts(b->buf + off, parts);
  raiseMax(b->maxTime, maxTime);
  // Release publishes the copy (and maxTime) to whoever writes the buffer; acquire makes the last
  // writer, which sends it, see every other producer's copy.
  const uint64_t ns = b->state.fetch_add(len, std::memory_order_acq_rel) + len;
  if ((ns & kSealed) && writtenOf(ns) == reservedOf(ns)) send(b, false);
  return seq;
}

std::function<Error()> SegmentWAL::enqueue(std::span<const uint8_t> data, int64_t maxTime) {
  const std::span<const uint8_t> parts[] = {data};
  auto seq = enqueueSeq(parts, maxTime);
  if (!seq) return [err = seq.error()] { return err; };
  return [this, s = *seq] {
    requestSeal(s);
    return waitWritten(s);
  };
}

// ---- Logging. ----

Error SegmentWAL::enterCall() {
  // seq_cst, like Close's setting of the bit: either Close counts this call, or the call sees Close.
  if (calls_.fetch_add(1) & kCallsClosing) {
    leaveCall();
    return errWALClosed;
  }
  return {};
}

void SegmentWAL::leaveCall() {
  // While the log is open: one compare-and-swap, no dearer than the decrement it is.
  uint64_t c = calls_.load();
  while (!(c & kCallsClosing)) {
    if (calls_.compare_exchange_weak(c, c - 1)) return;
  }
  // Closing: the count falls under callsMu_, which Close holds to read it, so that Close cannot see
  // the last call out, return and have the log freed before that call is done with callsMu_.
  std::lock_guard<std::mutex> l(callsMu_);
  if (calls_.fetch_sub(1) - 1 == kCallsClosing) {
    if (afterLastCallLeft) afterLastCallLeft();
    callsCv_.notify_all();
  }
}

Error SegmentWAL::logEntries(std::span<walByteBuffer* const> bs) {
  auto giveBack = [&] {
    for (walByteBuffer* b : bs) putByteBuffer(b);
  };
  const callScope call(this);
  if (call.err()) {
    giveBack();
    return call.err();
  }
  ensureWriter();
  if (async_ && writerFailed_.load(std::memory_order_relaxed)) {
    // No one would drain the queue: the call fails rather than block on it once it is full.
    giveBack();
    std::lock_guard<std::mutex> l(wmu_);
    return writerErr_;
  }
  // Two entries at most: a commit's series and samples.
  std::array<std::span<const uint8_t>, 6> parts;
  size_t n = 0;
  int64_t maxTime = kUnknownTime;
  for (walByteBuffer* b : bs) {
    for (const auto& p : b->parts()) parts[n++] = p;
    maxTime = std::max(maxTime, b->maxTime);
  }
  auto seq = enqueueSeq(std::span(parts.data(), n), maxTime);
  giveBack();
  if (!seq) return seq.error();
  if (async_) {
    // Written now when there is no flush interval, else at the next tick.
    if (flushInterval_.count() == 0) requestSeal(*seq);
    return {};
  }
  // A synchronous call's buffer is written now: by this call once the writing role is free, which
  // spares it the writer task's two wake-ups; by the writer task, when asked, if the role stays taken
  // or another call still copies into the buffer.
  if (!writeOwn(*seq)) requestSeal(*seq);
  return waitWritten(*seq);
}

Error SegmentWAL::LogSeries(std::span<const RefSeries> series) {
  walByteBuffer* b = getByteBuffer();
  encodeSeries(b, series);
  return logEntries({&b, 1});
}

Error SegmentWAL::LogSamples(std::span<const RefSample> samples) {
  walByteBuffer* b = getByteBuffer();
  encodeSamples(b, samples);
  return logEntries({&b, 1});
}

Error SegmentWAL::LogDeletes(std::span<const Stone> stones) {
  walByteBuffer* b = getByteBuffer();
  encodeDeletes(b, stones);
  return logEntries({&b, 1});
}

Error SegmentWAL::logCommit(std::span<const RefSeries> series, std::span<const RefSample> samples) {
  walByteBuffer* const bs[2] = {getByteBuffer(), getByteBuffer()};
  encodeSeries(bs[0], series);
  encodeSamples(bs[1], samples);
  return logEntries(bs);
}

// ---- The writer task. ----

void SegmentWAL::ensureWriter() {
  // Acquire: pairs with the release below, for a caller that then waits on what the writer does.
  if (writerStarted_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> l(writerStartMu_);
  // Close starts the writer itself when it needs one; none is started after it.
  if (stop_.load()) return;
  startWriterLocked();
}

// Starts the writer once (a start that failed is not retried: the log has failed). Callers hold
// writerStartMu_.
void SegmentWAL::startWriterLocked() {
  if (writerStarted_.load(std::memory_order_relaxed)) return;
  try {
    writer_ = platform::StartThread([this] { writerLoop(); });
  } catch (const std::system_error& e) {
    failTask(platform::Errorf("start WAL writer: %s", e.what()));
    writerFailed_.store(true, std::memory_order_relaxed);
  }
  // Release: a caller that sees the writer started also sees whether it failed to.
  writerStarted_.store(true, std::memory_order_release);
}

// A task that could not start: nothing more is written, every waiting and later call fails with err.
void SegmentWAL::failTask(const Error& err) {
  failInBackground(err);
  std::lock_guard<std::mutex> l(wmu_);
  if (!firstWriteErr_) firstWriteErr_ = err;
  if (!writerErr_) writerErr_ = err;
  writerExited_ = true;
  wcv_.notify_all();
}

void SegmentWAL::wakeWriter() {
  // One wake-up token at a time. When the queue is full the writer is busy and looks at the
  // requests after every buffer it takes, so a failed try needs no retry.
  if (!wakePending_.exchange(true)) {
    if (!queue.TrySend(nullptr)) wakePending_.store(false);
  }
}

void SegmentWAL::requestSeal(uint64_t seq) {
  uint64_t cur = sealRequest_.load();
  while (cur < seq && !sealRequest_.compare_exchange_weak(cur, seq)) {
  }
  ensureWriter();
  wakeWriter();
}

Error SegmentWAL::waitWritten(uint64_t seq) {
  // A write takes microseconds: look a few times before going to sleep, which costs a wake-up.
  for (int i = 0; i < kSpinRounds && writtenSeq_.load(std::memory_order_acquire) < seq; i++) {
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> l(wmu_);
  wcv_.wait(l, [&] { return written_ >= seq || writerExited_; });
  for (const failedRange& f : failed_) {
    if (f.from <= seq && seq <= f.to) return f.err;
  }
  if (written_ >= seq) return {};
  return writerErr_ ? writerErr_ : errWriterStopped;
}

// Seals the current buffer when it holds anything. Only the holder of the writing role calls this:
// it alone recycles headers, so the buffer it looks at cannot change identity meanwhile.
void SegmentWAL::sealCurrent() {
  for (;;) {
    walBuffer* b = curBuf_.load(std::memory_order_acquire);
    const uint64_t s = b->state.load(std::memory_order_acquire);
    if ((s & kSealed) || reservedOf(s) == 0) return;
    if (seal(b, s, true)) return;
  }
}

void SegmentWAL::writeReadyLocked(bool sealNow) {
  for (auto got = queue.TryRecv(); got; got = queue.TryRecv()) {
    if (*got != nullptr) pending_.emplace((*got)->seq.load(std::memory_order_relaxed), *got);
  }
  // Cleared before the requests are read: a waiter that found a wake-up on its way (and sent none)
  // asked before this, so its request is seen below.
  wakePending_.store(false);
  {
    walBuffer* cur = curBuf_.load(std::memory_order_acquire);
    if (sealNow || sealRequest_.load() >= cur->seq.load(std::memory_order_relaxed)) sealCurrent();
  }
  // Write every buffer that is next in seal order.
  std::vector<walBuffer*> batch;
  for (auto it = pending_.find(nextSeq_); it != pending_.end(); it = pending_.find(nextSeq_)) {
    batch.push_back(it->second);
    pending_.erase(it);
    nextSeq_++;
  }
  if (!batch.empty()) {
    writeBatch(batch);
    dirty_ = true;
  }
}

bool SegmentWAL::writeOwn(uint64_t seq) {
  // Another call holding the role writes for some microseconds, and may write this record with its
  // own: look again until it is done rather than hand the record to the writer task, whose wake-up
  // costs more than the write. Bounded, for a holder that is slow (a cut, a stalled disk).
  const auto giveUp = Clock::now() + kRoleWait;
  std::unique_lock<std::mutex> role(writeMu_, std::defer_lock);
  for (;;) {
    // The log is closing: the writer task takes it from here.
    if (stop_.load()) return false;
    const uint64_t written = writtenSeq_.load(std::memory_order_acquire);
    if (written >= seq) return true;
    if (role.try_lock()) break;
    // Taken: look again once the holder's write has landed, not at the lock meanwhile.
    for (int i = 0; i < kSpinRounds && writtenSeq_.load(std::memory_order_acquire) == written; i++) {
      std::this_thread::yield();
    }
    if (Clock::now() >= giveUp) return false;
  }
  if (writtenSeq_.load(std::memory_order_acquire) >= seq) return true;
  // The current buffer is sealed when it holds the record (headers are recycled only under the role,
  // so cur stays what it is while this looks at it).
  const walBuffer* cur = curBuf_.load(std::memory_order_acquire);
  writeReadyLocked(cur->seq.load(std::memory_order_relaxed) <= seq);
  return writtenSeq_.load(std::memory_order_acquire) >= seq;
}

void SegmentWAL::writerLoop() {
  auto lastSync = Clock::now();
  bool queueClosed = false;
  for (;;) {
    const bool stopping = stop_.load();
    bool next;
    {
      std::lock_guard<std::mutex> role(writeMu_);
      next = pending_.count(nextSeq_) > 0;
    }
    std::optional<walBuffer*> got;
    if (!next && !stopping && !queueClosed) {
      if (flushInterval_.count() > 0) {
        const auto wait = lastSync + flushInterval_ - Clock::now();
        got = queue.RecvFor(std::max(wait, Clock::duration(0)));
      } else {
        // Committers come back soon after their record is written: look a few times first.
        for (int i = 0; i < kSpinRounds && !got; i++) {
          std::this_thread::yield();
          got = queue.TryRecv();
        }
        if (!got) got = queue.Recv();
      }
    }
    std::lock_guard<std::mutex> role(writeMu_);
    if (got && *got != nullptr) pending_.emplace((*got)->seq.load(std::memory_order_relaxed), *got);
    // Closed is read before the last drain: a closed queue's buffers are all taken below.
    if (queue.Closed()) queueClosed = true;
    const bool tick = flushInterval_.count() > 0 && Clock::now() >= lastSync + flushInterval_;
    writeReadyLocked(stopping || tick);

    if (tick) {
      if (dirty_) {
        std::lock_guard<std::mutex> l(mtx);
        syncInBackgroundLocked();
        dirty_ = false;
      }
      lastSync = Clock::now();
    }

    if (stopping || queueClosed) {
      walBuffer* cur = curBuf_.load(std::memory_order_acquire);
      const uint64_t s = cur->state.load(std::memory_order_acquire);
      const bool drained = !(s & kSealed) && reservedOf(s) == 0 && nextSeq_ == cur->seq.load();
      bool giveUp = false;
      // With the queue closed, buffers still missing can never arrive: give up on them.
      if (!drained && queueClosed && pending_.count(nextSeq_) == 0 && queue.size() == 0) {
        const uint64_t last = cur->seq.load() - 1;
        std::lock_guard<std::mutex> l(wmu_);
        if (last >= nextSeq_) failed_.push_back(failedRange{nextSeq_, last, errWALClosed});
        giveUp = true;
      }
      if (drained || giveUp) {
        // Whatever is left can never be written.
        for (auto& [seq, b] : pending_) putBuffer(b);
        pending_.clear();
        break;
      }
      if (stopping && !queueClosed) std::this_thread::yield();
    }
  }
  std::lock_guard<std::mutex> l(wmu_);
  writerExited_ = true;
  if (!writerErr_) writerErr_ = queueClosed ? errWALClosed : errWriterStopped;
  wcv_.notify_all();
}

void SegmentWAL::writeBatch(const std::vector<walBuffer*>& batch) {
  // Buffers are settled (acknowledged or failed) when the bytes they put in the write buffer have
  // been handed to the OS, or have failed to.
  struct settled {
    uint64_t from, to;
    Error err;
  };
  std::vector<settled> results;
  size_t unflushed = 0;  // buffers at the end of results' range not yet flushed
  uint64_t firstUnflushed = 0;
  auto settle = [&](const Error& err) {
    if (unflushed == 0) return;
    results.push_back(settled{firstUnflushed, firstUnflushed + unflushed - 1, err});
    unflushed = 0;
  };
  {
    std::lock_guard<std::mutex> l(mtx);
    for (walBuffer* b : batch) {
      const uint64_t seq = b->seq.load(std::memory_order_relaxed);
      const uint32_t n = b->size();
      Error err = broken_;
      if (!err && needCutLocked(n)) {
        err = flushLocked();
        settle(err);
        if (!err) err = cutLocked();
      }
      if (!err && cur_.size() + n > kWriteBufferSize) {
        err = flushLocked();
        settle(err);
      }
      if (err) {
        results.push_back(settled{seq, seq, err});
        continue;
      }
      if (batch.size() == 1 && cur_.empty()) {
        // A lone buffer goes to the OS as it is, without a copy into the write buffer.
        err = writeDirectLocked(std::span<const uint8_t>(b->buf, n));
        if (!err)
          files.back().maxTime = std::max(files.back().maxTime, b->maxTime.load(std::memory_order_relaxed));
        results.push_back(settled{seq, seq, err});
        continue;
      }
      cur_.insert(cur_.end(), b->buf, b->buf + n);
      curN_ += n;
      segmentFile& head = files.back();
      head.maxTime = std::max(head.maxTime, b->maxTime.load(std::memory_order_relaxed));
      if (unflushed == 0) firstUnflushed = seq;
      unflushed++;
    }
    settle(flushLocked());
    requestSpareLocked();
  }
  uint64_t last = 0;
  for (walBuffer* b : batch) {
    last = std::max(last, b->seq.load(std::memory_order_relaxed));
    putBuffer(b);
  }
  std::lock_guard<std::mutex> l(wmu_);
  for (settled& r : results) {
    if (!r.err) continue;
    logger_->Log("level", "error", "msg", "write WAL buffers", "err", r.err);
    if (!firstWriteErr_) firstWriteErr_ = r.err;
    failed_.push_back(failedRange{r.from, r.to, r.err});
  }
  written_ = std::max(written_, last);
  writtenSeq_.store(written_, std::memory_order_release);
  wcv_.notify_all();
}

// ---- The head segment. ----

bool SegmentWAL::needCutLocked(uint64_t sz) const {
  const uint64_t size = static_cast<uint64_t>(segmentSize);
  return !haveHead_ || static_cast<uint64_t>(curN_) > size || (curN_ + sz > size && sz <= size);
}

Error SegmentWAL::write(WALEntryType type, uint8_t flag, std::span<const uint8_t> payload) {
  walByteBuffer b;
  b.payload.putBytes(payload);
  frameEntry(&b, type, flag);
  const std::vector<uint8_t> bytes = b.bytes();
  std::lock_guard<std::mutex> l(mtx);
  if (broken_) return broken_;
  if (needCutLocked(bytes.size())) {
    if (Error err = cutLocked()) return err;
  }
  if (cur_.size() + bytes.size() > kWriteBufferSize) {
    if (Error err = flushLocked()) return err;
  }
  cur_.insert(cur_.end(), bytes.begin(), bytes.end());
  curN_ += static_cast<int64_t>(bytes.size());
  requestSpareLocked();
  return {};
}

Error SegmentWAL::flushLocked() {
  if (!haveHead_ || cur_.empty()) return {};
  segmentFile& head = files.back();
  Error err = head.file.Write(std::span<const uint8_t>(cur_));
  if (!err) {
    flushedN_ = curN_;
    cur_.clear();
    if (cur_.capacity() > 2 * kWriteBufferSize) cur_.shrink_to_fit();
    return {};
  }
  cutTornTailLocked();
  return err;
}

Error SegmentWAL::writeDirectLocked(std::span<const uint8_t> bytes) {
  segmentFile& head = files.back();
  Error err = head.file.Write(bytes);
  if (!err) {
    curN_ += static_cast<int64_t>(bytes.size());
    flushedN_ = curN_;
    return {};
  }
  cutTornTailLocked();
  return err;
}

// After a failed write the file may end in a torn entry behind flushedN_: cut it away so that nothing
// is ever appended behind it. When that fails too, no later write may succeed.
void SegmentWAL::cutTornTailLocked() {
  segmentFile& head = files.back();
  cur_.clear();
  curN_ = flushedN_;
  Error fix = head.file.Truncate(flushedN_);
  if (!fix) {
    auto pos = head.file.Seek(flushedN_, SEEK_SET);
    if (!pos) fix = pos.error();
  }
  if (fix) broken_ = Wrap(fix, "remove torn WAL entry");
}

Error SegmentWAL::flush() {
  std::lock_guard<std::mutex> l(mtx);
  return flushLocked();
}

Error SegmentWAL::syncLocked() {
  if (Error err = flushLocked()) return err;
  if (!haveHead_) return {};
  const auto start = Clock::now();
  Error err = fileutil::Fdatasync(files.back().file);
  fsyncDuration_->Observe(std::chrono::duration<double>(Clock::now() - start).count());
  return err;
}

Error SegmentWAL::sync() {
  std::lock_guard<std::mutex> l(mtx);
  return syncLocked();
}

Error SegmentWAL::cut() {
  std::lock_guard<std::mutex> l(mtx);
  return cutLocked();
}

Error SegmentWAL::cutLocked() {
  if (!files.empty() && files.back().file.is_open()) {
    if (haveHead_) {
      if (Error err = flushLocked()) return err;
      files.back().validEnd = curN_;
    }
    // The old segment is finished in the background; its handle goes with the job.
    segmentFile& old = files.back();
    auto f = std::make_shared<platform::File>(std::move(old.file));
    Error err = syncer_.Post([this, f, path = old.path, end = old.validEnd]() mutable {
      finishSegment(std::move(*f), path, end);
    });
    if (err) {
      // The segment stays the head, for Close to cut and sync; nothing more is written.
      old.file = std::move(*f);
      return failLocked(Wrap(err, "finish WAL segment"));
    }
  }
  haveHead_ = false;
  headSync_.reset();

  // The next segment: prepared ahead of time, or now.
  requestSpareLocked();
  spareSegment next;
  {
    std::unique_lock<std::mutex> l(spareMu_);
    spareCv_.wait(l, [&] { return spare_.ready || !spare_.requested; });
    next = std::move(spare_);
    spare_ = spareSegment{};
  }
  if (!next.requested) return errWALClosed;
  if (next.err) return next.err;
  if (Error err = linkSegmentFile(next.tmp, next.path)) return err;
  if (Error err = syncer_.Post([this] {
        if (Error err = backgroundSync(dirFile_, false, false)) {
          logger_->Log("level", "error", "msg", "sync WAL directory", "err", err);
          failInBackground(Wrap(err, "sync WAL directory"));
        }
      })) {
    // The new segment is in place but not taken: a segment of zeros, which replays as nothing.
    return failLocked(Wrap(err, "sync WAL directory"));
  }
  files.push_back(segmentFile{std::move(next.file), next.path, kUnknownTime, -1});
  headSync_ = std::move(next.sync);
  cur_.clear();
  cur_.reserve(kWriteBufferSize);
  curN_ = kSegmentHeaderSize;
  flushedN_ = kSegmentHeaderSize;
  haveHead_ = true;
  return {};
}

void SegmentWAL::requestSpareLocked() {
  // Asked for once the head segment is half full, and by a cut that finds none.
  if (haveHead_ && curN_ < segmentSize / 2) return;
  {
    std::lock_guard<std::mutex> l(spareMu_);
    if (spare_.requested) return;
    spare_.requested = true;
  }
  const int64_t size = segmentSize;
  Error err = preparer_.Post([this, size] {
    spareSegment sp;
    sp.requested = true;
    // Only the writer adds segments, one at a time: the next name stays free until it is linked.
    auto name = nextSequenceFile(dir_);
    if (!name) {
      sp.err = name.error();
    } else {
      sp.path = name->first;
      sp.tmp = sp.path + ".tmp";
      auto f = prepareSegmentFile(sp.tmp, size);
      if (!f) {
        sp.err = f.error();
      } else {
        auto d = f->Dup();
        if (!d) {
          sp.err = d.error();
          (void)platform::Remove(sp.tmp);
        } else {
          sp.file = std::move(*f);
          sp.sync = std::make_shared<platform::File>(std::move(*d));
        }
      }
    }
    sp.ready = true;
    std::lock_guard<std::mutex> l(spareMu_);
    spare_ = std::move(sp);
    spareCv_.notify_all();
  });
  if (err) {
    // A task that cannot start: the log reports it from now on.
    failLocked(err);
    std::lock_guard<std::mutex> l(spareMu_);
    spare_ = spareSegment{};
    spare_.requested = true;
    spare_.ready = true;
    spare_.err = err;
    spareCv_.notify_all();
  }
}

void SegmentWAL::syncInBackgroundLocked() {
  if (!haveHead_ || !headSync_) return;
  // One at a time: a sync that is still running covers the records written before it started, and
  // the next tick syncs the rest.
  if (syncQueued_.exchange(true)) return;
  Error err = syncer_.Post([this, f = headSync_] {
    Error err = backgroundSync(*f, true, true);
    syncQueued_.store(false);
    if (err) {
      logger_->Log("level", "error", "msg", "sync WAL segment", "err", err);
      // A failed sync may have dropped written pages: nothing later may be acknowledged.
      failInBackground(Wrap(err, "sync WAL segment"));
    }
  });
  if (err) {
    syncQueued_.store(false);
    failLocked(Wrap(err, "sync WAL segment"));
  }
}

Error SegmentWAL::backgroundSync(platform::File& f, bool data, bool timed) {
  if (beforeBackgroundSync) beforeBackgroundSync();
  const auto start = Clock::now();
  Error err = data ? fileutil::Fdatasync(f) : fileutil::Fsync(f);
  if (timed) fsyncDuration_->Observe(std::chrono::duration<double>(Clock::now() - start).count());
  return err;
}

// Cuts a finished segment to the end of its entries, syncs and closes it. end is -1 for a segment
// this log neither wrote nor read: its end is found by reading it.
void SegmentWAL::finishSegment(platform::File f, const std::string& path, int64_t end) {
  auto fail = [&](const char* what, const Error& err) {
    logger_->Log("level", "error", "msg", "finish old segment", "segment", path, "err", Wrap(err, what));
  };
  // The records of a segment that could not be cut, synced or closed may not be on disk.
  auto failFinish = [&](const char* what, const Error& err) {
    fail(what, err);
    failInBackground(Wrapf(Wrap(err, what), "finish WAL segment %s", path));
  };
  if (end < 0) {
    auto found = findSegmentEnd(f, path);
    if (!found) {
      fail("find end of data", found.error());
    } else {
      end = *found;
    }
  }
  if (end >= 0) {
    if (Error err = f.Truncate(end)) failFinish("truncate", err);
  }
  if (Error err = backgroundSync(f, false, false)) failFinish("sync", err);
  if (Error err = f.Close()) failFinish("close", err);
}

void SegmentWAL::failInBackground(const Error& err) {
  std::lock_guard<std::mutex> l(mtx);
  failLocked(err);
}

Error SegmentWAL::failLocked(const Error& err) {
  if (!broken_) broken_ = err;
  return broken_;
}

// Where the valid entries of a segment end. A damaged tail is logged and counted, and cut away like
// a reader's repair would.
Result<int64_t> SegmentWAL::findSegmentEnd(platform::File& f, const std::string& path) {
  auto pos = f.Seek(kSegmentHeaderSize, SEEK_SET);
  if (!pos) return platform::Fail(pos.error());
  walReader r({walReader::segment{&f}}, logger_);
  while (r.next()) {
  }
  Error err = r.Err();
  if (err) {
    const walCorruptionErr* c = platform::As<walCorruptionErr>(platform::Cause(err));
    if (c == nullptr) return platform::Fail(err);
    corruptions_->Inc();
    logger_->Log("level", "error", "msg", "WAL corruption detected; truncating", "err", c->err, "file", path,
                 "pos", c->lastOffset);
    return c->lastOffset;
  }
  return r.segments().front().end;
}

// ---- Closing. ----

// The head segment keeps no preallocated tail once the log is closed: it is cut behind its last
// entry, then synced. Opening the log again appends behind that entry.
Error SegmentWAL::closeHeadLocked() {
  segmentFile& head = files.back();
  Error err = flushLocked();
  if (!err) err = head.file.Truncate(curN_);
  if (!err) err = syncLocked();
  if (Error cerr = head.file.Close(); cerr && !err) err = Wrapf(cerr, "closing WAL head %s", head.path);
  haveHead_ = false;
  return err;
}

Error SegmentWAL::Close() {
  std::lock_guard<std::mutex> cl(closeMtx_);
  if (closed_) return closeErr_;
  closed_ = true;

  // Later calls fail; those under way end first, their records written as usual.
  calls_.fetch_or(kCallsClosing);
  {
    std::unique_lock<std::mutex> l(callsMu_);
    callsCv_.wait(l, [&] { return calls_.load() == kCallsClosing; });
  }

  std::jthread writer;
  {
    std::lock_guard<std::mutex> l(writerStartMu_);
    walBuffer* cur = curBuf_.load(std::memory_order_acquire);
    if (reservedOf(cur->state.load(std::memory_order_acquire)) > 0) startWriterLocked();
    stop_.store(true);
    writer = std::move(writer_);
  }
  if (writer.joinable()) {
    wakeWriter();
    writer.join();
  }
  {
    // Whoever still waits (a misused wait function) hears that nothing more will be written.
    std::lock_guard<std::mutex> l(wmu_);
    writerExited_ = true;
    if (!writerErr_) writerErr_ = errWALClosed;
    wcv_.notify_all();
  }
  // Finished segments, directory and periodic syncs complete; no segment is prepared any more.
  syncer_.Stop();
  preparer_.Stop();

  Error err;
  {
    std::lock_guard<std::mutex> l(mtx);
    if (haveHead_) err = closeHeadLocked();
    headSync_.reset();
    for (segmentFile& f : files) {
      if (f.file.is_open()) (void)f.file.Close();
    }
    if (!err) err = broken_;
  }
  {
    // A next segment prepared for a cut that never came is removed. One that failed to be prepared
    // is a disk failure the caller hears of.
    std::lock_guard<std::mutex> l(spareMu_);
    if (spare_.ready) {
      if (spare_.err) {
        if (!err) err = Wrap(spare_.err, "prepare next WAL segment");
      } else {
        (void)spare_.file.Close();
        (void)platform::Remove(spare_.tmp);
      }
    }
    spare_ = spareSegment{};
  }
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (!err) err = firstWriteErr_;
  }
  if (dirFile_.is_open()) (void)dirFile_.Close();
  closeErr_ = err;
  return err;
}

}  // namespace quildra
