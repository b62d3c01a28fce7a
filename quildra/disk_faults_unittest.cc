// Every disk call of the engine's writers failing in turn: each failure reaches the caller as an error,
// and nothing a successful call committed is lost or duplicated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "quildra/block.h"
#include "quildra/block_meta.h"
#include "quildra/block_testutil.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/xor.h"
#include "quildra/compact.h"
#include "quildra/files.h"
#include "quildra/head.h"
#include "quildra/index.h"
#include "quildra/tombstones.h"
#include "quildra/wal.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;
using platform::FaultInjection;

// ---- Write-ahead log. ----

using sampleKey = std::tuple<uint64_t, int64_t, double>;

// Returns null after recording a test failure, so callers check the pointer before using it.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
std::unique_ptr<SegmentWAL> openWAL(const std::string& dir) {
  auto w = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  if (!w) return nullptr;
  // Small segments, so that the workload cuts a few.
  (*w)->segmentSize = 4096;
  return std::move(*w);
}

// Holds counts rather than sets, so that a record replayed twice shows as 2 instead of vanishing
// into a duplicate key.
struct walReplay {
  std::map<uint64_t, int> series;  // ref -> times replayed
  std::map<sampleKey, int> samples;
  Error err;
};

// Reads through a fresh open, so the result rests on what is on disk and not on a writer's memory.
// A read error is handed back in err; if the open itself fails, the maps are empty and err stays
// unset, but openWAL has already failed the test.
walReplay replayWAL(const std::string& dir) {
  walReplay r;
  std::unique_ptr<SegmentWAL> w = openWAL(dir);
  if (!w) return r;
  r.err = w->Reader()->Read(
      [&](const std::vector<RefSeries>& s) {
        for (const RefSeries& x : s) r.series[x.Ref]++;
      },
      [&](const std::vector<RefSample>& s) {
        for (const RefSample& x : s) r.samples[{x.Ref, x.T, x.V}]++;
      },
      nullptr);
  EXPECT_FALSE(w->Close());
  return r;
}

// The sweep runs the body with a directory and an injector. An ASSERT inside the lambda returns
// from that run's body, not from the whole test.
TEST(DiskFaults, WriteAheadLog) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    std::vector<uint64_t> committedSeries, attemptedSeries;
    // What was committed is the lower bound for the replay, and what was attempted is the upper
    // one. A call that returned an error may still have left its record in the log, so such
    // records may turn up or be absent.
    std::vector<std::vector<RefSample>> committed, attempted;
    bool failed = false;
    {
      std::unique_ptr<SegmentWAL> w = openWAL(dir);
      ASSERT_NE(w, nullptr);
      // Armed after the open, so the fault falls on the logging calls or the close, and the open
      // stays a plain precondition.
      inj.Arm();
      // The loop goes on after a failure: calls that succeed later count as committed too, and
      // must survive the earlier fault.
      for (uint64_t i = 1; i <= 30; i++) {
        RefSeries s{i, labels::FromStrings("series", std::to_string(i))};
        attemptedSeries.push_back(i);
        // An Error converts to true when it holds a failure, so the first branch here is the
        // failing one.
        if (w->LogSeries(std::span<const RefSeries>(&s, 1))) {
          failed = true;
        } else {
          committedSeries.push_back(i);
        }
        std::vector<RefSample> batch;
        // Keys never repeat across the workload: series 2 gets timestamps 200 to 219 with values 0
        // to 19, series 3 starts at 300. A count above 1 in the replay therefore means a
        // duplicated record.
        for (int64_t j = 0; j < 20; j++) batch.push_back(RefSample{i, int64_t(i) * 100 + j, double(j)});
        attempted.push_back(batch);
        if (w->LogSamples(batch)) {
          failed = true;
        } else {
          committed.push_back(batch);
        }
      }
      // A failure that surfaces first at the close counts as reported too, so its result has to be
      // part of failed.
      if (w->Close()) failed = true;
    }
    // Disarmed before the checks, so that the replay below runs without injected failures. The
    // result tells whether the fault was reached.
    const bool hit = inj.Disarm();
    // A run with nth() equal to 0 has no fault to hit; in each other run the workload must make
    // enough disk calls to reach it. Shortening the workload can't make this pass by missing the
    // fault.
    EXPECT_EQ(hit, inj.nth() != 0);
    ASSERT_TRUE(hit || !failed) << "the workload fails without a fault";
    if (hit) {
      EXPECT_TRUE(failed) << "failed " << inj.what() << " reported as success";
    }

    // Whatever the failed call left at the end of a segment must not turn into a read error here:
    // the replay has to succeed in every run.
    walReplay r = replayWAL(dir);
    ASSERT_FALSE(r.err) << r.err.message();
    // A lost series reads as 0, because operator[] inserts a missing key with a zero count.
    for (uint64_t ref : committedSeries) EXPECT_EQ(r.series[ref], 1) << "series " << ref;
    for (const auto& [ref, n] : r.series) EXPECT_EQ(n, 1) << "series " << ref << " replayed twice";
    for (const auto& b : committed) {
      for (const RefSample& s : b) EXPECT_EQ(r.samples[sampleKey(s.Ref, s.T, s.V)], 1) << s.Ref << "@" << s.T;
    }
    size_t attemptedSamples = 0;
    for (const auto& b : attempted) attemptedSamples += b.size();
    for (const auto& [key, n] : r.samples) EXPECT_EQ(n, 1) << "a sample replayed " << n << " times";
    // With 30 batches of 20 samples the bound is 600 distinct samples; more would mean that the
    // replay made some up.
    EXPECT_LE(r.samples.size(), attemptedSamples);

    // The log goes on after the fault: a new record is kept behind what survived.
    {
      std::unique_ptr<SegmentWAL> w = openWAL(dir);
      ASSERT_NE(w, nullptr);
      // Reads the existing log through before appending. The callbacks are null because replayWAL
      // has already collected the content.
      ASSERT_FALSE(w->Reader()->Read(nullptr, nullptr, nullptr));
      // Series 99 lies outside the workload's 1 to 30, so this key is new and must raise the
      // number of distinct samples by exactly one.
      RefSample last{99, 1'000'000, 1.5};
      ASSERT_FALSE(w->LogSamples(std::span<const RefSample>(&last, 1)));
      ASSERT_FALSE(w->Close());
    }
    walReplay again = replayWAL(dir);
    ASSERT_FALSE(again.err) << again.err.message();
    EXPECT_EQ(again.samples.size(), r.samples.size() + 1);
    EXPECT_EQ(again.samples[sampleKey(99, 1'000'000, 1.5)], 1);
  });
}

