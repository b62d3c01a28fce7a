#include "quildra/head.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "quildra/_test/support/head_support.h"
#include "quildra/errors.h"
#include "velmora/registry.h"
#include "velmora/value.h"

namespace quildra {
namespace {

using labels::FromStrings;
using samples = std::vector<std::pair<int64_t, double>>;

std::unique_ptr<Head> newHead(int64_t chunkRange, std::unique_ptr<WAL> wal = nullptr,
                              std::shared_ptr<platform::Logger> l = nullptr) {
  auto h = NewHead(nullptr, std::move(l), std::move(wal), chunkRange);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return h ? std::move(*h) : nullptr;
}

// The error of r; none when r holds a value.
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

double value(const velmora::Metric& m) {
  velmora::exposition::Metric out;
  EXPECT_FALSE(m.Write(&out));
  if (out.has_counter()) return out.counter().value();
  return out.gauge().value();
}

samples drain(chunks::Iterator& it) {
  samples res;
  while (it.Next()) res.push_back(it.At());
  EXPECT_FALSE(it.Err()) << it.Err().message();
  return res;
}

// Every series the matchers select in [mint, maxt], by label set, through a block querier.
std::map<std::string, samples> query(Head& h, int64_t mint, int64_t maxt, const Matchers& ms) {
  std::map<std::string, samples> res;
  auto q = NewBlockQuerier(h, mint, maxt);
  EXPECT_TRUE(q.has_value());
  if (!q) return res;
  std::unique_ptr<SeriesSet> ss = (*q)->Select(ms);
  while (ss->Next()) {
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    samples& got = res[ss->At()->Labels().String()];
    while (it->Next()) got.push_back(it->At());
    EXPECT_FALSE(it->Err()) << it->Err().message();
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
  EXPECT_FALSE((*q)->Close());
  return res;
}

Matchers eq(const std::string& n, const std::string& v) { return {labels::NewEqualMatcher(n, v)}; }

Error commit(Head& h, const labels::Labels& l, const samples& ss) {
  auto app = h.Appender();
  for (const auto& [t, v] : ss) {
    if (Error err = errOf(app->Add(l, t, v))) return err;
  }
  return app->Commit();
}

// A log whose writes fail as configured.
class failingWAL final : public nopWAL {
 public:
  Error LogSeries(std::span<const RefSeries>) override {
    return failSeries ? Error::New("series down") : Error();
  }
  Error LogSamples(std::span<const RefSample>) override {
    return failSamples ? Error::New("samples down") : Error();
  }
  Error LogDeletes(std::span<const Stone>) override {
    return failDeletes ? Error::New("deletes down") : Error();
  }
  Error Truncate(int64_t mint, const std::function<bool(uint64_t)>& keep) override {
    truncatedAt = mint;
    kept.clear();
    for (uint64_t ref = 1; ref <= 3; ref++) kept.push_back(keep(ref));
    return failTruncate ? Error::New("truncate down") : Error();
  }
  bool failSeries = false, failSamples = false, failDeletes = false, failTruncate = false;
  int64_t truncatedAt = 0;
  std::vector<bool> kept;
};

class captureLogger final : public platform::Logger {
 public:
  void LogKV(const std::vector<std::string>& kv) override {
    std::lock_guard<std::mutex> l(mtx);
    records.push_back(kv);
  }
  std::mutex mtx;
  std::vector<std::vector<std::string>> records;
};

TEST(NewHead, RefusesAChunkRangeBelowOne) {
  for (int64_t r : {0, -5}) {
    auto h = NewHead(nullptr, nullptr, nullptr, r);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "invalid chunk range " + std::to_string(r));
  }
}

TEST(NewHead, RegistersItsMetrics) {
  auto reg = velmora::NewRegistry();
  auto h = NewHead(reg.get(), nullptr, nullptr, 1000);
  ASSERT_TRUE(h.has_value());
  ASSERT_FALSE(commit(**h, FromStrings("a", "b"), {{1500, 1}}));
  velmora::GatherResult g = reg->Gather();
  ASSERT_FALSE(g.err) << g.err.message();
  std::map<std::string, std::pair<std::string, velmora::exposition::MetricType>> got;
  std::map<std::string, double> values;
  for (const auto& f : g.families) {
    got[f.name()] = {f.help(), f.type()};
    if (f.type() == velmora::exposition::GAUGE) values[f.name()] = f.metric(0).gauge().value();
    if (f.type() == velmora::exposition::COUNTER) values[f.name()] = f.metric(0).counter().value();
  }
  using velmora::exposition::COUNTER;
  using velmora::exposition::GAUGE;
  using velmora::exposition::SUMMARY;
  const std::map<std::string, std::pair<std::string, velmora::exposition::MetricType>> want = {
      {"quildra_head_active_appenders", {"Number of currently active appender transactions", GAUGE}},
      {"quildra_head_series", {"Total number of series in the head block.", GAUGE}},
      {"quildra_head_series_created_total", {"Total number of series created in the head", GAUGE}},
      {"quildra_head_series_removed_total", {"Total number of series removed in the head", GAUGE}},
      {"quildra_head_chunks", {"Total number of chunks in the head block.", GAUGE}},
      {"quildra_head_chunks_created_total", {"Total number of chunks created in the head", GAUGE}},
      {"quildra_head_chunks_removed_total", {"Total number of chunks removed in the head", GAUGE}},
      {"quildra_head_gc_duration_seconds", {"Runtime of garbage collection in the head block.", SUMMARY}},
      {"quildra_head_min_time", {"Minimum time bound of the head block.", GAUGE}},
      {"quildra_head_max_time", {"Maximum timestamp of the head block.", GAUGE}},
      {"quildra_head_samples_appended_total", {"Total number of appended sampledb.", COUNTER}},
      {"quildra_wal_truncate_duration_seconds", {"Duration of WAL truncation.", SUMMARY}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(values["quildra_head_min_time"], 1000);
  EXPECT_EQ(values["quildra_head_max_time"], 1500);
  EXPECT_EQ(values["quildra_head_series"], 1);
  EXPECT_EQ(values["quildra_head_chunks_created_total"], 1);
  EXPECT_EQ(values["quildra_head_samples_appended_total"], 1);
  EXPECT_EQ(values["quildra_head_active_appenders"], 0);
}

// ---- The series store and in-memory series. ----

TEST(HeadSeries, IdentifiersStartAtOneAndLabelSetsAreUnique) {
  auto h = newHead(1000);
  const labels::Labels a = FromStrings("a", "1");
  auto [s1, c1] = h->getOrCreate(a.Hash(), a);
  auto [s2, c2] = h->getOrCreate(a.Hash(), a);
  EXPECT_TRUE(c1);
  EXPECT_FALSE(c2);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1->ref, 1u);
  EXPECT_EQ(h->series.getByID(1), s1);
}

TEST(HeadSeries, LabelSetsSharingAHashAreTellApartAndCollectedAlone) {
  auto h = newHead(1000);
  h->initTime(0);
  const labels::Labels a = FromStrings("a", "1"), b = FromStrings("a", "2");
  auto [sa, ca] = h->getOrCreate(7, a);
  auto [sb, cb] = h->getOrCreate(7, b);
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(sa, sb);
  EXPECT_EQ(h->series.getByHash(7, a), sa);
  EXPECT_EQ(h->series.getByHash(7, b), sb);
  // Only b takes a sample: collecting drops a and keeps b under the shared hash.
  sb->append(5000, 1);
  h->Truncate(10);
  EXPECT_EQ(h->series.getByHash(7, a), nullptr);
  EXPECT_EQ(h->series.getByID(sa->ref), nullptr);
  EXPECT_EQ(h->series.getByHash(7, b), sb);
  EXPECT_EQ(h->series.getByID(sb->ref), sb);
}

TEST(HeadSeries, ChunkEndsWhereThe31stSampleSaysSo) {
  auto s = newMemSeries(FromStrings("a", "b"), 1, 1000);
  for (int64_t t = 0; t <= 30; t++) ASSERT_TRUE(s->append(t, 0).ok);
  EXPECT_EQ(s->nextAt, 125);  // a = 1000 / 124 = 8
  for (int64_t t = 31; t < 125; t++) {
    auto r = s->append(t, 0);
    ASSERT_TRUE(r.ok);
    ASSERT_FALSE(r.chunkCreated) << t;
  }
  auto r = s->append(125, 0);
  EXPECT_TRUE(r.ok && r.chunkCreated);
  ASSERT_EQ(s->chunks.size(), 2u);
  EXPECT_EQ(s->chunks[0].maxTime, 124);
  EXPECT_EQ(s->chunks[1].minTime, 125);
}

TEST(HeadSeries, ChunkWithFewSamplesStaysOpenPastItsWindow) {
  auto s = newMemSeries(FromStrings("a", "b"), 1, 1000);
  for (int64_t t = 0; t < 30 * 100; t += 100) ASSERT_TRUE(s->append(t, 0).ok);
  EXPECT_EQ(s->chunks.size(), 1u);
  EXPECT_EQ(s->chunks[0].chunk->NumSamples(), 30);
}

TEST(HeadSeries, AppendableAndAppendAgreeOnTheLastSample) {
  const double nan1 = std::bit_cast<double>(uint64_t{0x7ff8000000000001});
  const double nan2 = std::bit_cast<double>(uint64_t{0x7ff8000000000002});
  struct {
    const char* name;
    double last;
    int64_t t;
    double v;
    Error want;  // of appendable
    bool appended;
  } cases[] = {
      {"newer", 1, 11, 5, Error(), true},
      {"duplicate", 1, 10, 1, Error(), false},
      {"same NaN bits", nan1, 10, nan1, Error(), false},
      {"other NaN bits", nan1, 10, nan2, ErrAmendSample, false},
      {"zero after minus zero", -0.0, 10, 0.0, ErrAmendSample, false},
      {"other value", 1, 10, 2, ErrAmendSample, false},
      {"older", 1, 9, 1, ErrOutOfOrderSample, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newMemSeries(FromStrings("a", "b"), 1, 1000);
    ASSERT_TRUE(s->append(10, c.last).ok);
    Error err = s->appendable(c.t, c.v);
    EXPECT_EQ(err, c.want) << err.message();
    if (!err) {
      auto r = s->append(c.t, c.v);
      EXPECT_EQ(r.ok, c.appended);
      EXPECT_FALSE(r.chunkCreated);
    }
  }
}

TEST(HeadSeries, TruncateChunksKeepsAChunkEndingAtMint) {
  auto s = newMemSeries(FromStrings("a", "b"), 1, 1000);
  s->chunks = {{nullptr, 0, 99}, {nullptr, 100, 199}, {nullptr, 200, 299}};
  EXPECT_EQ(s->truncateChunksBefore(199), 1);
  EXPECT_EQ(s->firstChunkID, 1);
  EXPECT_EQ(s->chunks.front().minTime, 100);
  EXPECT_EQ(s->truncateChunksBefore(1000), 2);
  EXPECT_TRUE(s->chunks.empty());
  EXPECT_EQ(s->firstChunkID, 3);
  // A dropped chunk's ID reads as nothing.
  EXPECT_EQ(s->chunk(0), nullptr);
  EXPECT_FALSE(s->iterator(1)->Next());
}

TEST(HeadSeries, OpenChunkIteratorServesTheRingAndIgnoresLaterAppends) {
  for (int n : {2, 4, 5, 10}) {
    SCOPED_TRACE(n);
    auto s = newMemSeries(FromStrings("a", "b"), 1, 100000);
    samples want;
    for (int64_t t = 1; t <= n; t++) {
      ASSERT_TRUE(s->append(t, static_cast<double>(t) * 1.5).ok);
      want.emplace_back(t, static_cast<double>(t) * 1.5);
    }
    auto it = s->iterator(0);
    ASSERT_NE(dynamic_cast<memSafeIterator*>(it.get()), nullptr);
    for (int64_t t = n + 1; t <= n + 5; t++) ASSERT_TRUE(s->append(t, 0).ok);
    EXPECT_EQ(drain(*it), want);
  }
}

// The open chunk and its appender are one allocation: a reader that holds the chunk (or only an
// iterator of it) after truncation dropped it keeps it readable, and the series cuts a new chunk.
TEST(HeadSeries, OpenChunkDroppedByTruncationStaysWithItsReaders) {
  auto s = newMemSeries(FromStrings("a", "b"), 1, 100000);
  samples want;
  for (int64_t t = 10; t <= 60; t += 10) {  // a few small samples: still in the chunk's first bytes
    ASSERT_TRUE(s->append(t, 1.5).ok);
    want.emplace_back(t, 1.5);
  }
  std::shared_ptr<chunks::Chunk> held = s->chunks.back().chunk;
  auto it = s->iterator(0);
  auto own = held->Iterator();
  EXPECT_EQ(s->truncateChunksBefore(61), 1);
  EXPECT_EQ(s->app, nullptr);
  // The series goes on with chunk ID 1, far past its first bytes.
  samples later;
  for (int64_t t = 70; t < 70 + 120 * 10; t += 10) {
    const double v = std::sqrt(static_cast<double>(t));
    auto r = s->append(t, v);
    ASSERT_TRUE(r.ok) << t;
    ASSERT_EQ(r.chunkCreated, t == 70) << t;
    later.emplace_back(t, v);
  }
  EXPECT_EQ(s->chunkID(0), 1);
  EXPECT_EQ(drain(*s->iterator(1)), later);
  EXPECT_EQ(drain(*held->Iterator()), want);
  held.reset();  // the iterators alone keep the dropped chunk's bytes
  EXPECT_EQ(drain(*it), want);
  EXPECT_EQ(drain(*own), want);
}

// A cut gives the closed chunk's unused room back: its bytes stay as they were, for readers from
// before the cut and after it.
TEST(HeadSeries, CutChunkKeepsItsBytesAndItsReaders) {
  auto s = newMemSeries(FromStrings("a", "b"), 1, 1000);
  samples want;
  for (int64_t t = 0; t < 125; t++) {  // the chunk ends at 125 (see above)
    ASSERT_TRUE(s->append(t, std::sqrt(static_cast<double>(t))).ok);
    want.emplace_back(t, std::sqrt(static_cast<double>(t)));
  }
  std::shared_ptr<chunks::Chunk> held = s->chunks[0].chunk;
  const std::vector<uint8_t> bytes(held->Bytes().begin(), held->Bytes().end());
  auto before = s->iterator(0);
  ASSERT_TRUE(s->append(125, 0).chunkCreated);
  EXPECT_EQ(std::vector<uint8_t>(held->Bytes().begin(), held->Bytes().end()), bytes);
  EXPECT_EQ(drain(*before), want);
  EXPECT_EQ(drain(*s->iterator(0)), want);
  EXPECT_EQ(drain(*s->iterator(1)), (samples{{125, 0}}));
}

TEST(HeadSeries, ExhaustedChunkIDsFailTheAppendNotTheProgram) {
  auto h = newHead(1000);
  const labels::Labels l = FromStrings("a", "b");
  auto s = h->getOrCreate(l.Hash(), l).first;
  s->firstChunkID = kMaxChunkID;  // one chunk ID left
  auto app = h->Appender();
  ASSERT_TRUE(app->Add(l, 0, 0));
  ASSERT_FALSE(app->Commit());
  // The last chunk takes samples past its planned end until it is full.
  int64_t t = 1;
  for (; t < 65535; t++) ASSERT_TRUE(s->append(t, 0).ok) << t;
  EXPECT_EQ(s->chunks.size(), 1u);
  EXPECT_FALSE(s->append(t, 0).ok);
  auto app2 = h->Appender();
  Error err = app2->AddFast(s->ref, t, 0);
  EXPECT_EQ(err, errChunkIDsExhausted) << err.message();
  EXPECT_FALSE(app2->Rollback());
  // Its chunk is still readable through the head.
  auto cr = h->Chunks();
  auto c = (*cr)->Chunk(packChunkID(s->ref, kMaxChunkID));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->NumSamples(), 65535);
}

TEST(HeadSeries, ComputeChunkEndTimeNeverDividesByZero) {
  struct {
    int64_t start, cur, max, want;
  } cases[] = {
      {100, 50, 1000, 1000},  // cur before start
      {100, -1000, 1000, 1000},
      {0, 0, 0, 0},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min() + 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeChunkEndTime(c.start, c.cur, c.max), c.want) << c.start << " " << c.cur << " " << c.max;
  }
}

TEST(HeadSeries, ChunkReferencesPackSeriesAndChunkIDs) {
  EXPECT_EQ(packChunkID(1, 0), uint64_t{1} << 24);
  EXPECT_EQ(unpackChunkID(packChunkID(kMaxSeriesID, kMaxChunkID)),
            std::make_pair(kMaxSeriesID, static_cast<uint64_t>(kMaxChunkID)));
  EXPECT_THROW(packChunkID(kMaxSeriesID + 1, 0), std::out_of_range);
  EXPECT_THROW(packChunkID(1, kMaxChunkID + 1), std::out_of_range);
}

// ---- Appenders. ----

TEST(HeadAppender, FirstSampleFixesTheTimeRange) {
  auto h = newHead(1000);
  auto app = h->Appender();
  ASSERT_TRUE(app->Add(FromStrings("a", "b"), 5500, 1));
  EXPECT_EQ(h->MinTime(), 5000);
  EXPECT_EQ(h->MaxTime(), 5500);
  EXPECT_EQ(errOf(app->Add(FromStrings("a", "c"), 4999, 1)), ErrOutOfBounds);
  EXPECT_TRUE(app->Add(FromStrings("a", "c"), 5000, 1));
  ASSERT_FALSE(app->Commit());
  EXPECT_EQ(query(*h, 0, 10000, eq("a", "c")), (std::map<std::string, samples>{{"{a=\"c\"}", {{5000, 1}}}}));
}

TEST(HeadAppender, LowerBoundIsHalfAWindowBelowMaxTimeAndNeverBelowMinTime) {
  struct {
    const char* name;
    int64_t truncate;  // 0: none
    int64_t refused, accepted;
  } cases[] = {
      {"half a window", 0, 949, 950},
      {"minimum time above it", 980, 979, 980},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = newHead(100);
    ASSERT_FALSE(commit(*h, FromStrings("a", "b"), {{900, 0}, {1000, 0}}));
    if (c.truncate) h->Truncate(c.truncate);
    auto app = h->Appender();
    const labels::Labels l = FromStrings("a", "new");
    EXPECT_EQ(errOf(app->Add(l, c.refused, 1)), ErrOutOfBounds);
    EXPECT_EQ(h->series.getByHash(l.Hash(), l), nullptr);  // no series made for a refused sample
    EXPECT_TRUE(app->Add(l, c.accepted, 1));
    ASSERT_FALSE(app->Commit());
  }
}

TEST(HeadAppender, AddFastErrors) {
  auto h = newHead(1000);
  const labels::Labels l = FromStrings("a", "b");
  ASSERT_FALSE(commit(*h, l, {{100, 1}}));
  const uint64_t ref = h->series.getByHash(l.Hash(), l)->ref;
  auto app = h->Appender();
  Error unknown = app->AddFast(ref + 100, 200, 1);
  EXPECT_EQ(platform::Cause(unknown), ErrNotFound);
  EXPECT_EQ(unknown.message(), "unknown series: not found");
  EXPECT_EQ(app->AddFast(ref, 99, 1), ErrOutOfOrderSample);
  EXPECT_EQ(app->AddFast(ref, 100, 2), ErrAmendSample);
  EXPECT_FALSE(app->AddFast(ref, 100, 1));  // a duplicate passes and is dropped at commit
  // Checks compare with committed samples only: both pass, the older one is dropped at commit.
  EXPECT_FALSE(app->AddFast(ref, 300, 3));
  EXPECT_FALSE(app->AddFast(ref, 200, 2));
  const double before = value(*h->metrics.samplesAppended);
  ASSERT_FALSE(app->Commit());
  EXPECT_EQ(value(*h->metrics.samplesAppended) - before, 1);
  EXPECT_EQ(query(*h, 0, 1000, eq("a", "b")),
            (std::map<std::string, samples>{{"{a=\"b\"}", {{100, 1}, {300, 3}}}}));
  EXPECT_EQ(h->MaxTime(), 300);
}

// An appender's holds on its series: every way of adding (taken or refused), finishing and failing
// gives back exactly what it took, so that a collection can drop the series afterwards.
TEST(HeadAppender, HoldsAreGivenBackOnEveryPath) {
  struct step {
    const char* name;
    std::function<void(Appender&, uint64_t)> run;
  };
  const std::vector<step> cases = {
      {"commit",
       [](Appender& a, uint64_t ref) {
         EXPECT_FALSE(a.AddFast(ref, 200, 1));
         EXPECT_FALSE(a.Commit());
       }},
      {"rollback",
       [](Appender& a, uint64_t ref) {
         EXPECT_FALSE(a.AddFast(ref, 200, 1));
         EXPECT_FALSE(a.Rollback());
       }},
      {"refused samples",
       [](Appender& a, uint64_t ref) {
         EXPECT_EQ(a.AddFast(ref, 50, 1), ErrOutOfOrderSample);
         EXPECT_EQ(a.AddFast(ref, 100, 9), ErrAmendSample);
         EXPECT_EQ(platform::Cause(a.AddFast(ref + 1000, 200, 1)), ErrNotFound);
         EXPECT_FALSE(a.Commit());
       }},
      {"duplicate dropped at commit",
       [](Appender& a, uint64_t ref) {
         EXPECT_FALSE(a.AddFast(ref, 100, 1));
         EXPECT_FALSE(a.Commit());
       }},
      {"destroyed unfinished", [](Appender& a, uint64_t ref) { EXPECT_FALSE(a.AddFast(ref, 200, 1)); }},
  };
  for (const step& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = newHead(1000);
    const labels::Labels l = FromStrings("a", "b");
    ASSERT_FALSE(commit(*h, l, {{100, 1}}));
    std::shared_ptr<memSeries> s = h->series.getByHash(l.Hash(), l);
    {
      auto app = h->Appender();
      c.run(*app, s->ref);
    }
    EXPECT_EQ(s->holdState.load(), 0u);
  }
  // A failed log gives the holds back too.
  auto wal = std::make_unique<failingWAL>();
  failingWAL* w = wal.get();
  auto h = newHead(1000, std::move(wal));
  const labels::Labels l = FromStrings("a", "b");
  ASSERT_FALSE(commit(*h, l, {{100, 1}}));
  std::shared_ptr<memSeries> s = h->series.getByHash(l.Hash(), l);
  w->failSamples = true;
  auto app = h->Appender();
  ASSERT_FALSE(app->AddFast(s->ref, 200, 1));
  EXPECT_TRUE(app->Commit());
  EXPECT_EQ(s->holdState.load(), 0u);
  // Without holds and chunks a collection drops the series, and nothing can hold it again.
  h->Truncate(10000);
  EXPECT_EQ(h->series.getByID(s->ref), nullptr);
  EXPECT_TRUE(s->removed());
  EXPECT_FALSE(s->hold());
}

TEST(HeadAppender, FinishingTwiceIsHarmless) {
  auto h = newHead(1000);
  const auto active = [&] { return value(*h->metrics.activeAppenders); };
  {
    auto app = h->Appender();  // an initialising appender that never took a sample
    EXPECT_EQ(active(), 1);
    EXPECT_FALSE(app->Commit());
    EXPECT_FALSE(app->Rollback());
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(app->AddFast(1, 1, 1), errAppenderFinished);
  }
  {
    auto app = h->Appender();
    ASSERT_TRUE(app->Add(FromStrings("a", "b"), 10, 1));
    EXPECT_FALSE(app->Commit());
    EXPECT_FALSE(app->Rollback());
    EXPECT_FALSE(app->Commit());
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(errOf(app->Add(FromStrings("a", "b"), 11, 1)), errAppenderFinished);
  }
  {
    auto app = h->Appender();  // a head appender
    ASSERT_FALSE(app->AddFast(1, 20, 1));
    EXPECT_FALSE(app->Rollback());
    EXPECT_FALSE(app->Commit());
  }
  { auto dropped = h->Appender(); }  // dropped without finishing: rolled back
  EXPECT_EQ(active(), 0);
  // Each finished appender returned its buffer once: two appenders open now get distinct buffers.
  std::vector<RefSample> b1 = h->getAppendBuffer(), b2 = h->getAppendBuffer();
  EXPECT_GE(b1.capacity(), 512u);
  EXPECT_NE(b1.data(), b2.data());
  EXPECT_EQ(query(*h, 0, 100, eq("a", "b")), (std::map<std::string, samples>{{"{a=\"b\"}", {{10, 1}}}}));
}

TEST(HeadAppender, LogFailureAppendsNothingAndEndsTheTransaction) {
  for (bool series : {true, false}) {
    SCOPED_TRACE(series ? "series" : "samples");
    auto w = std::make_unique<failingWAL>();
    failingWAL* fw = w.get();
    auto h = newHead(1000, std::move(w));
    ASSERT_FALSE(commit(*h, FromStrings("a", "ok"), {{10, 1}}));
    fw->failSeries = series;
    fw->failSamples = !series;
    auto app = h->Appender();
    ASSERT_TRUE(app->Add(FromStrings("a", "b"), 20, 1));
    ASSERT_FALSE(app->AddFast(1, 20, 1));
    Error err = app->Commit();
    EXPECT_EQ(err.message(), series ? "series down" : "WAL log samples: samples down");
    EXPECT_EQ(value(*h->metrics.activeAppenders), 0);
    EXPECT_EQ(query(*h, 0, 100, eq("a", "ok")), (std::map<std::string, samples>{{"{a=\"ok\"}", {{10, 1}}}}));
    EXPECT_TRUE(query(*h, 0, 100, eq("a", "b")).empty());
    EXPECT_EQ(h->MaxTime(), 10);
    // The series made for the failed batch has no chunk and goes at the next collection.
    const labels::Labels l = FromStrings("a", "b");
    ASSERT_NE(h->series.getByHash(l.Hash(), l), nullptr);
    h->Truncate(5);
    EXPECT_EQ(h->series.getByHash(l.Hash(), l), nullptr);
  }
}

TEST(HeadAppender, RolledBackSeriesStayUntilTheNextCollection) {
  auto h = newHead(1000);
  ASSERT_FALSE(commit(*h, FromStrings("a", "1"), {{10, 1}}));
  const labels::Labels l = FromStrings("a", "2");
  {
    auto app = h->Appender();
    ASSERT_TRUE(app->Add(l, 20, 1));
    ASSERT_FALSE(app->Rollback());
  }
  auto s = h->series.getByHash(l.Hash(), l);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->chunks.empty());
  auto ir = h->Index();
  auto vals = (*ir)->LabelValues({"a"});
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ((*vals)->Len(), 2);
  h->Truncate(1);
  EXPECT_EQ(h->series.getByID(s->ref), nullptr);
  vals = (*h->Index())->LabelValues({"a"});
  EXPECT_EQ((*vals)->Len(), 1);
}

TEST(HeadAppender, CollectionKeepsASeriesThatAnOpenAppenderWritesTo) {
  auto h = newHead(1000);
  ASSERT_FALSE(commit(*h, FromStrings("a", "old"), {{10, 1}}));
  auto app = h->Appender();
  const labels::Labels l = FromStrings("a", "pending");
  auto ref = app->Add(l, 900, 1);
  ASSERT_TRUE(ref);
  h->Truncate(500);  // the pending series has no chunk yet
  EXPECT_NE(h->series.getByID(*ref), nullptr);
  ASSERT_FALSE(app->Commit());
  EXPECT_EQ(query(*h, 0, 1000, eq("a", "pending")),
            (std::map<std::string, samples>{{"{a=\"pending\"}", {{900, 1}}}}));
  EXPECT_TRUE(query(*h, 0, 1000, eq("a", "old")).empty());
}

// ---- Log replay. ----

TEST(HeadReplay, MapsReferencesRaisesIDsAndTimesAndSkipsOldData) {
  auto w = std::make_unique<memoryWAL>(std::vector<memoryWAL::batch>{
      std::vector<RefSeries>{{1, FromStrings("a", "1")}, {2, FromStrings("a", "2")}},
      std::vector<RefSample>{{1, 50, 0}, {1, 1000, 1}, {2, 1100, 2}, {7, 1200, 9}},
      // The same label set under a newer reference: the series replay already holds takes its samples.
      std::vector<RefSeries>{{5, FromStrings("a", "1")}},
      std::vector<RefSample>{{5, 1300, 3}, {300, 1400, 9}},
      std::vector<Stone>{{1, {{0, 99}}}, {2, {{1100, 1100}}}, {5, {{1300, 1300}}}},
  });
  auto log = std::make_shared<captureLogger>();
  auto h = newHead(1000, std::move(w), log);
  h->Truncate(100);  // as a database with a block up to 100 does before replay
  ASSERT_FALSE(h->ReadWAL());

  // New series take references above every one the log used, samples included.
  EXPECT_EQ(h->lastSeriesID.load(), 300u);
  EXPECT_EQ(h->getOrCreate(0, FromStrings("a", "new")).first->ref, 301u);
  EXPECT_EQ(h->MinTime(), 100);
  EXPECT_EQ(h->MaxTime(), 1300);
  EXPECT_EQ(h->series.getByID(5), nullptr);
  EXPECT_EQ(query(*h, 0, 2000, eq("a", "1")),
            (std::map<std::string, samples>{{"{a=\"1\"}", {{1000, 1}}}}));  // 50 too old, 1300 deleted
  EXPECT_TRUE(query(*h, 0, 2000, eq("a", "2")).empty());
  EXPECT_EQ(h->tombstones()->Get(1), (Intervals{{1300, 1300}}));  // [0, 99] ended before the head
  bool warned = false;
  for (const auto& r : log->records) {
    if (r.size() >= 6 && r[3] == "unknown series references in WAL samples") warned = r[5] == "2";
  }
  EXPECT_TRUE(warned);
  // The postings are ordered after replay.
  auto p = h->postings->get("", "");
  EXPECT_EQ(ExpandPostings(*p).first, (std::vector<uint64_t>{1, 2, 301}));
}

TEST(HeadReplay, DamagedLogReplaysUpToTheLastGoodEntry) {
  platform::TestTempDir dir;
  {
    auto w = OpenSegmentWAL(dir.path(), nullptr, false, std::chrono::nanoseconds(0), nullptr);
    ASSERT_TRUE(w.has_value());
    auto h = newHead(1000, std::move(*w));
    ASSERT_FALSE(commit(*h, FromStrings("a", "b"), {{1, 1}, {2, 2}}));
    ASSERT_FALSE(commit(*h, FromStrings("a", "c"), {{3, 3}}));
    ASSERT_FALSE(h->Delete(0, 10, eq("a", "b")));
    ASSERT_FALSE(h->wal().Close());
  }
  // Damage the last entry (the deletion): the segment is preallocated with zeros after it, and the
  // few entries lie in its first kilobytes.
  const std::string seg = dir.Join("000001");
  auto f = platform::File::Open(seg, O_RDWR);
  ASSERT_TRUE(f.has_value());
  std::vector<uint8_t> head(4096);
  auto n = f->ReadAt(head, 0);
  ASSERT_TRUE(n.has_value());
  size_t last = *n;
  while (last > 0 && head[last - 1] == 0) last--;
  ASSERT_GT(last, 8u);  // past the segment header
  const uint8_t flipped[] = {static_cast<uint8_t>(~head[last - 1])};
  ASSERT_FALSE(f->WriteAt(std::span<const uint8_t>(flipped), static_cast<int64_t>(last - 1)));
  ASSERT_FALSE(f->Close());

  auto w = OpenSegmentWAL(dir.path(), nullptr, false, std::chrono::nanoseconds(0), nullptr);
  ASSERT_TRUE(w.has_value());
  auto h = newHead(1000, std::move(*w));
  ASSERT_FALSE(h->ReadWAL());
  EXPECT_EQ(query(*h, 0, 100, eq("a", "b")),
            (std::map<std::string, samples>{{"{a=\"b\"}", {{1, 1}, {2, 2}}}}));
  EXPECT_EQ(query(*h, 0, 100, eq("a", "c")), (std::map<std::string, samples>{{"{a=\"c\"}", {{3, 3}}}}));
  EXPECT_EQ(h->MinTime(), 1);
  EXPECT_EQ(h->MaxTime(), 3);
  // The head goes on with the log: a new series gets a fresh reference and survives another replay.
  ASSERT_FALSE(commit(*h, FromStrings("a", "d"), {{4, 4}}));
  ASSERT_FALSE(h->wal().Close());
  auto w2 = OpenSegmentWAL(dir.path(), nullptr, false, std::chrono::nanoseconds(0), nullptr);
  ASSERT_TRUE(w2.has_value());
  auto h2 = newHead(1000, std::move(*w2));
  ASSERT_FALSE(h2->ReadWAL());
  EXPECT_EQ(query(*h2, 0, 100, Matchers{labels::NewPrefixMatcher("a", "")}).size(), 3u);
  EXPECT_EQ(h2->lastSeriesID.load(), 3u);
  ASSERT_FALSE(h2->wal().Close());
}

// Writers commit new series and later samples of them through the log at once: a head replayed
// from the log holds exactly what the writing head held.
TEST(HeadReplay, ConcurrentCommitsReplayEverySampleOnce) {
  constexpr int kWriters = 4, kSeriesPerWriter = 30, kSteps = 40;
  platform::TestTempDir dir;
  std::map<std::string, samples> want;
  {
    auto w = OpenSegmentWAL(dir.path(), nullptr, false, std::chrono::nanoseconds(0), nullptr);
    ASSERT_TRUE(w.has_value());
    // Small segments: commits cut now and then.
    (*w)->segmentSize = 16 << 10;
    SegmentWAL* log = w->get();
    auto h = newHead(100000, std::move(*w));
    ASSERT_FALSE(commit(*h, FromStrings("w", "init"), {{0, 0}}));
    std::barrier step(kWriters);
    std::vector<std::jthread> threads;
    for (int wi = 0; wi < kWriters; wi++) {
      threads.emplace_back([&, wi] {
        std::vector<uint64_t> refs;
        for (int k = 1; k <= kSteps; k++) {
          step.arrive_and_wait();  // in step: no writer falls below the others' lower bound
          auto app = h->Appender();
          for (int i = 0; i < kSeriesPerWriter; i++) {
            // Every writer's series are created over its first steps, one at each.
            if (i >= static_cast<int>(refs.size()) && i < k) {
              auto r = app->Add(FromStrings("w", std::to_string(wi), "i", std::to_string(i)), k, wi + k);
              ASSERT_TRUE(r.has_value()) << r.error().message();
              refs.push_back(*r);
            } else if (i < static_cast<int>(refs.size())) {
              ASSERT_FALSE(app->AddFast(refs[i], k, wi + k));
            }
          }
          ASSERT_FALSE(app->Commit());
        }
      });
    }
    threads.clear();
    {
      std::lock_guard<std::mutex> l(log->mtx);
      EXPECT_GT(log->files.size(), 2u);
    }
    want = query(*h, 0, 1000, Matchers{labels::NewPrefixMatcher("w", "")});
    ASSERT_FALSE(h->wal().Close());
  }
  ASSERT_EQ(want.size(), size_t{kWriters * kSeriesPerWriter + 1});
  auto w = OpenSegmentWAL(dir.path(), nullptr, false, std::chrono::nanoseconds(0), nullptr);
  ASSERT_TRUE(w.has_value());
  auto h = newHead(100000, std::move(*w));
  ASSERT_FALSE(h->ReadWAL());
  EXPECT_EQ(query(*h, 0, 1000, Matchers{labels::NewPrefixMatcher("w", "")}), want);
  ASSERT_FALSE(h->wal().Close());
}

TEST(HeadReplay, ReadErrorIsReportedAndPostingsStillOrdered) {
  class badWAL final : public nopWAL {
   public:
    Error Read(const std::function<void(const std::vector<RefSeries>&)>& series,
               const std::function<void(const std::vector<RefSample>&)>&,
               const std::function<void(const std::vector<Stone>&)>&) override {
      series({{9, FromStrings("a", "9")}, {3, FromStrings("a", "3")}});
      return Error::New("decode error");
    }
  };
  auto h = newHead(1000, std::make_unique<badWAL>());
  EXPECT_EQ(h->ReadWAL().message(), "consume WAL: decode error");
  auto p = h->postings->get("", "");
  EXPECT_EQ(ExpandPostings(*p).first, (std::vector<uint64_t>{3, 9}));
}

// ---- Truncation, collection and deletion. ----

TEST(HeadTruncate, OnlyMovesForwardAndInitialisesAnEmptyHead) {
  auto h = newHead(1000);
  ASSERT_FALSE(h->Truncate(500));
  EXPECT_EQ(h->MinTime(), 500);
  EXPECT_EQ(h->MaxTime(), 500);
  ASSERT_FALSE(h->Truncate(400));
  EXPECT_EQ(h->MinTime(), 500);
  EXPECT_EQ(h->MaxTime(), 500);
}

TEST(HeadTruncate, TruncatesTheLogKeepingLiveSeriesAndOnlyLogsItsFailure) {
  auto w = std::make_unique<failingWAL>();
  failingWAL* fw = w.get();
  auto log = std::make_shared<captureLogger>();
  auto h = newHead(100, std::move(w), log);
  ASSERT_FALSE(commit(*h, FromStrings("a", "1"), {{10, 1}}));
  ASSERT_FALSE(commit(*h, FromStrings("a", "2"), {{10, 1}, {90, 1}}));
  fw->failTruncate = true;
  EXPECT_FALSE(h->Truncate(50));
  EXPECT_EQ(fw->truncatedAt, 50);
  EXPECT_EQ(fw->kept, (std::vector<bool>{false, true, false}));
  bool logged = false;
  for (const auto& r : log->records) {
    logged = logged ||
             (r.size() >= 6 && r[1] == "error" && r[3] == "WAL truncation failed" && r[5] == "truncate down");
  }
  EXPECT_TRUE(logged);
}

TEST(HeadTruncate, CollectedSeriesLeaveEveryReader) {
  auto h = newHead(100);
  ASSERT_FALSE(commit(*h, FromStrings("a", "1", "job", "x"), {{0, 0}, {50, 1}}));
  ASSERT_FALSE(commit(*h, FromStrings("a", "2", "job", "x"), {{60, 0}, {400, 1}}));
  const labels::Labels gone = FromStrings("a", "1", "job", "x");
  const uint64_t goneRef = h->series.getByHash(gone.Hash(), gone)->ref;

  std::unique_ptr<IndexReader> ir = h->indexRange(0, 1000);
  std::unique_ptr<ChunkReader> cr = h->chunksRange(0, 1000);
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  ASSERT_FALSE(ir->Series(goneRef, &lset, &chks));
  ASSERT_EQ(chks.size(), 1u);
  auto held = cr->Chunk(chks[0].Ref);  // a chunk handed out before the collection stays readable
  ASSERT_TRUE(held.has_value());

  const double chunksBefore = value(*h->metrics.chunks);
  h->Truncate(300);
  EXPECT_EQ(value(*h->metrics.series), 1);
  EXPECT_EQ(value(*h->metrics.seriesRemoved), 1);
  EXPECT_LT(value(*h->metrics.chunks), chunksBefore);

  EXPECT_EQ(ir->Series(goneRef, &lset, &chks), ErrNotFound);
  auto stale = cr->Chunk(chks.empty() ? packChunkID(goneRef, 0) : chks[0].Ref);
  EXPECT_EQ(errOf(stale), ErrNotFound);
  auto it = (*held)->Iterator();
  EXPECT_EQ(drain(*it), (samples{{0, 0}, {50, 1}}));

  EXPECT_EQ(ExpandPostings(*h->postings->get("a", "1")).first, std::vector<uint64_t>{});
  EXPECT_EQ(ExpandPostings(*h->postings->get("job", "x")).first, std::vector<uint64_t>{goneRef + 1});
  auto syms = ir->Symbols();
  EXPECT_EQ(*syms, (StringSet{"", "a", "2", "job", "x"}));
  auto vals = ir->LabelValues({"a"});
  EXPECT_EQ((*vals)->Len(), 1);
  std::unique_ptr<Postings> sorted =
      ir->SortedPostings(newListPostings(std::vector<uint64_t>{goneRef + 1, goneRef}));
  EXPECT_FALSE(sorted->Next());
  EXPECT_EQ(sorted->Err().message(), "series not found");
}

TEST(HeadDelete, RecordsClampedIntervalsForSelectedSeriesOnly) {
  auto h = newHead(1000);
  ASSERT_FALSE(commit(*h, FromStrings("a", "1"), {{10, 1}, {20, 2}, {30, 3}}));
  ASSERT_FALSE(commit(*h, FromStrings("a", "2", "b", "x"), {{10, 1}}));
  {
    auto app = h->Appender();  // a series with no committed sample
    ASSERT_TRUE(app->Add(FromStrings("a", "3"), 15, 1));
    ASSERT_FALSE(app->Rollback());
  }
  // b="" selects the series that lack b.
  ASSERT_FALSE(
      h->Delete(-100, 25, Matchers{labels::NewPrefixMatcher("a", ""), labels::NewEqualMatcher("b", "")}));
  auto ts = h->tombstones();
  EXPECT_EQ(ts->Get(1), (Intervals{{10, 25}}));
  EXPECT_TRUE(ts->Get(2).empty());
  EXPECT_EQ(ts->size(), 1u);
  EXPECT_EQ(query(*h, 0, 100, eq("a", "1")), (std::map<std::string, samples>{{"{a=\"1\"}", {{30, 3}}}}));
}

TEST(HeadDelete, LogFailureRecordsNothing) {
  auto w = std::make_unique<failingWAL>();
  failingWAL* fw = w.get();
  auto h = newHead(1000, std::move(w));
  ASSERT_FALSE(commit(*h, FromStrings("a", "1"), {{10, 1}}));
  fw->failDeletes = true;
  EXPECT_EQ(h->Delete(0, 100, eq("a", "1")).message(), "deletes down");
  EXPECT_EQ(h->tombstones()->size(), 0u);
}

// ---- Readers. ----

TEST(HeadReaders, ServeWhatABlockServes) {
  auto h = newHead(1000);
  ASSERT_FALSE(commit(*h, FromStrings("a", "1", "b", "y"), {{500, 1}, {600, 2}}));
  ASSERT_FALSE(commit(*h, FromStrings("a", "2"), {{700, 3}}));
  std::vector<std::pair<int64_t, double>> many;
  for (int64_t t = 800; t < 3000; t += 10) many.emplace_back(t, static_cast<double>(t));
  ASSERT_FALSE(commit(*h, FromStrings("a", "3"), many));
  ASSERT_EQ(h->MinTime(), 0);

  std::unique_ptr<IndexReader> ir = *h->Index();
  EXPECT_EQ(errOf(ir->LabelValues({})), errInvalidSize);
  EXPECT_EQ(errOf(ir->LabelValues({"a", "b"})), errInvalidSize);
  auto vals = ir->LabelValues({"a"});
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ((*vals)->Len(), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ((*(*vals)->At(i))[0], std::to_string(i + 1));
  EXPECT_EQ((*ir->LabelValues({"none"}))->Len(), 0);
  auto indices = ir->LabelIndices();
  ASSERT_TRUE(indices.has_value());
  std::set<std::vector<std::string>> names(indices->begin(), indices->end());
  // Until a collection rebuilds them from the postings, the tables hold only the series' labels.
  EXPECT_EQ(names, (std::set<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(*ir->Symbols(), (StringSet{"a", "b", "1", "2", "3", "y"}));

  // Postings sorted by label set, whatever the identifiers.
  std::unique_ptr<Postings> sorted = ir->SortedPostings(newListPostings(std::vector<uint64_t>{3, 1, 2}));
  EXPECT_EQ(ExpandPostings(*sorted).first, (std::vector<uint64_t>{1, 2, 3}));

  // A range view lists the chunks that overlap it, a single touching point included.
  rangeHead rh(h.get(), 601, 700);
  std::unique_ptr<IndexReader> rir = *rh.Index();
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  ASSERT_FALSE(rir->Series(1, &lset, &chks));
  EXPECT_EQ(lset, FromStrings("a", "1", "b", "y"));
  EXPECT_TRUE(chks.empty());
  ASSERT_FALSE(rir->Series(2, &lset, &chks));
  ASSERT_EQ(chks.size(), 1u);
  EXPECT_EQ(chks[0].Ref, packChunkID(2, 0));
  EXPECT_EQ(chks[0].MinTime, 700);
  EXPECT_EQ(rir->Series(99, &lset, &chks), ErrNotFound);
  ASSERT_FALSE((*rh.Index())->Series(3, &lset, &chks));
  EXPECT_TRUE(chks.empty());
  ASSERT_FALSE((*h->Index())->Series(3, &lset, &chks));
  ASSERT_GT(chks.size(), 1u);

  // Every chunk's bytes and count agree, and decode to the samples.
  std::unique_ptr<ChunkReader> cr = *h->Chunks();
  samples got;
  for (const ChunkMeta& m : chks) {
    auto c = cr->Chunk(m.Ref);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(errOf((*c)->Appender()), chunks::ErrReadOnlyChunk);
    auto pool = chunks::NewPool();
    auto copy = pool->Get((*c)->Encoding(), (*c)->Bytes());
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)->NumSamples(), (*c)->NumSamples());
    samples fromBytes = drain(*(*copy)->Iterator());
    EXPECT_EQ(fromBytes, drain(*(*c)->Iterator()));
    got.insert(got.end(), fromBytes.begin(), fromBytes.end());
  }
  EXPECT_EQ(got, many);
  EXPECT_EQ(errOf(cr->Chunk(packChunkID(3, 1000))), ErrNotFound);
  EXPECT_EQ(errOf((*rh.Chunks())->Chunk(chks[0].Ref)), ErrNotFound);  // outside the view

  // A range view starts no lower than the head: a chunk still held below MinTime() is not listed.
  h->Truncate(650);
  auto s2 = h->series.getByID(2);
  ASSERT_NE(s2, nullptr);
  s2->chunks.insert(s2->chunks.begin(), memChunk{nullptr, 100, 200});
  rangeHead low(h.get(), 0, 999);
  ASSERT_FALSE((*low.Index())->Series(2, &lset, &chks));
  ASSERT_EQ(chks.size(), 1u);
  EXPECT_EQ(chks[0].MinTime, 700);
}

// The label tables rebuilt by a collection hold the all-series pair of the postings, which the
// readers do not list as a label; a real value of the empty name (a label set replayed from an old
// log) still is.
TEST(HeadReaders, AllSeriesPairIsNoLabel) {
  struct tc {
    std::string name;
    std::vector<labels::Labels> series;
    std::set<std::vector<std::string>> names;
    std::vector<std::string> emptyNameValues;
  };
  const std::vector<tc> cases = {
      {"no empty name", {FromStrings("a", "1")}, {{"a"}}, {}},
      {"empty name with a value",
       {FromStrings("a", "1"), FromStrings("", "x", "b", "y")},
       {{""}, {"a"}, {"b"}},
       {"x"}},
  };
  for (const tc& c : cases) {
    auto h = newHead(100);
    for (const labels::Labels& l : c.series) {
      auto s = h->getOrCreate(l.Hash(), l).first;
      ASSERT_NE(s, nullptr) << c.name;
      std::lock_guard sl(s->mtx);
      ASSERT_TRUE(s->append(500, 1).ok) << c.name;
    }
    ASSERT_FALSE(commit(*h, FromStrings("a", "gone"), {{0, 0}}));
    h->Truncate(300);
    ASSERT_TRUE(h->values.contains(""));  // the tables were rebuilt from the postings
    std::unique_ptr<IndexReader> ir = *h->Index();
    auto names = ir->LabelIndices();
    ASSERT_TRUE(names.has_value()) << c.name;
    EXPECT_EQ(std::set<std::vector<std::string>>(names->begin(), names->end()), c.names) << c.name;
    auto vals = ir->LabelValues({""});
    ASSERT_TRUE(vals.has_value()) << c.name;
    std::vector<std::string> got;
    for (int i = 0; i < (*vals)->Len(); i++) got.push_back((*(*vals)->At(i))[0]);
    EXPECT_EQ(got, c.emptyNameValues) << c.name;
  }
}

TEST(HeadReaders, EmptyHeadIndexCoversEverything) {
  auto h = newHead(1000);
  const labels::Labels l = FromStrings("a", "1");
  auto s = h->getOrCreate(l.Hash(), l).first;
  s->chunks = {{nullptr, std::numeric_limits<int64_t>::min() + 1, -5}};
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  ASSERT_FALSE((*h->Index())->Series(s->ref, &lset, &chks));
  EXPECT_EQ(chks.size(), 1u);
}

// What the tasks of a concurrency test found wrong.
struct failureLog {
  std::mutex mtx;
  std::vector<std::string> list;
  void add(std::string what) {
    std::lock_guard<std::mutex> l(mtx);
    list.push_back(std::move(what));
  }
};

// Appenders, queriers, chunk readers and truncation together; run under the thread sanitizer.
TEST(HeadConcurrency, AppendsReadsAndTruncationsTogether) {
  auto h = newHead(1000);
  constexpr int kWriters = 4, kSeriesPerWriter = 20, kBatches = 150, kShared = 5;
  ASSERT_FALSE(commit(*h, FromStrings("w", "init"), {{0, 0}}));
  std::atomic<bool> stop{false};
  failureLog failures;
  const auto fail = [&](std::string what) { failures.add(std::move(what)); };
  std::barrier batchStart(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        // In step, so that no writer falls below the lower bound that the others' samples raise.
        batchStart.arrive_and_wait();
        auto app = h->Appender();
        const int64_t t = 10 + b * 10;
        for (int i = 0; i < kSeriesPerWriter; i++) {
          auto r = app->Add(FromStrings("w", std::to_string(w), "i", std::to_string(i)), t, t);
          if (!r) fail("add: " + r.error().message());
        }
        // Label sets every writer adds at once: none may fail as unknown.
        for (int i = 0; i < kShared; i++) {
          Error err = errOf(app->Add(FromStrings("shared", std::to_string(i)), t + w, 1));
          if (platform::Cause(err) == ErrNotFound) fail("shared add: " + err.message());
        }
        if (Error err = app->Commit()) fail("commit: " + err.message());
      }
    });
  }
  // Fresh series appear while collections remove old ones: none may lose a posting or a symbol.
  threads.emplace_back([&] {
    for (int n = 0; !stop.load(); n++) {
      auto app = h->Appender();
      const int64_t t = h->MaxTime();
      Error err =
          errOf(app->Add(FromStrings("fresh", std::to_string(n), "gen", std::to_string(n % 7)), t, 1));
      if (err && err != ErrOutOfBounds) fail("fresh add: " + err.message());
      // A truncation past t between the add and the commit refuses the sample at the commit.
      if (Error cerr = app->Commit(); cerr && platform::Cause(cerr) != ErrOutOfBounds) {
        fail("fresh commit: " + cerr.message());
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto q = NewBlockQuerier(*h, h->MinTime(), h->MaxTime());
      if (!q) continue;
      auto ss = (*q)->Select(Matchers{labels::NewPrefixMatcher("w", "")});
      while (ss->Next()) {
        auto it = ss->At()->Iterator();
        int64_t prev = std::numeric_limits<int64_t>::min();
        while (it->Next()) {
          if (it->At().first <= prev) fail("samples out of order");
          prev = it->At().first;
        }
        if (it->Err()) fail("iterator: " + it->Err().message());
      }
      // A query that meets a series collected since its postings were read fails with "not found"
      // or "series not found" (the contract of the head's readers); anything else is a fault.
      if (Error err = ss->Err();
          err && platform::Cause(err) != ErrNotFound && err.message() != "series not found") {
        fail("select: " + err.message());
      }
      (void)(*q)->Close();
    }
  });
  threads.emplace_back([&] {
    std::unique_ptr<IndexReader> ir = *h->Index();
    std::unique_ptr<ChunkReader> cr = *h->Chunks();
    labels::Labels lset;
    std::vector<ChunkMeta> chks;
    while (!stop.load()) {
      auto p = ir->SortedPostings(*ir->Postings("", ""));
      while (p->Next()) {
        if (ir->Series(p->At(), &lset, &chks)) continue;  // collected meanwhile
        for (const ChunkMeta& m : chks) {
          auto c = cr->Chunk(m.Ref);
          if (!c) continue;
          (void)(*c)->Bytes();
          (void)drain(*(*c)->Iterator());
        }
      }
      (void)ir->Symbols();
      (void)ir->LabelValues({"w"});
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      h->Truncate(std::max<int64_t>(0, h->MaxTime() - 400));
      (void)h->Delete(0, h->MaxTime() - 600, eq("w", "0"));
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < kWriters; w++) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); i++) threads[i].join();
  h->Truncate(h->MaxTime() - 400);
  EXPECT_EQ(failures.list, std::vector<std::string>{});
  // Every writer's last sample is in, and each series' postings appear once.
  const int64_t last = 10 + (kBatches - 1) * 10;
  for (int w = 0; w < kWriters; w++) {
    const std::string name = std::to_string(w);
    auto got = query(*h, last, last, Matchers{labels::NewEqualMatcher("w", name)});
    EXPECT_EQ(got.size(), static_cast<size_t>(kSeriesPerWriter)) << w;
  }
  // The store, the postings and the label tables agree: every live series is listed once, and its
  // labels are in the symbols and the label values.
  auto all = ExpandPostings(*h->postings->get("", "")).first;
  EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), all.size());
  size_t stored = 0;
  for (const auto& m : h->series.hashes) {
    for (const auto& [hash, list] : m.m) stored += list.size();
  }
  EXPECT_EQ(all.size(), stored);
  std::unique_ptr<IndexReader> ir = *h->Index();
  const StringSet syms = *ir->Symbols();
  for (uint64_t ref : all) {
    auto s = h->series.getByID(ref);
    ASSERT_NE(s, nullptr) << ref;
    for (const labels::Label& l : s->lset) {
      EXPECT_TRUE(syms.contains(l.Name) && syms.contains(l.Value)) << l.Name << "=" << l.Value;
      auto vals = ir->LabelValues({l.Name});
      ASSERT_TRUE(vals.has_value());
      bool found = false;
      for (int k = 0; k < (*vals)->Len() && !found; k++) found = (*(*vals)->At(k))[0] == l.Value;
      EXPECT_TRUE(found) << l.Name << "=" << l.Value;
      auto p = ExpandPostings(*h->postings->get(l.Name, l.Value)).first;
      EXPECT_EQ(std::count(p.begin(), p.end(), ref), 1) << l.Name << "=" << l.Value;
    }
  }
}

