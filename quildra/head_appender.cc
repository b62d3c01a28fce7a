// The head's write transactions: the initialising appender, which fixes the time range of a head
// that holds no sample yet, and the head appender.
#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <tuple>

#include "quildra/errors.h"
#include "quildra/head.h"
#include "velmora/value.h"

namespace quildra {

namespace {

constexpr size_t kAppendBufferCap = 512;

// a - b, saturating at the smallest time.
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<int64_t>::min() : r;
}

}  // namespace

const Error errInvalidLabelSet = Error::New("invalid label set");

Error validateLabelSet(const labels::Labels& l) {
  for (size_t i = 0; i < l.size(); i++) {
    if (l[i].Name.empty()) return platform::Wrapf(errInvalidLabelSet, "empty label name in %s", l.String());
    if (i == 0) continue;
    if (l[i].Name == l[i - 1].Name)
      return platform::Wrapf(errInvalidLabelSet, "label name %q twice in %s", l[i].Name, l.String());
    if (l[i].Name < l[i - 1].Name)
      return platform::Wrapf(errInvalidLabelSet, "labels not sorted by name in %s", l.String());
  }
  return Error();
}

class headAppender final : public Appender {
 public:
  headAppender(Head* head, int64_t mint)
      : head_(head),
        mint_(mint),
        id_(nextID.fetch_add(1, std::memory_order_relaxed) + 1),
        epoch_(head->series.enterAppender()),
        samples_(head->getAppendBuffer()) {}
  ~headAppender() override { Rollback(); }

  Result<uint64_t> Add(const labels::Labels& l, int64_t t, double v) override;
  Error AddFast(uint64_t ref, int64_t t, double v) override;
  Error Commit() override;
  Error Rollback() override;

 private:
  // Checks the sample against s, which the caller holds (memSeries::hold), and keeps the hold for the
  // commit; releases it on an error. Notes s for the commit's series records when the log does not
  // hold s yet (and s took the sample, or was created for it).
  Error add(memSeries* s, int64_t t, double v, bool created);
  // Logs the series record, then the samples record, and marks the series logged once their record
  // is in the log. An error of the samples record alone is wrapped "WAL log samples".
  Error logRecords();
  // Drops the samples below floor, releasing their holds; gives how many.
  size_t dropBelow(int64_t floor);
  // Releases the holds of the samples not yet committed, lowers the gauge, returns the buffer.
  void finish();

  // Appender IDs, for memSeries::notedBy; relaxed: only uniqueness matters.
  static inline std::atomic<uint64_t> nextID{0};

  Head* head_;
  const int64_t mint_;
  const uint64_t id_;
  const uint64_t epoch_;  // of stripeSeries::enterAppender, for AddFast's lookups
  std::vector<RefSeries> series_;
  // Those of series_, marked logged by Commit; alive by the hold of their sample, or (a created
  // series whose sample was refused) by keep_.
  std::vector<memSeries*> seriesPtrs_;
  std::vector<std::shared_ptr<memSeries>> keep_;
  std::vector<RefSample> samples_;
  int64_t highTimestamp_ = kUnsetTime;
  bool done_ = false;
};

Error headAppender::add(memSeries* s, int64_t t, double v, bool created) {
  Error err;
  if (t > s->lastTime.load(std::memory_order_relaxed) && s->logged.load(std::memory_order_acquire)) {
    // Newer than the series' last sample, and logged: nothing to look at under the mutex.
    if (t < mint_) err = ErrOutOfBounds;
  } else {
    bool note;
    {
      std::lock_guard sl(s->mtx);
      err = s->appendable(t, v);
      if (!err && t < mint_) err = ErrOutOfBounds;
      // A created series is logged even when its sample is refused.
      note = !s->logged.load(std::memory_order_relaxed) && s->notedBy != id_ && (created || !err);
      if (note) s->notedBy = id_;
    }
    if (note) {
      series_.push_back(RefSeries{s->ref, s->lset});
      seriesPtrs_.push_back(s);
    }
  }
  if (err) {
    s->release();
    return err;
  }
  // The hold lasts until the commit appends the sample or the batch is dropped: a collection keeps
  // the series meanwhile.
  highTimestamp_ = std::max(highTimestamp_, t);
  samples_.push_back(RefSample{s->ref, t, v, s});
  return Error();
}

