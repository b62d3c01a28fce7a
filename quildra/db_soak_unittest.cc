// A long life in a short time: the database runs through simulated time (1 s chunks, block ranges of
// 1, 5 and 25 s, retention on) for thousands of head persists with appenders, queriers, deletions and
// snapshots alongside. Afterwards every committed sample that retention has not removed reads back
// exactly once, the process's threads, mappings, descriptors and memory stayed flat, and the database
// reopens with the same content.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/test_temp_dir.h"
#include "quildra/db.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCycles = 250;  // the sanitizers make every cycle many times slower
#else
constexpr int kCycles = 2050;
#endif
constexpr int kWarmup = 100;         // cycles before the resources are first counted
constexpr int64_t kCycleMs = 1000;   // simulated time a cycle covers: one head range
constexpr int64_t kStepMs = 250;     // between the samples of a series
constexpr int kSeries = 4;
// Behind the newest block: blocks of the second level are removed soon after they are merged, so a
// long run sees hundreds of retentions as well as hundreds of merges.
constexpr uint64_t kRetentionMs = 4000;
constexpr int kVictim = 0;  // the series the deletions hit

labels::Labels seriesLabels(int i) { return labels::FromStrings("job", "soak", "s", std::to_string(i)); }
double valueOf(int s, int64_t t) { return static_cast<double>(t * 10 + s); }

// Series number -> sample times read, in order.
using readModel = std::map<int, std::vector<int64_t>>;

Result<readModel> readAll(Querier& q) {
  readModel res;
  std::unique_ptr<SeriesSet> ss = q.Select({labels::NewEqualMatcher("job", "soak")});
  while (ss->Next()) {
    const int s = std::stoi(std::string(ss->At()->Labels().Get("s")));
    std::vector<int64_t>& ts = res[s];
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    while (it->Next()) {
      auto [t, v] = it->At();
      if (v != valueOf(s, t)) return platform::Fail(platform::Errorf("s=%d t=%d holds %v", s, t, v));
      ts.push_back(t);
    }
    if (it->Err()) return platform::Fail(it->Err());
  }
  if (ss->Err()) return platform::Fail(ss->Err());
  return res;
}

Result<readModel> queryAll(DB& db, int64_t mint) {
  Result<std::unique_ptr<Querier>> q = db.Querier(mint, std::numeric_limits<int64_t>::max());
  if (!q) return platform::Fail(q.error());
  Result<readModel> m = readAll(**q);
  if (Error err = (*q)->Close()) return platform::Fail(err);
  return m;
}

struct resources {
  int64_t threads = 0;
  int64_t mappings = 0;
  int64_t descriptors = 0;
  int64_t rssKiB = 0;
};

resources measure() {
  resources r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) r.threads = std::stoll(line.substr(8));
    if (line.starts_with("VmRSS:")) r.rssKiB = std::stoll(line.substr(6));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) r.mappings++;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) r.descriptors++;
    ::closedir(d);
  }
  return r;
}

// Counts the blocks written: head ranges persisted (one source over one range), merges (several
// sources), and the failures logged.
class countingLogger final : public platform::Logger {
 public:
  void LogKV(const std::vector<std::string>& kv) override {
    bool compact = false;
    std::string count, mint, maxt;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i] == "msg" && kv[i + 1] == "compact blocks") compact = true;
      if (kv[i] == "count") count = kv[i + 1];
      if (kv[i] == "mint") mint = kv[i + 1];
      if (kv[i] == "maxt") maxt = kv[i + 1];
      if (kv[i] == "level" && kv[i + 1] == "error") errors++;
    }
    if (!compact) return;
    if (count != "1") {
      merged++;
    } else if (std::stoll(maxt) - std::stoll(mint) == kCycleMs) {
      persisted++;
    }
  }
  std::atomic<int64_t> persisted{0};
  std::atomic<int64_t> merged{0};
  std::atomic<int64_t> errors{0};
};

Options soakOptions() {
  Options o;
  o.WALFlushInterval = 0s;
  o.RetentionDuration = kRetentionMs;
  o.BlockRanges = {1000, 5000, 25000};
  return o;
}

