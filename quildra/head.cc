#include "quildra/head.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "quildra/errors.h"
#include "quildra/querier_internal.h"
#include "velmora/registry.h"
#include "velmora/summary.h"
#include "velmora/value.h"

namespace quildra {

const Error errAppenderFinished = Error::New("appender already finished");
const Error errSeriesIDsExhausted = Error::New("series ID exceeds 5 bytes");

uint64_t packChunkID(uint64_t seriesID, uint64_t chunkID) {
  if (seriesID > kMaxSeriesID) throw std::out_of_range("series ID exceeds 5 bytes");
  if (chunkID > static_cast<uint64_t>(kMaxChunkID)) throw std::out_of_range("chunk ID exceeds 3 bytes");
  return seriesID << 24 | chunkID;
}

std::pair<uint64_t, uint64_t> unpackChunkID(uint64_t ref) {
  return {ref >> 24, ref & ((uint64_t{1} << 24) - 1)};
}

namespace {

headMetrics newHeadMetrics(velmora::Registerer* r, std::function<double()> minTime,
                           std::function<double()> maxTime) {
  const auto gauge = [](std::string name, std::string help) {
    return velmora::NewGauge(velmora::GaugeOpts{.Name = std::move(name), .Help = std::move(help)});
  };
  const auto summary = [](std::string name, std::string help) {
    return velmora::NewSummary(velmora::SummaryOpts{.Name = std::move(name), .Help = std::move(help)});
  };
  headMetrics m;
  m.activeAppenders =
      gauge("quildra_head_active_appenders", "Number of currently active appender transactions");
  m.series = gauge("quildra_head_series", "Total number of series in the head block.");
  m.seriesCreated = gauge("quildra_head_series_created_total", "Total number of series created in the head");
  m.seriesRemoved = gauge("quildra_head_series_removed_total", "Total number of series removed in the head");
  m.chunks = gauge("quildra_head_chunks", "Total number of chunks in the head block.");
  m.chunksCreated = gauge("quildra_head_chunks_created_total", "Total number of chunks created in the head");
  m.chunksRemoved = gauge("quildra_head_chunks_removed_total", "Total number of chunks removed in the head");
  m.gcDuration =
      summary("quildra_head_gc_duration_seconds", "Runtime of garbage collection in the head block.");
  m.minTime = velmora::NewGaugeFunc(
      velmora::GaugeOpts{.Name = "quildra_head_min_time", .Help = "Minimum time bound of the head block."},
      std::move(minTime));
  m.maxTime = velmora::NewGaugeFunc(
      velmora::GaugeOpts{.Name = "quildra_head_max_time", .Help = "Maximum timestamp of the head block."},
      std::move(maxTime));
  m.samplesAppended = velmora::NewCounter(velmora::CounterOpts{.Name = "quildra_head_samples_appended_total",
                                                               .Help = "Total number of appended sampledb."});
  m.walTruncateDuration = summary("quildra_wal_truncate_duration_seconds", "Duration of WAL truncation.");
  if (r != nullptr) {
    r->MustRegister({m.activeAppenders, m.chunks, m.chunksCreated, m.chunksRemoved, m.series, m.seriesCreated,
                     m.seriesRemoved, m.minTime, m.maxTime, m.gcDuration, m.walTruncateDuration,
                     m.samplesAppended});
  }
  return m;
}

size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether a block's index can hold l, as replay asks of logged series: names in order, a name
// repeated only with other values, and no label that is the all-series key (empty name and value).
// A label twice, or that key, would file the series twice in one postings list. Appenders refuse
// more (validateLabelSet); logs written before they did hold such sets.
bool indexCanHold(const labels::Labels& l) {
  for (size_t i = 0; i < l.size(); i++) {
    if (l[i].Name == allPostingsKey.Name && l[i].Value == allPostingsKey.Value) return false;
    if (i > 0 && l[i].Name < l[i - 1].Name) return false;
    for (size_t j = i; j-- > 0 && l[j].Name == l[i].Name;) {
      if (l[j].Value == l[i].Value) return false;
    }
  }
  return true;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Result<std::unique_ptr<Head>> NewHead(velmora::Registerer* r, std::shared_ptr<platform::Logger> l,
                                      std::unique_ptr<WAL> wal, int64_t chunkRange) {
  if (chunkRange < 1) return platform::Fail(platform::Errorf("invalid chunk range %d", chunkRange));
  if (!l) l = platform::NopLogger();
  if (!wal) wal = std::make_unique<nopWAL>();
  std::unique_ptr<Head> h(new Head(std::move(l), std::move(wal), chunkRange));
  const std::shared_ptr<Head::timeRange> times = h->times_;
  h->metrics = newHeadMetrics(
      r, [times] { return static_cast<double>(times->minTime.load(std::memory_order_acquire)); },
      [times] { return static_cast<double>(times->maxTime.load(std::memory_order_acquire)); });
  return h;
}

Head::Head(std::shared_ptr<platform::Logger> l, std::unique_ptr<WAL> wal, int64_t chunkRange)
    : chunkRange(chunkRange),
      postings(newUnorderedMemPostings()),
      times_(std::make_shared<timeRange>()),
      wal_(std::move(wal)),
      walCommits_(dynamic_cast<commitLog*>(wal_.get())),
      logger_(std::move(l)),
      tombstones_(newEmptyTombstoneReader()) {}

Head::~Head() = default;

std::shared_ptr<memTombstones> Head::tombstones() const {
  std::lock_guard<std::mutex> l(tombstonesMtx_);
  return tombstones_;
}

void Head::setTombstones(std::shared_ptr<memTombstones> t) {
  std::lock_guard<std::mutex> l(tombstonesMtx_);
  tombstones_.swap(t);
}

void Head::raiseMaxTime(int64_t t) {
  int64_t ht = MaxTime();
  while (t > ht && !times_->maxTime.compare_exchange_weak(ht, t, std::memory_order_acq_rel)) {
  }
}

std::pair<std::shared_ptr<memSeries>, bool> Head::getOrCreate(uint64_t hash, const labels::Labels& lset) {
  if (std::shared_ptr<memSeries> s = series.getByHash(hash, lset)) return {std::move(s), false};
  // Relaxed: the counter only hands out distinct numbers; the series store publishes the series.
  const uint64_t id = lastSeriesID.fetch_add(1, std::memory_order_relaxed) + 1;
  return getOrCreateWithID(id, hash, lset);
}

std::pair<std::shared_ptr<memSeries>, bool> Head::getOrCreateWithID(uint64_t id, uint64_t hash,
                                                                    const labels::Labels& lset) {
  if (id > kMaxSeriesID) return {nullptr, false};
  std::shared_ptr<memSeries> s = newMemSeries(lset, id, chunkRange);
  // The hold keeps a collection from dropping the series before its postings and symbols are in.
  s->holdState.store(1, std::memory_order_relaxed);  // published by the store's lock
  auto [got, created] = series.getOrSet(hash, s);
  if (!created) return {std::move(got), false};

  metrics.series->Inc();
  metrics.seriesCreated->Inc();
  postings->add(id, lset);
  {
    std::unique_lock lock(symMtx);
    for (const labels::Label& l : lset) {
      values[l.Name].set(l.Value);
      symbols.insert(l.Name);
      symbols.insert(l.Value);
    }
    if (rebuildingLabelTables) createdDuringRebuild.push_back(s);
  }
  s->release();
  return {std::move(s), true};
}

Error Head::ReadWAL() {
  // The postings are ordered afterwards however replay ends.
  struct ordered {
    memPostings* p;
    ~ordered() { p->ensureOrder(); }
  } ensure{postings.get()};

  std::unique_ptr<WALReader> reader = wal_->Reader();
  const int64_t mint = MinTime();
  const uint64_t n = usableProcessors();
  std::atomic<uint64_t> unknownRefs{0};

  using sampleChan = platform::Chan<std::vector<RefSample>>;
  std::vector<std::unique_ptr<sampleChan>> chans;
  chans.push_back(std::make_unique<sampleChan>(300));
  std::vector<replayStats> stats(n);
  std::vector<std::jthread> workers;
  workers.reserve(n);
  const auto finish = [&] {
    chans.front()->Close();
    while (chans.back()->Recv()) {
    }
    for (std::jthread& w : workers) w.join();
  };
  try {
    for (uint64_t i = 0; i < n; i++) {
      auto out = std::make_unique<sampleChan>(300);
      sampleChan& in = *chans.back();
      workers.push_back(platform::StartThread([this, &stats, &unknownRefs, mint, i, n, &in, o = out.get()] {
        stats[i] = processWALSamples(mint, i, n, in, *o);
        unknownRefs.fetch_add(stats[i].unknown, std::memory_order_relaxed);
      }));
      chans.push_back(std::move(out));
    }
  } catch (const std::system_error& e) {
    // Nothing was sent yet: closing the first channel ends every worker that started.
    finish();
    return platform::Errorf("start WAL replay workers: %s", e.what());
  }

  // A label set logged again under a newer reference (the series was collected and created anew)
  // maps that reference to the series replay already holds. Owned by the reader's task.
  absl::flat_hash_map<uint64_t, uint64_t> aliases;
  const auto resolve = [&](uint64_t ref) {
    if (aliases.empty()) return ref;
    auto it = aliases.find(ref);
    return it == aliases.end() ? ref : it->second;
  };
  // New series must take references above every one the log still uses.
  const auto seen = [this](uint64_t ref) {
    if (ref <= kMaxSeriesID && ref > lastSeriesID.load(std::memory_order_relaxed))
      lastSeriesID.store(ref, std::memory_order_relaxed);
  };
  uint64_t badSeries = 0;

  const auto onSeries = [&](const std::vector<RefSeries>& list) {
    for (const RefSeries& rs : list) {
      seen(rs.Ref);
      if (std::shared_ptr<memSeries> prev = series.getByID(rs.Ref); prev && !prev->lset.Equals(rs.Labels)) {
        badSeries++;  // one reference, two label sets: keep the first
        continue;
      }
      // A set that no block could hold would fail every persisting.
      if (!indexCanHold(rs.Labels)) {
        badSeries++;
        continue;
      }
      auto [s, created] = getOrCreateWithID(rs.Ref, rs.Labels.Hash(), rs.Labels);
      if (!s) {
        badSeries++;
        continue;
      }
      {
        std::lock_guard sl(s->mtx);
        s->logged.store(true, std::memory_order_release);
      }
      if (!created && s->ref != rs.Ref) aliases[rs.Ref] = s->ref;
    }
  };
  const auto onSamples = [&](const std::vector<RefSample>& list) {
    std::vector<RefSample> buf;
    if (std::optional<std::vector<RefSample>> reused = chans.back()->TryRecv()) {
      buf = std::move(*reused);
      buf.clear();
    } else {
      buf.reserve(list.size() * 11 / 10);
    }
    for (const RefSample& s : list) {
      seen(s.Ref);
      buf.push_back(RefSample{resolve(s.Ref), s.T, s.V, nullptr});
    }
    chans.front()->Send(std::move(buf));
  };
  const auto onDeletes = [&](const std::vector<Stone>& stones) {
    const std::shared_ptr<memTombstones> ts = tombstones();
    for (const Stone& st : stones) {
      seen(st.ref);
      for (const Interval& itv : st.intervals) {
        if (itv.Maxt >= mint) ts->add(resolve(st.ref), itv);
      }
    }
  };

  Error err;
  try {
    err = reader->Read(onSeries, onSamples, onDeletes);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  {
    std::lock_guard<std::mutex> l(truncateMtx_);
    replayAliases_.merge(aliases);
  }
  if (err) return platform::Wrap(err, "consume WAL");

  // Replayed samples widen the time range, so that readers and truncation see them.
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = kUnsetTime;
  for (const replayStats& st : stats) {
    lo = std::min(lo, st.mint);
    hi = std::max(hi, st.maxt);
  }
  if (hi != kUnsetTime) {
    int64_t unset = kUnsetTime;
    times_->minTime.compare_exchange_strong(unset, lo, std::memory_order_acq_rel);
    raiseMaxTime(hi);
  }
  if (const uint64_t u = unknownRefs.load(std::memory_order_relaxed); u > 0) {
    logger_->Log("level", "warn", "msg", "unknown series references in WAL samples", "count", u);
  }
  if (badSeries > 0) {
    logger_->Log("level", "warn", "msg", "invalid series references in WAL", "count", badSeries);
  }
  return Error();
}

Head::replayStats Head::processWALSamples(int64_t mint, uint64_t partition, uint64_t total,
                                          platform::Chan<std::vector<RefSample>>& input,
                                          platform::Chan<std::vector<RefSample>>& output) {
  replayStats st;
  while (std::optional<std::vector<RefSample>> list = input.Recv()) {
    for (const RefSample& s : *list) {
      if (s.T < mint || s.Ref % total != partition) continue;
      // No reference taken (nor released) per sample: nothing collects series during replay.
      memSeries* ms = series.replayByID(s.Ref);
      if (!ms) {
        st.unknown++;
        continue;
      }
      // Without the series' mutex: this worker is the series' only writer, and nothing else runs.
      const memSeries::appendResult r = ms->append(s.T, s.V);
      if (r.ok) {
        st.mint = std::min(st.mint, s.T);
        st.maxt = std::max(st.maxt, s.T);
      }
      if (r.chunkCreated) {
        metrics.chunksCreated->Inc();
        metrics.chunks->Inc();
      }
    }
    output.Send(std::move(*list));
  }
  output.Close();
  return st;
}

void Head::seal(int64_t t) {
  std::unique_lock lock(commitMtx);
  if (t > commitFloor.load(std::memory_order_relaxed)) commitFloor.store(t, std::memory_order_relaxed);
}

Error Head::Truncate(int64_t mint) {
  std::lock_guard<std::mutex> serial(truncateMtx_);
  const bool initialize = MinTime() == kUnsetTime;
  if (MinTime() >= mint) return Error();
  // No commit in progress or to come stores a sample that the collection below would drop.
  seal(mint);
  times_->minTime.store(mint, std::memory_order_release);
  raiseMaxTime(mint);
  if (initialize) return Error();

  auto start = std::chrono::steady_clock::now();
  gc();
  auto elapsed = std::chrono::steady_clock::now() - start;
  logger_->Log("level", "info", "msg", "head GC completed", "duration", elapsed);
  metrics.gcDuration->Observe(seconds(elapsed));

  start = std::chrono::steady_clock::now();
  // A reference that replay mapped to a live series keeps its record too: the samples logged under
  // it may lie in the segments kept, and the next replay maps them through that record again.
  absl::erase_if(replayAliases_, [this](const auto& a) { return series.getByID(a.second) == nullptr; });
  const Error err = wal_->Truncate(mint, [this](uint64_t id) {
    return series.getByID(id) != nullptr || replayAliases_.contains(id);
  });
  elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    logger_->Log("level", "error", "msg", "WAL truncation failed", "err", err, "duration", elapsed);
  } else {
    logger_->Log("level", "info", "msg", "WAL truncation completed", "duration", elapsed);
  }
  metrics.walTruncateDuration->Observe(seconds(elapsed));
  return Error();
}

namespace {

// The postings pairs that list the series: each one's labels, once, and the all-series pair.
std::vector<labels::Label> postingsKeysOf(const std::vector<std::shared_ptr<memSeries>>& series) {
  std::vector<labels::Label> keys;
  if (series.empty()) return keys;
  absl::flat_hash_set<std::pair<std::string_view, std::string_view>> seen;
  seen.reserve(series.size());
  keys.reserve(series.size());
  const auto add = [&](const labels::Label& l) {
    if (seen.emplace(l.Name, l.Value).second) keys.push_back(l);
  };
  add(allPostingsKey);
  for (const std::shared_ptr<memSeries>& s : series) {
    for (const labels::Label& l : s->lset) add(l);
  }
  return keys;
}

}  // namespace

void Head::gc() {
  stripeSeries::gcResult r = series.gc(MinTime(), lastSeriesID.load(std::memory_order_relaxed));
  const double deleted = static_cast<double>(r.deleted.size());
  metrics.seriesRemoved->Add(deleted);
  metrics.series->Sub(deleted);
  metrics.chunksRemoved->Add(r.removed);
  metrics.chunks->Sub(r.removed);

  postings->deleteRefs(r.deleted, postingsKeysOf(r.series));
  tombstones()->deleteRefs(r.deleted);

  // Rebuilt from the postings' pairs without the symbol lock, so that series creation goes on. A
  // creation adds its postings before its symbols: one whose postings the keys below miss finds the
  // flag set when it adds its symbols, and its labels are added to the new tables at the swap.
  size_t symbolCount, valueCount;
  {
    std::unique_lock lock(symMtx);
    rebuildingLabelTables = true;
    symbolCount = symbols.size();
    valueCount = values.size();
  }
  StringSet syms;
  absl::flat_hash_map<std::string, stringset> vals;
  const auto add = [&](const labels::Label& l) {
    syms.insert(l.Name);
    syms.insert(l.Value);
    vals[l.Name].set(l.Value);
  };
  syms.reserve(symbolCount);
  vals.reserve(valueCount);
  for (const labels::Label& l : postings->keys()) add(l);
  if (onLabelTablesBuilt) onLabelTablesBuilt();
  std::vector<std::shared_ptr<memSeries>> created;
  {
    std::unique_lock lock(symMtx);
    for (const std::shared_ptr<memSeries>& s : createdDuringRebuild) {
      for (const labels::Label& l : s->lset) add(l);
    }
    created.swap(createdDuringRebuild);
    rebuildingLabelTables = false;
    symbols.swap(syms);
    values.swap(vals);
  }
  // The old tables are freed here, outside the lock.
}

Error Head::Delete(int64_t mint, int64_t maxt, const Matchers& ms) {
  mint = std::max(mint, MinTime());
  maxt = std::min(maxt, MaxTime());
  const std::unique_ptr<IndexReader> ir = indexRange(mint, maxt);
  auto [p, absent] = newPostingsReader(*ir).Select(ms);

  std::vector<Stone> stones;
  while (p->Next()) {
    const std::shared_ptr<memSeries> s = series.getByID(p->At());
    if (!s) continue;
    if (carriesAbsentLabel(s->lset, absent)) continue;
    Interval itv;
    {
      std::lock_guard sl(s->mtx);
      if (s->chunks.empty()) continue;
      itv = Interval{std::max(mint, s->minTime()), std::min(maxt, s->maxTime())};
    }
    // A series with no sample in the range gets no interval: an inverted one would delete nothing
    // itself, but merging it with a neighbour would spoil that one.
    if (itv.Mint > itv.Maxt) continue;
    stones.push_back(Stone{s->ref, Intervals{itv}});
  }
  if (Error err = p->Err()) return err;
  if (Error err = wal_->LogDeletes(stones)) return err;
  const std::shared_ptr<memTombstones> ts = tombstones();
  for (const Stone& st : stones) {
    for (const Interval& itv : st.intervals) ts->add(st.ref, itv);
  }
  return Error();
}

}  // namespace quildra
