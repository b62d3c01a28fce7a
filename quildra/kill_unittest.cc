// Killing a writer with SIGKILL at a random moment: every record whose log call returned success is
// replayed after a restart, exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/test_subprocess.h"
#include "platform/test_temp_dir.h"
#include "quildra/wal.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;

constexpr char kDirEnv[] = "QUILDRA_KILL_DIR";
// The child's segment size in bytes; 64 KiB when unset.
constexpr char kSegmentEnv[] = "QUILDRA_KILL_SEGMENT_SIZE";
// When set, the child's background syncs are slow.
constexpr char kSlowSyncEnv[] = "QUILDRA_KILL_SLOW_SYNC";
// Set to 1 for the long forms of the kill tests.
constexpr char kLongEnv[] = "QUILDRA_LONG_TESTS";
// Sample times of a batch are batch * kTimesPerBatch + j.
constexpr int64_t kTimesPerBatch = 16;

bool longForm() {
  const char* v = std::getenv(kLongEnv);
  return v != nullptr && std::string(v) == "1";
}

// Batches vary in size (1 to 10 samples), so that segments end at every distance from their size.
int batchSize(int64_t batch) { return 1 + static_cast<int>(batch * 7919 % 10); }

RefSample sampleOf(int64_t batch, int j) {
  return RefSample{uint64_t(batch % 7) + 1, batch * kTimesPerBatch + j, double(batch)};
}

// The child: replays what the log holds, then logs batches of samples, numbered on from the highest
// replayed one, until it is killed. It prints "cut" once a call has cut a segment and "ack N" once
// batch N's call returned.
TEST(KillTest, DISABLED_WALWriter) {
  const char* dir = std::getenv(kDirEnv);
  ASSERT_NE(dir, nullptr);
  auto w = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  const char* seg = std::getenv(kSegmentEnv);
  (*w)->segmentSize = seg != nullptr ? std::stoll(seg) : 64 << 10;  // segments are cut under way
  if (std::getenv(kSlowSyncEnv) != nullptr) {
    // A slow disk: finished segments wait a while behind the syncs before they are trimmed.
    (*w)->beforeBackgroundSync = [] { std::this_thread::sleep_for(2ms); };
  }
  int64_t next = 0;
  Error err = (*w)->Reader()->Read(
      nullptr,
      [&](const std::vector<RefSample>& s) {
        for (const RefSample& x : s) next = std::max(next, x.T / kTimesPerBatch + 1);
      },
      nullptr);
  ASSERT_FALSE(err) << err.message();
  auto segments = [&] {
    std::lock_guard<std::mutex> l((*w)->mtx);
    return (*w)->files.size();
  };
  size_t segs = segments();
  for (int64_t i = next;; i++) {
    std::vector<RefSample> batch;
    for (int j = 0; j < batchSize(i); j++) batch.push_back(sampleOf(i, j));
    err = (*w)->LogSamples(batch);
    ASSERT_FALSE(err) << err.message();
    if (const size_t n = segments(); n != segs) {
      segs = n;
      std::printf("cut\n");
    }
    std::printf("ack %lld\n", static_cast<long long>(i));
    std::fflush(stdout);
  }
}

// What the parent saw of a child's output.
struct childOutput {
  std::set<int64_t> acked;
  int64_t acks = 0;
  int64_t cuts = 0;
};

// Reads the child's output until stop says so (true) or the output ends (false).
template <typename Stop>
bool readUntil(platform::TestChild& c, childOutput* out, Stop stop) {
  std::string line;
  while (!stop()) {
    if (!c.ReadLine(&line)) return false;
    if (line.rfind("ack ", 0) == 0) {
      out->acked.insert(std::stoll(line.substr(4)));
      out->acks++;
    } else if (line == "cut") {
      out->cuts++;
    }
  }
  return true;
}

