// Series that go quiet for longer than a block range and come back (a flapping target), through
// persists, log truncations and restarts in random order: every acknowledged sample is read back
// exactly once after every restart.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/test_temp_dir.h"
#include "quildra/compact.h"
#include "quildra/db.h"
#include "quildra/wal.h"

namespace quildra {
namespace {

using samples = std::vector<std::pair<int64_t, double>>;
// Series label text -> samples in time order.
using model = std::map<std::string, samples>;

constexpr int64_t kWidth = 100;

Options churnOptions() {
  Options o;
  o.WALFlushInterval = std::chrono::nanoseconds(0);
  o.RetentionDuration = 0;
  o.BlockRanges = ExponentialBlockRanges(kWidth, 3, 3);
  return o;
}

// Opens the database with small log segments, so that truncations find whole old segments to drop.
std::unique_ptr<DB> openChurn(const std::string& dir) {
  Result<std::unique_ptr<DB>> db = Open(dir, nullptr, nullptr, churnOptions());
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return nullptr;
  auto* wal = dynamic_cast<SegmentWAL*>(&(*db)->Head().wal());
  EXPECT_NE(wal, nullptr);
  if (wal != nullptr) wal->segmentSize = 4 << 10;  // before the first write
  return std::move(*db);
}

model readAll(DB& db) {
  model res;
  Result<std::unique_ptr<Querier>> q =
      db.Querier(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(q) << q.error().message();
  if (!q) return res;
  std::unique_ptr<SeriesSet> ss = (*q)->Select({labels::NewEqualMatcher("job", "churn")});
  while (ss->Next()) {
    samples& list = res[ss->At()->Labels().String()];
    std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
    while (it->Next()) list.push_back(it->At());
    EXPECT_FALSE(it->Err()) << it->Err().message();
  }
  EXPECT_FALSE(ss->Err()) << ss->Err().message();
  EXPECT_FALSE((*q)->Close());
  return res;
}

// Empty when got holds exactly want; else the first series that differs, with its sample counts.
std::string difference(const model& got, const model& want) {
  for (const auto& [name, ss] : want) {
    auto it = got.find(name);
    const size_t n = it == got.end() ? 0 : it->second.size();
    if (it == got.end() || it->second != ss) {
      return name + ": " + std::to_string(n) + " samples read, " + std::to_string(ss.size()) + " acknowledged";
    }
  }
  for (const auto& [name, ss] : got) {
    if (!want.contains(name)) return name + ": " + std::to_string(ss.size()) + " samples never acknowledged";
  }
  return "";
}

labels::Labels churnSeries(int i) { return labels::FromStrings("job", "churn", "s", std::to_string(i)); }

// One seeded run: series 0 always reports; the others go quiet and come back, and in busy spells
// many more series report too. Each round appends a burst of commits, runs a compaction pass
// (persists, collection, log truncation) or restarts the database and compares every series with
// what was acknowledged.
void churn(uint64_t seed, int rounds) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kSeries = 8, kBusySeries = 40;
  std::mt19937_64 rnd(seed);
  const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rnd); };