// ---- The head's commits. ----

// What a head replays from the log in dir holds.
Result<std::vector<testutil::ReadSeries>> replayHead(const std::string& dir) {
  // The log is moved into the head, which is why it is closed through wal() at the end and not
  // through w.
  Result<std::unique_ptr<SegmentWAL>> w = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  if (!w) return platform::Fail(w.error());
  Result<std::unique_ptr<Head>> h = NewHead(nullptr, nullptr, std::move(*w), 1000);
  if (!h) return platform::Fail(h.error());
  // Has to come before ReadAll, which would otherwise find a head that hasn't taken in the log.
  if (Error err = (*h)->ReadWAL()) return platform::Fail(err);
  Result<std::vector<testutil::ReadSeries>> got = testutil::ReadAll(**h);
  if (Error err = (*h)->wal().Close()) return platform::Fail(err);
  // May itself hold ReadAll's error: the log is closed first in either case, and a failing close
  // takes precedence over it.
  return got;
}

// Uses one fixed fault instead of a sweep, since the case needs precisely the first commit to fail
// and the later ones to succeed.
TEST(DiskFaults, HeadLogsTheSeriesOfAFailedCommitWithALaterOne) {
  platform::TestTempDir d;
  const labels::Labels l = labels::FromStrings("a", "1");
  {
    Result<std::unique_ptr<SegmentWAL>> w = OpenSegmentWAL(d.path(), nullptr, false, 0ns, nullptr);
    ASSERT_TRUE(w.has_value());
    Result<std::unique_ptr<Head>> h = NewHead(nullptr, nullptr, std::move(*w), 1000);
    ASSERT_TRUE(h.has_value());
    // The commit that creates the series fails in the log: the series stays in the head unlogged.
    FaultInjection inj({platform::kFaultAll, 1, ENOSPC});
    inj.Arm();
    // The fault is armed once the log and head exist, so the first disk call it can strike belongs
    // to this commit.
    std::unique_ptr<Appender> app = (*h)->Appender();
    ASSERT_TRUE(app->Add(l, 10, 1).has_value());
    // Expects an error: a true value here means that the commit failed.
    EXPECT_TRUE(app->Commit());
    ASSERT_TRUE(inj.Disarm());
    // The next commit of a sample of it logs the series' record with it.
    for (int64_t t : {20, 30}) {
      app = (*h)->Appender();
      ASSERT_TRUE(app->Add(l, t, double(t)).has_value());
      ASSERT_FALSE(app->Commit());
    }
    ASSERT_TRUE((*h)->wal().Close()) << "the failed write is reported again on close";
  }
  Result<std::vector<testutil::ReadSeries>> got = replayHead(d.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().lset, l);
  // Samples are flattened over the chunks, so the check doesn't depend on where the head cuts
  // them. The sample at 10 is absent because its commit failed.
  testutil::Samples samples;
  for (const auto& c : got->front().chunks) samples.insert(samples.end(), c.samples.begin(), c.samples.end());
  EXPECT_EQ(samples, (testutil::Samples{{20, 20}, {30, 30}}));
}

