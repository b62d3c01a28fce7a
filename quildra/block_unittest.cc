/*
 * Runs a persisted block through its life on disk: open, read, delete, snapshot and close. The
 * fixture writes series held in memory into a temporary directory with a compactor and opens the
 * result, and the tests then compare what the block serves with what its files say. Much of the
 * code is about lifetime: Close has to wait for readers already handed out, refuse new ones and
 * leave no file mapped. Deletions are checked both in memory and after a reopen, including under
 * injected disk faults and beside concurrent readers.
 */
#include "quildra/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "platform/test_temp_dir.h"
#include "quildra/block_testutil.h"
#include "quildra/compact.h"
#include "quildra/errors.h"
#include "quildra/querier.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;
using testutil::ReadChunk;
using testutil::ReadSeries;
using testutil::Samples;
using testutil::Series;

// The metric name is the same for all of these sets, so the id alone decides their order and tells
// the series apart.
labels::Labels L(const std::string& id) { return labels::FromStrings("__name__", "m", "id", id); }

// googletest builds a new fixture for each test, so blocks and directories are not shared between
// tests.
class BlockTest : public ::testing::Test {
 protected:
  // Writes series as a block under the temporary directory and returns its directory.
  std::string Write(std::vector<Series> series, int64_t mint = 0, int64_t maxt = 1000) {
    // The default range of 0 to 1000 has to hold the samples' timestamps; the series used in these
    // tests stay within it.
    Result<std::string> d = testutil::WriteBlock(*compactor_, dir_.path(), std::move(series), mint, maxt);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or("");
  }

  // Returns null when opening fails, after recording the error. Callers therefore check for null
  // with an ASSERT before they use the block.
  std::shared_ptr<Block> Open(const std::string& dir) {
    Result<std::shared_ptr<Block>> b = OpenBlock(dir, nullptr);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return b.value_or(nullptr);
  }

  platform::TestTempDir dir_;
  // Serves only to write blocks through testutil::WriteBlock; no test here runs a compaction with
  // it.
  std::unique_ptr<LeveledCompactor> compactor_ =
      *NewLeveledCompactor(nullptr, nullptr, {20, 60, 240}, nullptr);
};

// The reference of the series with the label name=id.
uint64_t RefOf(Block& b, const std::string& id, const std::string& name = "id") {
  auto ir = b.Index();
  EXPECT_TRUE(ir.has_value());
  // Only the first posting is taken, so the label has to belong to a single series for the
  // reference to be the wanted one.
  auto p = (*ir)->Postings(name, id);
  EXPECT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Next()) << id;
  uint64_t ref = (*p)->At();
  // The reader is given back before returning, because Block::Close waits for readers that are
  // still open.
  EXPECT_FALSE((*ir)->Close());
  return ref;
}

// The intervals are copied out before the reader closes, so the result does not depend on the
// reader or on later deletions. A series without deletions gives an empty list.
Intervals StonesOf(Block& b, uint64_t ref) {
  auto tr = b.Tombstones();
  EXPECT_TRUE(tr.has_value());
  Intervals got = (*tr)->Get(ref);
  EXPECT_FALSE((*tr)->Close());
  return got;
}

