#include "quildra/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "platform/test_temp_dir.h"
#include "platform/ulid.h"
#include "quildra/block_testutil.h"
#include "quildra/files.h"
#include "quildra/head_series.h"
#include "velmora/registry.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEnd = int64_t{1} << 50;  // beyond every time the tests write

// Series label text -> samples (time, value) in the order read.
using model = std::map<std::string, std::vector<std::pair<int64_t, double>>>;

Options smallOptions(int64_t width = 100) {
  Options o;
  o.WALFlushInterval = 0s;
  o.RetentionDuration = 0;
  o.BlockRanges = ExponentialBlockRanges(width, 3, 3);
  return o;
}

std::unique_ptr<DB> mustOpen(const std::string& dir, std::optional<Options> opts,
                             velmora::Registerer* r = nullptr) {
  Result<std::unique_ptr<DB>> db = Open(dir, nullptr, r, std::move(opts));
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

labels::Labels seriesLabels(int i) { return labels::FromStrings("job", "db", "s", std::to_string(i)); }

// Commits the samples (t, t) of every series at each time, one batch per time; records them in m.
void appendAll(DB& db, int numSeries, const std::vector<int64_t>& times, model* m) {
  for (int64_t t : times) {
    std::unique_ptr<Appender> app = db.Appender();
    for (int i = 0; i < numSeries; i++) {
      Result<uint64_t> ref = app->Add(seriesLabels(i), t, static_cast<double>(t));
      ASSERT_TRUE(ref) << ref.error().message() << " at " << t;
      if (m != nullptr) (*m)[seriesLabels(i).String()].push_back({t, static_cast<double>(t)});
    }
    ASSERT_FALSE(app->Commit());
  }
}

std::vector<int64_t> timesFrom(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> ts;
  for (int64_t t = from; t < to; t += step) ts.push_back(t);
  return ts;
}

model readAll(Querier& q, const Matchers& ms = {labels::NewEqualMatcher("job", "db")}) {
  model res;
  std::unique_ptr<SeriesSet> ss = q.Select(ms);
  while (ss->Next()) {
    auto& list = res[ss->At()->Labels().String()];
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    while (it->Next()) list.push_back(it->At());
    EXPECT_FALSE(it->Err()) << it->Err().message();
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
  return res;
}

model queryAll(DB& db, int64_t mint = 0, int64_t maxt = kEnd) {
  Result<std::unique_ptr<Querier>> q = db.Querier(mint, maxt);
  EXPECT_TRUE(q) << q.error().message();
  if (!q) return {};
  model res = readAll(**q);
  EXPECT_FALSE((*q)->Close());
  return res;
}

void compactOK(DB& db) {
  auto [changes, err] = db.compact();
  ASSERT_FALSE(err) << err.message();
}

// Every block's range holds only its own samples and the list does not overlap.
void expectDisjointBlocks(DB& db) {
  std::vector<std::shared_ptr<Block>> bs = db.Blocks();
  for (size_t i = 1; i < bs.size(); i++) {
    EXPECT_LE(bs[i - 1]->Meta().MaxTime, bs[i]->Meta().MinTime);
  }
}

// ---- The lock file ----

TEST(DBLockTest, SecondOpenOfOneDirectoryFails) {
  platform::TestTempDir tmp;
  const std::string dir = tmp.Join("db");
  std::unique_ptr<DB> db = mustOpen(dir, smallOptions());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(platform::ReadFile(platform::JoinPath(dir, kLockFilename)).value_or(""),
            std::to_string(getpid()) + "\n");

  Result<std::unique_ptr<DB>> second = Open(dir, nullptr, nullptr, smallOptions());
  ASSERT_FALSE(second);
  Result<std::string> abs = platform::AbsPath(dir);
  EXPECT_EQ(second.error().message(),
            "open DB in " + dir + ": lock " + *abs + "/lock: Resource temporarily unavailable");

  ASSERT_FALSE(db->Close());
  EXPECT_EQ(platform::Exists(platform::JoinPath(dir, kLockFilename)).value_or(true), false);
  EXPECT_NE(mustOpen(dir, smallOptions()), nullptr);
}

TEST(DBLockTest, StaleLockFileIsTakenOver) {
  platform::TestTempDir tmp;
  ASSERT_FALSE(platform::WriteFile(tmp.Join(kLockFilename), "4194303\n"));
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(platform::ReadFile(tmp.Join(kLockFilename)).value_or(""), std::to_string(getpid()) + "\n");
}

TEST(DBLockTest, NoLockfileTakesNoLock) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.NoLockfile = true;
  std::unique_ptr<DB> a = mustOpen(tmp.path(), o);
  std::unique_ptr<DB> b = mustOpen(tmp.path(), o);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(platform::Exists(tmp.Join(kLockFilename)).value_or(true), false);
  EXPECT_FALSE(a->Close());
}

TEST(DBLockTest, FailedOpenReleasesTheLock) {
  platform::TestTempDir tmp;
  // A file where the log's directory belongs makes opening the log fail.
  ASSERT_FALSE(platform::WriteFile(tmp.Join("wal"), "x"));
  std::shared_ptr<velmora::Registry> reg = velmora::NewRegistry();
  Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, reg.get(), smallOptions());
  ASSERT_FALSE(db);
  EXPECT_EQ(platform::Exists(tmp.Join(kLockFilename)).value_or(true), false);
  // Nor are its metrics left registered: opening again with the same registry succeeds.
  EXPECT_TRUE(reg->Gather().families.empty());
  ASSERT_FALSE(platform::Remove(tmp.Join("wal")));
  EXPECT_NE(mustOpen(tmp.path(), smallOptions(), reg.get()), nullptr);
}

TEST(DBOpenTest, BadOptionsFail) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.BlockRanges.clear();
  Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, nullptr, o);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "create leveled compactor: at least one range must be provided");
}

TEST(DBOpenTest, DefaultOptions) {
  EXPECT_EQ(DefaultOptions.WALFlushInterval, 5s);
  EXPECT_EQ(DefaultOptions.RetentionDuration, 1296000000u);
  EXPECT_EQ(DefaultOptions.BlockRanges, (std::vector<int64_t>{7200000, 36000000, 180000000}));
  EXPECT_FALSE(DefaultOptions.NoLockfile);
}

// ---- Durability and compaction ----