// ---- Files replaced atomically: tombstones and meta.json. ----

memTombstones::map tombstonesOf(int64_t base) {
  // Series ref gets the interval from base to base + ref: with base 1000, ref 3 gets 1000 to 1003.
  // Two different bases thus differ in every series, and a mix of two files would equal neither.
  memTombstones::map m;
  for (uint64_t ref = 1; ref <= 5; ref++) m[ref].add(Interval{base, base + int64_t(ref)});
  return m;
}

TEST(DiskFaults, TombstonesFile) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    const memTombstones::map before = tombstonesOf(0), after = tombstonesOf(1000);
    // Written before arming, so that a whole old file exists for a failed replacement to fall back
    // on.
    ASSERT_FALSE(writeTombstoneFile(dir, memTombstones(before)));
    inj.Arm();
    Error err = writeTombstoneFile(dir, memTombstones(after));
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(err) << "failed " << inj.what() << " reported as success";
    } else {
      ASSERT_FALSE(err) << err.message();
    }

    // The old file or the new one, whole; the new one once the write succeeded.
    Result<std::unique_ptr<memTombstones>> got = readTombstones(dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const memTombstones::map read = (*got)->snapshot();
    // After an error both contents are allowed, since the failure may come before or after the new
    // file takes the old one's place. After success only the new content will do.
    if (!err) {
      EXPECT_EQ(read, after);
    } else {
      EXPECT_TRUE(read == before || read == after);
    }
    // Checked in failing runs as well, so the writer has to remove its temporary file on its error
    // paths too.
    Result<bool> tmp = platform::Exists(platform::JoinPath(dir, std::string(kTombstonesFilename) + ".tmp"));
    ASSERT_TRUE(tmp.has_value());
    EXPECT_FALSE(*tmp) << "the temporary file is left behind";
  });
}

TEST(DiskFaults, MetaFile) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    // The two versions share their time range and differ in compaction level and sample count,
    // which lets the comparison below tell which one was read.
    BlockMeta before, after;
    before.MinTime = 0, before.MaxTime = 1000, before.Compaction.Level = 1;
    after.MinTime = 0, after.MaxTime = 1000, after.Compaction.Level = 2, after.Stats.NumSamples = 7;
    ASSERT_FALSE(writeMetaFile(dir, before));
    inj.Arm();
    Error err = writeMetaFile(dir, after);
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(err) << "failed " << inj.what() << " reported as success";
    } else {
      ASSERT_FALSE(err) << err.message();
    }

    Result<BlockMeta> got = readMetaFile(dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (!err) {
      EXPECT_EQ(*got, after);
    } else {
      EXPECT_TRUE(*got == before || *got == after);
    }
  });
}

// ---- Files a new block is written from: chunk segments and the index. ----

std::vector<ChunkMeta> someChunks(int n) {
  // Each chunk gets its own timestamps and values, so a reference that leads to the wrong chunk
  // shows up as different bytes.
  std::vector<ChunkMeta> res;
  for (int i = 0; i < n; i++) {
    auto c = chunks::NewXORChunk();
    auto app = c->Appender();
    EXPECT_TRUE(app.has_value());
    for (int64_t t = 0; t < 50; t++) EXPECT_FALSE((*app)->Append(t * 1000 + i, double(t * i)));
    // The last sample is at 49 * 1000 + i, which is the maximum time given here. The reference
    // starts as 0 and is filled in when the chunk is written.
    res.push_back(ChunkMeta{0, c, 0, 49000 + i});
  }
  return res;
}

