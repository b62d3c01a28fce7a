#include "quildra/db.h"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <shared_mutex>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/task_group.h"
#include "platform/thread.h"
#include "platform/ulid.h"
#include "quildra/files.h"
#include "quildra/head_series.h"
#include "quildra/multi_error.h"
#include "quildra/postings.h"
#include "quildra/querier_internal.h"
#include "quildra/wal.h"
#include "velmora/registry.h"
#include "velmora/value.h"

namespace quildra {

using platform::Wrap;
using platform::Wrapf;

const Options DefaultOptions{
    std::chrono::seconds(5),
    1296000000,
    ExponentialBlockRanges(7200000, 3, 5),
    false,
};

namespace {

// How far the head may span before its oldest window is persisted: one and a half widths, in 128
// bits (for the widest ranges it does not fit 64).
__int128 persistedSpan(int64_t width) { return static_cast<__int128>(width / 2) * 3; }

// Gives freed memory back to the system after a step that dropped much of it.
void releaseMemory() { malloc_trim(0); }

// Removes a block directory so that a crash at any point leaves either the whole block or no block
// under its name: it is first renamed out of the way (no longer a block directory), then removed.
Error removeBlockDir(const std::string& dir) {
  const std::string gone = dir + ".tmp";
  if (Error err = platform::RemoveAll(gone)) return err;
  if (Error err = renameFile(dir, gone)) {
    // Already removed: nothing is left to do.
    return platform::ErrnoOf(err) == ENOENT ? Error() : err;
  }
  return platform::RemoveAll(gone);
}

// Leftovers of an interrupted block write or removal: "<ULID>.tmp" directories.
bool isTmpBlockDir(const platform::DirEntry& e) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!e.is_dir || e.name.size() != ULID::kTextSize + kSuffix.size() || !e.name.ends_with(kSuffix))
    return false;
  return platform::ParseULID(std::string_view(e.name).substr(0, ULID::kTextSize)).has_value();
}

Error removeTmpBlockDirs(const std::string& dir) {
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(dir);
  if (!entries) return entries.error();
  for (const platform::DirEntry& e : *entries) {
    if (!isTmpBlockDir(e)) continue;
    if (Error err = platform::RemoveAll(platform::JoinPath(dir, e.name))) return err;
  }
  return Error();
}

// Passes registrations on to r and remembers them, so that a failed Open can take them back (a
// later Open with the same registry would otherwise fail on the duplicates).
class recordingRegisterer final : public velmora::Registerer {
 public:
  explicit recordingRegisterer(velmora::Registerer* r) : r_(r) {}

  void MustRegister(const std::vector<std::shared_ptr<velmora::Collector>>& cs) override {
    for (const auto& c : cs) {
      r_->MustRegister({c});
      registered_.push_back(c);
    }
  }
  Error Register(std::shared_ptr<velmora::Collector> c) override {
    Error err = r_->Register(c);
    if (!err) registered_.push_back(std::move(c));
    return err;
  }
  bool Unregister(const std::shared_ptr<velmora::Collector>& c) override { return r_->Unregister(c); }

  void unregisterAll() {
    for (auto it = registered_.rbegin(); it != registered_.rend(); ++it) r_->Unregister(*it);
    registered_.clear();
  }

 private:
  velmora::Registerer* r_;
  std::vector<std::shared_ptr<velmora::Collector>> registered_;
};

// The head's index as a querier reads it. A series collected since the querier's postings were
// taken held nothing at or after the head's start, where the querier reads: it is skipped (no
// chunks) instead of failing the query.
class headQueryIndex final : public IndexReader {
 public:
  headQueryIndex(std::unique_ptr<IndexReader> ir, quildra::Head* head) : ir_(std::move(ir)), head_(head) {}

  Error Close() override { return ir_->Close(); }
  Result<std::vector<std::vector<std::string>>> LabelIndices() const override { return ir_->LabelIndices(); }
  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override {
    return ir_->LabelValues(names);
  }
  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override {
    return ir_->Postings(name, value);
  }
  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
    Error err = ir_->Series(ref, lset, chks);
    if (err && platform::Cause(err) == ErrNotFound) {
      lset->clear();
      chks->clear();
      return Error();
    }
    return err;
  }
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
    std::vector<std::shared_ptr<memSeries>> ss;
    while (p->Next()) {
      if (std::shared_ptr<memSeries> s = head_->series.getByID(p->At())) ss.push_back(std::move(s));
    }
    if (Error err = p->Err()) return ErrPostings(Wrap(err, "expand postings"));
    std::sort(ss.begin(), ss.end(),
              [](const std::shared_ptr<memSeries>& a, const std::shared_ptr<memSeries>& b) {
                return labels::Compare(a->lset, b->lset) < 0;
              });
    std::vector<uint64_t> refs;
    refs.reserve(ss.size());
    for (const std::shared_ptr<memSeries>& s : ss) refs.push_back(s->ref);
    return newListPostings(std::move(refs));
  }
  Result<StringSet> Symbols() const override { return ir_->Symbols(); }

 private:
  std::unique_ptr<IndexReader> ir_;
  quildra::Head* head_;
};