TEST(DBTest, ReopenAfterCloseKeepsEveryCommittedSample) {
  platform::TestTempDir tmp;
  model want;
  {
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
    appendAll(*db, 4, timesFrom(0, 1500, 7), &want);
    compactOK(*db);
    appendAll(*db, 4, timesFrom(1500, 1600, 3), &want);
    EXPECT_EQ(queryAll(*db), want);
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  EXPECT_FALSE(db->Blocks().empty());
  EXPECT_EQ(queryAll(*db), want);
}

TEST(DBTest, CompactionPersistsHeadRangesAndMergesLevels) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 3, timesFrom(0, 2000, 5), &want);
  compactOK(*db);

  std::vector<std::shared_ptr<Block>> bs = db->Blocks();
  ASSERT_FALSE(bs.empty());
  int maxLevel = 0;
  for (const auto& b : bs) maxLevel = std::max(maxLevel, b->Meta().Compaction.Level);
  EXPECT_GE(maxLevel, 2);
  expectDisjointBlocks(*db);
  // The head starts where the blocks end and spans at most one and a half ranges.
  EXPECT_EQ(db->Head().MinTime(), bs.back()->Meta().MaxTime);
  EXPECT_LE(db->Head().MaxTime() - db->Head().MinTime(), 150);
  // Only the loaded blocks are left on disk.
  EXPECT_EQ(blockDirs(tmp.path()).value_or(std::vector<std::string>{}).size(), bs.size());

  EXPECT_EQ(queryAll(*db), want);
  // Ranges inside one block, across block boundaries and into the head.
  for (auto [mint, maxt] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {95, 105}, {100, 100}, {250, 1990}}) {
    model cut;
    for (const auto& [k, v] : want) {
      for (auto s : v) {
        if (s.first >= mint && s.first <= maxt) cut[k].push_back(s);
      }
    }
    EXPECT_EQ(queryAll(*db, mint, maxt), cut) << mint << ".." << maxt;
  }
}

// Sparse series keep fewer samples per chunk than a chunk is cut at, so their chunks straddle the
// persisted ranges' bounds.
TEST(DBTest, SamplesAtBlockBoundariesAreStoredOnce) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 2, {0, 50, 99, 100, 101, 150, 199, 200, 201, 299, 300, 400, 500}, &want);
  compactOK(*db);
  ASSERT_FALSE(db->Blocks().empty());
  uint64_t inBlocks = 0;
  for (const auto& b : db->Blocks()) inBlocks += b->Meta().Stats.NumSamples;
  model got = queryAll(*db);
  EXPECT_EQ(got, want);

  uint64_t inHead = 0;
  for (const auto& [k, v] : got) {
    for (auto s : v) inHead += s.first >= db->Head().MinTime() ? 1 : 0;
  }
  EXPECT_EQ(inBlocks + inHead, 2u * 13u);
}

TEST(DBTest, EmptyHeadRangesWriteNoBlock) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 1, {10, 20, 1000}, &want);
  compactOK(*db);
  std::vector<std::shared_ptr<Block>> bs = db->Blocks();
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0]->Meta().MinTime, 0);
  EXPECT_EQ(bs[0]->Meta().MaxTime, 100);
  EXPECT_EQ(db->Head().MinTime(), 900);
  EXPECT_EQ(queryAll(*db), want);
}

TEST(DBTest, NegativeTimesArePersistedToo) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 1, timesFrom(-200, 100, 10), &want);
  compactOK(*db);
  EXPECT_FALSE(db->Blocks().empty());
  EXPECT_EQ(queryAll(*db, -1000, kEnd), want);
}

TEST(DBTest, DeletionsReachBlocksAndHead) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 2, timesFrom(0, 400, 10), &want);
  compactOK(*db);
  ASSERT_FALSE(db->Blocks().empty());
  ASSERT_FALSE(db->Delete(50, 350, {labels::NewEqualMatcher("s", "1")}));
  auto& s1 = want[seriesLabels(1).String()];
  std::erase_if(s1, [](auto s) { return s.first >= 50 && s.first <= 350; });
  EXPECT_EQ(queryAll(*db), want);
  // Deletions survive persisting and reopening.
  appendAll(*db, 2, timesFrom(400, 600, 10), &want);
  compactOK(*db);
  ASSERT_FALSE(db->Close());
  db = mustOpen(tmp.path(), smallOptions());
  EXPECT_EQ(queryAll(*db), want);
}

// What an interrupted compaction leaves: the merged block beside its sources, and half-written or
// half-removed directories.
TEST(DBTest, LeftoversOfAnInterruptedCompactionAreDropped) {
  platform::TestTempDir tmp;
  model want;
  Options one = smallOptions();
  one.BlockRanges = {100};  // persists the head, never merges
  {
    std::unique_ptr<DB> db = mustOpen(tmp.path(), one);
    appendAll(*db, 2, timesFrom(0, 500, 10), &want);
    compactOK(*db);
    ASSERT_GE(db->Blocks().size(), 3u);
    ASSERT_FALSE(db->Close());
  }
  Result<std::vector<std::string>> sources = blockDirs(tmp.path());
  ASSERT_TRUE(sources);
  Result<std::unique_ptr<LeveledCompactor>> c = NewLeveledCompactor(nullptr, nullptr, {100, 10000}, nullptr);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Compact(tmp.path(), *sources));
  const std::string tmpDir = tmp.Join(platform::ULID::Now().String() + ".tmp");
  ASSERT_FALSE(platform::MkdirAll(tmpDir));

  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->Blocks().size(), 1u);
  EXPECT_EQ(db->Blocks()[0]->Meta().Compaction.Level, 2);
  EXPECT_EQ(queryAll(*db), want);
  for (const std::string& d : *sources) EXPECT_EQ(platform::Exists(d).value_or(true), false) << d;
  EXPECT_EQ(platform::Exists(tmpDir).value_or(true), false);
}

TEST(DBTest, RetentionDeletesBlocksBehindTheCutoff) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.BlockRanges = {100};
  o.RetentionDuration = 250;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), o);
  appendAll(*db, 1, timesFrom(0, 800, 10), nullptr);
  compactOK(*db);
  ASSERT_GE(db->Blocks().size(), 5u);
  const int64_t cutoff = db->Blocks().back()->Meta().MaxTime - 250;

  // The background loop, triggered by the commits, may have applied it already.
  auto [changes, err] = db->retentionCutoff();
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(db->reload());
  ASSERT_FALSE(db->Blocks().empty());
  for (const auto& b : db->Blocks()) EXPECT_GE(b->Meta().MaxTime, cutoff);
  EXPECT_LT(db->Blocks().front()->Meta().MinTime, cutoff);  // the block holding the cutoff stays

  auto [again, err2] = db->retentionCutoff();
  EXPECT_FALSE(err2);
  EXPECT_FALSE(again);
}