TEST_F(BlockTest, OpensAndServesWhatWasWritten) {
  // Series a has two chunks, with samples at 1 and 2 and at 5, and series b has one with a sample
  // at 3. That makes the 4 samples, 2 series and 3 chunks expected of the statistics below.
  const std::string dir = Write({{L("a"), {{{1, 1}, {2, 2}}, {{5, 5}}}}, {L("b"), {{{3, 3}}}}});
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);

  // Read from the file independently of the open block, so the two can be compared.
  const BlockMeta meta = *readMetaFile(dir);
  EXPECT_EQ(b->Meta(), meta);
  EXPECT_EQ(b->String(), meta.ulid.String());
  EXPECT_EQ(b->Dir(), dir);
  EXPECT_EQ(meta.Stats, (BlockStats{.NumSamples = 4, .NumSeries = 2, .NumChunks = 3}));
  // Shows that an open block does have files mapped, which gives the count of zero after Close its
  // meaning.
  EXPECT_GT(testutil::MappingsOf(dir), 0);

  auto got = testutil::ReadAll(*b);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Series come back in label order and the chunks keep their boundaries. The time range of a
  // chunk is that of its first and last sample, such as 1 to 2 for the first chunk of a.
  EXPECT_EQ(*got, (std::vector<ReadSeries>{
                      {L("a"), {ReadChunk{1, 2, {{1, 1}, {2, 2}}}, ReadChunk{5, 5, {{5, 5}}}}},
                      {L("b"), {ReadChunk{3, 3, {{3, 3}}}}},
                  }));

  EXPECT_FALSE(b->Close());
  EXPECT_FALSE(b->Close());  // a second Close has nothing left to do
  EXPECT_EQ(testutil::MappingsOf(dir), 0);
}

// A bit flipped in a persisted chunk is an error of the query that reads it, naming the block, the
// segment and the offset, never samples with other values.
TEST_F(BlockTest, DamagedChunkBytesFailTheQuery) {
  const std::string dir = Write({{L("a"), {{{1, 1.5}, {2, 2.5}, {3, 3.5}}}}});
  // Segment files are numbered from 000001, while the error message below counts segments from 0.
  const std::string seg = platform::JoinPath(dir, "chunks/000001");
  Result<std::string> bytes = platform::ReadFile(seg);
  ASSERT_TRUE(bytes.has_value());
  // The header (8), the record's length and encoding (2), then the chunk's bytes: damage the last
  // sample's value.
  std::string damaged = *bytes;
  // Flipping one bit keeps the file's length and the position of the record as they were, so only
  // the content differs.
  damaged[damaged.size() - 6] ^= 0x01;
  ASSERT_FALSE(platform::WriteFile(seg, damaged));

  // Opening still succeeds: the damage shows up when the chunk is read, not when the block is
  // opened.
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);
  Result<std::unique_ptr<Querier>> q = NewBlockQuerier(*b, 0, 1000);
  ASSERT_TRUE(q.has_value());
  std::unique_ptr<SeriesSet> set = (*q)->Select({labels::NewEqualMatcher("id", "a")});
  // Next returns false at the end of a set as well as on failure, so Err has to be looked at to
  // tell the two apart.
  EXPECT_FALSE(set->Next());
  // Offset 8 is the first record, directly behind the segment's 8-byte header.
  EXPECT_THAT(set->Err().message(),
              ::testing::StartsWith(
                  platform::Format("checksum mismatch of chunk at offset 8 in segment 0 of %s/chunks: ", dir)));
  // The querier is closed first, since closing the block waits for readers that are still open.
  EXPECT_FALSE((*q)->Close());
  EXPECT_FALSE(b->Close());
}