// The head over [mint, maxt], its index read through headQueryIndex.
class headQueryReader final : public BlockReader {
 public:
  headQueryReader(quildra::Head* head, int64_t mint, int64_t maxt) : head_(head), r_(head, mint, maxt) {}

  Result<std::unique_ptr<ChunkReader>> Chunks() override { return r_.Chunks(); }
  Result<std::unique_ptr<IndexReader>> Index() override {
    Result<std::unique_ptr<IndexReader>> ir = r_.Index();
    if (!ir) return ir;
    return std::unique_ptr<IndexReader>(std::make_unique<headQueryIndex>(std::move(*ir), head_));
  }
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override { return r_.Tombstones(); }

 private:
  quildra::Head* head_;
  rangeHead r_;
};

// The querier handed to callers: the merged querier, and shared ownership of what its readers point
// into, so that it stays valid whatever happens to the database meanwhile.
class dbQuerier final : public Querier {
 public:
  dbQuerier(std::vector<std::shared_ptr<Block>> blocks, std::shared_ptr<quildra::Head> head,
            std::vector<std::unique_ptr<Querier>> qs, std::function<void()> release)
      : blocks_(std::move(blocks)), head_(std::move(head)), q_(std::move(qs)), release_(std::move(release)) {}
  ~dbQuerier() override { (void)Close(); }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    Error err = q_.Close();
    if (release_) release_();
    return err;
  }
  Result<std::vector<std::string>> LabelValues(const std::string& name) override {
    return q_.LabelValues(name);
  }
  Result<std::vector<std::string>> LabelValuesFor(const std::string& name, const labels::Label& l) override {
    return q_.LabelValuesFor(name, l);
  }
  std::unique_ptr<SeriesSet> Select(const Matchers& ms) override { return q_.Select(ms); }

 private:
  // Declared before q_: destroyed after it.
  std::vector<std::shared_ptr<Block>> blocks_;
  std::shared_ptr<quildra::Head> head_;
  querier q_;
  std::function<void()> release_;  // ends its count as a head querier
  bool closed_ = false;
};

}  // namespace

// ---- Appending ----

class DB::dbAppender final : public quildra::Appender {
 public:
  dbAppender(std::unique_ptr<quildra::Appender> app, DB* db) : app_(std::move(app)), db_(db) {}

  // Once Close has begun the appender takes nothing, also when it was taken before.
  Result<uint64_t> Add(const labels::Labels& l, int64_t t, double v) override {
    if (db_->closing_) return platform::Fail(ErrClosing);
    if (heldByBlock(t)) return platform::Fail(ErrOutOfBounds);
    return app_->Add(l, t, v);
  }
  Error AddFast(uint64_t ref, int64_t t, double v) override {
    if (db_->closing_) return ErrClosing;
    if (heldByBlock(t)) return ErrOutOfBounds;
    return app_->AddFast(ref, t, v);
  }
  Error Rollback() override { return app_->Rollback(); }

  Error Commit() override {
    if (db_->closing_) {
      (void)app_->Rollback();
      return ErrClosing;
    }
    Error err = app_->Commit();
    // A commit under way when Close began meets the log closing under it: it failed because of Close.
    if (err && db_->closing_) return ErrClosing;
    if (db_->headSpansMoreThan(db_->head_->chunkRange)) db_->trigger();
    return err;
  }

 private:
  // The head takes times from the newest block's end on, and a block ending at the largest time
  // holds that time too: the head must not take it a second time.
  bool heldByBlock(int64_t t) const {
    return t == std::numeric_limits<int64_t>::max() && db_->largestTimeInBlock_.load(std::memory_order_relaxed);
  }

  std::unique_ptr<quildra::Appender> app_;
  DB* db_;
};

namespace {

// The appender handed out once Close has begun: it takes nothing.
class closedAppender final : public quildra::Appender {
 public:
  Result<uint64_t> Add(const labels::Labels&, int64_t, double) override { return platform::Fail(ErrClosing); }
  Error AddFast(uint64_t, int64_t, double) override { return ErrClosing; }
  Error Commit() override { return ErrClosing; }
  Error Rollback() override { return Error(); }
};

}  // namespace

std::unique_ptr<quildra::Appender> DB::Appender() {
  if (closing_) return std::make_unique<closedAppender>();
  return std::make_unique<dbAppender>(head_->Appender(), this);
}

// ---- Opening and closing ----

DB::DB(std::string dir, std::shared_ptr<platform::Logger> l, Options opts)
    : dir_(std::move(dir)),
      logger_(std::move(l)),
      opts_(std::move(opts)),
      chunkPool_(chunks::NewPool()),
      blocks_(std::make_shared<blockList>()),
      headReaders_(std::make_shared<headReaders>()) {}

