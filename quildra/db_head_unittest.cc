// The database persisting and truncating its head while appenders are open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_temp_dir.h"
#include "quildra/compact.h"
#include "quildra/db.h"
#include "quildra/errors.h"
#include "quildra/files.h"
#include "quildra/querier.h"
#include "quildra/wal_format.h"

namespace quildra {
namespace {

using samples = std::vector<std::pair<int64_t, double>>;

Options options() {
  Options o;
  o.WALFlushInterval = std::chrono::nanoseconds(0);
  o.RetentionDuration = 0;
  o.BlockRanges = ExponentialBlockRanges(100, 3, 3);
  return o;
}

std::unique_ptr<DB> open(const std::string& dir) {
  Result<std::unique_ptr<DB>> db = Open(dir, nullptr, nullptr, options());
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// The samples of every series that ms select through q, by label set.
std::map<std::string, samples> selectSeries(Querier& q, const Matchers& ms) {
  std::map<std::string, samples> res;
  std::unique_ptr<SeriesSet> ss = q.Select(ms);
  while (ss->Next()) {
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    samples& got = res[ss->At()->Labels().String()];
    while (it->Next()) got.push_back(it->At());
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
  return res;
}

// The samples of the series {s=name}, from blocks and head.
samples read(DB& db, const std::string& name) {
  samples res;
  Result<std::unique_ptr<Querier>> q = db.Querier(std::numeric_limits<int64_t>::min(), 1 << 20);
  EXPECT_TRUE(q) << q.error().message();
  if (!q) return res;
  for (const auto& [l, ss] : selectSeries(**q, {labels::NewEqualMatcher("s", name)})) {
    res.insert(res.end(), ss.begin(), ss.end());
  }
  EXPECT_FALSE((*q)->Close());
  return res;
}

// An appender opened before a compaction persists (and the head drops) the range of its sample: the
// commit reports the sample as not stored, and no query before or after reopening finds it; the
// other samples of the batch are stored.
TEST(DBHead, CommitIntoAPersistedRangeIsRefusedNotLost) {
  platform::TestTempDir tmp;
  {
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    auto first = db->Appender();
    ASSERT_TRUE(first->Add(labels::FromStrings("s", "base"), 0, 0));
    ASSERT_FALSE(first->Commit());

    auto late = db->Appender();  // accepts samples from 0 on
    ASSERT_TRUE(late->Add(labels::FromStrings("s", "late"), 10, 1));

    for (int64_t t = 50; t <= 400; t += 50) {
      auto app = db->Appender();
      ASSERT_TRUE(app->Add(labels::FromStrings("s", "base"), t, 0));
      ASSERT_FALSE(app->Commit());
    }
    auto [changes, err] = db->compact();
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(db->Head().MinTime(), 10);

    ASSERT_TRUE(late->Add(labels::FromStrings("s", "kept"), 390, 2));
    const Error cerr = late->Commit();
    EXPECT_EQ(Cause(cerr), ErrOutOfBounds) << cerr.message();
    EXPECT_EQ(read(*db, "late"), samples{});
    EXPECT_EQ(read(*db, "kept"), (samples{{390, 2}}));
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(read(*db, "late"), samples{});
  EXPECT_EQ(read(*db, "kept"), (samples{{390, 2}}));
  EXPECT_EQ(read(*db, "base").size(), 9u);
}

// The database takes samples for the empty label set: the head ranges holding it are persisted and
// merged like any other, so compaction is never stuck on it, and its samples survive a reopen.
TEST(DBHead, EmptyLabelSetIsPersistedAndCompacted) {
  platform::TestTempDir tmp;
  {
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    for (int64_t t = 0; t <= 2000; t += 50) {
      auto app = db->Appender();
      ASSERT_TRUE(app->Add(labels::Labels{}, t, 1));
      ASSERT_TRUE(app->Add(labels::FromStrings("s", "base"), t, 0));
      ASSERT_FALSE(app->Commit());
      auto [changes, err] = db->compact();
      ASSERT_FALSE(err) << err.message();
    }
    EXPECT_GT(db->Head().MinTime(), 1000);
    ASSERT_FALSE(db->Blocks().empty());
    EXPECT_GT(db->Blocks()[0]->Meta().Compaction.Level, 1) << "no block was merged";
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  const std::vector<std::shared_ptr<Block>> blocks = db->Blocks();
  ASSERT_FALSE(blocks.empty());
  uint64_t inBlocks = 0;
  for (const std::shared_ptr<Block>& b : blocks) {
    EXPECT_EQ(b->Meta().Stats.NumSeries, 2u);
    inBlocks += b->Meta().Stats.NumSamples;
  }
  // Both series have a sample every 50 ms below the end of the last block.
  const uint64_t persistedTimes = static_cast<uint64_t>((blocks.back()->Meta().MaxTime + 49) / 50);
  EXPECT_EQ(inBlocks, 2 * persistedTimes);
  EXPECT_EQ(read(*db, "base").size(), 41u);
}

// Each (series, time) read from a querier over everything, with how often it was read.
using sampleCounts = std::map<std::pair<std::string, int64_t>, int>;

void countSamples(Querier& q, sampleCounts& out) {
  std::unique_ptr<SeriesSet> ss = q.Select({labels::NewPrefixMatcher("s", "")});
  while (ss->Next()) {
    const std::string name(ss->At()->Labels().Get("s"));
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    while (it->Next()) out[{name, it->At().first}]++;
    EXPECT_FALSE(it->Err()) << it->Err().message();
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
}

// What a querier of db over all time reads.
sampleCounts everySample(DB& db) {
  sampleCounts got;
  Result<std::unique_ptr<Querier>> q =
      db.Querier(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(q) << q.error().message();
  if (!q) return got;
  countSamples(**q, got);
  EXPECT_FALSE((*q)->Close());
  return got;
}

// Every block of dir holds samples of its own range only; gives what the blocks hold together.
sampleCounts blockSamples(const std::string& dir) {
  sampleCounts all;
  Result<std::vector<std::string>> dirs = blockDirs(dir);
  EXPECT_TRUE(dirs) << dirs.error().message();
  if (!dirs) return all;
  for (const std::string& d : *dirs) {
    Result<std::shared_ptr<Block>> b = OpenBlock(d, nullptr);
    EXPECT_TRUE(b) << b.error().message();
    if (!b) continue;
    const BlockMeta m = (*b)->Meta();
    Result<std::unique_ptr<Querier>> q =
        NewBlockQuerier(**b, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(q) << q.error().message();
    if (q) {
      sampleCounts in;
      countSamples(**q, in);
      for (const auto& [k, n] : in) {
        EXPECT_TRUE(m.MinTime <= k.second && k.second < m.MaxTime)
            << d << " [" << m.MinTime << ", " << m.MaxTime << ") holds " << k.first << "@" << k.second;
        all[k] += n;
      }
      EXPECT_FALSE((*q)->Close());
    }
    EXPECT_FALSE((*b)->Close());
  }
  return all;
}

// Whether got holds every committed sample exactly once and nothing else.
void expectEachOnce(const sampleCounts& got, const std::set<std::pair<std::string, int64_t>>& committed,
                    const std::string& where) {
  int twice = 0, extra = 0, missing = 0;
  for (const auto& [k, n] : got) {
    if (n > 1) twice++;
    if (!committed.contains(k)) extra++;
  }
  for (const auto& k : committed) {
    if (!got.contains(k)) missing++;
  }
  EXPECT_EQ(twice, 0) << where << ": samples read more than once";
  EXPECT_EQ(extra, 0) << where << ": samples never committed";
  EXPECT_EQ(missing, 0) << where << ": committed samples lost";
}

// Commits above the range being persisted race the persisting and snapshots. Sparse series take one
// sample per range each, so their open chunks reach across many ranges: once a range is sealed for
// persisting (the writer waits for that, and goes on when it is late), they take their next sample,
// above the range, some commits later. Dense series take a sample in every commit, above the end of
// any snapshot being written. Every block holds samples of its own range only, and each committed
// sample is read exactly once, before and after a reopen; each snapshot holds no sample twice and
// none that was not committed.
TEST(DBHead, CommitsAboveAPersistedRangeAreStoredOnce) {
  platform::TestTempDir tmp;
  constexpr int kSparse = 400;
  constexpr int kDense = 50;
  // Commits after the seal before the sparse one, varied from range to range (writing a range
  // begins a few milliseconds after its seal).
  constexpr int64_t kMinDelay = 10;
  constexpr int64_t kDelays = 80;
  constexpr int64_t kWidth = 100;  // the smallest block range (options())
  constexpr int64_t kFirst = kWidth / 2 + 2;  // the phase of the first sparse commit
  constexpr int64_t kEnd = 40 * kWidth;
  const labels::Labels driver = labels::FromStrings("s", "driver");
  std::vector<labels::Labels> sparse;
  for (int i = 0; i < kSparse; i++) sparse.push_back(labels::FromStrings("s", std::to_string(i)));
  // Dense series take a sample in every commit: while a snapshot writes the head (sealing nothing),
  // their open chunks take samples above its end.
  std::vector<labels::Labels> dense;
  for (int i = 0; i < kDense; i++) dense.push_back(labels::FromStrings("s", "d" + std::to_string(i)));
  std::set<std::pair<std::string, int64_t>> committed;
  std::vector<std::string> snaps;
  {
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      int64_t sparseAt = kFirst;
      for (int64_t t = 0; t < kEnd; t++) {
        const int64_t phase = t % kWidth, start = t - phase;
        if (phase == kFirst && start >= 2 * kWidth) {
          // The range before this one is being persisted (or soon will be).
          for (int spins = 0; spins < 1000000 && db->Head().commitFloor.load() < start; spins++) {
            std::this_thread::yield();
          }
          if (sparseAt < t) sparseAt = t + kMinDelay + (start / kWidth) * 7 % kDelays;
        }
        auto app = db->Appender();
        std::vector<const labels::Labels*> batch = {&driver};
        for (const labels::Labels& l : dense) batch.push_back(&l);
        if (t == sparseAt) {
          for (const labels::Labels& l : sparse) batch.push_back(&l);
        }
        for (const labels::Labels* l : batch) EXPECT_TRUE(app->Add(*l, t, static_cast<double>(t)));
        const Error err = app->Commit();
        EXPECT_FALSE(err) << err.message();
        if (err) continue;
        for (const labels::Labels* l : batch) committed.insert({std::string(l->Get("s")), t});
      }
      done = true;
    });
    for (int round = 0; !done; round++) {
      auto [changes, err] = db->compact();
      EXPECT_FALSE(err) << err.message();
      if (round % 4 == 0 && snaps.size() < 12) {
        snaps.push_back(tmp.Join("snap" + std::to_string(round)));
        EXPECT_FALSE(db->Snapshot(snaps.back()));
      }
    }
    writer.join();
    auto [changes, err] = db->compact();
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(db->Blocks().size(), 3u);

    expectEachOnce(everySample(*db), committed, "before reopen");
    ASSERT_FALSE(db->Close());
  }
  // Blocks and snapshots read on their own: each sample of a block lies in its range.
  blockSamples(tmp.path());
  for (const std::string& snap : snaps) {
    SCOPED_TRACE(snap);
    for (const auto& [k, n] : blockSamples(snap)) {
      EXPECT_EQ(n, 1) << k.first << "@" << k.second;
      EXPECT_TRUE(committed.contains(k)) << k.first << "@" << k.second;
    }
  }
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  expectEachOnce(everySample(*db), committed, "after reopen");
}

// An appender taken before Close fails once Close has begun, with ErrClosing, and stores nothing.
TEST(DBHead, AppenderTakenBeforeCloseFailsWithErrClosing) {
  platform::TestTempDir tmp;
  {
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    std::unique_ptr<Appender> used = db->Appender();
    const Result<uint64_t> ref = used->Add(labels::FromStrings("s", "before"), 10, 1);
    ASSERT_TRUE(ref);
    std::unique_ptr<Appender> unused = db->Appender();
    ASSERT_FALSE(db->Close());

    const Result<uint64_t> add = used->Add(labels::FromStrings("s", "after"), 20, 1);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error(), ErrClosing);
    EXPECT_EQ(used->AddFast(*ref, 30, 1), ErrClosing);
    EXPECT_EQ(used->Commit(), ErrClosing);
    const Result<uint64_t> add2 = unused->Add(labels::FromStrings("s", "after"), 20, 1);
    ASSERT_FALSE(add2);
    EXPECT_EQ(add2.error(), ErrClosing);
    EXPECT_EQ(unused->Commit(), ErrClosing);
  }
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(read(*db, "before"), samples{});
  EXPECT_EQ(read(*db, "after"), samples{});
}

// Commits race Close: every commit that succeeded is read back after a reopen, and a commit that
// failed fails with ErrClosing (Close had begun) or an error of the closing log. Rounds of writers
// that each commit one sample at a time until a commit fails.
TEST(DBHead, CommitsRacingCloseAreKeptWhenAcknowledged) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::TestTempDir tmp;
    std::vector<std::vector<int64_t>> acked(kWriters);
    std::vector<std::string> failures(kWriters);
    {
      // Ranges so wide that a writer that falls behind the others stays in the appendable window.
      Options o = options();
      o.BlockRanges = ExponentialBlockRanges(int64_t{1} << 40, 3, 3);
      Result<std::unique_ptr<DB>> opened = Open(tmp.path(), nullptr, nullptr, o);
      ASSERT_TRUE(opened) << opened.error().message();
      std::unique_ptr<DB> db = std::move(*opened);
      std::atomic<int> started{0};
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
          const labels::Labels l = labels::FromStrings("s", std::to_string(w));
          for (int64_t t = 0;; t++) {
            auto app = db->Appender();
            const Result<uint64_t> ref = app->Add(l, t, static_cast<double>(t));
            if (!ref) {
              failures[w] = "add: " + ref.error().message();
              if (t <= 10) started++;
              return;
            }
            if (Error err = app->Commit()) {
              failures[w] = "commit: " + err.message();
              if (t <= 10) started++;
              return;
            }
            acked[w].push_back(t);
            if (t == 10) started++;
          }
        });
      }
      while (started.load() < kWriters) std::this_thread::yield();
      for (int i = 0; i < round * 50; i++) std::this_thread::yield();
      ASSERT_FALSE(db->Close());
    }
    for (int w = 0; w < kWriters; w++) {
      EXPECT_TRUE(failures[w] == "add: " + ErrClosing.message() || failures[w] == "commit: " + ErrClosing.message())
          << failures[w];
    }
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    for (int w = 0; w < kWriters; w++) {
      samples want;
      for (int64_t t : acked[w]) want.push_back({t, static_cast<double>(t)});
      const samples got = read(*db, std::to_string(w));
      // What a failed commit wrote may be there too; each acknowledged sample must be.
      EXPECT_GE(got.size(), want.size()) << w;
      EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end())) << w;
    }
  }
}