// Appends by reference while collections drop the series that went idle, and several appenders
// write one series at once: a reference either finds a held series or fails as unknown (and the
// label set is added again), and when everything is done no series is left held. Run under the
// thread sanitizer.
TEST(HeadConcurrency, AddFastAgainstCollections) {
  auto h = newHead(100);
  constexpr int kWriters = 4, kSeries = 12, kRounds = 300;
  ASSERT_FALSE(commit(*h, FromStrings("s", "init"), {{0, 0}}));
  std::atomic<bool> stop{false};
  failureLog failures;
  const auto fail = [&](std::string what) { failures.add(std::move(what)); };
  std::barrier roundStart(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      std::vector<uint64_t> refs(kSeries + 1, 0);
      for (int r = 0; r < kRounds; r++) {
        roundStart.arrive_and_wait();
        auto app = h->Appender();
        const int64_t t = 10 + r * 10;
        // Own series, each idle for two rounds in three (long enough to be collected), and one series
        // that every writer writes at slightly different times.
        for (int i = 0; i <= kSeries; i++) {
          if (i < kSeries && (r + i) % 3 != 0) continue;
          const labels::Labels l =
              i < kSeries ? FromStrings("s", std::to_string(w * kSeries + i)) : FromStrings("s", "shared");
          const int64_t at = i < kSeries ? t : t + w;
          Error err = refs[i] == 0 ? Error::New("no reference") : app->AddFast(refs[i], at, at);
          if (err && (refs[i] == 0 || platform::Cause(err) == ErrNotFound)) {
            auto ref = app->Add(l, at, at);
            err = errOf(ref);
            if (ref) refs[i] = *ref;
          }
          if (err && err != ErrOutOfOrderSample && err != ErrOutOfBounds) fail("add: " + err.message());
        }
        if (Error err = app->Commit()) fail("commit: " + err.message());
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      h->Truncate(std::max<int64_t>(0, h->MaxTime() - 15));
      std::this_thread::yield();
    }
  });
  for (int w = 0; w < kWriters; w++) threads[w].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(failures.list, std::vector<std::string>{});
  EXPECT_GT(value(*h->metrics.seriesRemoved), 0);  // the idle series were collected meanwhile
  for (const auto& m : h->series.hashes) {
    for (const auto& [hash, list] : m.m) {
      for (const auto& s : list) EXPECT_EQ(s->holdState.load(), 0u) << s->lset.String();
    }
  }
  // The last round's samples are all in.
  const int64_t last = 10 + (kRounds - 1) * 10;
  EXPECT_EQ(query(*h, last, last + kWriters, Matchers{labels::NewPrefixMatcher("s", "")}).size(),
            static_cast<size_t>(kWriters * kSeries / 3 + 1));
}