Result<std::unique_ptr<DB>> Open(const std::string& dir, std::shared_ptr<platform::Logger> l,
                                 velmora::Registerer* r, std::optional<Options> opts) {
  if (r == nullptr) return DB::open(dir, std::move(l), nullptr, std::move(opts));
  recordingRegisterer rec(r);
  Result<std::unique_ptr<DB>> db = DB::open(dir, std::move(l), &rec, std::move(opts));
  if (!db) rec.unregisterAll();
  return db;
}

Result<std::unique_ptr<DB>> DB::open(const std::string& dir, std::shared_ptr<platform::Logger> l,
                                     velmora::Registerer* r, std::optional<Options> opts) {
  if (Error err = platform::MkdirAll(dir, 0777)) return platform::Fail(err);
  if (l == nullptr) l = platform::NopLogger();
  if (!opts) opts = DefaultOptions;

  // On any failure below, the destructor releases what was taken so far.
  std::unique_ptr<DB> db(new DB(dir, l, std::move(*opts)));

  std::weak_ptr<blockList> list = db->blocks_;
  db->metrics.loadedBlocks = velmora::NewGaugeFunc(
      {.Name = "quildra_blocks_loaded", .Help = "Number of currently loaded data blocks"}, [list] {
        std::shared_ptr<blockList> bl = list.lock();
        if (bl == nullptr) return 0.0;
        std::shared_lock lock(bl->mtx);
        return static_cast<double>(bl->blocks.size());
      });
  db->metrics.reloads =
      velmora::NewCounter({.Name = "quildra_reloads_total",
                           .Help = "Number of times the database reloaded block data from disk."});
  db->metrics.reloadsFailed =
      velmora::NewCounter({.Name = "quildra_reloads_failures_total",
                           .Help = "Number of times the database failed to reload black data from disk."});
  db->metrics.compactionsTriggered =
      velmora::NewCounter({.Name = "quildra_compactions_triggered_total",
                           .Help = "Total number of triggered compactions for the partition."});
  if (r != nullptr) {
    r->MustRegister({db->metrics.loadedBlocks, db->metrics.reloads, db->metrics.reloadsFailed,
                     db->metrics.compactionsTriggered});
  }

  if (!db->opts_.NoLockfile) {
    Result<std::string> abs = platform::AbsPath(dir);
    if (!abs) return platform::Fail(abs.error());
    Result<std::unique_ptr<platform::LockFile>> lockf =
        platform::LockFile::Acquire(platform::JoinPath(*abs, kLockFilename));
    if (!lockf) return platform::Fail(Wrapf(lockf.error(), "open DB in %s", dir));
    db->lockf_ = std::move(*lockf);
  }

  Result<std::unique_ptr<LeveledCompactor>> compactor =
      NewLeveledCompactor(r, db->logger_, db->opts_.BlockRanges, db->chunkPool_);
  if (!compactor) return platform::Fail(Wrap(compactor.error(), "create leveled compactor"));
  db->compactor_ = std::move(*compactor);

  // No compaction runs while we are opening: what an interrupted one left half-written goes.
  if (Error err = removeTmpBlockDirs(dir)) return platform::Fail(err);

  Result<std::unique_ptr<SegmentWAL>> wal =
      OpenSegmentWAL(platform::JoinPath(dir, "wal"), db->logger_, false, db->opts_.WALFlushInterval, r);
  if (!wal) return platform::Fail(wal.error());

  Result<std::unique_ptr<quildra::Head>> head =
      NewHead(r, db->logger_, std::move(*wal), db->opts_.BlockRanges[0]);
  if (!head) return platform::Fail(head.error());
  db->head_ = std::move(*head);

  if (Error err = db->reload()) return platform::Fail(err);
  if (Error err = db->head_->ReadWAL()) return platform::Fail(Wrap(err, "read WAL"));

  {
    // A truncation put off for a querier runs in the next pass, which its closing triggers.
    std::lock_guard<std::mutex> hl(db->headReaders_->mu);
    db->headReaders_->onIdle = [d = db.get()] { d->trigger(); };
  }

  db->loop_ = platform::StartThread([d = db.get()] { d->run(); });
  return db;
}

