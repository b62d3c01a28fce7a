// The segmented write-ahead log of the head.
//
// Every committed batch of new series, samples and deletions is framed as one entry and appended to
// numbered segment files in the log directory; after a restart the head replays them through
// Reader(). The segment layout and the record encodings are fixed in wal_format.h.
//
// Writing: log calls encode their batch into a pooled byte buffer and copy it, without a lock, into
// the shared 64 KiB buffer of the moment (SegmentWAL::enqueue). Full buffers are sealed and handed
// through a bounded queue to one writer task, which writes them to the head segment strictly in the
// order they were sealed and cuts a new segment only between buffers. A synchronous call that finds
// no one writing takes the writer's role for a moment and writes its own buffer (with whatever is
// next in order) itself, sparing itself the task's wake-ups; the order on disk is the same. What a returned
// call guarantees (the commit contract) is stated above OpenSegmentWAL.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/log.h"
#include "quildra/labels/labels.h"
#include "quildra/tombstones.h"
#include "quildra/wal_format.h"

namespace velmora {
class Counter;
class Registerer;
class Summary;
}  // namespace velmora

namespace quildra {

// Replays a log: every record in log order, one batch per call of the callback of its kind. An empty
// callback skips that kind. The lists are reused after a callback returns: copy what you keep.
// Callbacks run one at a time on a task of the reader's own; an exception a callback throws stops the
// replay and is rethrown by Read on the calling thread.
class WALReader {
 public:
  virtual ~WALReader() = default;
  virtual Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
                     const std::function<void(const std::vector<RefSample>&)>& samples,
                     const std::function<void(const std::vector<Stone>&)>& deletes) = 0;
};

// The log as the head uses it.
class WAL {
 public:
  virtual ~WAL() = default;
  // Ends the log: pending records are written and synced. Idempotent.
  virtual Error Close() = 0;
  // Each logs one record holding the batch.
  virtual Error LogDeletes(std::span<const Stone> stones) = 0;
  virtual Error LogSamples(std::span<const RefSample> samples) = 0;
  virtual Error LogSeries(std::span<const RefSeries> series) = 0;
  // A reader over the log's current segments. Read the log before writing to it.
  virtual std::unique_ptr<WALReader> Reader() = 0;
  // Drops the old segments whose samples all lie below mint, keeping the series records of the
  // references for which keep is true. Not concurrent with itself.
  virtual Error Truncate(int64_t mint, const std::function<bool(uint64_t)>& keep) = 0;
};

// A log that takes a commit's two records in one call: its series record, then its samples record,
// the same two entries, in that order, that LogSeries and LogSamples write. They are placed side by
// side in one reservation, so a synchronous call waits for one write instead of two, and the records
// succeed or fail together. The head's appender uses it when its log offers it.
class commitLog {
 public:
  virtual Error logCommit(std::span<const RefSeries> series, std::span<const RefSample> samples) = 0;

 protected:
  ~commitLog() = default;
};

// A log that keeps nothing: every call succeeds and its reader delivers nothing. Its Reader forwards
// to this object's own Read, so a subclass that overrides Read replays what it holds.
class nopWAL : public WAL, public WALReader {
 public:
  Error Close() override { return {}; }
  Error LogDeletes(std::span<const Stone>) override { return {}; }
  Error LogSamples(std::span<const RefSample>) override { return {}; }
  Error LogSeries(std::span<const RefSeries>) override { return {}; }
  std::unique_ptr<WALReader> Reader() override;
  Error Truncate(int64_t, const std::function<bool(uint64_t)>&) override { return {}; }
  Error Read(const std::function<void(const std::vector<RefSeries>&)>&,
             const std::function<void(const std::vector<RefSample>&)>&,
             const std::function<void(const std::vector<Stone>&)>&) override {
    return {};
  }
};

// One segment of the log: its file (closed once the segment is finished) and the highest sample
// timestamp or deletion end known to lie in it (kUnknownTime when unknown, which makes it a
// truncation candidate).
struct segmentFile {
  platform::File file;
  std::string path;
  int64_t maxTime = kUnknownTime;
  // Where its valid entries end, when known (written by this log, or found by a reader); -1 when not.
  int64_t validEnd = -1;
};

