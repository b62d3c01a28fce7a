// A small database workload (commits, compactions, a deletion, a snapshot, close) with every disk call
// it makes failing in turn: each failure is returned to the caller or, for the background loop, logged
// as an error; the database reopens; and no sample whose commit succeeded is lost or duplicated.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/test_fault_sweep.h"
#include "quildra/db.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;
using platform::FaultInjection;

constexpr int kSeries = 3;
constexpr int64_t kStep = 10;
constexpr int64_t kBatchSpan = 50;  // each commit adds 5 samples a series
constexpr int kCommits = 10;
// Deleted after the fourth commit, from series s=1 only.
constexpr int64_t kDelMin = 60, kDelMax = 80;

// Whether anything was logged at level error: how the background loop reports a failure.
class errorLogger final : public platform::Logger {
 public:
  void LogKV(const std::vector<std::string>& kv) override {
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (kv[i] == "level" && kv[i + 1] == "error") logged = true;
    }
  }
  std::atomic<bool> logged{false};
};

Options options() {
  Options o;
  o.WALFlushInterval = 0s;
  o.RetentionDuration = 0;
  o.BlockRanges = ExponentialBlockRanges(100, 3, 3);
  return o;
}

labels::Labels seriesLabels(int i) { return labels::FromStrings("job", "db", "s", std::to_string(i)); }

// (series, time) -> value.
using sampleMap = std::map<std::pair<int, int64_t>, double>;

// Every sample of the database in dir, after a reopen; counts a (series, time) seen twice in *dups.
Result<sampleMap> readDB(const std::string& dir, int* dups, bool lockFile = true) {
  Options o = options();
  o.NoLockfile = !lockFile;
  Result<std::unique_ptr<DB>> db = Open(dir, nullptr, nullptr, o);
  if (!db) return platform::Fail(db.error());
  sampleMap m;
  {
    Result<std::unique_ptr<Querier>> q =
        (*db)->Querier(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (!q) return platform::Fail(q.error());
    std::unique_ptr<SeriesSet> ss = (*q)->Select({labels::NewEqualMatcher("job", "db")});
    while (ss->Next()) {
      const int s = std::stoi(std::string(ss->At()->Labels().Get("s")));
      std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
      while (it->Next()) {
        auto [t, v] = it->At();
        if (!m.emplace(std::pair(s, t), v).second) (*dups)++;
      }
      if (it->Err()) return platform::Fail(it->Err());
    }
    if (ss->Err()) return platform::Fail(ss->Err());
    if (Error err = (*q)->Close()) return platform::Fail(err);
  }
  if (Error err = (*db)->Close()) return platform::Fail(err);
  return m;
}

bool inDeletion(int s, int64_t t) { return s == 1 && kDelMin <= t && t <= kDelMax; }

// What the database must hold: every committed sample outside the deleted range (whose samples a
// successful deletion removed, and a failed one may have removed or not); nothing that was never
// attempted; nothing twice.
void expectHolds(const sampleMap& got, int dups, const sampleMap& committed, const sampleMap& attempted,
                 bool deleted) {
  EXPECT_EQ(dups, 0) << "samples read twice";
  for (const auto& [key, v] : committed) {
    if (inDeletion(key.first, key.second)) continue;
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "committed sample s=" << key.first << " t=" << key.second << " is lost";
    } else {
      EXPECT_EQ(it->second, v);
    }
  }
  for (const auto& [key, v] : got) {
    EXPECT_TRUE(attempted.contains(key)) << "s=" << key.first << " t=" << key.second << " was never added";
    if (deleted) {
      EXPECT_FALSE(inDeletion(key.first, key.second)) << "deleted sample t=" << key.second;
    }
  }
}

// One test per kind of failure, so that the three sweeps run side by side.
class DatabaseFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(DatabaseFaults, Workload) {
  platform::SweepFaults(platform::kFaultKinds[GetParam()], [](const std::string& root, FaultInjection& inj) {
    const std::string dir = platform::JoinPath(root, "db");
    const std::string snapDir = platform::JoinPath(root, "snapshot");
    auto logger = std::make_shared<errorLogger>();
    Result<std::unique_ptr<DB>> db = Open(dir, logger, nullptr, options());
    ASSERT_TRUE(db.has_value()) << db.error().message();

    sampleMap committed, attempted, beforeSnapshot;
    bool deleted = false;  // false: the deletion failed, and may have applied in part or not at all
    bool snapshotted = false;
    bool failed = false;
    inj.Arm();
    for (int c = 0; c < kCommits; c++) {
      std::unique_ptr<Appender> app = (*db)->Appender();
      sampleMap batch;
      bool addFailed = false;
      for (int s = 0; s < kSeries && !addFailed; s++) {
        for (int64_t t = c * kBatchSpan; t < (c + 1) * kBatchSpan; t += kStep) {
          const double v = double(c * 1000 + s * 100 + t);
          if (!app->Add(seriesLabels(s), t, v)) {
            addFailed = true;
            break;
          }
          batch[{s, t}] = v;
        }
      }
      attempted.insert(batch.begin(), batch.end());
      if (addFailed) {
        failed = true;
        (void)app->Rollback();
      } else if (app->Commit()) {
        failed = true;
      } else {
        committed.insert(batch.begin(), batch.end());
      }
      if (c == 3 || c == 7) {
        if ((*db)->compact().second) failed = true;
      }
      if (c == 4) {
        if ((*db)->Delete(kDelMin, kDelMax, {labels::NewEqualMatcher("s", "1")})) {
          failed = true;
        } else {
          deleted = true;
        }
      }
      if (c == 6) {
        beforeSnapshot = committed;
        if ((*db)->Snapshot(snapDir)) {
          failed = true;
        } else {
          snapshotted = true;
        }
      }
    }
    if ((*db)->Close()) failed = true;
    db->reset();
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(failed || logger->logged) << "failed " << inj.what() << " neither returned nor logged";
    } else {
      ASSERT_FALSE(failed) << "the workload fails without a fault";
    }

    int dups = 0;
    Result<sampleMap> got = readDB(dir, &dups);
    ASSERT_TRUE(got.has_value()) << "the database does not reopen: " << got.error().message();
    expectHolds(*got, dups, committed, attempted, deleted);

    if (snapshotted) {
      int sdups = 0;
      Result<sampleMap> snap = readDB(snapDir, &sdups);
      ASSERT_TRUE(snap.has_value()) << "the snapshot does not open: " << snap.error().message();
      // The deletion came before the snapshot; committed samples after it may be in it or not.
      expectHolds(*snap, sdups, beforeSnapshot, attempted, deleted);
    }

    // The reopened database takes new commits.
    Result<std::unique_ptr<DB>> again = Open(dir, nullptr, nullptr, options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    std::unique_ptr<Appender> app = (*again)->Appender();
    ASSERT_TRUE(app->Add(seriesLabels(0), kCommits * kBatchSpan, 1).has_value());
    ASSERT_FALSE(app->Commit());
    ASSERT_FALSE((*again)->Close());
  });
}

std::string kindName(const ::testing::TestParamInfo<size_t>& p) {
  const char* names[] = {"ENOSPCOnceTorn", "EIOOnce", "DiskFull"};
  return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(DiskFaults, DatabaseFaults,
                         ::testing::Range(size_t{0}, std::size(platform::kFaultKinds)), kindName);

}  // namespace
}  // namespace quildra