void DB::stopLoop() {
  {
    std::lock_guard<std::mutex> l(loopMtx_);
    stop_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

DB::~DB() {
  {
    std::lock_guard<std::mutex> hl(headReaders_->mu);
    headReaders_->onIdle = nullptr;
  }
  stopLoop();
  // Queriers may keep the head alive; its log is ended now so that nothing writes to this directory
  // after the database is gone.
  if (head_ != nullptr) {
    if (Error err = head_->wal().Close()) logger_->Log("level", "error", "msg", "close WAL", "err", err);
  }
}

Error DB::Close() {
  std::lock_guard<std::mutex> closeLock(closeMtx_);
  if (closed_) return closeErr_;
  closed_ = true;
  closing_ = true;

  stopLoop();
  // A Delete or Snapshot that began before is let finish; later ones see closing_.
  { std::lock_guard<fairMutex> cl(cmtx_); }

  MultiError merr;
  // Readers' tasks may need the list's lock: it is not held while the blocks close.
  for (const std::shared_ptr<Block>& b : Blocks()) merr.Add(b->closeWhenDone());
  merr.Add(head_->wal().Close());
  if (lockf_ != nullptr) merr.Add(lockf_->Release());
  closeErr_ = merr.Err();
  return closeErr_;
}

void DB::EnableCompactions() {
  std::lock_guard<fairMutex> l(cmtx_);
  compactionsEnabled_ = true;
}

void DB::DisableCompactions() {
  std::lock_guard<fairMutex> l(cmtx_);
  compactionsEnabled_ = false;
}

void DB::fairMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void DB::fairMutex::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    serving_++;
  }
  cv_.notify_all();
}

int64_t DB::fairMutex::waiting() {
  std::lock_guard<std::mutex> l(mu_);
  // Every ticket given out and not yet served, less the holder's.
  return next_ == serving_ ? 0 : static_cast<int64_t>(next_ - serving_) - 1;
}

// ---- The background loop ----

void DB::trigger() {
  {
    std::lock_guard<std::mutex> l(loopMtx_);
    triggerPending_ = true;
  }
  loopCv_.notify_all();
}

bool DB::stopped() const {
  std::lock_guard<std::mutex> l(loopMtx_);
  return stop_;
}

void DB::run() {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds backoff{0};
  std::unique_lock<std::mutex> l(loopMtx_);
  for (;;) {
    if (loopCv_.wait_for(l, backoff, [&] { return stop_; })) return;

    const bool woken = loopCv_.wait_for(l, 1min, [&] { return stop_ || triggerPending_; });
    if (stop_) return;
    if (!woken) {
      // The minute passed: the next pass takes a trigger, after the current back-off.
      triggerPending_ = true;
      continue;
    }
    triggerPending_ = false;
    l.unlock();

    metrics.compactionsTriggered->Inc();
    bool failed = false;
    if (Error err = retentionCutoff().second) {
      logger_->Log("level", "error", "msg", "retention cutoff failed", "err", err);
      failed = true;
    }
    if (Error err = compact().second) {
      logger_->Log("level", "error", "msg", "compaction failed", "err", err);
      failed = true;
    }
    if (failed) {
      backoff = std::clamp<std::chrono::nanoseconds>(backoff * 2, 1s, 1min);
    } else {
      backoff = 0s;
    }
    l.lock();
  }
}

// ---- Blocks ----

std::vector<std::shared_ptr<Block>> DB::Blocks() const {
  std::shared_lock lock(blocks_->mtx);
  return blocks_->blocks;
}

std::shared_ptr<Block> DB::getBlock(const ULID& id) const {
  // The list changes only in reload, which is its own caller here or runs under cmtx_.
  std::shared_lock lock(blocks_->mtx);
  for (const std::shared_ptr<Block>& b : blocks_->blocks) {
    if (b->Meta().ulid == id) return b;
  }
  return nullptr;
}

Error validateBlockSequence(std::vector<std::shared_ptr<Block>>& bs) {
  if (bs.empty()) return Error();
  std::vector<std::pair<BlockMeta, std::shared_ptr<Block>>> sorted;
  sorted.reserve(bs.size());
  for (std::shared_ptr<Block>& b : bs) sorted.emplace_back(b->Meta(), std::move(b));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first.MinTime < b.first.MinTime; });
  for (size_t i = 0; i < sorted.size(); i++) bs[i] = std::move(sorted[i].second);
  for (size_t i = 1; i < sorted.size(); i++) {
    if (sorted[i].first.MinTime < sorted[i - 1].first.MaxTime) {
      return platform::Errorf("block time ranges overlap (%d, %d)", sorted[i].first.MinTime,
                              sorted[i - 1].first.MaxTime);
    }
  }
  return Error();
}