TEST_F(BlockTest, OpenFailsOnMissingOrDamagedFilesAndKeepsNothingOpen) {
  struct Case {
    const char* name;
    const char* file;  // replaced, or removed when content is null
    const char* content;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      {"no meta", "meta.json", nullptr, "meta.json"},
      {"meta not JSON", "meta.json", "{\"version\": 1,", "meta file: invalid JSON object"},
      {"meta version 2", "meta.json", "{\"version\": 2}", "unexpected meta file version 2"},
      {"meta bad ulid", "meta.json", "{\"version\": 1, \"ulid\": 5}", "meta file: ulid is not a string"},
      {"meta without its keys", "meta.json", "{\"version\": 1}", "/meta.json: meta file: ulid missing"},
      {"meta key flipped", "meta.json",
       "{\"version\": 1, \"ulid\": \"01BX6V6TY06G5MFQ0GPH7EMXRH\", \"minTime\": 0, \"maxTi-e\": 1000}",
       "/meta.json: meta file: maxTime missing"},
      {"no index", "index", nullptr, "index"},
      {"index damaged", "index", "not an index file at all, long enough to hold a header", ""},
      {"no tombstones", "tombstones", nullptr, "tombstones"},
      {"tombstones damaged", "tombstones", "xxxxxxxxxx", "invalid magic number"},
  };
  // A new block is written for each case, so the damage of one does not carry over into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Write({{L("a"), {{{1, 1}}}}});
    const std::string path = platform::JoinPath(dir, c.file);
    if (c.content == nullptr) {
      ASSERT_FALSE(platform::Remove(path));
    } else {
      ASSERT_FALSE(platform::WriteFile(path, c.content));
    }
    Result<std::shared_ptr<Block>> b = OpenBlock(dir, nullptr);
    ASSERT_FALSE(b.has_value());
    // The text may stand anywhere in the message, which lets a case name just the file or the
    // reason.
    EXPECT_NE(b.error().message().find(c.error), std::string::npos) << b.error().message();
    // Whatever was mapped before the failing file was reached has to be unmapped again when
    // OpenBlock gives up.
    EXPECT_EQ(testutil::MappingsOf(dir), 0);
  }
}

TEST_F(BlockTest, CloseWaitsForPendingReadersAndRefusesNewOnes) {
  const std::string dir = Write({{L("a"), {{{1, 1}, {2, 2}}}}});
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);

  // This reader and the chunk reader below stay open on purpose: they are what Close has to wait
  // for.
  auto ir = b->Index();
  ASSERT_TRUE(ir.has_value());
  auto cr = b->Chunks();
  ASSERT_TRUE(cr.has_value());

  // closeErr is a plain variable. It is written before closed is set and read only after the
  // thread is joined, so the two threads do not race on it.
  std::atomic<bool> closed{false};
  Error closeErr;
  std::thread closer([&] {
    closeErr = b->Close();
    closed = true;
  });

  // Once closing has begun, every reader is refused.
  for (;;) {
    // The closing thread may not have reached Close yet, so readers may still be granted for a
    // while. Each one granted is closed at once and does not add to the readers that Close waits
    // for.
    auto tr = b->Tombstones();
    if (!tr) {
      EXPECT_EQ(platform::Cause(tr.error()), ErrClosing);
      EXPECT_EQ(tr.error().message(), "block is closing");
      break;
    }
    ASSERT_FALSE((*tr)->Close());
    std::this_thread::yield();
  }
  // The refusal holds for the other kinds of reader too. Cause looks beneath any context added to
  // the error, so the comparison does not depend on its wording.
  EXPECT_EQ(platform::Cause(b->Index().error()), ErrClosing);
  EXPECT_EQ(platform::Cause(b->Chunks().error()), ErrClosing);

  // The pending readers still read the mapped files.
  std::this_thread::sleep_for(20ms);
  // The pause gives Close time to return too early. A slow machine can only make this check less
  // strict; it cannot make a correct Close fail it.
  EXPECT_FALSE(closed);
  auto p = (*ir)->Postings("id", "a");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Next());
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  // The index reader was granted before closing began and must go on working. It yields the chunk
  // reference that the equally old chunk reader then resolves.
  ASSERT_FALSE((*ir)->Series((*p)->At(), &lset, &chks));
  ASSERT_EQ(chks.size(), 1u);
  auto chk = (*cr)->Chunk(chks[0].Ref);
  ASSERT_TRUE(chk.has_value());
  EXPECT_EQ(testutil::SamplesOf(**chk), (Samples{{1, 1}, {2, 2}}));

  // A second Close of one reader releases nothing more: Close still waits for the other one.
  EXPECT_FALSE((*ir)->Close());
  // If this released the block once more, the two releases would stand for both readers, and Close
  // could unmap files that the chunk reader still uses.
  EXPECT_FALSE((*ir)->Close());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(closed);

  // Dropping a reader without Close releases it too.
  chk->reset();
  // The arrow goes through the Result to the unique_ptr it holds, so this destroys the chunk
  // reader. It is the last one pending, and without its release the join below would never return.
  cr->reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(closeErr);
  // With the readers gone and Close finished, the files have to be unmapped.
  EXPECT_EQ(testutil::MappingsOf(dir), 0);
}