TEST(DiskFaults, ChunkSegmentFiles) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    std::vector<ChunkMeta> chks = someChunks(30);
    const std::string cdir = platform::JoinPath(dir, "chunks");
    bool failed = false;
    // Armed before the writer is created, so that setting up the directory and the first segment
    // is covered as well.
    inj.Arm();
    {
      // Segments of about ten chunks each.
      Result<std::unique_ptr<ChunkWriter>> w = newChunkWriter(cdir, 1024);
      if (!w) {
        failed = true;
      } else {
        // The batches need a chunk count divisible by 5: subspan(i, 5) must not reach past the
        // end, and 30 chunks give exactly six batches.
        for (size_t i = 0; i < chks.size() && !failed; i += 5) {
          if ((*w)->WriteChunks(std::span<ChunkMeta>(chks).subspan(i, 5))) failed = true;
        }
        // Closed even after a failed write, and an error from the close counts as a failure of the
        // whole.
        if ((*w)->Close()) failed = true;
      }
    }
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(failed) << "failed " << inj.what() << " reported as success";
    }
    ASSERT_TRUE(hit || !failed) << "the workload fails without a fault";
    if (failed) return;  // the caller gives up a block whose writing failed
    Result<std::unique_ptr<ChunkReader>> r = newChunkReader(cdir);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // WriteChunks got a mutable span over chks, and the references it stored there are what the
    // reader looks up now.
    for (const ChunkMeta& m : chks) {
      Result<std::shared_ptr<chunks::Chunk>> c = (*r)->Chunk(m.Ref);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_TRUE(std::ranges::equal((*c)->Bytes(), m.Chunk->Bytes()));
    }
    EXPECT_FALSE((*r)->Close());
  });
}

TEST(DiskFaults, IndexFile) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    std::vector<labels::Labels> series;
    StringSet syms{"a", "b", "x"};
    for (int i = 0; i < 40; i++) {
      // Zero-padded to three digits, so the label values sort in the order of i: "002" comes
      // before "010", while "2" would come after "10".
      std::string v = platform::Format("%0.3d", i);
      series.push_back(labels::FromStrings("a", v, "b", "x"));
      // The symbols have to cover each label name and value used by the series, and they are
      // handed to the writer before any series.
      syms.insert(v);
    }
    bool failed = false;
    Error firstErr;
    // Returns true on success. Once a step has failed, failed stays set and the steps after it are
    // skipped, while firstErr keeps the earliest error passed in here.
    auto check = [&](const Error& err) {
      if (err && !failed) firstErr = err;
      if (err) failed = true;
      return !err;
    };
    inj.Arm();
    {
      Result<std::unique_ptr<IndexWriter>> w = newIndexWriter(dir);
      if (!w) {
        failed = true;
      } else if (check((*w)->AddSymbols(syms))) {
        // The chunk pointer can be null because only the index is written here; no chunk data is
        // stored or read back.
        std::vector<ChunkMeta> chks = {ChunkMeta{8, nullptr, 0, 100}};
        // References run from 1 to 40, one above the position in series. The postings list below
        // uses the same numbers.
        for (size_t i = 0; i < series.size() && !failed; i++) check((*w)->AddSeries(i + 1, series[i], chks));
        std::vector<std::string> values;
        std::vector<uint64_t> all;
        // Label 0 of each series is "a", the first by name, so values comes out sorted and free of
        // duplicates.
        for (size_t i = 0; i < series.size(); i++) values.push_back(series[i][0].Value), all.push_back(i + 1);
        if (!failed) check((*w)->WriteLabelIndex({"a"}, values));
        if (!failed) {
          std::unique_ptr<Postings> p = newListPostings(std::vector<uint64_t>(all));
          check((*w)->WritePostings("b", "x", *p));
        }
        if (!failed) check((*w)->Close());
      }
    }
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(failed) << "failed " << inj.what() << " reported as success";
    }
    ASSERT_TRUE(hit || !failed) << "the workload fails without a fault: " << firstErr.message();
    if (failed) return;
    Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Result<std::unique_ptr<Postings>> p = (*r)->Postings("b", "x");
    ASSERT_TRUE(p.has_value());
    int n = 0;
    labels::Labels l;
    std::vector<ChunkMeta> chks;
    // Postings come back in the order of their references, so the n-th one must carry the labels
    // of series[n]. The count after the loop catches a list that ends early.
    while ((*p)->Next()) {
      ASSERT_FALSE((*r)->Series((*p)->At(), &l, &chks));
      EXPECT_EQ(l, series[n++]);
    }
    EXPECT_EQ(n, 40);
    EXPECT_FALSE((*r)->Close());
  });
}