Error DB::reload() {
  std::vector<std::shared_ptr<Block>> dropped;
  std::vector<std::shared_ptr<Block>> opened;  // opened by this call: closed again when it fails
  Error err;
  struct finish {
    DB* db;
    std::vector<std::shared_ptr<Block>>& dropped;
    std::vector<std::shared_ptr<Block>>& opened;
    Error& err;
    ~finish() {
      // Closed once their readers (queriers, the compactor) are done, without waiting for them.
      for (const std::shared_ptr<Block>& b : dropped) (void)b->closeWhenDone();
      db->reloadFailed_ = static_cast<bool>(err);
      if (err) {
        (void)closeAll(opened);
        db->metrics.reloadsFailed->Inc();
      }
      db->metrics.reloads->Inc();
    }
  } fin{this, dropped, opened, err};

  Result<std::vector<std::string>> dirs = blockDirs(dir_);
  if (!dirs) return err = Wrap(dirs.error(), "find blocks");

  std::vector<BlockMeta> metas;
  metas.reserve(dirs->size());
  for (const std::string& d : *dirs) {
    Result<BlockMeta> meta = readMetaFile(d);
    if (!meta) return err = Wrapf(meta.error(), "read meta information %s", d);
    metas.push_back(std::move(*meta));
  }

  // A block that another block was merged from is left over from a compaction that did not get to
  // delete it: the merged block holds its data.
  std::vector<bool> superseded(metas.size(), false);
  for (size_t i = 0; i < metas.size(); i++) {
    for (size_t j = 0; j < metas.size() && !superseded[i]; j++) {
      superseded[i] = mergedInto(metas[i], metas[j]);
    }
  }

  std::vector<std::shared_ptr<Block>> next;
  for (size_t i = 0; i < dirs->size(); i++) {
    if (superseded[i]) continue;
    std::shared_ptr<Block> b = getBlock(metas[i].ulid);
    if (b == nullptr) {
      Result<std::shared_ptr<Block>> ob = OpenBlock((*dirs)[i], chunkPool_);
      if (!ob) return err = Wrapf(ob.error(), "open block %s", (*dirs)[i]);
      b = std::move(*ob);
      opened.push_back(b);
    }
    next.push_back(std::move(b));
  }

  if (Error verr = validateBlockSequence(next)) return err = Wrap(verr, "invalid block sequence");

  {
    std::unique_lock lock(blocks_->mtx);
    for (const std::shared_ptr<Block>& b : blocks_->blocks) {
      if (std::find(next.begin(), next.end(), b) == next.end()) dropped.push_back(b);
    }
    blocks_->blocks = next;
    // Queriers from now on read the head only after the newest block.
    if (!next.empty()) advanceHeadStart(next.back()->Meta().MaxTime);
    if (!next.empty() && next.back()->Meta().MaxTime == std::numeric_limits<int64_t>::max()) {
      largestTimeInBlock_.store(true, std::memory_order_relaxed);
    }
  }

  for (size_t i = 0; i < dirs->size(); i++) {
    if (!superseded[i]) continue;
    if (Error rerr = removeBlockDir((*dirs)[i])) {
      logger_->Log("level", "warn", "msg", "delete merged block", "block", (*dirs)[i], "err", rerr);
    }
  }

  if (next.empty()) return Error();
  if (Error terr = truncateHead(next.back()->Meta().MaxTime)) return err = Wrap(terr, "head truncate failed");
  return Error();
}

void DB::advanceHeadStart(int64_t mint) {
  std::lock_guard<std::mutex> l(headReaders_->mu);
  headReaders_->start = std::max(headReaders_->start, mint);
}

Error DB::truncateHead(int64_t mint) {
  {
    std::lock_guard<std::mutex> l(headReaders_->mu);
    if (!headReaders_->mayTruncate(mint)) {
      headReaders_->pending = std::max(headReaders_->pending, mint);
      return Error();
    }
    if (headReaders_->pending <= mint) headReaders_->pending = kUnsetTime;
  }
  return head_->Truncate(mint);
}

Error DB::finishTruncation() {
  int64_t mint;
  {
    std::lock_guard<std::mutex> l(headReaders_->mu);
    mint = headReaders_->pending;
    if (mint == kUnsetTime) return Error();
  }
  return truncateHead(mint);
}

int64_t DB::headMin() const {
  std::lock_guard<std::mutex> l(headReaders_->mu);
  const int64_t m = head_->MinTime();
  return m == kUnsetTime ? m : std::max(m, headReaders_->start);
}

bool DB::headSpansMoreThan(int64_t width) const {
  const int64_t mint = headMin();
  if (mint == kUnsetTime) return false;
  const __int128 span = static_cast<__int128>(head_->MaxTime()) - mint;
  return span > persistedSpan(width);
}

// ---- Retention ----

std::pair<bool, Error> DB::retentionCutoff() {
  if (opts_.RetentionDuration == 0) return {false, Error()};
  // Serialised with compaction, deletion and snapshots, which work on the same directories.
  std::lock_guard<fairMutex> cl(cmtx_);
  const std::vector<std::shared_ptr<Block>> bs = Blocks();
  if (bs.empty()) return {false, Error()};
  const int64_t last = bs.back()->Meta().MaxTime;
  // A duration beyond the time line keeps everything.
  const int64_t mint = opts_.RetentionDuration > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
                               static_cast<__int128>(last) - static_cast<__int128>(opts_.RetentionDuration) <
                                   std::numeric_limits<int64_t>::min()
                           ? std::numeric_limits<int64_t>::min()
                           : last - static_cast<int64_t>(opts_.RetentionDuration);
  auto [changes, err] = quildra::retentionCutoff(dir_, mint);
  // The removed blocks leave the list now (closed once their readers are done): a Delete or
  // Snapshot must not meet their directories gone.
  if (changes) {
    if (Error rerr = reload()) {
      MultiError merr;
      merr.Add(err);
      merr.Add(Wrap(rerr, "reload blocks"));
      return {true, merr.Err()};
    }
  }
  return {changes, err};
}