Result<uint64_t> headAppender::Add(const labels::Labels& l, int64_t t, double v) {
  if (done_) return platform::Fail(errAppenderFinished);
  if (t < mint_) return platform::Fail(ErrOutOfBounds);
  // Also a stored set: replay keeps logged sets that appenders refuse.
  if (Error err = validateLabelSet(l)) return platform::Fail(err);
  const uint64_t hash = l.Hash();
  for (;;) {
    std::shared_ptr<memSeries> s = head_->series.getByHash(hash, l);
    bool created = false;
    if (!s) {
      std::tie(s, created) = head_->getOrCreate(hash, l);
      if (!s) return platform::Fail(errSeriesIDsExhausted);
    }
    // Collected between lookup and hold: look up (or create) the label set again.
    if (!s->hold()) continue;
    const size_t noted = seriesPtrs_.size();
    const Error err = add(s.get(), t, v, created);
    if (err) {
      // Noted for its record without a hold: this reference keeps it alive until the commit.
      if (seriesPtrs_.size() > noted) keep_.push_back(std::move(s));
      return platform::Fail(err);
    }
    return s->ref;
  }
}

Error headAppender::AddFast(uint64_t ref, int64_t t, double v) {
  if (done_) return errAppenderFinished;
  memSeries* s = head_->series.holdByID(ref);
  if (s == nullptr) return platform::Wrap(ErrNotFound, "unknown series");
  // A series noted here took the sample: its hold keeps it alive until the commit.
  return add(s, t, v, false);
}

Error headAppender::Commit() {
  if (done_) return Error();
  // Held until the last append, so that a seal waits for this commit. Under the lock the floor
  // cannot rise: every sample kept here is stored before a sealed range is read.
  std::shared_lock commitLock(head_->commitMtx);
  // Relaxed: written only under the exclusive lock, which the shared one orders after.
  const int64_t floor = head_->commitFloor.load(std::memory_order_relaxed);
  // Every sample is at or above mint_: only an appender older than the seal has any to drop.
  const size_t refused = mint_ < floor ? dropBelow(floor) : 0;
  if (Error err = logRecords()) {
    finish();
    return err;
  }
  size_t total = samples_.size();
  int64_t created = 0;
  // The series are spread over memory: fetch each series kAhead samples before its turn, and what its
  // append writes (its hints) half as far ahead, so that the misses overlap instead of queueing
  // behind each sample's lock.
  constexpr size_t kAhead = 16;
  const size_t n = samples_.size();
  for (size_t i = 0; i < n; i++) {
    if (i + kAhead < n) {
      const char* p = reinterpret_cast<const char*>(samples_[i + kAhead].series);
      for (int line = 0; line < 4; line++) __builtin_prefetch(p + 64 * line, 1);
    }
    if (i + kAhead / 2 < n) {
      for (const auto& h : samples_[i + kAhead / 2].series->appendHints) {
        __builtin_prefetch(h.load(std::memory_order_relaxed), 1);
      }
    }
    const RefSample& rs = samples_[i];
    memSeries& s = *rs.series;
    memSeries::appendResult r;
    {
      std::lock_guard sl(s.mtx);
      r = s.append(rs.T, rs.V);
    }
    s.release();
    if (!r.ok) total--;
    if (r.chunkCreated) created++;
  }
  samples_.clear();  // every hold is released
  if (created > 0) {
    head_->metrics.chunks->Add(static_cast<double>(created));
    head_->metrics.chunksCreated->Add(static_cast<double>(created));
  }
  head_->metrics.samplesAppended->Add(static_cast<double>(total));
  head_->raiseMaxTime(highTimestamp_);
  finish();
  if (refused > 0) {
    return platform::Wrapf(ErrOutOfBounds, "%d samples below the head's lower bound %d not committed",
                           refused, floor);
  }
  return Error();
}