TEST(DBSoakTest, ThousandsOfPersistsCompactionsAndRetentionsStayFlatAndLoseNothing) {
  platform::TestTempDir tmp;
  const std::string dir = tmp.Join("db");
  auto logger = std::make_shared<countingLogger>();
  Result<std::unique_ptr<DB>> opened = Open(dir, logger, nullptr, soakOptions());
  ASSERT_TRUE(opened) << opened.error().message();
  DB& db = **opened;

  std::vector<std::vector<int64_t>> committed(kSeries);  // written by the appender only
  std::atomic<int64_t> progress{-1};                      // every sample up to here is committed
  std::atomic<bool> done{false};
  std::atomic<int64_t> queries{0}, deletions{0}, snapshots{0};
  std::mutex deletedMu;
  std::vector<std::pair<int64_t, int64_t>> deleted;  // guarded by deletedMu

  std::vector<std::thread> helpers;
  // Queriers: each view is sorted, holds the right values and no sample twice, and every series but
  // the victim reads as one unbroken run up to at least what was committed when it was opened.
  helpers.emplace_back([&] {
    while (!done) {
      const int64_t p = progress;
      Result<readModel> m = queryAll(db, std::numeric_limits<int64_t>::min());
      ASSERT_TRUE(m) << m.error().message();
      for (const auto& [s, ts] : *m) {
        for (size_t i = 1; i < ts.size(); i++) ASSERT_LT(ts[i - 1], ts[i]) << "s=" << s;
        if (s == kVictim || ts.empty()) continue;
        for (size_t i = 1; i < ts.size(); i++) ASSERT_EQ(ts[i] - ts[i - 1], kStepMs) << "s=" << s;
        ASSERT_GE(ts.back(), p) << "s=" << s;
      }
      queries++;
      std::this_thread::sleep_for(2ms);  // pacing only: leaves the machine to the others
    }
  });
  helpers.emplace_back([&] {
    int64_t last = 0;
    while (!done) {
      const int64_t p = progress;
      if (p - 10 * kCycleMs > last) {
        const std::pair<int64_t, int64_t> iv{p - 5 * kCycleMs, p - 5 * kCycleMs + 600};
        ASSERT_FALSE(db.Delete(iv.first, iv.second, {labels::NewEqualMatcher("s", std::to_string(kVictim))}));
        {
          std::lock_guard<std::mutex> l(deletedMu);
          deleted.push_back(iv);
        }
        deletions++;
        last = p;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  helpers.emplace_back([&] {
    for (int i = 0; !done; i++) {
      const std::string snap = tmp.Join("snap" + std::to_string(i % 2));
      ASSERT_FALSE(db.Snapshot(snap));
      ASSERT_FALSE(platform::RemoveAll(snap));
      snapshots++;
      std::this_thread::sleep_for(100ms);
    }
  });

  resources base, peak;
  int64_t retentions = 0;                             // blocks removed by retention
  std::vector<std::pair<int64_t, int64_t>> loaded;  // the time ranges of the blocks after the last cycle
  for (int c = 0; c < kCycles && !testing::Test::HasFatalFailure(); c++) {
    // One range of simulated time, in two commits.
    for (int half = 0; half < 2; half++) {
      std::unique_ptr<Appender> app = db.Appender();
      std::vector<std::pair<int, int64_t>> batch;
      for (int64_t t = c * kCycleMs + half * kCycleMs / 2; t < c * kCycleMs + (half + 1) * kCycleMs / 2;
           t += kStepMs) {
        for (int s = 0; s < kSeries; s++) {
          ASSERT_TRUE(app->Add(seriesLabels(s), t, valueOf(s, t))) << "t=" << t;
          batch.emplace_back(s, t);
        }
      }
      ASSERT_FALSE(app->Commit());
      for (auto [s, t] : batch) committed[s].push_back(t);
      progress = batch.back().second;
    }
    // The background loop runs too; this keeps the passes in step with the simulated time.
    auto [changes, err] = db.compact();
    ASSERT_FALSE(err) << err.message();
    {
      // A block gone from the list and wholly before the oldest one left was removed by retention (a
      // merged block's range covers its sources').
      std::vector<std::pair<int64_t, int64_t>> now;
      for (const std::shared_ptr<Block>& b : db.Blocks()) now.emplace_back(b->Meta().MinTime, b->Meta().MaxTime);
      if (!now.empty()) {
        for (const auto& b : loaded) {
          if (b.second <= now.front().first) retentions++;
        }
      }
      loaded = std::move(now);
    }
    if (c == kWarmup) peak = base = measure();
    if (c > kWarmup && c % 50 == 0) {
      const resources r = measure();
      peak.threads = std::max(peak.threads, r.threads);
      peak.mappings = std::max(peak.mappings, r.mappings);
      peak.descriptors = std::max(peak.descriptors, r.descriptors);
      peak.rssKiB = std::max(peak.rssKiB, r.rssKiB);
    }
  }
  done = true;
  for (std::thread& t : helpers) t.join();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const resources end = measure();

  std::printf("soak: %d cycles, %lld head ranges persisted, %lld merges, %lld queries, %lld deletions, "
              "%lld snapshots, %lld blocks removed by retention\n",
              kCycles, static_cast<long long>(logger->persisted.load()), static_cast<long long>(logger->merged.load()),
              static_cast<long long>(queries.load()), static_cast<long long>(deletions.load()),
              static_cast<long long>(snapshots.load()), static_cast<long long>(retentions));
  std::printf("soak: threads %lld -> %lld (peak %lld), mappings %lld -> %lld (peak %lld), descriptors %lld -> "
              "%lld (peak %lld), RSS %lld KiB -> %lld KiB (peak %lld)\n",
              static_cast<long long>(base.threads), static_cast<long long>(end.threads),
              static_cast<long long>(peak.threads), static_cast<long long>(base.mappings),
              static_cast<long long>(end.mappings), static_cast<long long>(peak.mappings),
              static_cast<long long>(base.descriptors), static_cast<long long>(end.descriptors),
              static_cast<long long>(peak.descriptors), static_cast<long long>(base.rssKiB),
              static_cast<long long>(end.rssKiB), static_cast<long long>(peak.rssKiB));
  EXPECT_EQ(logger->errors.load(), 0) << "the background loop logged failures";
  if (kCycles >= 2000) {
    EXPECT_GE(logger->persisted.load(), 2000);
    EXPECT_GE(logger->merged.load(), 300);
    EXPECT_GE(retentions, 300);
  }
  // Within a small constant of the counts after the first cycles: the helper tasks come and go
  // (deletion tasks, snapshot writes), blocks come and go with merges and retention.
  EXPECT_LE(peak.threads, base.threads + 8);
  EXPECT_LE(peak.descriptors, base.descriptors + 32);
  EXPECT_LE(peak.mappings, base.mappings + 96);
  EXPECT_LE(peak.rssKiB, base.rssKiB + 256 * 1024);

  // Retention removed whole blocks from the oldest on: everything from the oldest loaded block's
  // start on is there once, less what was deleted; nothing older is.
  ASSERT_FALSE(db.Blocks().empty());
  const int64_t floor = db.Blocks().front()->Meta().MinTime;
  EXPECT_GT(floor, 0) << "retention removed nothing";
  readModel want;
  for (int s = 0; s < kSeries; s++) {
    for (int64_t t : committed[s]) {
      if (t < floor) continue;
      const bool isDeleted = s == kVictim && std::any_of(deleted.begin(), deleted.end(), [t](auto iv) {
                               return iv.first <= t && t <= iv.second;
                             });
      if (!isDeleted) want[s].push_back(t);
    }
  }
  Result<readModel> got = queryAll(db, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == want) << "the database does not hold exactly the committed samples";
  ASSERT_FALSE(db.Close());
  opened->reset();

  Result<std::unique_ptr<DB>> again = Open(dir, nullptr, nullptr, soakOptions());
  ASSERT_TRUE(again) << again.error().message();
  Result<readModel> reopened = queryAll(**again, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(*reopened == want) << "the reopened database holds other samples";
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
}  // namespace quildra