TEST_F(BlockTest, ConcurrentReadersAndClose) {
  // Each of the 50 series has 30 samples in three chunks, at times 0 to 290, so a full read takes
  // long enough to overlap with others.
  const std::string dir = Write(testutil::MakeSeries(50, 30, 10, 0, 10));
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);

  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      for (;;) {
        // Closing may begin between the two readers that ReadAll takes. The index reader it
        // already has is then dropped without a Close call, and its destructor must release it or
        // b->Close() would wait forever.
        auto got = testutil::ReadAll(*b);
        if (!got) {
          EXPECT_EQ(platform::Cause(got.error()), ErrClosing);
          return;
        }
        // A read that got both of its readers before closing began has to finish with all series.
        EXPECT_EQ(got->size(), 50u);
        reads++;
      }
    });
  }
  while (reads < 8) std::this_thread::yield();
  // At least eight full reads are done by now and the threads are still looping, so Close meets a
  // block in use.
  EXPECT_FALSE(b->Close());
  for (std::thread& t : readers) t.join();
}

TEST_F(BlockTest, DeleteRecordsOneClippedIntervalPerSelectedSeries) {
  // The deletion below covers 100 to 200, and the stored interval is its overlap with the time
  // from a series' first sample to its last. For "inside" that is max(100, 150) to min(200, 180),
  // so [150, 180]. "spans" runs from 0 to 300 and gets the whole [100, 200], although it has no
  // sample between 50 and 120.
  const std::vector<Series> series = {
      {L("inside"), {{{150, 1}, {160, 1}, {180, 1}}}},          // [150, 180]
      {L("before"), {{{10, 1}, {90, 1}}}},                      // ends before 100
      {L("spans"), {{{0, 1}, {50, 1}}, {{120, 1}, {300, 1}}}},  // [100, 200]
      {labels::FromStrings("__name__", "m", "id", "env", "env", "x"), {{{100, 1}, {110, 1}}}},  // [100, 110]
      {labels::FromStrings("__name__", "other", "id", "other"), {{{150, 1}}}},
  };
  struct Case {
    const char* name;
    Matchers ms;
    std::vector<std::pair<const char*, Interval>> want;  // the others get nothing
  };
  // "before" matches the name but ends at 90, so it gets no interval and is missing from the
  // lists. The absent-label case leaves out "env", the one series that carries that label.
  const Case cases[] = {
      {"by name",
       {labels::NewEqualMatcher("__name__", "m")},
       {{"inside", {150, 180}}, {"spans", {100, 200}}, {"env", {100, 110}}}},
      {"absent label",
       {labels::NewEqualMatcher("__name__", "m"), labels::NewEqualMatcher("env", "")},
       {{"inside", {150, 180}}, {"spans", {100, 200}}}},
      {"absent label alone selects nothing", {labels::NewEqualMatcher("env", "")}, {}},
      {"prefix", {labels::NewPrefixMatcher("id", "o")}, {{"other", {150, 150}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletions persist in the block's files, so every case starts from a newly written block.
    const std::string dir = Write(series);
    std::shared_ptr<Block> b = Open(dir);
    ASSERT_NE(b, nullptr);
    // A deletion that selects nothing is a success too, as in the case with an empty list.
    ASSERT_FALSE(b->Delete(100, 200, c.ms));

    // All five series are checked, so an interval recorded for one that was not selected is
    // noticed as well.
    for (const char* id : {"inside", "before", "spans", "env", "other"}) {
      Intervals want;
      for (const auto& [wid, itv] : c.want) {
        if (std::string(wid) == id) want = {itv};
      }
      EXPECT_EQ(StonesOf(*b, RefOf(*b, id)), want) << id;
    }
    // The count is of series with deletions, here 3, 2, 0 and 1 for the four cases.
    EXPECT_EQ(b->Meta().Stats.NumTombstones, c.want.size());
    // Both files on disk say the same: a reopened block sees the deletions.
    EXPECT_EQ(readMetaFile(dir)->Stats.NumTombstones, c.want.size());
    EXPECT_FALSE(b->Close());
    std::shared_ptr<Block> again = Open(dir);
    ASSERT_NE(again, nullptr);
    // Meta can still be read from the closed block, and the reopened one has to agree with it in
    // full.
    EXPECT_EQ(again->Meta(), b->Meta());
    for (const auto& [id, itv] : c.want) EXPECT_EQ(StonesOf(*again, RefOf(*again, id)), Intervals{itv}) << id;
    // The temporary names of both files must be gone once the deletion has succeeded.
    EXPECT_FALSE(*platform::Exists(platform::JoinPath(dir, "tombstones.tmp")));
    EXPECT_FALSE(*platform::Exists(platform::JoinPath(dir, "meta.json.tmp")));
  }
}

TEST_F(BlockTest, DeleteMergesWithEarlierDeletionsAndLeavesOpenReadersTheirSnapshot) {
  // The samples at 0 and 100 enclose the deletions below, so none of them is clipped.
  const std::string dir = Write({{L("a"), {{{0, 1}, {100, 1}}}}});
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);
  const uint64_t ref = RefOf(*b, "a");
  const Matchers ms = {labels::NewEqualMatcher("id", "a")};

  ASSERT_FALSE(b->Delete(10, 20, ms));
  // Taken between the deletions, to see which state an open reader keeps.
  auto before = b->Tombstones();
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(b->Delete(15, 30, ms));
  ASSERT_FALSE(b->Delete(50, 60, ms));

  // The later deletions must not alter what this reader holds; it still sees the first interval
  // alone.
  EXPECT_EQ((*before)->Get(ref), (Intervals{{10, 20}}));
  // [10, 20] and [15, 30] overlap and become [10, 30], while [50, 60] lies apart and stays an
  // interval of its own.
  EXPECT_EQ(StonesOf(*b, ref), (Intervals{{10, 30}, {50, 60}}));
  EXPECT_EQ(b->Meta().Stats.NumTombstones, 1u);  // series, not intervals
  EXPECT_FALSE((*before)->Close());
}

TEST_F(BlockTest, ReadersRunBesideDeletions) {
  const std::string dir = Write(testutil::MakeSeries(20, 30, 10, 0, 10));
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);
  // Series from MakeSeries carry no id label, so the reference is looked up by instance.
  const uint64_t ref = RefOf(*b, "s3", "instance");

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        // The deletions only grow, and a reader's snapshot holds one state of them whole.
        const size_t n = StonesOf(*b, ref).size();
        // A smaller number than before would mean that a reader saw an older or half-built state.
        EXPECT_GE(n, last);
        last = n;
        // The deletions all hit one series, so the count is 0 before the first of them and 1 from
        // then on.
        EXPECT_LE(b->Meta().Stats.NumTombstones, 1u);
        // Reading through the index and chunk readers does not apply deletions, so all 20 series
        // are there throughout.
        EXPECT_EQ(testutil::ReadAll(*b)->size(), 20u);
      }
    });
  }
  // t takes the ten values 0, 20, up to 180. The intervals [0, 5], [20, 25] and so on do not
  // touch, so none are merged and ten remain at the end.
  for (int64_t t = 0; t < 200; t += 20) {
    ASSERT_FALSE(b->Delete(t, t + 5, {labels::NewEqualMatcher("instance", "s3")}));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(StonesOf(*b, ref).size(), 10u);
  EXPECT_FALSE(b->Close());
}