TEST(DBTest, NoRetentionKeepsEverything) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.BlockRanges = {100};
  std::unique_ptr<DB> db = mustOpen(tmp.path(), o);
  appendAll(*db, 1, timesFrom(0, 800, 10), nullptr);
  compactOK(*db);
  const size_t n = db->Blocks().size();
  auto [changes, err] = db->retentionCutoff();
  EXPECT_FALSE(err);
  EXPECT_FALSE(changes);
  EXPECT_EQ(blockDirs(tmp.path()).value_or(std::vector<std::string>{}).size(), n);
}

// ---- Snapshots ----

TEST(DBTest, SnapshotRefusesTheDatabaseDirectoryAndBlockNames) {
  platform::TestTempDir tmp;
  const std::string dir = tmp.Join("db");
  std::unique_ptr<DB> db = mustOpen(dir, smallOptions());
  ASSERT_EQ(::symlink(dir.c_str(), tmp.Join("alias").c_str()), 0);
  for (const std::string& same : {dir, dir + "/", dir + "/.", tmp.Join("db/../db"), tmp.Join("alias")}) {
    Error err = db->Snapshot(same);
    EXPECT_EQ(err.message(), "cannot snapshot into base directory") << same;
  }
  const std::string ulidDir = tmp.Join("snaps/" + platform::ULID::Now().String());
  EXPECT_EQ(db->Snapshot(ulidDir).message(), "dir must not be a valid ULID");
  EXPECT_EQ(platform::Exists(ulidDir).value_or(true), false);
}

TEST(DBTest, SnapshotHoldsBlocksAndHeadIncludingTheNewestSample) {
  platform::TestTempDir tmp;
  const std::string dir = tmp.Join("db");
  std::unique_ptr<DB> db = mustOpen(dir, smallOptions());
  model want;
  appendAll(*db, 2, timesFrom(0, 700, 9), &want);
  compactOK(*db);
  ASSERT_FALSE(db->Blocks().empty());

  const std::string snap = tmp.Join("snap");
  ASSERT_FALSE(db->Snapshot(snap));
  std::unique_ptr<DB> copy = mustOpen(snap, smallOptions());
  EXPECT_EQ(queryAll(*copy), want);
}

TEST(DBTest, SnapshotOfAnEmptyDatabaseIsEmpty) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), smallOptions());
  ASSERT_FALSE(db->Snapshot(tmp.Join("snap")));
  EXPECT_TRUE(blockDirs(tmp.Join("snap")).value_or(std::vector<std::string>{"x"}).empty());
  std::unique_ptr<DB> copy = mustOpen(tmp.Join("snap"), smallOptions());
  EXPECT_TRUE(queryAll(*copy).empty());
}

// ---- Closing and lifetimes ----

TEST(DBTest, QuerierOutlivesTheDatabase) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
  model want;
  appendAll(*db, 2, timesFrom(0, 400, 10), &want);
  compactOK(*db);
  Result<std::unique_ptr<Querier>> q = db->Querier(0, kEnd);
  ASSERT_TRUE(q);
  db.reset();
  EXPECT_EQ(readAll(**q), want);
  EXPECT_FALSE((*q)->Close());
}

TEST(DBTest, CloseWithoutBlocksOrLockSucceeds) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.NoLockfile = true;
  std::unique_ptr<DB> db = mustOpen(tmp.path(), o);
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(db->String(), "HEAD");
}

// ---- Blocks ----

// Level-1 blocks over the given ranges, each holding one sample at its start.
std::vector<std::shared_ptr<Block>> blocksOver(const std::string& dir,
                                               const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  Result<std::unique_ptr<Head>> head = NewHead(nullptr, nullptr, nullptr, 1000);
  EXPECT_TRUE(head);
  std::unique_ptr<Appender> app = (*head)->Appender();
  for (int64_t t = 0; t < 40; t++) EXPECT_TRUE(app->Add(labels::FromStrings("a", "b"), t, 1));
  EXPECT_FALSE(app->Commit());
  Result<std::unique_ptr<LeveledCompactor>> c = NewLeveledCompactor(nullptr, nullptr, {1000}, nullptr);
  EXPECT_TRUE(c);
  std::vector<std::shared_ptr<Block>> res;
  std::set<std::string> seen;
  for (auto [mint, maxt] : ranges) {
    EXPECT_FALSE((*c)->Write(dir, **head, mint, maxt));
    for (const std::string& d : blockDirs(dir).value_or(std::vector<std::string>{})) {
      if (!seen.insert(d).second) continue;
      Result<std::shared_ptr<Block>> b = OpenBlock(d, nullptr);
      EXPECT_TRUE(b);
      if (b) res.push_back(*b);
    }
  }
  return res;
}

TEST(DBTest, ValidateBlockSequence) {
  struct testCase {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::string err;
  };
  const std::vector<testCase> cases = {
      {{}, ""},
      {{{0, 10}, {10, 20}}, ""},
      {{{10, 20}, {0, 10}}, ""},  // sorted first
      {{{0, 10}, {5, 20}}, "block time ranges overlap (5, 10)"},
      {{{0, 10}, {10, 20}, {15, 30}}, "block time ranges overlap (15, 20)"},
  };
  for (const testCase& c : cases) {
    platform::TestTempDir tmp;
    std::vector<std::shared_ptr<Block>> bs = blocksOver(tmp.path(), c.ranges);
    ASSERT_EQ(bs.size(), c.ranges.size());
    EXPECT_EQ(validateBlockSequence(bs).message(), c.err);
    for (size_t i = 1; i < bs.size(); i++) EXPECT_LE(bs[i - 1]->Meta().MinTime, bs[i]->Meta().MinTime);
  }
}

TEST(DBTest, OverlappingBlocksFailTheReload) {
  platform::TestTempDir tmp;
  blocksOver(tmp.path(), {{0, 10}, {5, 20}});
  Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, nullptr, smallOptions());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "invalid block sequence: block time ranges overlap (5, 10)");
}