Error headAppender::logRecords() {
  auto markLogged = [&] {
    for (memSeries* s : seriesPtrs_) {
      std::lock_guard sl(s->mtx);
      s->logged.store(true, std::memory_order_release);
    }
  };
  // Both records with one wait: they are written, or fail, together.
  if (commitLog* both = head_->walCommits()) {
    if (Error err = both->logCommit(series_, samples_)) return err;
    markLogged();
    return Error();
  }
  if (Error err = head_->wal().LogSeries(series_)) return err;
  markLogged();
  if (Error err = head_->wal().LogSamples(samples_)) return platform::Wrap(err, "WAL log samples");
  return Error();
}

size_t headAppender::dropBelow(int64_t floor) {
  size_t kept = 0;
  for (const RefSample& rs : samples_) {
    if (rs.T >= floor) {
      samples_[kept++] = rs;
      continue;
    }
    rs.series->release();
  }
  const size_t dropped = samples_.size() - kept;
  samples_.resize(kept);
  return dropped;
}

Error headAppender::Rollback() {
  if (!done_) finish();
  return Error();
}

void headAppender::finish() {
  for (const RefSample& rs : samples_) rs.series->release();
  samples_.clear();
  seriesPtrs_.clear();
  keep_.clear();
  done_ = true;
  head_->metrics.activeAppenders->Dec();
  head_->putAppendBuffer(std::move(samples_));
  head_->series.leaveAppender(epoch_);
}

// Hands out a head appender at its first sample, after fixing the head's time range from it.
class initAppender final : public Appender {
 public:
  explicit initAppender(Head* head) : head_(head) {}
  ~initAppender() override { Rollback(); }

  Result<uint64_t> Add(const labels::Labels& l, int64_t t, double v) override {
    if (app_) return app_->Add(l, t, v);
    if (done_) return platform::Fail(errAppenderFinished);
    // A refused first sample must not fix the time range. The smallest time means "unset": no
    // range holds it.
    if (Error err = validateLabelSet(l)) return platform::Fail(err);
    if (t == kUnsetTime) return platform::Fail(ErrOutOfBounds);
    head_->initTime(t);
    app_ = head_->appender();
    return app_->Add(l, t, v);
  }
  Error AddFast(uint64_t ref, int64_t t, double v) override {
    if (app_) return app_->AddFast(ref, t, v);
    if (done_) return errAppenderFinished;
    return ErrNotFound;
  }
  Error Commit() override { return app_ ? app_->Commit() : finish(); }
  Error Rollback() override { return app_ ? app_->Rollback() : finish(); }

 private:
  // An appender that never took a sample lowers the gauge once, as a head appender does.
  Error finish() {
    if (!done_) head_->metrics.activeAppenders->Dec();
    done_ = true;
    return Error();
  }

  Head* head_;
  std::unique_ptr<Appender> app_;
  bool done_ = false;
};

std::unique_ptr<Appender> Head::Appender() {
  metrics.activeAppenders->Inc();
  if (MinTime() == kUnsetTime) return std::make_unique<initAppender>(this);
  return appender();
}

std::unique_ptr<Appender> Head::appender() {
  // Below MinTime() a sample would never be read, persisted or kept.
  // Nor is one below the commit floor ever committed. Relaxed: a stale floor is only a lower one,
  // which the commit checks again.
  const int64_t mint =
      std::max({MinTime(), commitFloor.load(std::memory_order_relaxed), subSat(MaxTime(), chunkRange / 2)});
  return std::make_unique<headAppender>(this, mint);
}

bool Head::initTime(int64_t t) {
  const int64_t mint = windowHolding(t, chunkRange).first;
  int64_t unset = kUnsetTime;
  if (!times_->minTime.compare_exchange_strong(unset, mint, std::memory_order_acq_rel)) return false;
  unset = kUnsetTime;
  times_->maxTime.compare_exchange_strong(unset, t, std::memory_order_acq_rel);
  return true;
}

std::vector<RefSample> Head::getAppendBuffer() {
  {
    std::lock_guard<std::mutex> l(poolMtx_);
    if (!appendPool_.empty()) {
      std::vector<RefSample> b = std::move(appendPool_.back());
      appendPool_.pop_back();
      return b;
    }
  }
  std::vector<RefSample> b;
  b.reserve(kAppendBufferCap);
  return b;
}

void Head::putAppendBuffer(std::vector<RefSample> b) {
  b.clear();
  std::lock_guard<std::mutex> l(poolMtx_);
  appendPool_.push_back(std::move(b));
}

}  // namespace quildra