// ---- Faults found in review. ----

// A log that keeps what it is given.
class recordingWAL final : public nopWAL {
 public:
  Error LogSeries(std::span<const RefSeries> s) override {
    std::lock_guard<std::mutex> l(mtx);
    series.insert(series.end(), s.begin(), s.end());
    return Error();
  }
  Error LogSamples(std::span<const RefSample> s) override {
    std::lock_guard<std::mutex> l(mtx);
    for (const RefSample& rs : s) times.push_back(rs.T);
    return Error();
  }
  std::mutex mtx;
  std::vector<RefSeries> series;
  std::vector<int64_t> times;
};

// An appender opened before the head was sealed (or truncated) past some of its samples commits the
// others and refuses those: nothing of them is logged, appended, counted or held.
TEST(HeadAppender, CommitRefusesSamplesBelowASealMadeAfterTheyWereAdded) {
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "sealed");
    auto w = std::make_unique<recordingWAL>();
    recordingWAL* log = w.get();
    auto h = newHead(1000, std::move(w));
    ASSERT_FALSE(commit(*h, FromStrings("a", "first"), {{100, 0}}));
    const double appended = value(*h->metrics.samplesAppended);

    auto app = h->Appender();  // accepts samples from 0 on
    const labels::Labels late = FromStrings("a", "late"), kept = FromStrings("a", "kept");
    ASSERT_TRUE(app->Add(late, 150, 1));
    ASSERT_TRUE(app->Add(kept, 1200, 2));
    if (truncate) {
      h->Truncate(1000);
    } else {
      h->seal(1000);
    }
    // A new appender already refuses below the seal.
    EXPECT_EQ(errOf(h->Appender()->Add(late, 999, 1)), ErrOutOfBounds);

    const Error err = app->Commit();
    EXPECT_EQ(Cause(err), ErrOutOfBounds) << err.message();
    EXPECT_EQ(value(*h->metrics.samplesAppended), appended + 1);
    EXPECT_EQ(log->times, (std::vector<int64_t>{100, 1200}));
    EXPECT_EQ(query(*h, 0, 5000, eq("a", "late")), (std::map<std::string, samples>{}));
    EXPECT_EQ(query(*h, 0, 5000, eq("a", "kept")),
              (std::map<std::string, samples>{{"{a=\"kept\"}", {{1200, 2}}}}));
    const std::shared_ptr<memSeries> s = h->series.getByHash(late.Hash(), late);
    ASSERT_NE(s, nullptr);
    std::lock_guard sl(s->mtx);
    EXPECT_EQ(s->holdState.load(), 0u);
    EXPECT_TRUE(s->chunks.empty());
  }
}