// ---- Blocks: writing, compaction, deletion, snapshots. ----

std::unique_ptr<LeveledCompactor> compactor() {
  auto c = NewLeveledCompactor(nullptr, nullptr, {1000, 3000}, nullptr);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// What a block directory holds, read through a fresh open.
Result<std::vector<testutil::ReadSeries>> readBlock(const std::string& dir) {
  // The block is read in full before it is closed, and an error from the close replaces the
  // result.
  Result<std::shared_ptr<Block>> b = OpenBlock(dir, nullptr);
  if (!b) return platform::Fail(b.error());
  Result<std::vector<testutil::ReadSeries>> got = testutil::ReadAll(**b);
  if (Error err = (*b)->Close()) return platform::Fail(err);
  return got;
}

Result<std::vector<std::string>> blocksIn(const std::string& dir) { return blockDirs(dir); }

// Nothing but the given block directories is left in dir: no partial block, no temporary directory.
void expectOnly(const std::string& dir, const std::vector<std::string>& want) {
  // The wanted entries must be full paths, as each listed name is joined with dir before
  // comparing. Both sides are sorted, since neither order is relied on. An ASSERT failing here
  // ends this helper but not the calling test.
  Result<std::vector<platform::DirEntry>> entries = platform::ListDir(dir);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> got;
  for (const platform::DirEntry& e : *entries) got.push_back(platform::JoinPath(dir, e.name));
  std::vector<std::string> sortedWant = want;
  std::sort(got.begin(), got.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(got, sortedWant);
}

TEST(DiskFaults, BlockWriting) {
  const std::vector<testutil::Series> series = testutil::MakeSeries(20, 300, 100, 0, 3);
  // The expected content is read once from an in-memory block, through the same ReadAll that later
  // reads the written one.
  testutil::MemBlock want(series, {});
  Result<std::vector<testutil::ReadSeries>> wantRead = testutil::ReadAll(want);
  ASSERT_TRUE(wantRead.has_value());
  platform::SweepAllFaultKinds([&](const std::string& dir, FaultInjection& inj) {
    std::unique_ptr<LeveledCompactor> c = compactor();
    ASSERT_NE(c, nullptr);
    testutil::MemBlock b(series, {});
    inj.Arm();
    Error err = c->Write(dir, b, 0, 900);
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(err) << "failed " << inj.what() << " reported as success";
    } else {
      ASSERT_FALSE(err) << err.message();
    }
    Result<std::vector<std::string>> blocks = blocksIn(dir);
    ASSERT_TRUE(blocks.has_value());
    // A failed write must leave the directory empty, not merely free of complete blocks.
    if (err) {
      expectOnly(dir, {});
      return;
    }
    ASSERT_EQ(blocks->size(), 1u);
    expectOnly(dir, *blocks);
    Result<std::vector<testutil::ReadSeries>> got = readBlock(blocks->front());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *wantRead);
  });
}

TEST(DiskFaults, Compaction) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    std::unique_ptr<LeveledCompactor> c = compactor();
    ASSERT_NE(c, nullptr);
    std::vector<std::string> sources;
    std::vector<std::vector<testutil::ReadSeries>> before;
    for (int64_t i = 0; i < 3; i++) {
      Result<std::string> d = testutil::WriteBlock(*c, dir, testutil::MakeSeries(10, 100, 50, i * 1000, 10),
                                                   i * 1000, i * 1000 + 999);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      sources.push_back(*d);
      // Read before arming, as the reference for the check that compaction leaves its sources as
      // they were.
      Result<std::vector<testutil::ReadSeries>> got = readBlock(*d);
      ASSERT_TRUE(got.has_value());
      before.push_back(*got);
    }
    inj.Arm();
    Error err = c->Compact(dir, sources);
    const bool hit = inj.Disarm();
    if (hit) {
      EXPECT_TRUE(err) << "failed " << inj.what() << " reported as success";
    } else {
      ASSERT_FALSE(err) << err.message();
    }
    // The sources are untouched either way; a failed compaction leaves nothing else behind.
    for (size_t i = 0; i < sources.size(); i++) {
      Result<std::vector<testutil::ReadSeries>> got = readBlock(sources[i]);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, before[i]);
    }
    if (err) {
      expectOnly(dir, sources);
      return;
    }
    Result<std::vector<std::string>> blocks = blocksIn(dir);
    ASSERT_TRUE(blocks.has_value());
    // Three sources plus the new block: Compact doesn't remove the blocks it merged.
    ASSERT_EQ(blocks->size(), 4u);
    expectOnly(dir, *blocks);
    for (const std::string& b : *blocks) {
      if (std::find(sources.begin(), sources.end(), b) != sources.end()) continue;
      Result<std::vector<testutil::ReadSeries>> got = readBlock(b);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      size_t samples = 0;
      for (const auto& s : *got) {
        for (const auto& ch : s.chunks) samples += ch.samples.size();
      }
      // 3 blocks of 10 series with 100 samples each make 3000. Counting samples across chunks
      // keeps the check independent of how the compaction lays out its chunks.
      EXPECT_EQ(samples, 3u * 10 * 100);
    }
  });
}