TEST(DBTest, DamagedBlockFailsOpenWithItsName) {
  platform::TestTempDir tmp;
  blocksOver(tmp.path(), {{0, 10}});
  const std::string b = blockDirs(tmp.path()).value()[0];
  ASSERT_FALSE(platform::WriteFile(platform::JoinPath(b, "meta.json"), "{"));
  Result<std::unique_ptr<DB>> db = Open(tmp.path(), nullptr, nullptr, smallOptions());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("read meta information " + b + ": ")) << db.error().message();
}

// ---- Metrics and the compaction trigger ----

double metricValue(velmora::Registry& r, const std::string& name, std::string* help = nullptr) {
  for (const auto& f : r.Gather().families) {
    if (f.name() != name) continue;
    if (help != nullptr) *help = f.help();
    const auto& m = f.metric(0);
    if (m.has_summary()) return static_cast<double>(m.summary().sample_count());
    return m.has_counter() ? m.counter().value() : m.gauge().value();
  }
  ADD_FAILURE() << "no metric " << name;
  return -1;
}

TEST(DBMetricsTest, NamesHelpsAndValues) {
  platform::TestTempDir tmp;
  std::shared_ptr<velmora::Registry> reg = velmora::NewRegistry();
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(), reg.get());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"quildra_blocks_loaded", "Number of currently loaded data blocks"},
      {"quildra_reloads_total", "Number of times the database reloaded block data from disk."},
      {"quildra_reloads_failures_total",
       "Number of times the database failed to reload black data from disk."},
      {"quildra_compactions_triggered_total", "Total number of triggered compactions for the partition."},
  };
  for (const auto& [name, help] : want) {
    std::string got;
    metricValue(*reg, name, &got);
    EXPECT_EQ(got, help) << name;
  }
  EXPECT_EQ(metricValue(*reg, "quildra_reloads_total"), 1);
  appendAll(*db, 1, timesFrom(0, 400, 10), nullptr);
  compactOK(*db);
  EXPECT_EQ(metricValue(*reg, "quildra_blocks_loaded"), static_cast<double>(db->Blocks().size()));
  EXPECT_GE(metricValue(*reg, "quildra_reloads_total"), 2);
  EXPECT_EQ(metricValue(*reg, "quildra_reloads_failures_total"), 0);
}

// Waits until the metric reaches at least v, or about two seconds.
bool eventually(velmora::Registry& r, const std::string& name, double v) {
  for (int i = 0; i < 200; i++) {
    if (metricValue(r, name) >= v) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DBMetricsTest, CommitTriggersCompactionPastOneAndAHalfRanges) {
  platform::TestTempDir tmp;
  std::shared_ptr<velmora::Registry> reg = velmora::NewRegistry();
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(), reg.get());
  appendAll(*db, 1, {0, 150}, nullptr);  // spans exactly 150
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(metricValue(*reg, "quildra_compactions_triggered_total"), 0);
  EXPECT_TRUE(db->Blocks().empty());

  appendAll(*db, 1, {151}, nullptr);
  EXPECT_TRUE(eventually(*reg, "quildra_compactions_triggered_total", 1));
  for (int i = 0; i < 200 && db->Blocks().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(db->Blocks().size(), 1u);
  EXPECT_EQ(db->Blocks()[0]->Meta().MaxTime, 100);
}

// ---- The background loop ----

// Keeps the times at which the loop logged a failed compaction.
class failureLogger final : public platform::Logger {
 public:
  void LogKV(const std::vector<std::string>& kv) override {
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i] == "msg" && kv[i + 1] == "compaction failed") {
        std::lock_guard<std::mutex> l(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
    }
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(DBLoopTest, FailedPassesBackOffAndACleanPassLeavesNoDuplicate) {
  platform::TestTempDir tmp;
  auto logger = std::make_shared<failureLogger>();
  Result<std::unique_ptr<DB>> opened = Open(tmp.path(), logger, nullptr, smallOptions());
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;
  // A block directory whose meta cannot be read makes every reload, and so every pass, fail.
  const std::string broken = tmp.Join(platform::ULID::Now().String());
  ASSERT_FALSE(platform::MkdirAll(broken));
  ASSERT_FALSE(platform::WriteFile(platform::JoinPath(broken, "meta.json"), "{"));

  model want;
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (int64_t t = 0; !stop; t += 10) {
      appendAll(db, 1, {t}, &want);  // every commit past one and a half ranges triggers a pass
      std::this_thread::sleep_for(2ms);
    }
  });
  auto waitFor = [](std::chrono::seconds limit, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return cond();
  };

  EXPECT_TRUE(waitFor(10s, [&] { return logger->times().size() >= 3; }));
  const auto times = logger->times();
  ASSERT_GE(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 950ms);
  EXPECT_GE(times[2] - times[1], 1950ms);
  EXPECT_TRUE(db.Blocks().empty());

  ASSERT_FALSE(platform::RemoveAll(broken));
  EXPECT_TRUE(waitFor(10s, [&] { return !db.Blocks().empty(); }));
  stop = true;
  appender.join();
  compactOK(db);
  expectDisjointBlocks(db);
  EXPECT_EQ(blockDirs(tmp.path()).value_or(std::vector<std::string>{}).size(), db.Blocks().size());
  EXPECT_EQ(queryAll(db), want);
}

// ---- Everything at once ----