std::pair<bool, Error> retentionCutoff(const std::string& dir, int64_t mint) {
  Result<platform::File> df = platform::File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!df) return {false, Wrap(df.error(), "open directory")};

  Result<std::vector<std::string>> dirs = blockDirs(dir);
  if (!dirs) return {false, Wrapf(dirs.error(), "list block dirs %s", dir)};

  bool changes = false;
  for (const std::string& d : *dirs) {
    Result<BlockMeta> meta = readMetaFile(d);
    if (!meta) return {changes, Wrapf(meta.error(), "read block meta %s", d)};
    if (meta->MaxTime >= mint) break;
    if (Error err = removeBlockDir(d)) return {true, err};
    changes = true;
  }
  Error err = df->Sync();
  if (Error cerr = df->Close(); cerr && !err) err = cerr;
  return {changes, err};
}

// ---- Compaction ----

bool DB::headHasSamples(int64_t mint, int64_t maxt) {
  const int64_t last = blockLastTime(maxt);
  std::unique_ptr<IndexReader> ir = head_->indexRange(mint, last);
  std::unique_ptr<ChunkReader> cr = head_->chunksRange(mint, last);
  std::shared_ptr<memTombstones> tombs = head_->tombstones();
  Result<std::unique_ptr<Postings>> p = ir->Postings(allPostingsKey.Name, allPostingsKey.Value);
  // When unsure, write the block: an empty one costs little, a missed sample is lost.
  if (!p) return true;
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  while ((*p)->Next()) {
    const uint64_t ref = (*p)->At();
    if (Error err = ir->Series(ref, &lset, &chks)) {
      if (Cause(err) == ErrNotFound) continue;  // collected meanwhile
      return true;
    }
    const Intervals dels = tombs->Get(ref);
    for (const ChunkMeta& cm : chks) {
      if (cm.MaxTime < mint || cm.MinTime > last) continue;
      Result<std::shared_ptr<chunks::Chunk>> c = cr->Chunk(cm.Ref);
      if (!c) return true;
      std::unique_ptr<chunks::Iterator> it = (*c)->Iterator();
      while (it->Next()) {
        const int64_t t = it->At().first;
        if (t > last) break;
        if (t < mint) continue;
        if (std::none_of(dels.begin(), dels.end(), [t](const Interval& iv) { return iv.inBounds(t); }))
          return true;
      }
    }
  }
  return (*p)->Err().ok() ? false : true;
}

std::pair<bool, Error> DB::compact() {
  bool changes = false;
  for (;;) {
    if (stopped()) return {changes, Error()};
    auto [did, err] = persistHeadStep();
    changes = changes || did;
    if (err) return {changes, err};
    if (!did) break;
  }
  while (!stopped()) {
    auto [did, err] = compactStep();
    changes = changes || did;
    if (err) return {changes, err};
    if (!did) break;
  }
  return {changes, Error()};
}

std::pair<bool, Error> DB::persistHeadStep() {
  std::lock_guard<fairMutex> cl(cmtx_);
  if (!compactionsEnabled_) return {false, Error()};
  if (Error err = finishTruncation()) return {false, Wrap(err, "head truncate failed")};
  if (unloadedKeep_) {
    if (Error err = dropUnloadedBlocks(*unloadedKeep_)) return {false, Wrap(err, "delete unloaded blocks")};
    unloadedKeep_.reset();
  }
  // The list may hold blocks whose directories are gone (merged or removed since): reload first.
  if (reloadFailed_) {
    if (Error err = reload()) return {false, Wrap(err, "reload blocks")};
  }

  const int64_t width = opts_.BlockRanges[0];
  if (!headSpansMoreThan(width)) return {false, Error()};
  const int64_t headStart = headMin();
  // The window must hold the head's oldest sample or it would be dropped unpersisted.
  auto [mint, maxt] = windowHolding(headStart, width);
  // The newest block may end off this grid (a snapshot's head block ends past its newest sample,
  // the first range may have changed since it was written): the window then starts at its end,
  // where the head starts, so that the block written does not overlap it.
  if (const std::vector<std::shared_ptr<Block>> bs = Blocks(); !bs.empty()) {
    mint = std::clamp(bs.back()->Meta().MaxTime, mint, headStart);
  }

  // A block ending at the largest time holds that time too, and the head truncated there would
  // keep it as well: the time line's last window stays in the head (only a first range of 1 can
  // span more than one and a half ranges from its start).
  if (maxt == std::numeric_limits<int64_t>::max()) return {false, Error()};

  // From here no commit adds to the range: what is checked and written below is all it holds.
  head_->seal(maxt);
  if (!headHasSamples(mint, maxt)) {
    // Nothing to persist: move the head past the empty windows at once. Sealed first, so that no
    // commit adds to the windows skipped; a sample committed before the seal shortens the skip.
    int64_t next = skipEmptyWindows(maxt);
    head_->seal(next);
    next = std::min(next, skipEmptyWindows(maxt));
    advanceHeadStart(next);
    if (Error err = truncateHead(next)) return {true, Wrap(err, "head truncate failed")};
    return {true, Error()};
  }

  Result<std::vector<std::string>> before = blockDirs(dir_);
  if (!before) return {false, Wrap(before.error(), "persist head block")};
  rangeHead rh(head_.get(), mint, maxt);
  if (Error err = compactor_->Write(dir_, rh, mint, maxt)) return {false, Wrap(err, "persist head block")};
  releaseMemory();
  if (Error err = reload()) {
    // The head still holds the range and the next step writes it again: the block written now must
    // not stay beside that one. Where it cannot be removed now, the next step removes it first.
    MultiError merr;
    merr.Add(Wrap(err, "reload blocks"));
    if (Error derr = dropUnloadedBlocks(*before)) {
      unloadedKeep_ = std::move(*before);
      merr.Add(Wrap(derr, "delete unloaded blocks"));
    }
    return {true, merr.Err()};
  }
  releaseMemory();
  return {true, Error()};
}