TEST(DiskFaults, BlockDeleteAndSnapshot) {
  platform::SweepAllFaultKinds([](const std::string& dir, FaultInjection& inj) {
    std::unique_ptr<LeveledCompactor> c = compactor();
    ASSERT_NE(c, nullptr);
    Result<std::string> d = testutil::WriteBlock(*c, dir, testutil::MakeSeries(10, 100, 50, 0, 10), 0, 999);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    Result<std::vector<testutil::ReadSeries>> before = readBlock(*d);
    ASSERT_TRUE(before.has_value());
    const std::string snapDir = platform::JoinPath(dir, "snapshots");
    // One armed stretch covers both calls, so the fault may strike either. Separate results let
    // each operation be judged by its own outcome, and the snapshot is attempted even if the
    // deletion failed.
    Error delErr, snapErr;
    {
      Result<std::shared_ptr<Block>> b = OpenBlock(*d, nullptr);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      inj.Arm();
      delErr = (*b)->Delete(100, 199, {labels::NewEqualMatcher("instance", "s3")});
      snapErr = (*b)->Snapshot(snapDir);
      const bool hit = inj.Disarm();
      if (hit) {
        EXPECT_TRUE(delErr || snapErr) << "failed " << inj.what() << " reported as success";
      }
      // Closed after disarming and before the reopen below, so that the checks see what the
      // deletion left on disk.
      ASSERT_FALSE((*b)->Close());
    }
    // After a reopen the deletion holds whole or not at all, and holds when it succeeded.
    Result<std::shared_ptr<Block>> b = OpenBlock(*d, nullptr);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    Result<std::unique_ptr<IndexReader>> ir = (*b)->Index();
    ASSERT_TRUE(ir.has_value());
    Result<std::unique_ptr<Postings>> p = (*ir)->Postings("instance", "s3");
    ASSERT_TRUE(p.has_value());
    // Moves to the first match for the label, whose reference is the key for looking up its
    // tombstones.
    ASSERT_TRUE((*p)->Next());
    Result<std::unique_ptr<TombstoneReader>> tr = (*b)->Tombstones();
    ASSERT_TRUE(tr.has_value());
    const Intervals got = (*tr)->Get((*p)->At());
    if (!delErr) {
      EXPECT_EQ(got, (Intervals{{100, 199}}));
      // One matching series with one interval counts as a single tombstone.
      EXPECT_EQ((*b)->Meta().Stats.NumTombstones, 1u);
    } else {
      // A deletion that returned an error may still have taken effect in full; a shortened or
      // different interval is not acceptable.
      EXPECT_TRUE(got.empty() || got == (Intervals{{100, 199}}));
    }
    // Resets the postings pointer inside the result, so that the postings are gone before the
    // index reader they came from is closed. Both readers are then closed before their block.
    p->reset();
    ASSERT_FALSE((*tr)->Close());
    ASSERT_FALSE((*ir)->Close());
    // Taken while the block is still open; the snapshot lies in a subdirectory of this name.
    const std::string name = (*b)->String();
    ASSERT_FALSE((*b)->Close());
    if (!snapErr) {
      Result<std::vector<testutil::ReadSeries>> snap = readBlock(platform::JoinPath(snapDir, name));
      ASSERT_TRUE(snap.has_value()) << snap.error().message();
      // The snapshot is taken after the deletion, which only tombstones record.
      EXPECT_EQ(*snap, *before);
    }
  });
}

}  // namespace
}  // namespace quildra