// A seal waits for the commits in progress: whatever a commit stores below the bound is stored by
// the time seal returns, and nothing below it is stored afterwards, although appenders opened before
// the seal commit samples below it all along.
TEST(HeadConcurrency, SealedRangesGetNoLaterSamples) {
  constexpr int kWriters = 4, kRounds = 100;
  auto h = newHead(1000000);
  ASSERT_FALSE(commit(*h, FromStrings("w", "init"), {{0, 0}}));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      const labels::Labels l = FromStrings("w", std::to_string(w));
      for (int64_t t = 1; !stop.load(); t++) {
        auto app = h->Appender();
        if (!app->Add(l, t, 0)) continue;  // below a seal already
        std::this_thread::yield();         // a seal may come between the add and the commit
        (void)app->Commit();
        commits.fetch_add(1);
      }
    });
  }
  const Matchers all = {labels::NewPrefixMatcher("w", "")};
  int64_t prev = 0;
  for (int r = 1; r <= kRounds; r++) {
    const int64_t bound = h->MaxTime();
    h->seal(bound);
    // A late sample lies above the previous seal: an appender opened since then starts there.
    const auto count = [&] {
      size_t n = 0;
      for (const auto& [name, ss] : query(*h, prev, bound - 1, all)) n += ss.size();
      return n;
    };
    const size_t before = count();
    // Let every writer commit a few times more.
    const uint64_t until = commits.load() + 4 * kWriters;
    while (commits.load() < until) std::this_thread::yield();
    EXPECT_EQ(count(), before) << "round " << r;
    prev = bound;
  }
  stop = true;
}