// Two appenders in lock step, a reader checking every view it gets, compactions, deletions and
// snapshots on one database; the final content is checked against what was committed.
TEST(DBConcurrencyTest, AppendsQueriesDeletionsCompactionsAndSnapshots) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), smallOptions(1000));
  constexpr int kAppenders = 2;
  constexpr int kSeriesEach = 3;
  constexpr int64_t kStep = 10;
  constexpr int kRounds = 800;
  const std::string victim = seriesLabels(0).String();  // the series deletions hit

  std::vector<model> committed(kAppenders);
  std::atomic<int64_t> progress{-1};  // every sample at or below this time is committed
  std::atomic<bool> done{false};
  std::barrier sync(kAppenders, []() noexcept {});

  std::vector<std::thread> threads;
  for (int a = 0; a < kAppenders; a++) {
    threads.emplace_back([&, a] {
      for (int r = 0; r < kRounds; r++) {
        const int64_t t = r * kStep;
        std::unique_ptr<Appender> app = db->Appender();
        for (int s = a * kSeriesEach; s < (a + 1) * kSeriesEach; s++) {
          Result<uint64_t> ref = app->Add(seriesLabels(s), t, static_cast<double>(t));
          ASSERT_TRUE(ref) << ref.error().message();
          committed[a][seriesLabels(s).String()].push_back({t, static_cast<double>(t)});
        }
        ASSERT_FALSE(app->Commit());
        sync.arrive_and_wait();
        if (a == 0) progress = t;
      }
    });
  }

  std::vector<std::pair<int64_t, int64_t>> deleted;  // written by the deleter only
  threads.emplace_back([&] {
    int64_t last = 0;
    while (!done) {
      const int64_t p = progress;
      if (p - 100 > last) {
        ASSERT_FALSE(db->Delete(p - 60, p - 40, {labels::NewEqualMatcher("s", "0")}));
        deleted.push_back({p - 60, p - 40});
        last = p;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      auto [changes, err] = db->compact();
      ASSERT_FALSE(err) << err.message();
      std::this_thread::sleep_for(2ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; i++) {
      ASSERT_FALSE(db->Snapshot(tmp.Join("snap" + std::to_string(i % 2))));
      ASSERT_FALSE(platform::RemoveAll(tmp.Join("snap" + std::to_string(i % 2))));
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const int64_t p = progress;
      for (const auto& [k, v] : queryAll(*db)) {
        for (size_t i = 1; i < v.size(); i++) ASSERT_LT(v[i - 1].first, v[i].first) << k;
        for (auto s : v) ASSERT_EQ(s.second, static_cast<double>(s.first));
        if (k == victim) continue;
        // Committed samples form one unbroken run from 0: none missing between blocks and head.
        ASSERT_FALSE(v.empty());
        ASSERT_EQ(v.front().first, 0) << k;
        for (size_t i = 1; i < v.size(); i++) ASSERT_EQ(v[i].first - v[i - 1].first, kStep) << k;
        ASSERT_GE(v.back().first, p) << k;
      }
    }
  });

  for (int a = 0; a < kAppenders; a++) threads[a].join();
  std::this_thread::sleep_for(50ms);
  done = true;
  for (size_t i = kAppenders; i < threads.size(); i++) threads[i].join();

  model want;
  for (const model& m : committed) want.insert(m.begin(), m.end());
  std::erase_if(want[victim], [&](auto s) {
    for (auto [lo, hi] : deleted) {
      if (s.first >= lo && s.first <= hi) return true;
    }
    return false;
  });
  EXPECT_FALSE(db->Blocks().empty());
  EXPECT_EQ(queryAll(*db), want);
  ASSERT_FALSE(db->Close());
  db = mustOpen(tmp.Join("db"), smallOptions(1000));
  EXPECT_EQ(queryAll(*db), want);
}

// ---- Faults found in review ----

// A level-2 block with deletions worth rewriting it for, after a reopen (so that no commit triggers
// the background loop): the block's directory, and what the database holds.
std::string rewritableBlock(const std::string& dir, model* want) {
  {
    std::unique_ptr<DB> db = mustOpen(dir, smallOptions());
    appendAll(*db, 3, timesFrom(0, 700, 10), want);
    compactOK(*db);
    db->DisableCompactions();
    EXPECT_FALSE(db->Delete(0, 250, {labels::NewEqualMatcher("s", "1")}));
    std::erase_if((*want)[seriesLabels(1).String()], [](auto s) { return s.first <= 250; });
    EXPECT_FALSE(db->Close());
  }
  for (const std::string& d : blockDirs(dir).value_or(std::vector<std::string>{})) {
    Result<BlockMeta> m = readMetaFile(d);
    if (m && m->Compaction.Level >= 2 && m->Stats.NumTombstones > 0) return d;
  }
  ADD_FAILURE() << "no level-2 block with deletions";
  return "";
}

TEST(DBTest, ABlockRewrittenForItsDeletionsSupersedesItsSource) {
  // A crash after the rewrite, before the source was removed.
  {
    platform::TestTempDir tmp;
    model want;
    const std::string source = rewritableBlock(tmp.path(), &want);
    ASSERT_FALSE(source.empty());
    Result<std::unique_ptr<LeveledCompactor>> c = NewLeveledCompactor(nullptr, nullptr, {100, 300, 900}, nullptr);
    ASSERT_TRUE(c);
    ASSERT_FALSE((*c)->Compact(tmp.path(), {source}));
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(queryAll(*db), want);
    EXPECT_EQ(platform::Exists(source).value_or(true), false);
    expectDisjointBlocks(*db);
  }
  // Removing the source fails during the pass (it is renamed away first): every rename of the pass
  // failing in turn.
  const platform::FaultKind renameFails{"rename fails", {platform::kFaultRename, 0, EIO, false, false}};
  platform::SweepFaults(renameFails, [](const std::string& root, platform::FaultInjection& inj) {
    model want;
    ASSERT_FALSE(rewritableBlock(root, &want).empty());
    std::unique_ptr<DB> db = mustOpen(root, smallOptions());
    inj.Arm();
    (void)db->compact();
    inj.Disarm();
    compactOK(*db);
    EXPECT_EQ(queryAll(*db), want);
    ASSERT_FALSE(db->Close());
    db = mustOpen(root, smallOptions());
    ASSERT_NE(db, nullptr) << "the directory does not open";
    EXPECT_EQ(queryAll(*db), want);
  });
}

TEST(DBTest, BlocksThatRetentionRemovesLeaveTheListInTheSamePass) {
  platform::TestTempDir tmp;
  Options o = smallOptions();
  o.BlockRanges = {100};
  {
    std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), o);  // no retention yet
    appendAll(*db, 1, timesFrom(0, 800, 10), nullptr);
    compactOK(*db);
    ASSERT_FALSE(db->Close());
  }
  o.RetentionDuration = 250;
  std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), o);
  std::vector<std::string> before;
  for (const auto& b : db->Blocks()) before.push_back(b->String());
  auto [changes, err] = db->retentionCutoff();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(changes);
  for (const auto& b : db->Blocks()) EXPECT_EQ(platform::Exists(b->Dir()).value_or(false), true) << b->Dir();
  EXPECT_LT(db->Blocks().size(), before.size());
  for (const std::string& id : before) {
    if (platform::Exists(tmp.Join("db/" + id)).value_or(true)) continue;
    EXPECT_EQ(testutil::MappingsOf(id), 0) << "removed block " << id << " is still mapped";
  }
  EXPECT_FALSE(db->Snapshot(tmp.Join("snap")));
  EXPECT_FALSE(db->Delete(0, kEnd, {labels::NewEqualMatcher("s", "0")}));
}