  platform::TestTempDir tmp;
  std::unique_ptr<DB> db = openChurn(tmp.path());
  ASSERT_NE(db, nullptr);
  model want;
  std::vector<bool> active(kSeries, true);
  int64_t now = 0;
  double value = 0;
  int restarts = 0;
  bool busy = false;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t action = pick(0, 9);
    if (pick(0, 4) == 0) busy = !busy;
    if (action < 6) {
      // A burst of commits, one per time: quiet (the flapping series only, far apart) or busy (many
      // more series, close together, so that the log is cut into segments under way). Each
      // flapping series may stop or come back first.
      for (int i = 1; i < kSeries; i++) {
        if (pick(0, 3) == 0) active[i] = !active[i];
      }
      for (int64_t n = pick(1, 20); n > 0; n--) {
        std::unique_ptr<Appender> app = db->Appender();
        for (int i = 0; i < kSeries + (busy ? kBusySeries : 0); i++) {
          if (i < kSeries && !active[i]) continue;
          ASSERT_TRUE(app->Add(churnSeries(i), now, ++value)) << "series " << i << " at " << now;
          want[churnSeries(i).String()].push_back({now, value});
        }
        ASSERT_FALSE(app->Commit());
        now += busy ? pick(1, 3) : pick(5, 20);
      }
    } else if (action < 8) {
      auto [changes, err] = db->compact();
      ASSERT_FALSE(err) << err.message();
    } else {
      ASSERT_FALSE(db->Close());
      db = openChurn(tmp.path());
      ASSERT_NE(db, nullptr);
      restarts++;
      ASSERT_EQ(difference(readAll(*db), want), "") << "after restart " << restarts;
    }
  }
  ASSERT_FALSE(db->Close());
  db = openChurn(tmp.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(difference(readAll(*db), want), "") << "after the last restart";
  ASSERT_FALSE(db->Close());
}

// Eight seeds, a few seconds (under a minute with the thread sanitizer); seed 20 meets a series
// replayed under two references whose later samples sit in segments a truncation keeps.
TEST(DBChurn, EverySampleOfSeriesThatComeBackSurvivesRestarts) {
  for (uint64_t seed = 13; seed <= 20; seed++) churn(seed, 100);
}

// The long form, run by hand: --gtest_also_run_disabled_tests --gtest_filter='DBChurn.*Long*'.
TEST(DBChurn, DISABLED_LongEverySampleOfSeriesThatComeBackSurvivesRestarts) {
  for (uint64_t seed = 1; seed <= 100; seed++) churn(seed, 300);
}

// The sequence of a series that a collection dropped while its series record stayed in the log:
// created again under a new reference, replayed (the new reference mapped to the old one), then a
// truncation drops the segment of the new reference's record while a later segment holding its
// samples stays. The next replay must still place those samples.
TEST(DBChurn, ASeriesCreatedAgainAfterACollectionKeepsItsSamplesOverTwoRestarts) {
  platform::TestTempDir tmp;
  model want;
  const auto commit = [&](DB& db, int from, int to, int64_t t) {
    std::unique_ptr<Appender> app = db.Appender();
    for (int i = from; i < to; i++) {
      ASSERT_TRUE(app->Add(churnSeries(i), t, static_cast<double>(t)));
      want[churnSeries(i).String()].push_back({t, static_cast<double>(t)});
    }
    ASSERT_FALSE(app->Commit());
  };
  const auto compact = [](DB& db) {
    auto [changes, err] = db.compact();
    ASSERT_FALSE(err) << err.message();
  };
  std::unique_ptr<DB> db = openChurn(tmp.path());
  ASSERT_NE(db, nullptr);
  // Little data up to 350: one segment. Series 1 reports at 0, is collected once [0, 100) is
  // persisted, and comes back at 200 under a new reference.
  commit(*db, 0, 2, 0);
  for (int64_t t = 10; t < 200; t += 10) commit(*db, 0, 1, t);
  compact(*db);
  ASSERT_EQ(db->Head().series.getByHash(churnSeries(1).Hash(), churnSeries(1)), nullptr);
  for (int64_t t = 200; t < 350; t += 10) commit(*db, 0, 2, t);
  // Much data from 350 on: the log is cut into many segments.
  for (int64_t t = 350; t < 450; t++) commit(*db, 0, 40, t);
  compact(*db);
  ASSERT_FALSE(db->Close());

  db = openChurn(tmp.path());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(difference(readAll(*db), want), "");
  // [300, 400) is persisted and the log truncated at 400; 400..449 stay in the head.
  for (int64_t t = 450; t < 540; t++) commit(*db, 0, 2, t);
  compact(*db);
  ASSERT_EQ(db->Head().MinTime(), 400);
  ASSERT_FALSE(db->Close());

  db = openChurn(tmp.path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(difference(readAll(*db), want), "");
  ASSERT_FALSE(db->Close());
}

}  // namespace
}  // namespace quildra