TEST(HeadAppender, FirstSampleAtANegativeTimeLiesInItsOwnWindow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    int64_t t, width, minTime;
  } cases[] = {
      {-1500, 1000, -2000}, {-1000, 1000, -1000}, {-1, 1000, -1000},
      {1500, 1000, 1000},   {-7, 1, -7},          {kMin + 1, 1000, kMin + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto h = newHead(c.width);
    auto app = h->Appender();
    const Result<uint64_t> ref = app->Add(FromStrings("a", "b"), c.t, 1);
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(h->MinTime(), c.minTime);
    EXPECT_EQ(h->MaxTime(), c.t);
    ASSERT_FALSE(app->Commit());
    EXPECT_EQ(query(*h, kMin, 0x7fffffffffffffff, eq("a", "b")),
              (std::map<std::string, samples>{{"{a=\"b\"}", {{c.t, 1}}}}));
  }
  // A later appender takes a sample above the window start, below the first sample.
  auto h = newHead(1000);
  ASSERT_FALSE(commit(*h, FromStrings("a", "b"), {{-1500, 1}}));
  EXPECT_FALSE(commit(*h, FromStrings("a", "c"), {{-1900, 1}}));
}

// A first sample that is refused leaves the time range unset.
TEST(HeadAppender, RefusedFirstSampleFixesNoTimeRange) {
  labels::Labels noName;
  noName.push_back({"", "x"});
  struct {
    const char* name;
    labels::Labels l;
    int64_t t;
    Error cause;
  } cases[] = {
      {"the unset time", FromStrings("a", "b"), std::numeric_limits<int64_t>::min(), ErrOutOfBounds},
      {"an invalid label set", noName, 10, errInvalidLabelSet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = newHead(1000);
    auto app = h->Appender();
    EXPECT_EQ(Cause(errOf(app->Add(c.l, c.t, 1))), c.cause);
    EXPECT_EQ(h->MinTime(), kUnsetTime);
    EXPECT_EQ(h->MaxTime(), kUnsetTime);
    ASSERT_TRUE(app->Add(FromStrings("a", "b"), 5500, 1));
    EXPECT_EQ(h->MinTime(), 5000);
    ASSERT_FALSE(app->Commit());
  }
}

// Sets that are not sorted, repeat a name or have an empty name.
std::vector<std::pair<std::string, labels::Labels>> invalidLabelSets() {
  // Built label by label: the constructors sort.
  const auto raw = [](std::vector<labels::Label> ls) {
    labels::Labels out;
    for (labels::Label& l : ls) out.push_back(std::move(l));
    return out;
  };
  return {
      {"unsorted", raw({{"__name__", "m"}, {"b", "1"}, {"a", "2"}})},
      {"a name twice", raw({{"a", "1"}, {"a", "2"}})},
      {"an empty name", raw({{"", "v"}, {"a", "1"}})},
  };
}

TEST(HeadAppender, RefusesLabelSetsAnIndexCannotHold) {
  auto w = std::make_unique<recordingWAL>();
  recordingWAL* log = w.get();
  auto h = newHead(1000, std::move(w));
  ASSERT_FALSE(commit(*h, FromStrings("a", "ok"), {{100, 0}}));
  const double created = value(*h->metrics.seriesCreated);
  auto app = h->Appender();
  for (const auto& [name, l] : invalidLabelSets()) {
    SCOPED_TRACE(name);
    const Result<uint64_t> ref = app->Add(l, 200, 1);
    ASSERT_FALSE(ref);
    EXPECT_EQ(Cause(ref.error()), errInvalidLabelSet);
    EXPECT_NE(ref.error().message().find(l.String()), std::string::npos) << ref.error().message();
  }
  ASSERT_FALSE(app->Commit());
  EXPECT_EQ(value(*h->metrics.seriesCreated), created);
  EXPECT_EQ(log->series.size(), 1u);
  EXPECT_EQ(log->times, (std::vector<int64_t>{100}));
  // The head can still be read as a block: every series in index order.
  std::unique_ptr<IndexReader> ir = *h->Index();
  auto all = ir->Postings("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(ExpandPostings(*ir->SortedPostings(std::move(*all))).first.size(), 1u);
}

// Replay keeps the logged series whose sets an index holds although appenders refuse them (a name
// twice, an empty name), with their samples; it skips and counts only those no index can hold.
TEST(HeadReplay, KeepsLoggedSetsAnIndexHoldsAndSkipsTheOthers) {
  const auto raw = [](std::vector<labels::Label> ls) {
    labels::Labels out;
    for (labels::Label& l : ls) out.push_back(std::move(l));
    return out;
  };
  struct {
    labels::Labels l;
    bool kept;
  } cases[] = {
      {raw({{"a", "1"}, {"a", "2"}, {"b", "x"}}), true},
      {raw({{"", "x"}, {"b", "y"}}), true},
      {FromStrings("a", "ok"), true},
      {raw({{"__name__", "m"}, {"b", "1"}, {"a", "2"}}), false},  // unsorted
      {raw({{"a", "1"}, {"a", "1"}}), false},                     // one label twice
      {raw({{"", ""}, {"b", "z"}}), false},                       // the all-series key as a label
  };
  std::vector<memoryWAL::batch> entries;
  std::vector<RefSeries> series;
  std::vector<RefSample> samples;
  uint64_t ref = 1;
  for (const auto& c : cases) {
    series.push_back(RefSeries{ref, c.l});
    samples.push_back(RefSample{ref, 10, 1, nullptr});
    ref++;
  }
  entries.emplace_back(series);
  entries.emplace_back(samples);
  auto log = std::make_shared<captureLogger>();
  auto h = newHead(1000, std::make_unique<memoryWAL>(std::move(entries)), log);
  ASSERT_FALSE(h->ReadWAL());
  ref = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l.String());
    const std::shared_ptr<memSeries> s = h->series.getByID(ref++);
    if (!c.kept) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->lset.Equals(c.l));
    std::lock_guard sl(s->mtx);
    ASSERT_EQ(s->chunks.size(), 1u);
    EXPECT_EQ(s->chunks[0].maxTime, 10);
  }
  bool warned = false;
  for (const auto& r : log->records) {
    if (r.size() >= 6 && r[3] == "invalid series references in WAL") warned = r[5] == "3";
  }
  EXPECT_TRUE(warned);
}