// A querier that its task never closes blocks none of the others: passes go on persisting the head,
// Delete and Snapshot return, and Close returns with the querier still open (and still reading).
TEST(DBTest, AQuerierNeverClosedBlocksNoOtherCaller) {
  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), smallOptions());
  model want;
  appendAll(*db, 2, timesFrom(0, 400, 10), &want);
  compactOK(*db);
  // Over what is committed so far: later commits do not change its view.
  Result<std::unique_ptr<Querier>> held = db->Querier(0, 399);
  ASSERT_TRUE(held);
  const model seen = readAll(**held);
  EXPECT_EQ(seen, want);

  appendAll(*db, 2, timesFrom(400, 1000, 10), &want);
  std::future<bool> others = std::async(std::launch::async, [&] {
    auto [changes, err] = db->compact();
    return !err && !db->Delete(0, 5, {labels::NewEqualMatcher("s", "0")}) && !db->Snapshot(tmp.Join("snap")) &&
           !db->Blocks().empty() && db->Querier(0, kEnd).has_value();
  });
  // A generous bound on a loaded machine: a caller waiting for the querier never returns.
  ASSERT_EQ(others.wait_for(60s), std::future_status::ready) << "a caller waits for the held querier";
  ASSERT_TRUE(others.get());
  EXPECT_GE(db->Blocks().back()->Meta().MaxTime, 800);
  EXPECT_EQ(readAll(**held), seen);  // its view stays whole

  // Close from another task, while the querier's task asks for the blocks and a querier.
  std::future<Error> closed = std::async(std::launch::async, [&] { return db->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "Close waits for the held querier";
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(readAll(**held), seen);
  EXPECT_EQ(db->Querier(0, kEnd).error(), ErrClosing);
  EXPECT_EQ(db->Delete(0, 5, {labels::NewEqualMatcher("s", "0")}), ErrClosing);
  EXPECT_EQ(db->Snapshot(tmp.Join("snap2")), ErrClosing);
  EXPECT_EQ(db->Appender()->Add(seriesLabels(0), 2000, 1).error(), ErrClosing);
  ASSERT_FALSE((*held)->Close());
}

// A sample far ahead of the others leaves many empty ranges between them: a pass crosses them at once
// (one head collection, not one per range), even for a time in microseconds instead of milliseconds.
TEST(DBTest, EmptyHeadRangesAreSkippedAtOnce) {
  platform::TestTempDir tmp;
  std::shared_ptr<velmora::Registry> reg = velmora::NewRegistry();
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(), reg.get());
  model want;
  appendAll(*db, 20, {0, 50, 1000000}, &want);
  compactOK(*db);
  ASSERT_LE(metricValue(*reg, "quildra_head_gc_duration_seconds"), 4) << "one collection per empty range";
  appendAll(*db, 20, {1767000000000000}, &want);
  compactOK(*db);
  EXPECT_LE(metricValue(*reg, "quildra_head_gc_duration_seconds"), 8);
  EXPECT_EQ(queryAll(*db, 0, std::numeric_limits<int64_t>::max()), want);
  expectDisjointBlocks(*db);
}

// ---- The ends of the time line ----

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// n times step apart, from first on.
std::vector<int64_t> timesUp(int64_t first, int n, int64_t step) {
  std::vector<int64_t> ts;
  for (int i = 0; i < n; i++) ts.push_back(first + i * step);
  return ts;
}

// n times step apart, ending at last.
std::vector<int64_t> timesUpTo(int64_t last, int n, int64_t step) {
  std::vector<int64_t> ts;
  for (int i = n - 1; i >= 0; i--) ts.push_back(last - i * step);
  return ts;
}

struct extremeCase {
  const char* name;
  std::vector<int64_t> times;
};

// Heads at the ends of the time line and around 0, with 1 s ranges and samples 100 ms apart.
std::vector<extremeCase> extremeCases() {
  return {
      {"smallest+1", timesUp(kMinTime + 1, 42, 100)},
      {"smallest+100", timesUp(kMinTime + 100, 42, 100)},
      {"smallest+999", timesUp(kMinTime + 999, 42, 100)},
      {"smallest+1001", timesUp(kMinTime + 1001, 42, 100)},
      {"across 0", timesUp(-2050, 42, 100)},
      {"from -1", timesUp(-1, 42, 100)},
      {"from 0", timesUp(0, 42, 100)},
      {"up to largest-1500", timesUpTo(kMaxTime - 1500, 42, 100)},
      {"up to a window start", timesUpTo(kMaxTime - kMaxTime % 1000, 42, 100)},
      {"up to largest-1", timesUpTo(kMaxTime - 1, 42, 100)},
      {"up to largest", timesUpTo(kMaxTime, 42, 100)},
      {"both ends and 0",
       {kMinTime + 1, kMinTime + 100, kMinTime + 5000, -1, 0, 1, kMaxTime - 5000, kMaxTime - 1, kMaxTime}},
  };
}

// Every acknowledged sample near the ends of the time line is persisted or kept in the head, once,
// before and after reopening, and the blocks written do not overlap.
TEST(DBTest, ExtremeTimesArePersistedOrKept) {
  for (const extremeCase& c : extremeCases()) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir tmp;
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(1000));
    model want;
    appendAll(*db, 1, c.times, &want);
    compactOK(*db);
    if (static_cast<__int128>(c.times.back()) - c.times.front() > 2000) {
      EXPECT_FALSE(db->Blocks().empty());
    }
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
    expectDisjointBlocks(*db);
    ASSERT_FALSE(db->Close());

    db = mustOpen(tmp.path(), smallOptions(1000));
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
    compactOK(*db);
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
    expectDisjointBlocks(*db);
  }
}