// Creates a segment file preallocated to size bytes, with its header; it stands behind the header.
Result<platform::File> createSegmentFile(const std::string& path, int64_t size);

// A shared record buffer. state packs: bit 63 sealed, bits 32-62 bytes reserved, bits 0-31 bytes
// written. Headers are pooled and live as long as their log, so a producer that read a stale
// pointer only ever sees a sealed state on it and retries.
struct walBuffer {
  std::atomic<uint64_t> state{0};
  // Seal order: the writer writes buffers in ascending seq.
  std::atomic<uint64_t> seq{0};
  std::atomic<int64_t> maxTime{kUnknownTime};
  uint8_t* buf = nullptr;  // capacity bytes; a pooled 64 KiB array, or big's storage
  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> big;  // storage of a buffer made for one record larger than 64 KiB
  uint32_t bigSize = 0;            // bytes of big's storage, at least capacity

  // The bytes reserved (and, once the buffer reached the queue, written).
  uint32_t size() const;
};

class walReader;

// One long-lived task that runs posted jobs one at a time, in the order they were posted. The task
// starts with the first job and ends with Stop (or destruction), so a log keeps one thread per worker
// however many jobs it posts.
class walWorker {
 public:
  walWorker() = default;
  ~walWorker() { Stop(); }
  walWorker(const walWorker&) = delete;
  walWorker& operator=(const walWorker&) = delete;

  // Queues fn behind every job posted before. Fails, without running fn, when the task cannot be
  // started or the worker was stopped.
  Error Post(std::function<void()> fn);
  // Runs what is queued, then ends the task; later posts fail.
  void Stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

// The segmented log. Opened on a directory; the first write cuts its first segment.
class SegmentWAL final : public WAL, public commitLog {
 public:
  ~SegmentWAL() override;
  SegmentWAL(const SegmentWAL&) = delete;
  SegmentWAL& operator=(const SegmentWAL&) = delete;

  Error Close() override;
  Error LogDeletes(std::span<const Stone> stones) override;
  Error LogSamples(std::span<const RefSample> samples) override;
  Error LogSeries(std::span<const RefSeries> series) override;
  std::unique_ptr<WALReader> Reader() override;
  Error Truncate(int64_t mint, const std::function<bool(uint64_t)>& keep) override;
  Error logCommit(std::span<const RefSeries> series, std::span<const RefSample> samples) override;

  // ---- Internals, reached by the log's own tests. ----

  // Copies one record into the shared buffers; returns a function that waits until the record's
  // buffer is written and returns the writer's error for it. Records longer than 64 KiB get a buffer
  // of their own. Safe from any number of tasks.
  std::function<Error()> enqueue(std::span<const uint8_t> data, int64_t maxTime);
  // Writes one framed entry straight into the head segment (cutting by the segment rule).
  Error write(WALEntryType type, uint8_t flag, std::span<const uint8_t> payload);
  // Finishes the head segment in the background and switches to the next one, which is prepared
  // ahead of time (or now, when it is not ready).
  Error cut();
  // Flushes the head segment's buffered writer to the OS.
  Error flush();
  // Flushes, then data-syncs the head segment.
  Error sync();
  // Gives a sealed buffer taken off queue back: its array to the pool, its header for reuse.
  void putBuffer(walBuffer* b);
  // A 64 KiB array from the pool, and its return.
  uint8_t* getBuffer();
  void putBuffer(uint8_t* b);
  walByteBuffer* getByteBuffer();
  void putByteBuffer(walByteBuffer* b);
  // Cuts the log back after a corruption found by a reader (see repairingWALReader).
  Error truncate(const Error& err, int file, int64_t lastOffset);

  // The current shared buffer.
  walBuffer* currentBuffer() const { return curBuf_.load(std::memory_order_acquire); }

  // Called on the background task before each of its syncs (the head segment's periodic sync, a
  // finished segment's, the directory's); a test blocks it to show that commits do not wait for them.
  // Set before the first write.
  std::function<void()> beforeBackgroundSync;
  // Called by the last call of a closing log once it has counted itself out, while it still uses the
  // log; a test delays it there to show that Close waits for it. Process-wide, set while no log is used.
  static inline void (*afterLastCallLeft)() = nullptr;