TEST_F(BlockTest, FailedDeleteChangesNothing) {
  const std::string dir = Write({{L("a"), {{{0, 1}, {100, 1}}}}});
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);
  // Copied before the attempt, to compare with the block and its file afterwards.
  const BlockMeta meta = b->Meta();
  // A directory in the way of the temporary file makes writing the tombstones fail.
  ASSERT_FALSE(platform::MkdirAll(platform::JoinPath(dir, "tombstones.tmp"), 0777));

  EXPECT_TRUE(b->Delete(0, 50, {labels::NewEqualMatcher("id", "a")}));
  EXPECT_TRUE(StonesOf(*b, RefOf(*b, "a")).empty());
  EXPECT_EQ(b->Meta(), meta);
  EXPECT_EQ(*readMetaFile(dir), meta);
  // The tombstones file is read directly, since the open block could be right in memory while the
  // file had changed.
  auto onDisk = readTombstones(dir);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ((*onDisk)->size(), 0u);
}

// Every disk call of a deletion failing in turn (once, then the disk works again): a Delete that fails
// leaves the block as it was, in memory and after a reopen; one that succeeds holds in both.
TEST_F(BlockTest, DeleteFailingAtAnyDiskCallTakesNoEffect) {
  for (const platform::FaultKind& kind : {platform::kFaultKinds[0], platform::kFaultKinds[1]}) {
    platform::SweepFaults(kind, [&](const std::string& root, platform::FaultInjection& inj) {
      // The block is written under the root passed to the callback, before the faults are armed.
      Result<std::string> dir = testutil::WriteBlock(*compactor_, root, {{L("a"), {{{0, 1}, {100, 1}}}}}, 0, 1000);
      ASSERT_TRUE(dir.has_value());
      std::shared_ptr<Block> b = Open(*dir);
      ASSERT_NE(b, nullptr);
      const uint64_t ref = RefOf(*b, "a");
      // Faults are armed around Delete alone, so writing, opening and checking the block do not
      // meet them.
      inj.Arm();
      const Error err = b->Delete(0, 50, {labels::NewEqualMatcher("id", "a")});
      inj.Disarm();
      // The outcome of the call decides what is expected, so both a failed and a successful
      // deletion are checked in full. On success the interval stays [0, 50], as the samples reach
      // from 0 to 100.
      const Intervals want = err ? Intervals{} : Intervals{{0, 50}};
      const uint64_t wantCount = err ? 0 : 1;
      EXPECT_EQ(StonesOf(*b, ref), want) << err.message();
      EXPECT_EQ(b->Meta().Stats.NumTombstones, wantCount) << err.message();
      ASSERT_FALSE(b->Close());
      // Reopening shows what the files hold. If only one of the tombstones and meta files had been
      // replaced, the intervals and the count would disagree and one of the two checks below would
      // fail.
      std::shared_ptr<Block> again = Open(*dir);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(StonesOf(*again, ref), want) << "after reopening; " << err.message();
      EXPECT_EQ(again->Meta().Stats.NumTombstones, wantCount) << "after reopening; " << err.message();
    });
  }
}