// The same with a first range so wide that one and a half of it passes the largest time, and with
// the narrowest, whose window ending at the largest time would be persisted.
TEST(DBTest, ExtremeTimesArePersistedOrKeptWithTheWidestAndNarrowestRanges) {
  for (const int64_t width : {kMaxTime, kMaxTime / 3 * 2 + 1, kMaxTime / 2, int64_t{2}, int64_t{1}}) {
    SCOPED_TRACE(width);
    platform::TestTempDir tmp;
    Options opts = smallOptions();
    opts.BlockRanges = {width};
    std::unique_ptr<DB> db = mustOpen(tmp.path(), opts);
    model want;
    appendAll(*db, 1, extremeCases().back().times, &want);
    compactOK(*db);
    EXPECT_FALSE(db->Blocks().empty());
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
    expectDisjointBlocks(*db);
    ASSERT_FALSE(db->Close());

    db = mustOpen(tmp.path(), opts);
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
  }
}

// A snapshot holds every sample the database holds, the largest time included; the database opened
// on it reads them all. That database holds the newest sample in a block: its time, the largest one
// too, is refused again (with the same value or another) rather than stored a second time.
TEST(DBTest, SnapshotHoldsSamplesAtExtremeTimes) {
  std::vector<extremeCase> cases = extremeCases();
  cases.push_back({"largest alone", {kMaxTime}});
  cases.push_back({"smallest+1 alone", {kMinTime + 1}});
  cases.push_back({"smallest+1 and largest", {kMinTime + 1, kMaxTime}});
  for (const extremeCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir tmp;
    std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), smallOptions(1000));
    model want;
    appendAll(*db, 2, c.times, &want);
    ASSERT_FALSE(db->Snapshot(tmp.Join("snap")));
    EXPECT_EQ(queryAll(*db, kMinTime, kMaxTime), want);
    std::unique_ptr<DB> copy = mustOpen(tmp.Join("snap"), smallOptions(1000));
    EXPECT_EQ(queryAll(*copy, kMinTime, kMaxTime), want);
    expectDisjointBlocks(*copy);

    const int64_t newest = c.times.back();
    for (double v : {static_cast<double>(newest), -1.0}) {
      std::unique_ptr<Appender> app = copy->Appender();
      Result<uint64_t> ref = app->Add(seriesLabels(0), newest, v);
      ASSERT_FALSE(ref) << "value " << v;
      EXPECT_EQ(Cause(ref.error()), ErrOutOfBounds) << ref.error().message();
      EXPECT_FALSE(app->Commit());
    }
    EXPECT_EQ(queryAll(*copy, kMinTime, kMaxTime), want);
    ASSERT_FALSE(copy->Close());
    copy = mustOpen(tmp.Join("snap"), smallOptions(1000));
    EXPECT_EQ(queryAll(*copy, kMinTime, kMaxTime), want);
  }
}

// ---- Blocks that end off the window grid ----

// Persists and queries a database whose newest block ends off the grid of its first range: the
// head is persisted from that end on, nothing overlaps, and every sample is read once, also after
// reopening with opts. Appends from 450 on.
void expectHeadPersistedAfter(const std::string& dir, const Options& opts, int64_t newestEnd, model want) {
  std::unique_ptr<DB> db = mustOpen(dir, opts);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Blocks().empty());
  ASSERT_EQ(db->Blocks().back()->Meta().MaxTime, newestEnd);
  appendAll(*db, 2, timesFrom(450, 1200, 1), &want);
  compactOK(*db);
  EXPECT_GE(db->Head().MinTime(), 1200 - opts.BlockRanges[0] * 2);
  expectDisjointBlocks(*db);
  EXPECT_EQ(queryAll(*db), want);
  ASSERT_FALSE(db->Close());
  db = mustOpen(dir, opts);
  EXPECT_EQ(queryAll(*db), want);
}

TEST(DBTest, HeadIsPersistedAfterARestoreFromASnapshot) {
  platform::TestTempDir tmp;
  Options opts = smallOptions();
  opts.BlockRanges = {100, 300};
  model want;
  {
    std::unique_ptr<DB> db = mustOpen(tmp.Join("db"), opts);
    appendAll(*db, 2, timesFrom(0, 450, 1), &want);
    compactOK(*db);
    ASSERT_FALSE(db->Snapshot(tmp.Join("snap")));
    ASSERT_FALSE(db->Close());
  }
  // The snapshot's head block ends one past its newest sample, 449.
  expectHeadPersistedAfter(tmp.Join("snap"), opts, 450, want);
}

TEST(DBTest, HeadIsPersistedAfterTheFirstRangeChanges) {
  platform::TestTempDir tmp;
  model want;
  {
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(100));
    appendAll(*db, 2, timesFrom(0, 450, 1), &want);
    compactOK(*db);
    ASSERT_FALSE(db->Close());
  }
  // The blocks end at 300, which the grid of 120 does not hold.
  expectHeadPersistedAfter(tmp.path(), smallOptions(120), 300, want);
}

// A Delete that comes while a pass persists many head ranges gets the lock after the step under
// way, not after the whole pass.
TEST(DBTest, DeleteGetsItsTurnBetweenCompactionSteps) {
  platform::TestTempDir tmp;
  model want;
  {
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());
    db->DisableCompactions();
    appendAll(*db, 2, timesFrom(0, 3000, 20), &want);
    ASSERT_FALSE(db->Close());
  }
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions());  // no commit: the loop stays idle
  std::atomic<bool> started{false};
  std::atomic<int> renames{0};
  std::atomic<int> renamesAtDelete{-1};
  std::thread deleter;
  platform::FaultPlan plan;
  plan.ops = platform::kFaultRename;
  plan.onCall = [&](platform::FaultOp) {
    renames++;
    if (started.exchange(true)) return;
    deleter = std::thread([&] {
      EXPECT_FALSE(db->Delete(0, 5, {labels::NewEqualMatcher("s", "0")}));
      renamesAtDelete = renames.load();
    });
    while (db->compactionLockWaiters() == 0) std::this_thread::yield();
  };
  platform::ArmFaults(plan);
  auto [changes, err] = db->compact();
  const int total = renames.load();
  platform::DisarmFaults();
  deleter.join();
  ASSERT_FALSE(err) << err.message();
  ASSERT_GT(total, 20);
  EXPECT_GE(renamesAtDelete.load(), 0);
  EXPECT_LT(renamesAtDelete.load(), total / 2) << "the Delete waited for the whole pass";
}