  // Sealed buffers on their way to the writer. A test that drains it itself must give each buffer
  // back with putBuffer(walBuffer*).
  platform::Chan<walBuffer*> queue{100};
  // Segments, oldest first; the last one is the head segment once writing began. Guarded by mtx.
  std::vector<segmentFile> files;
  // Size of a segment, header included. Set before the first write.
  int64_t segmentSize = kSegmentSize;
  mutable std::mutex mtx;

 private:
  friend Result<std::unique_ptr<SegmentWAL>> OpenSegmentWAL(const std::string&,
                                                            std::shared_ptr<platform::Logger>, bool,
                                                            std::chrono::nanoseconds, velmora::Registerer*);
  friend class repairingWALReader;

  SegmentWAL(std::string dir, platform::File dirFile, std::shared_ptr<platform::Logger> logger, bool async,
             std::chrono::nanoseconds flushInterval);

  // Copies a record into the shared buffers; gives the sequence number of its buffer.
  Result<uint64_t> enqueueSeq(std::span<const std::span<const uint8_t>> parts, int64_t maxTime);
  // Enqueues the entries of bs side by side in one reservation, gives the byte buffers back and, when
  // synchronous, waits for their write.
  Error logEntries(std::span<walByteBuffer* const> bs);

  // Shared buffers.
  walBuffer* newBuffer(uint64_t seq, uint32_t capacity);
  // Seals b, whose state was s (unsealed), and installs its successor; false when another task won.
  bool seal(walBuffer* b, uint64_t s, bool fromWriter);
  // Hands a sealed, fully written buffer to the writer.
  void send(walBuffer* b, bool fromWriter);

  // The writer task.
  void ensureWriter();
  void startWriterLocked();
  void wakeWriter();
  void requestSeal(uint64_t seq);
  Error waitWritten(uint64_t seq);
  void sealCurrent();
  // Takes the sealed buffers off queue, seals the current one when sealNow is set or a waiter asked
  // for it, and writes every buffer that is next in seal order. Callers hold writeMu_.
  void writeReadyLocked(bool sealNow);
  // A synchronous call's own write of its buffer (seq), done once the writing role is free (waiting
  // briefly for a holder to finish); true when the buffer is settled (written or failed).
  bool writeOwn(uint64_t seq);
  void writerLoop();
  void writeBatch(const std::vector<walBuffer*>& batch);

  // The head segment; callers hold mtx.
  bool needCutLocked(uint64_t sz) const;
  Error cutLocked();
  Error flushLocked();
  Error writeDirectLocked(std::span<const uint8_t> bytes);
  void cutTornTailLocked();
  Error syncLocked();
  void finishSegment(platform::File f, const std::string& path, int64_t end);
  // A background task's failure to make written records durable: every later call and Close fail with it.
  void failInBackground(const Error& err);
  // The same, for callers that hold mtx; gives the log's failure.
  Error failLocked(const Error& err);
  Result<int64_t> findSegmentEnd(platform::File& f, const std::string& path);
  // Has the next segment prepared in the background, unless that is under way; callers hold mtx.
  void requestSpareLocked();
  // Hands the head segment's periodic sync to the background task; callers hold mtx.
  void syncInBackgroundLocked();
  // Runs a sync of the background task: the test hook, then the sync, timed when timed is set.
  Error backgroundSync(platform::File& f, bool data, bool timed);
  // Cuts the head segment of a closing log to its last entry and syncs it; callers hold mtx.
  Error closeHeadLocked();
  void failTask(const Error& err);

  const std::string dir_;
  platform::File dirFile_;
  std::shared_ptr<platform::Logger> logger_;
  const bool async_;
  const std::chrono::nanoseconds flushInterval_;
  std::shared_ptr<velmora::Summary> fsyncDuration_;
  std::shared_ptr<velmora::Counter> corruptions_;