// Series are created and deleted for thousands of collections: the tombstones of collected series go
// with them.
TEST(HeadTruncate, CollectionDropsTheTombstonesOfCollectedSeries) {
  constexpr int kCycles = 3000;
  auto h = newHead(10);
  for (int i = 0; i < kCycles; i++) {
    const int64_t t = int64_t{i} * 10;
    ASSERT_FALSE(commit(*h, FromStrings("a", std::to_string(i)), {{t, 1}, {t + 1, 2}}));
    ASSERT_FALSE(h->Delete(t, t, eq("a", std::to_string(i))));
    ASSERT_EQ(h->tombstones()->Get(h->lastSeriesID.load()), (Intervals{{t, t}}));
    h->Truncate(t + 5);
  }
  EXPECT_EQ(value(*h->metrics.series), 0);
  EXPECT_EQ(h->tombstones()->size(), 0u);
}

// Series creation goes on while a collection rebuilds the label tables, and the symbols of a series
// created meanwhile survive the swap.
TEST(HeadTruncate, SeriesCreatedWhileLabelTablesAreRebuiltKeepTheirSymbols) {
  auto h = newHead(100);
  ASSERT_FALSE(commit(*h, FromStrings("a", "old"), {{0, 0}}));
  ASSERT_FALSE(commit(*h, FromStrings("a", "kept"), {{0, 0}, {500, 1}}));
  bool ran = false;
  h->onLabelTablesBuilt = [&] {
    // On the collecting task itself: this waits for the symbol lock if the rebuild holds it.
    ran = h->getOrCreate(7, FromStrings("a", "new", "during", "gc")).second;
  };
  h->Truncate(300);
  h->onLabelTablesBuilt = nullptr;
  ASSERT_TRUE(ran);
  std::unique_ptr<IndexReader> ir = *h->Index();
  EXPECT_EQ(*ir->Symbols(), (StringSet{"", "a", "kept", "new", "during", "gc"}));
  auto vals = ir->LabelValues({"during"});
  ASSERT_TRUE(vals.has_value());
  EXPECT_EQ((*vals)->Len(), 1);
  // The next collection drops that series (it never took a sample), and its symbols with it.
  h->Truncate(400);
  EXPECT_EQ(*(*h->Index())->Symbols(), (StringSet{"", "a", "kept"}));
}

