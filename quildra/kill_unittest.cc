// Killing a writer with SIGKILL at a random moment: every record whose log call returned success is
// replayed after a restart, exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "platform/test_subprocess.h"
#include "platform/test_temp_dir.h"
#include "quildra/wal.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;

constexpr char kDirEnv[] = "QUILDRA_KILL_DIR";
constexpr int kBatch = 10;

RefSample sampleOf(int64_t batch, int j) {
  return RefSample{uint64_t(batch % 7) + 1, batch * kBatch + j, double(batch)};
}

// The child: logs batches of samples until it is killed, printing "ack N" once batch N's call returned.
TEST(KillTest, DISABLED_WALWriter) {
  const char* dir = std::getenv(kDirEnv);
  ASSERT_NE(dir, nullptr);
  auto w = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  (*w)->segmentSize = 64 << 10;  // segments are cut under way
  for (int64_t i = 0;; i++) {
    std::vector<RefSample> batch;
    for (int j = 0; j < kBatch; j++) batch.push_back(sampleOf(i, j));
    Error err = (*w)->LogSamples(batch);
    ASSERT_FALSE(err) << err.message();
    std::printf("ack %lld\n", static_cast<long long>(i));
    std::fflush(stdout);
  }
}

// Reads the child's output up to and including "ack N" lines; the highest N seen (-1 for none).
bool readAcks(platform::TestChild& c, int64_t until, int64_t* acked) {
  std::string line;
  while (*acked < until) {
    if (!c.ReadLine(&line)) return false;
    if (line.rfind("ack ", 0) == 0) *acked = std::stoll(line.substr(4));
  }
  return true;
}

TEST(KillTest, WALKeepsEveryAcknowledgedRecord) {
  std::mt19937_64 rng(12);
  for (int run = 0; run < 20; run++) {
    SCOPED_TRACE(run);
    platform::TestTempDir d;
    const int64_t killAfter = static_cast<int64_t>(rng() % 3000);
    int64_t acked = -1;
    {
      platform::TestChild c("KillTest.DISABLED_WALWriter", {std::string(kDirEnv) + "=" + d.path()});
      ASSERT_TRUE(c.started());
      ASSERT_TRUE(readAcks(c, killAfter, &acked)) << "the writer ended before it was killed";
      c.Kill();
      readAcks(c, INT64_MAX, &acked);  // what it printed before it died
    }

    auto w = OpenSegmentWAL(d.path(), nullptr, false, 0ns, nullptr);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    std::map<int64_t, int> perBatch;  // samples replayed of each batch
    std::map<int64_t, int> seen;      // times each sample time was replayed
    Error err = (*w)->Reader()->Read(
        nullptr,
        [&](const std::vector<RefSample>& s) {
          for (const RefSample& x : s) {
            perBatch[x.T / kBatch]++;
            seen[x.T]++;
          }
        },
        nullptr);
    ASSERT_FALSE(err) << err.message();
    for (int64_t b = 0; b <= acked; b++) EXPECT_EQ(perBatch[b], kBatch) << "acknowledged batch " << b;
    for (const auto& [b, n] : perBatch) EXPECT_EQ(n, kBatch) << "batch " << b << " replayed in part";
    for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << "sample " << t << " replayed " << n << " times";
    ASSERT_FALSE((*w)->Close());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quildra