// While a deletion syncs its files, new readers of the block, its meta and its deletions are served.
TEST_F(BlockTest, ReadersDoNotWaitForADeletionsDiskSyncs) {
  std::shared_ptr<Block> b = Open(Write({{L("a"), {{{0, 1}, {100, 1}}}}}));
  ASSERT_NE(b, nullptr);
  std::atomic<int> syncs{0};
  std::atomic<int> served{0};
  platform::FaultPlan plan;
  plan.ops = platform::kFaultSync;
  // The deletion is held inside its sync while this runs. A reader that needed a lock kept by
  // Delete during the sync could not finish until the callback returns.
  plan.onCall = [&](platform::FaultOp) {
    syncs++;
    // The reader runs on a task of its own that owns what it uses: one left waiting for the deletion
    // finishes after it.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> read = result->get_future();
    // The thread is detached because joining a blocked reader would hang: the reader would wait
    // for the deletion and the deletion for this callback. The copy of b keeps the block alive for
    // it.
    std::thread([b, result] {
      Result<std::unique_ptr<IndexReader>> ir = b->Index();
      Result<std::unique_ptr<TombstoneReader>> tr = b->Tombstones();
      const bool ok = ir && !(*ir)->Close() && tr && !(*tr)->Close() && b->Meta().ulid == b->Meta().ulid;
      result->set_value(ok);
    }).detach();
    // A generous bound on a loaded machine: a reader that waits for the deletion never gets in.
    if (read.wait_for(30s) == std::future_status::ready && read.get()) served++;
  };
  platform::ArmFaults(plan);
  const Error err = b->Delete(0, 50, {labels::NewEqualMatcher("id", "a")});
  // Disarmed before the assertion, which may leave the test, because the callback refers to local
  // variables.
  platform::DisarmFaults();
  ASSERT_FALSE(err) << err.message();
  // Without at least one sync, the comparison below would hold as 0 equal to 0.
  EXPECT_GT(syncs.load(), 0);
  EXPECT_EQ(served.load(), syncs.load());
}