  // The head segment's write buffer and sizes, guarded by mtx. haveHead_: files.back() is a segment
  // this log created and writes.
  std::vector<uint8_t> cur_;
  bool haveHead_ = false;
  int64_t curN_ = 0;      // bytes in the head segment, header and buffered bytes included
  int64_t flushedN_ = 0;  // bytes of whole entries handed to the OS
  // Set when the head segment may end in a torn entry that could not be cut away, or a sync failed
  // (a finished segment's or the directory's included): every later write fails with it.
  Error broken_;

  std::atomic<walBuffer*> curBuf_{nullptr};

  std::mutex poolMtx_;
  std::vector<std::unique_ptr<walBuffer>> headers_;  // every header ever made, freed with the log
  std::vector<walBuffer*> freeHeaders_;
  std::vector<uint8_t*> freeArrays_;
  std::vector<walByteBuffer*> freeByteBuffers_;
  // The storage of the last record larger than 64 KiB, for the next one: a writer that commits
  // large batches does not allocate, fault in and free it each time.
  std::unique_ptr<uint8_t[]> spareBig_;
  uint32_t spareBigSize_ = 0;

  // The writing role: held by the writer task while it writes, or by a synchronous call that writes
  // its own buffer (writeOwn). Guards pending_ (sealed buffers waiting for their turn), nextSeq_ (the
  // next seq to write) and dirty_ (written since the last periodic sync).
  std::mutex writeMu_;
  std::map<uint64_t, walBuffer*> pending_;
  uint64_t nextSeq_ = 1;
  bool dirty_ = false;

  // What the writer shares with waiters, guarded by wmu_.
  std::mutex wmu_;
  std::condition_variable wcv_;
  uint64_t written_ = 0;                 // every buffer with seq <= written_ is settled (written or failed)
  std::atomic<uint64_t> writtenSeq_{0};  // written_, for waiters that look before they lock
  struct failedRange {
    uint64_t from, to;
    Error err;
  };
  std::vector<failedRange> failed_;
  Error firstWriteErr_;  // returned by Close: asynchronous callers hear of failures there
  Error writerErr_;      // why the writer ended; later waits fail with it
  bool writerExited_ = false;

  // Waiters ask the writer to seal the buffer of this seq (or a later one); seq_cst with wakePending_.
  std::atomic<uint64_t> sealRequest_{0};
  std::atomic<bool> wakePending_{false};  // a wake-up token is on its way through queue
  std::atomic<bool> stop_{false};
  // The writer task is started once, under writerStartMu_, and never after Close set stop_ under it,
  // so that Close sees every writer that was or is being started.
  std::mutex writerStartMu_;
  std::atomic<bool> writerStarted_{false};
  std::atomic<bool> writerFailed_{false};  // the start failed; published by writerStarted_
  std::jthread writer_;

  // The head segment's second descriptor, for syncs that run beside the writer; guarded by mtx.
  std::shared_ptr<platform::File> headSync_;
  // Set while a periodic sync of the head is queued or running: one at a time.
  std::atomic<bool> syncQueued_{false};

  // The next segment, prepared in the background under a temporary name, guarded by spareMu_.
  struct spareSegment {
    bool requested = false;
    bool ready = false;
    std::string path;  // the segment's name once linked
    std::string tmp;   // where it is prepared
    platform::File file;
    std::shared_ptr<platform::File> sync;
    Error err;
  };
  std::mutex spareMu_;
  std::condition_variable spareCv_;
  spareSegment spare_;

  // Background work in order: finishing old segments, syncing the directory and the head segment.
  walWorker syncer_;
  // Preparing the next segment; apart from syncer_, so that a slow sync does not delay a cut.
  walWorker preparer_;

  // Log calls and truncations under way (bits 0-62) and, in bit 63, that Close began: a call that
  // finds it set fails with the closed error; Close waits until the count falls to 0 before it stops
  // the tasks and closes the files those calls use.
  Error enterCall();
  void leaveCall();
  // A call counted for as long as it lives; err() is the closed error when Close had begun.
  class callScope {
   public:
    explicit callScope(SegmentWAL* w) : w_(w), err_(w->enterCall()) {}
    ~callScope() {
      if (!err_) w_->leaveCall();
    }
    callScope(const callScope&) = delete;
    callScope& operator=(const callScope&) = delete;
    const Error& err() const { return err_; }