// Listing the block directories fails (once, or from then on) at some point of a pass: the pass
// reports it, and the next one leaves one block per range, all loaded; the directory reopens whole.
TEST(DBTest, AFailedListingAfterPersistingIsReportedAndCleanedUp) {
  for (bool sticky : {false, true}) {
    const platform::FaultKind listFails{"listing fails", {platform::kFaultList, 0, EIO, sticky, false}};
    platform::SweepFaults(listFails, [](const std::string& root, platform::FaultInjection& inj) {
      model want;
      {
        std::unique_ptr<DB> db = mustOpen(root, smallOptions());
        db->DisableCompactions();
        appendAll(*db, 2, timesFrom(0, 500, 25), &want);
        ASSERT_FALSE(db->Close());
      }
      std::unique_ptr<DB> db = mustOpen(root, smallOptions());
      inj.Arm();
      auto [changes, err] = db->compact();
      const bool hit = inj.Disarm();
      if (hit) {
        EXPECT_TRUE(err) << "failed " << inj.what() << " not reported";
      }
      compactOK(*db);
      expectDisjointBlocks(*db);
      EXPECT_EQ(blockDirs(root).value_or(std::vector<std::string>{}).size(), db->Blocks().size());
      EXPECT_EQ(queryAll(*db), want);
      ASSERT_FALSE(db->Close());
      db = mustOpen(root, smallOptions());
      ASSERT_NE(db, nullptr) << "the directory does not open";
      EXPECT_EQ(queryAll(*db), want);
    });
  }
}

// ---- Killed at random moments ----

constexpr int kKillSeries = 4;
constexpr int64_t kKillStep = 10;
constexpr int kKillBatches = 300;  // per run of the child: bounds what the parent must check
constexpr int64_t kKillWidth = 1000;

// Not a test of its own: the child process of DBKillTest, started with QUILDRA_KILL_DIR and
// QUILDRA_KILL_FD set. Continues the series where the directory's data ends and reports the time of
// every batch whose commit returned on the descriptor; after kKillBatches it waits, compacting in
// the background, to be killed.
TEST(DBKillTest, Child) {
  const char* dir = std::getenv("QUILDRA_KILL_DIR");
  const char* fdText = std::getenv("QUILDRA_KILL_FD");
  if (dir == nullptr || fdText == nullptr) GTEST_SKIP() << "runs as the child of DBKillTest only";
  const int fd = std::atoi(fdText);
  std::unique_ptr<DB> db = mustOpen(dir, smallOptions(kKillWidth));
  ASSERT_NE(db, nullptr);
  int64_t t = 0;
  for (const auto& [k, v] : queryAll(*db)) {
    if (!v.empty()) t = std::max(t, v.back().first + kKillStep);
  }
  for (int n = 0; n < kKillBatches; n++, t += kKillStep) {
    std::unique_ptr<Appender> app = db->Appender();
    for (int i = 0; i < kKillSeries; i++) ASSERT_TRUE(app->Add(seriesLabels(i), t, static_cast<double>(t)));
    ASSERT_FALSE(app->Commit());
    ASSERT_EQ(::write(fd, &t, sizeof t), static_cast<ssize_t>(sizeof t));
  }
  for (;;) std::this_thread::sleep_for(1s);
}

// Starts the child, lets it run for runFor after its first commit, kills it with SIGKILL and gives the time
// of the last batch it reported committed (-1 when none).
int64_t runAndKill(const std::string& dir, std::chrono::milliseconds runFor) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string dirEnv = "QUILDRA_KILL_DIR=" + dir;
  const std::string fdEnv = "QUILDRA_KILL_FD=" + std::to_string(fds[1]);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
  env.push_back(const_cast<char*>(dirEnv.c_str()));
  env.push_back(const_cast<char*>(fdEnv.c_str()));
  env.push_back(nullptr);
  char filter[] = "--gtest_filter=DBKillTest.Child";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  int64_t last = -1;
  auto drain = [&] {
    int64_t v;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) last = std::max(last, v);
  };
  // Starting up takes long in a sanitizer build: the time counts from the first commit.
  const auto startLimit = std::chrono::steady_clock::now() + 30s;
  while (last < 0 && std::chrono::steady_clock::now() < startLimit) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + runFor;
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
  ::fcntl(fds[0], F_SETFL, 0);
  drain();
  ::close(fds[0]);
  return last;
}

// Every series holds the unbroken run 0, step, ... up to at least the last reported commit.
void expectCommittedPrefix(DB& db, int64_t lastCommitted) {
  model got = queryAll(db);
  if (lastCommitted < 0 && got.empty()) return;
  ASSERT_EQ(got.size(), static_cast<size_t>(kKillSeries));
  for (const auto& [k, v] : got) {
    ASSERT_FALSE(v.empty()) << k;
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_EQ(v[i].first, static_cast<int64_t>(i) * kKillStep) << k << " #" << i;
      ASSERT_EQ(v[i].second, static_cast<double>(v[i].first)) << k;
    }
    EXPECT_GE(v.back().first, lastCommitted) << k;
  }
}

TEST(DBKillTest, EveryCommittedSampleSurvivesAKill) {
  platform::TestTempDir tmp;
  std::mt19937_64 rnd(42);
  int64_t last = -1;
  // Twenty kills at random moments; on a loaded machine the children may by then have written too
  // little for blocks and a merge (6 ranges), so further rounds, each running longer, go on until
  // they have.
  for (int round = 0; round < 20 || (last < 6 * kKillWidth && round < 60); round++) {
    const auto runFor = round < 20 ? std::chrono::milliseconds(static_cast<int64_t>(rnd() % 400)) : 2000ms;
    last = std::max(last, runAndKill(tmp.path(), runFor));
    std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(kKillWidth));
    ASSERT_NE(db, nullptr) << "round " << round;
    expectCommittedPrefix(*db, last);
    ASSERT_FALSE(db->Close());
  }
  EXPECT_GT(last, 0);
  // What the killed runs left compacts into merged blocks that hold it all.
  std::unique_ptr<DB> db = mustOpen(tmp.path(), smallOptions(kKillWidth));
  EXPECT_FALSE(db->Blocks().empty());
  compactOK(*db);
  int maxLevel = 0;
  for (const auto& b : db->Blocks()) maxLevel = std::max(maxLevel, b->Meta().Compaction.Level);
  EXPECT_GE(maxLevel, 2);
  expectCommittedPrefix(*db, last);
}

}  // namespace
}  // namespace quildra