TEST_F(BlockTest, DeleteAfterCloseFails) {
  std::shared_ptr<Block> b = Open(Write({{L("a"), {{{0, 1}}}}}));
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(b->Close());
  // The error is compared directly, without Cause, so Delete has to return ErrClosing itself. It
  // does so even though closing has already finished.
  EXPECT_EQ(b->Delete(0, 10, {labels::NewEqualMatcher("id", "a")}), ErrClosing);
}

TEST_F(BlockTest, SnapshotHardLinksTheFilesAndLaterDeletionsStayOutOfIt) {
  const std::string dir = Write(testutil::MakeSeries(3, 10, 5, 0, 10));
  std::shared_ptr<Block> b = Open(dir);
  ASSERT_NE(b, nullptr);
  platform::TestTempDir snapDir;
  // The parent directory does not exist yet, so Snapshot has to create the whole path.
  const std::string target = platform::JoinPath(snapDir.Join("nested"), "snap");
  ASSERT_FALSE(b->Snapshot(target));

  // The snapshot is placed in a subdirectory named after the block's ULID, not in target itself.
  const std::string snap = platform::JoinPath(target, b->String());
  for (const char* name : {"meta.json", "index", "tombstones", "chunks/000001"}) {
    auto src = platform::Lstat(platform::JoinPath(dir, name));
    auto dst = platform::Lstat(platform::JoinPath(snap, name));
    ASSERT_TRUE(src.has_value() && dst.has_value()) << name;
    // Equal inode numbers mean the same file only on the same device, which is why both are
    // compared.
    EXPECT_EQ(src->ino, dst->ino) << name;
    EXPECT_EQ(src->dev, dst->dev) << name;
  }

  // Deleting in the block replaces its tombstones and meta files; the snapshot keeps the old ones.
  ASSERT_FALSE(b->Delete(0, 100, {labels::NewEqualMatcher("instance", "s1")}));
  std::shared_ptr<Block> s = Open(snap);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Meta().Stats.NumTombstones, 0u);
  EXPECT_EQ(b->Meta().Stats.NumTombstones, 1u);
  // ReadAll returns the stored chunks without applying deletions. The two results are therefore
  // equal, although the deletion in b covers all samples of s1, at times 0 to 90.
  EXPECT_EQ(*testutil::ReadAll(*s), *testutil::ReadAll(*b));

  // A snapshot over an existing one fails on the first link.
  Error err = b->Snapshot(target);
  ASSERT_TRUE(err);
  // meta.json from the first snapshot is still in place, and a hard link cannot be made over an
  // existing name.
  EXPECT_EQ(err.message().rfind("create snapshot meta.json", 0), 0u) << err.message();
}

}  // namespace
}  // namespace quildra