   private:
    SegmentWAL* w_;
    Error err_;
  };
  std::atomic<uint64_t> calls_{0};
  std::mutex callsMu_;
  std::condition_variable callsCv_;

  // Serialises Close; closed_ and closeErr_ are what the first Close did.
  std::mutex closeMtx_;
  bool closed_ = false;
  Error closeErr_;
};

// Opens the log in dir (created with permission 0777 when missing) and validates every segment's
// header. No segment is created until the first write. logger may be null (no logging), registerer
// null (metrics not registered).
//
// What a returned log call guarantees: with async false, its record has been handed to the operating
// system (written to the head segment) when the call returns, whatever flushInterval is; with async
// true it returns at once, and its record is written promptly when flushInterval is 0, otherwise at
// most one flushInterval later. The head segment is synced every flushInterval (when it is not 0),
// when a segment is cut and on Close; only synced records survive a machine crash. Syncs run beside
// the writer: a call never waits for one. Close cuts the head segment behind its last entry.
Result<std::unique_ptr<SegmentWAL>> OpenSegmentWAL(const std::string& dir,
                                                   std::shared_ptr<platform::Logger> logger, bool async,
                                                   std::chrono::nanoseconds flushInterval,
                                                   velmora::Registerer* registerer);

// A damaged entry: what is wrong, the index of its segment in the reader's list and the offset of the
// entry in that segment. Carried as the payload of the corruption error, whose text is
// "<err> <file: N, lastOffset: N>".
struct walCorruptionErr : platform::ErrorPayload {
  walCorruptionErr(Error e, int f, int64_t off) : err(std::move(e)), file(f), lastOffset(off) {}
  Error err;
  int file;
  int64_t lastOffset;
};

// A sequential reader over one segment file from its current offset, through a read buffer.
class segmentStream {
 public:
  explicit segmentStream(platform::File* f);
  // Reads up to n bytes into dst (fewer only at the end of the file); a read error is returned.
  Result<size_t> read(uint8_t* dst, size_t n);
  // The offset in the file of the next byte to read.
  int64_t offset() const { return offset_; }
  // Bytes left in the file behind offset(); -1 when the size could not be read.
  int64_t remaining() const { return size_ < 0 ? -1 : size_ - offset_; }
  Error err() const { return err_; }

 private:
  platform::File* f_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  int64_t offset_ = 0;
  int64_t size_ = -1;
  Error err_;
};

// The plain reader over a list of segments: checks every entry's frame and checksum; a damaged
// entry is a walCorruptionErr. segments[i] is read from its own file's current offset.
class walReader final : public WALReader {
 public:
  struct segment {
    platform::File* file = nullptr;
    int64_t maxTime = kUnknownTime;  // raised while reading
    int64_t end = -1;                // where the last good entry ended, once reading got there
  };

  walReader(std::vector<segment> segments, std::shared_ptr<platform::Logger> logger);
  Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
             const std::function<void(const std::vector<RefSample>&)>& samples,
             const std::function<void(const std::vector<Stone>&)>& deletes) override;
  Error Err() const { return err_; }
  const std::vector<segment>& segments() const { return files_; }

  // Advances to the next entry (curType/curFlag/curBuf); false at the end or on an error.
  bool next();
  // Reads one entry from s: type, flag and payload (aliasing the reader's buffer until the next call).
  struct entryResult {
    WALEntryType type;
    uint8_t flag;
    std::span<const uint8_t> payload;
  };
  Result<entryResult> entry(segmentStream& s);

  WALEntryType curType = WALEntryType{};
  uint8_t curFlag = 0;
  std::span<const uint8_t> curBuf;

 private:
  Error corruptionErr(Error inner) const;

  std::shared_ptr<platform::Logger> logger_;
  std::vector<segment> files_;
  size_t cur_ = 0;
  std::unique_ptr<segmentStream> stream_;
  std::vector<uint8_t> buf_;
  CRC32 crc32_;
  int64_t lastOffset_ = 0;
  Error err_;
};

// A reader over the log's segments; logger may be null.
std::unique_ptr<walReader> newWALReader(std::vector<walReader::segment> segments,
                                        std::shared_ptr<platform::Logger> logger);

}  // namespace quildra