// A collection swaps the cleaned postings in a batch at a time and lets series creation in between:
// midway, some collected series have left their lists and others have not, and a series created then
// (on the collecting task, and on another task throughout) is listed like every live one afterwards.
// Run under TSan.
TEST(HeadTruncate, SeriesCreatedDuringACollectionAreAllListed) {
  constexpr int kOld = 3000;  // one list of its own per series: several batches
  auto h = newHead(1000);
  ASSERT_FALSE(h->ReadWAL());                             // orders the postings, as opening a database does
  std::vector<std::pair<labels::Labels, uint64_t>> made;  // label set and reference
  for (int i = 0; i < kOld; i++) {
    const labels::Labels l = FromStrings("mod", std::to_string(i % 7), "own", std::to_string(i));
    // Even series end before 300 and are collected; odd ones live on.
    ASSERT_FALSE(commit(*h, l, i % 2 == 0 ? samples{{0, 0}} : samples{{0, 0}, {500, 1}}));
    made.emplace_back(l, h->series.getByHash(l.Hash(), l)->ref);
  }
  const auto stillListed = [&] {
    int n = 0;
    for (int i = 0; i < kOld; i += 2) {
      n += !ExpandPostings(*h->postings->get("own", std::to_string(i))).first.empty();
    }
    return n;
  };
  int calls = 0, listedMidway = -1;
  std::mutex madeMtx;
  const auto create = [&](const labels::Labels& l) {
    auto [s, created] = h->getOrCreate(l.Hash(), l);
    ASSERT_TRUE(created);
    std::lock_guard lock(madeMtx);
    made.emplace_back(l, s->ref);
  };
  h->postings->onBatchCleaned = [&] {
    if (++calls != 2) return;
    // The first batch is in, the rest not yet, and the postings lock is free.
    listedMidway = stillListed();
    create(FromStrings("mod", "1", "own", "midway"));
  };
  std::atomic<bool> stop{false};
  std::jthread creator([&] {
    for (int k = 0; !stop.load(); k++)
      create(FromStrings("mod", std::to_string(k % 7), "own", "new-" + std::to_string(k)));
  });
  h->Truncate(300);
  stop = true;
  creator.join();
  h->postings->onBatchCleaned = nullptr;

  EXPECT_GT(listedMidway, 0);
  EXPECT_LT(listedMidway, kOld / 2);
  EXPECT_EQ(stillListed(), 0);
  // Every series the store still holds is listed under each of its labels and the all-series pair,
  // no other one (a series created before the store was collected, without samples, may be gone too).
  std::map<std::pair<std::string, std::string>, std::vector<uint64_t>> want;
  size_t live = 0;
  for (const auto& [l, ref] : made) {
    if (h->series.getByID(ref) == nullptr) continue;
    live++;
    want[{"", ""}].push_back(ref);
    for (const labels::Label& lbl : l) want[{lbl.Name, lbl.Value}].push_back(ref);
  }
  EXPECT_GE(live, size_t{kOld / 2 + 1});
  for (auto& [lbl, refs] : want) {
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(ExpandPostings(*h->postings->get(lbl.first, lbl.second)).first, refs)
        << lbl.first << "=" << lbl.second;
  }
  EXPECT_EQ(h->postings->keys().size(), want.size());
}

}  // namespace
}  // namespace quildra