int64_t DB::skipEmptyWindows(int64_t maxt) {
  // The windows after the one ending at maxt lie on the grid of the first range, from maxt on (that
  // one itself may have been cut short).
  const __int128 width = opts_.BlockRanges[0];
  const int64_t headMax = head_->MaxTime();
  // Persisting stops at the first window start m (maxt, maxt + width, ...) from which the head spans
  // at most one and a half widths.
  const __int128 over = static_cast<__int128>(headMax) - persistedSpan(opts_.BlockRanges[0]) - maxt;
  const __int128 steps = over <= 0 ? 0 : (over + width - 1) / width;
  __int128 next = maxt + steps * width;

  // The window of the first sample at or after maxt: per series, in its first chunk reaching maxt
  // (deletions aside: a window holding deleted samples only is skipped by a later step). When
  // unsure, one window.
  std::unique_ptr<IndexReader> ir = head_->indexRange(maxt, headMax);
  std::unique_ptr<ChunkReader> cr = head_->chunksRange(maxt, headMax);
  Result<std::unique_ptr<Postings>> p = ir->Postings(allPostingsKey.Name, allPostingsKey.Value);
  if (!p) return maxt;
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  while ((*p)->Next()) {
    if (Error err = ir->Series((*p)->At(), &lset, &chks)) {
      if (Cause(err) == ErrNotFound) continue;  // collected meanwhile
      return maxt;
    }
    for (const ChunkMeta& c : chks) {
      if (c.MaxTime < maxt) continue;
      int64_t t = c.MinTime;
      if (t < maxt) {
        // A chunk reaching across maxt: its first sample from maxt on.
        Result<std::shared_ptr<chunks::Chunk>> chk = cr->Chunk(c.Ref);
        if (!chk) return maxt;
        std::unique_ptr<chunks::Iterator> it = (*chk)->Iterator();
        t = c.MaxTime;
        while (it->Next()) {
          if (it->At().first >= maxt) {
            t = it->At().first;
            break;
          }
        }
      }
      next = std::min(next, maxt + (static_cast<__int128>(t) - maxt) / width * width);
      break;
    }
  }
  if (!(*p)->Err().ok()) return maxt;
  return static_cast<int64_t>(std::clamp<__int128>(next, maxt, std::numeric_limits<int64_t>::max()));
}

std::pair<bool, Error> DB::compactStep() {
  std::lock_guard<fairMutex> cl(cmtx_);
  if (!compactionsEnabled_) return {false, Error()};
  Result<std::vector<std::string>> plan = compactor_->Plan(dir_);
  if (!plan) return {false, Wrap(plan.error(), "plan compaction")};
  if (plan->empty() || stopped()) return {false, Error()};

  if (Error err = compactor_->Compact(dir_, *plan)) return {false, Wrapf(err, "compact %v", *plan)};
  for (const std::string& d : *plan) {
    if (Error err = removeBlockDir(d)) return {true, Wrap(err, "delete compacted block")};
  }
  releaseMemory();
  if (Error err = reload()) return {true, Wrap(err, "reload blocks")};
  releaseMemory();
  return {true, Error()};
}