// The series and samples that a querier over everything selects by the label b, in order.
std::vector<std::pair<labels::Labels, samples>> readByB(Querier& q) {
  std::vector<std::pair<labels::Labels, samples>> res;
  std::unique_ptr<SeriesSet> ss = q.Select({labels::NewPrefixMatcher("b", "")});
  while (ss->Next()) {
    samples got;
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    while (it->Next()) got.push_back(it->At());
    EXPECT_FALSE(it->Err()) << it->Err().message();
    res.emplace_back(ss->At()->Labels(), std::move(got));
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
  return res;
}

// Writes a log of one segment into dir/wal: a series record of series, then a samples record of smp.
void writeLog(const std::string& dir, const std::vector<RefSeries>& series, const std::vector<RefSample>& smp) {
  const std::string wal = platform::JoinPath(dir, "wal");
  ASSERT_FALSE(platform::MkdirAll(wal, 0777));
  const auto header = segmentHeader();
  std::string segment(header.begin(), header.end());
  walByteBuffer b;
  encodeSeries(&b, series);
  std::vector<uint8_t> e = b.bytes();
  segment.append(e.begin(), e.end());
  b.reset();
  encodeSamples(&b, smp);
  e = b.bytes();
  segment.append(e.begin(), e.end());
  ASSERT_FALSE(platform::WriteFile(platform::JoinPath(wal, "000001"), segment));
}

// Logs written before appenders refused them hold series whose label sets repeat a name or have an
// empty name. The index holds such sets, so replay keeps them with their samples, and they are
// persisted and read back from blocks like any other; only sets an index cannot hold (a label
// twice, a label that is the all-series key) are skipped. Appenders go on refusing all of them.
TEST(DBHead, ReplayKeepsLoggedSeriesThatAppendersRefuse) {
  const auto raw = [](std::vector<labels::Label> ls) {
    labels::Labels out;
    for (labels::Label& l : ls) out.push_back(std::move(l));
    return out;
  };
  const labels::Labels nameTwice = raw({{"a", "1"}, {"a", "2"}, {"b", "x"}});
  const labels::Labels emptyName = raw({{"", "x"}, {"b", "y"}});
  const labels::Labels plain = labels::FromStrings("b", "z");
  const std::vector<RefSeries> series = {
      {1, nameTwice},
      {2, emptyName},
      {3, raw({{"a", "1"}, {"a", "1"}, {"b", "w"}})},  // one label twice: no index holds it
      {4, raw({{"", ""}, {"b", "v"}})},                // the all-series key as a label
      {5, plain},
  };
  std::vector<RefSample> logged;
  samples want;
  for (int64_t t = 0; t <= 400; t += 10) {
    for (uint64_t ref = 1; ref <= 5; ref++) logged.push_back(RefSample{ref, t, static_cast<double>(t), nullptr});
    want.push_back({t, static_cast<double>(t)});
  }
  platform::TestTempDir tmp;
  writeLog(tmp.path(), series, logged);

  const std::vector<std::pair<labels::Labels, samples>> expected = {
      {emptyName, want}, {nameTwice, want}, {plain, want}};
  {
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    Result<std::unique_ptr<Querier>> q = db->Querier(std::numeric_limits<int64_t>::min(), 1 << 20);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(readByB(**q), expected) << "from the replayed head";
    EXPECT_FALSE((*q)->Close());

    auto app = db->Appender();
    for (const labels::Labels& l : {nameTwice, emptyName}) {
      const Result<uint64_t> ref = app->Add(l, 500, 1);
      ASSERT_FALSE(ref) << l.String();
      EXPECT_EQ(Cause(ref.error()), errInvalidLabelSet);
    }
    ASSERT_FALSE(app->Rollback());

    auto [changes, err] = db->compact();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(db->Blocks().empty());
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  const std::vector<std::shared_ptr<Block>> blocks = db->Blocks();
  ASSERT_FALSE(blocks.empty());
  Result<std::unique_ptr<Querier>> bq = NewBlockQuerier(*blocks.front(), std::numeric_limits<int64_t>::min(),
                                                       std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(bq) << bq.error().message();
  const std::vector<std::pair<labels::Labels, samples>> inBlock = readByB(**bq);
  EXPECT_FALSE((*bq)->Close());
  ASSERT_EQ(inBlock.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(inBlock[i].first, expected[i].first);
    EXPECT_FALSE(inBlock[i].second.empty()) << inBlock[i].first.String();
  }
  // Label values of an index that holds such sets.
  Result<std::unique_ptr<IndexReader>> ir = blocks.front()->Index();
  ASSERT_TRUE(ir) << ir.error().message();
  Result<std::unique_ptr<Postings>> p = (*ir)->Postings("a", "2");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ExpandPostings(**p).first.size(), 1u);
  EXPECT_FALSE((*ir)->Close());

  Result<std::unique_ptr<Querier>> q = db->Querier(std::numeric_limits<int64_t>::min(), 1 << 20);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(readByB(**q), expected) << "from blocks and head after reopen";
  EXPECT_FALSE((*q)->Close());
}

// A logged set that repeats a name keeps the order of its equal names through replay, log
// truncation and restarts: the order is part of the series' identity, so a set read back with its
// equal names swapped would be a second series beside the one its blocks hold. Sets longer than a
// handful of labels are where an unstable sort swaps them.
TEST(DBHead, ReplayKeepsTheOrderOfRepeatedNames) {
  labels::Labels logged;
  logged.push_back({"a", "1"});
  logged.push_back({"a", "2"});
  for (char c = 'b'; c < 'b' + 18; c++) logged.push_back({std::string(1, c), "x"});
  std::vector<RefSample> smp;
  samples want;
  for (int64_t t = 0; t <= 400; t += 10) {
    smp.push_back(RefSample{1, t, static_cast<double>(t), nullptr});
    want.push_back({t, static_cast<double>(t)});
  }
  platform::TestTempDir tmp;
  writeLog(tmp.path(), {{1, logged}}, smp);

  for (int open_ = 0; open_ < 3; open_++) {
    SCOPED_TRACE("open " + std::to_string(open_));
    std::unique_ptr<DB> db = open(tmp.path());
    ASSERT_NE(db, nullptr);
    Result<std::unique_ptr<Querier>> q = db->Querier(std::numeric_limits<int64_t>::min(), 1 << 20);
    ASSERT_TRUE(q) << q.error().message();
    const std::vector<std::pair<labels::Labels, samples>> got = readByB(**q);
    EXPECT_FALSE((*q)->Close());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.String(), logged.String());
    EXPECT_EQ(got[0].second, want);
    // Persists the older ranges and truncates the log, which logs the set again from the head.
    auto [changes, err] = db->compact();
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(db->Close());
  }
}

// What one reader answers about the empty label name: its label names, the values of "", and the
// samples that the prefix matcher {""=~""} selects, by series.
struct emptyNameView {
  std::set<std::vector<std::string>> names;
  std::vector<std::string> values;
  std::map<std::string, samples> selected;
  friend bool operator==(const emptyNameView&, const emptyNameView&) = default;
  friend void PrintTo(const emptyNameView& v, std::ostream* os) {
    *os << v.names.size() << " names, values " << testing::PrintToString(v.values) << ", selected "
        << testing::PrintToString(v.selected);
  }
};

emptyNameView emptyNameOf(BlockReader& b) {
  emptyNameView v;
  Result<std::unique_ptr<IndexReader>> ir = b.Index();
  EXPECT_TRUE(ir) << ir.error().message();
  if (!ir) return v;
  auto names = (*ir)->LabelIndices();
  EXPECT_TRUE(names) << names.error().message();
  if (names) v.names.insert(names->begin(), names->end());
  EXPECT_FALSE((*ir)->Close());
  auto q = NewBlockQuerier(b, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(q) << q.error().message();
  if (!q) return v;
  auto vals = (*q)->LabelValues("");
  EXPECT_TRUE(vals) << vals.error().message();
  if (vals) v.values = *vals;
  v.selected = selectSeries(**q, {labels::NewPrefixMatcher("", "")});
  EXPECT_FALSE((*q)->Close());
  return v;
}

// The all-series pair of the postings is no label: after a persist and a head collection, the
// empty label name means the same in the head as in the blocks (no such name, no values, nothing
// selected), for the database's queries and for its deletions.
TEST(DBHead, EmptyLabelNameMeansTheSameInHeadAndBlocks) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  for (int64_t t = 0; t < 300; t++) {
    auto app = db->Appender();
    for (const char* s : {"a", "b"}) ASSERT_TRUE(app->Add(labels::FromStrings("s", s), t, 1));
    ASSERT_FALSE(app->Commit());
  }
  auto [changes, err] = db->compact();
  ASSERT_FALSE(err) << err.message();
  const std::vector<std::shared_ptr<Block>> blocks = db->Blocks();
  ASSERT_FALSE(blocks.empty());
  ASSERT_GT(db->Head().MinTime(), 0);  // truncated, so the head's label tables were rebuilt

  const emptyNameView none{{{"s"}}, {}, {}};
  EXPECT_EQ(emptyNameOf(db->Head()), none);
  for (const std::shared_ptr<Block>& b : blocks) EXPECT_EQ(emptyNameOf(*b), none);

  Result<std::unique_ptr<Querier>> q =
      db->Querier(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(q) << q.error().message();
  auto vals = (*q)->LabelValues("");
  ASSERT_TRUE(vals) << vals.error().message();
  EXPECT_EQ(*vals, std::vector<std::string>{});
  EXPECT_EQ(selectSeries(**q, {labels::NewPrefixMatcher("", "")}), (std::map<std::string, samples>{}));
  EXPECT_FALSE((*q)->Close());

  ASSERT_FALSE(db->Delete(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          {labels::NewPrefixMatcher("", "")}));
  for (const char* s : {"a", "b"}) EXPECT_EQ(read(*db, s).size(), 300u) << s;
}

// A real label of empty name (replayed from an old log) means the same in the head as in a block:
// the same label names, values of "" and series selected by {""=~""}, before and after the head's
// label tables are rebuilt by a collection.
TEST(DBHead, ReplayedEmptyLabelNameMeansTheSameInHeadAndBlocks) {
  labels::Labels emptyName;
  emptyName.push_back({"", "x"});
  emptyName.push_back({"b", "y"});
  const std::vector<RefSeries> series = {{1, emptyName}, {2, labels::FromStrings("b", "z")}};
  std::vector<RefSample> smp;
  for (int64_t t = 0; t <= 400; t += 10) {
    for (uint64_t ref = 1; ref <= 2; ref++) smp.push_back(RefSample{ref, t, static_cast<double>(t), nullptr});
  }
  platform::TestTempDir tmp;
  writeLog(tmp.path(), series, smp);

  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  // The series selected, without their samples (head and blocks hold different times).
  const auto shape = [](emptyNameView v) {
    for (auto& [l, ss] : v.selected) ss.clear();
    return v;
  };
  const emptyNameView want = shape({{{""}, {"b"}}, {"x"}, {{emptyName.String(), {}}}});
  EXPECT_EQ(shape(emptyNameOf(db->Head())), want) << "replayed head";
  auto [changes, err] = db->compact();
  ASSERT_FALSE(err) << err.message();
  ASSERT_GT(db->Head().MinTime(), 0);
  EXPECT_EQ(shape(emptyNameOf(db->Head())), want) << "head after a collection";
  const std::vector<std::shared_ptr<Block>> blocks = db->Blocks();
  ASSERT_FALSE(blocks.empty());
  for (const std::shared_ptr<Block>& blk : blocks) EXPECT_EQ(shape(emptyNameOf(*blk)), want) << "block";
}

// Collections clean the postings a batch at a time while appenders create series (new ones, and
// ones with the labels of series being collected), append, query, list label values and delete; the
// collecting task pauses at every batch boundary so that the others meet each one. No query fails,
// and every committed sample is read exactly once at the end. Run under TSan.
TEST(DBHead, CallsRacingABatchedCollectionSeeWholeLists) {
  constexpr int kSeries = 1500;  // several batches of lists
  constexpr int64_t kEnd = 1200;
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = open(tmp.path());
  ASSERT_NE(db, nullptr);
  const auto lset = [](int i) {
    return labels::FromStrings("mod", std::to_string(i % 7), "s", std::to_string(i));
  };
  std::set<std::pair<std::string, int64_t>> committed;
  // Even series take samples in one range of three: they are collected and come back, again and again.
  const auto live = [](int i, int64_t t) { return i % 2 == 1 || (t / 100) % 3 == 0; };
  std::atomic<int> boundaries{0};
  db->Head().postings->onBatchCleaned = [&] {
    boundaries++;
    for (int i = 0; i < 200; i++) std::this_thread::yield();
  };
  std::atomic<bool> done{false};
  std::atomic<int> queryErrors{0};
  std::jthread reader([&] {
    while (!done.load()) {
      Result<std::unique_ptr<Querier>> q =
          db->Querier(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!q) {
        queryErrors++;
        continue;
      }
      if (!(*q)->LabelValues("s")) queryErrors++;
      std::unique_ptr<SeriesSet> ss = (*q)->Select({labels::NewEqualMatcher("mod", "3")});
      while (ss->Next()) {
        std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
        while (it->Next()) {
        }
        if (it->Err()) queryErrors++;
      }
      if (ss->Err()) queryErrors++;
      (void)(*q)->Close();
      // A series of its own, deleted over and over: its lists change under the collection too.
      if (db->Delete(0, kEnd, {labels::NewEqualMatcher("s", "deleted")})) queryErrors++;
    }
  });
  for (int64_t t = 0; t < kEnd; t++) {
    auto app = db->Appender();
    std::vector<labels::Labels> batch;
    for (int i = 0; i < kSeries; i++) {
      if (live(i, t) && (t % 10 == 0 || i % 50 == 1)) batch.push_back(lset(i));
    }
    batch.push_back(labels::FromStrings("s", "deleted"));
    for (const labels::Labels& l : batch) ASSERT_TRUE(app->Add(l, t, static_cast<double>(t)));
    ASSERT_FALSE(app->Commit());
    for (const labels::Labels& l : batch) {
      if (l.Get("s") != "deleted") committed.insert({std::string(l.Get("s")), t});
    }
    if (t % 100 == 99) {
      auto [changes, err] = db->compact();
      ASSERT_FALSE(err) << err.message();
    }
  }
  done = true;
  reader.join();
  db->Head().postings->onBatchCleaned = nullptr;
  EXPECT_EQ(queryErrors.load(), 0);
  EXPECT_GT(boundaries.load(), 4);
  sampleCounts got = everySample(*db);
  std::erase_if(got, [](const auto& kv) { return kv.first.first == "deleted"; });
  expectEachOnce(got, committed, "after the collections");
}

}  // namespace
}  // namespace quildra