// Replays the log in dir and checks that every acknowledged batch is there exactly once, and that
// no batch is there in part or twice.
void expectAcknowledgedOnce(const std::string& dir, const std::set<int64_t>& acked) {
  auto w = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::map<int64_t, int> perBatch;  // samples replayed of each batch
  std::map<int64_t, int> seen;      // times each sample time was replayed
  Error err = (*w)->Reader()->Read(
      nullptr,
      [&](const std::vector<RefSample>& s) {
        for (const RefSample& x : s) {
          perBatch[x.T / kTimesPerBatch]++;
          seen[x.T]++;
        }
      },
      nullptr);
  ASSERT_FALSE(err) << err.message();
  for (int64_t b : acked) ASSERT_EQ(perBatch[b], batchSize(b)) << "acknowledged batch " << b;
  for (const auto& [b, n] : perBatch) ASSERT_EQ(n, batchSize(b)) << "batch " << b << " replayed in part";
  for (const auto& [t, n] : seen) ASSERT_EQ(n, 1) << "sample " << t << " replayed " << n << " times";
  ASSERT_FALSE((*w)->Close());
}

TEST(KillTest, WALKeepsEveryAcknowledgedRecord) {
  std::mt19937_64 rng(12);
  for (int run = 0; run < 20; run++) {
    SCOPED_TRACE(run);
    platform::TestTempDir d;
    const int64_t killAfter = static_cast<int64_t>(rng() % 3000);
    childOutput out;
    {
      platform::TestChild c("KillTest.DISABLED_WALWriter", {std::string(kDirEnv) + "=" + d.path()});
      ASSERT_TRUE(c.started());
      ASSERT_TRUE(readUntil(c, &out, [&] { return out.acks > killAfter; }))
          << "the writer ended before it was killed";
      c.Kill();
      readUntil(c, &out, [] { return false; });  // what it printed before it died
    }
    expectAcknowledgedOnce(d.path(), out.acked);
    if (HasFailure()) return;
  }
}

// Small segments, cut every few records, on a slow disk, and a log that lives on across kills: each
// child replays what its predecessors left and writes on. Half of the kills come right after a cut,
// while the old segment may still hold its preallocated tail; the others after a random number of
// records.
TEST(KillTest, WALWithSmallSegmentsKeepsEveryAcknowledgedRecordAcrossCuts) {
  const int kills = longForm() ? 600 : 40;
  constexpr int kKillsPerLog = 25;  // then a fresh log, so that replays stay short
  std::mt19937_64 rng(24);
  std::unique_ptr<platform::TestTempDir> d;
  std::set<int64_t> acked;
  int64_t cuts = 0, afterCut = 0, checked = 0;
  for (int kill = 0; kill < kills; kill++) {
    SCOPED_TRACE(kill);
    if (kill % kKillsPerLog == 0) {
      d = std::make_unique<platform::TestTempDir>();
      acked.clear();
    }
    const bool atCut = rng() % 2 == 0;
    const int64_t n = atCut ? 1 + static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() % 150);
    childOutput out;
    {
      platform::TestChild c("KillTest.DISABLED_WALWriter",
                            {std::string(kDirEnv) + "=" + d->path(), std::string(kSegmentEnv) + "=4096",
                             std::string(kSlowSyncEnv) + "=1"});
      ASSERT_TRUE(c.started());
      ASSERT_TRUE(readUntil(c, &out, [&] { return atCut ? out.cuts >= n : out.acks > n; }))
          << "the writer ended before it was killed";
      c.Kill();
      readUntil(c, &out, [] { return false; });
    }
    cuts += out.cuts;
    afterCut += atCut;
    acked.insert(out.acked.begin(), out.acked.end());
    expectAcknowledgedOnce(d->path(), acked);
    checked += static_cast<int64_t>(acked.size());
    if (HasFailure()) return;
  }
  EXPECT_GT(cuts, kills);
  std::printf("%d kills (%lld right after a cut), %lld cuts crossed, %lld acknowledged records checked\n",
              kills, static_cast<long long>(afterCut), static_cast<long long>(cuts),
              static_cast<long long>(checked));
}

}  // namespace
}  // namespace quildra
