// The database persisting and truncating its head while appenders are open.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/test_temp_dir.h"
#include "quildra/compact.h"
#include "quildra/db.h"
#include "quildra/errors.h"
#include "quildra/querier.h"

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

}  // namespace
}  // namespace quildra