Error DB::dropUnloadedBlocks(const std::vector<std::string>& keep) {
  Result<std::vector<std::string>> dirs = blockDirs(dir_);
  if (!dirs) return dirs.error();
  MultiError merr;
  for (const std::string& d : *dirs) {
    if (std::find(keep.begin(), keep.end(), d) != keep.end()) continue;
    Result<BlockMeta> meta = readMetaFile(d);
    if (meta && getBlock(meta->ulid) != nullptr) continue;
    merr.Add(removeBlockDir(d));
  }
  return merr.Err();
}

// ---- Reading, deleting, snapshots ----

Result<std::unique_ptr<quildra::Querier>> DB::Querier(int64_t mint, int64_t maxt) {
  if (closing_) return platform::Fail(ErrClosing);
  // Held while the readers are taken: a reload can neither close a block we are about to read nor
  // truncate the head between our view of the blocks and our view of the head.
  std::shared_lock lock(blocks_->mtx);
  std::vector<std::shared_ptr<Block>> taken;
  std::vector<std::unique_ptr<quildra::Querier>> qs;
  for (const std::shared_ptr<Block>& b : blocks_->blocks) {
    const BlockMeta m = b->Meta();
    if (!(mint <= m.MaxTime && m.MinTime <= maxt)) continue;
    Result<std::unique_ptr<quildra::Querier>> q = NewBlockQuerier(*b, mint, maxt);
    if (!q) {
      (void)closeAll(qs);
      return platform::Fail(Wrapf(q.error(), "open querier for block %s", b->String()));
    }
    qs.push_back(std::move(*q));
    taken.push_back(b);
  }
  std::function<void()> release;
  if (maxt >= head_->MinTime()) {
    int64_t start;
    {
      std::lock_guard<std::mutex> l(headReaders_->mu);
      start = headReaders_->start;
      headReaders_->open[start]++;
    }
    release = [r = headReaders_, start] {
      std::lock_guard<std::mutex> l(r->mu);
      if (--r->open[start] == 0) r->open.erase(start);
      if (r->pending != kUnsetTime && r->mayTruncate(r->pending) && r->onIdle) r->onIdle();
    };
    // What lies before the head's start is read from the blocks (or was never there): a head not
    // yet truncated must not yield it twice, and a truncation must not take it from under us.
    const int64_t from = std::max(mint, start);
    if (from <= maxt) {
      headQueryReader rh(head_.get(), from, maxt);
      Result<std::unique_ptr<quildra::Querier>> q = NewBlockQuerier(rh, from, maxt);
      if (!q) {
        release();
        (void)closeAll(qs);
        return platform::Fail(Wrapf(q.error(), "open querier for block %s", String()));
      }
      qs.push_back(std::move(*q));
    }
  }
  return std::unique_ptr<quildra::Querier>(
      std::make_unique<dbQuerier>(std::move(taken), head_, std::move(qs), std::move(release)));
}

Error DB::Delete(int64_t mint, int64_t maxt, const Matchers& ms) {
  if (closing_) return ErrClosing;
  std::lock_guard<fairMutex> cl(cmtx_);
  if (closing_) return ErrClosing;
  platform::TaskGroup g;
  for (const std::shared_ptr<Block>& b : Blocks()) {
    const BlockMeta m = b->Meta();
    if (mint <= m.MaxTime && m.MinTime <= maxt) {
      g.Go([b, mint, maxt, &ms] { return b->Delete(mint, maxt, ms); });
    }
  }
  g.Go([this, mint, maxt, &ms] { return head_->Delete(mint, maxt, ms); });
  return g.Wait();
}

Error DB::Snapshot(const std::string& dir) {
  Result<std::string> target = platform::CanonicalPath(dir);
  if (!target) return target.error();
  Result<std::string> base = platform::CanonicalPath(dir_);
  if (!base) return base.error();
  if (*target == *base) return Error::New("cannot snapshot into base directory");
  const std::string name = target->substr(target->rfind('/') + 1);
  if (platform::ParseULID(name)) return Error::New("dir must not be a valid ULID");

  if (closing_) return ErrClosing;
  std::lock_guard<fairMutex> cl(cmtx_);
  if (closing_) return ErrClosing;
  // Even a snapshot of an empty database is a directory that opens as one.
  if (Error err = platform::MkdirAll(dir, 0777)) return err;
  for (const std::shared_ptr<Block>& b : Blocks()) {
    logger_->Log("level", "info", "msg", "snapshotting block", "block", b->String());
    if (Error err = b->Snapshot(dir)) return Wrap(err, "error snapshotting headblock");
  }
  // The head as one block, unless it holds nothing. A block's end is exclusive: it ends one past
  // the newest sample, or at the largest time, which a block ending there holds too.
  const int64_t mint = headMin();
  const int64_t maxt = head_->MaxTime();
  if (mint == kUnsetTime || maxt < mint) return Error();
  const int64_t end = maxt == std::numeric_limits<int64_t>::max() ? maxt : maxt + 1;
  if (!headHasSamples(mint, end)) return Error();
  return compactor_->Write(dir, *head_, mint, end);
}

}  // namespace quildra
