#include "quildra/wal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "platform/test_temp_dir.h"
#include "platform/thread.h"
#include "quildra/_test/support/handle.h"
#include "velmora/registry.h"

namespace quildra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be64(uint64_t x) {
  Bytes b(8);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
  return b;
}
Bytes be32(uint32_t x) { return Bytes{uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}; }
// A whole entry as the format lays it out, checksum included.
Bytes entryOf(uint8_t type, const Bytes& payload) {
  Bytes e = concat({Bytes{type, 1}, be32(static_cast<uint32_t>(payload.size())), payload});
  return concat({e, be32(Crc32c(std::span<const uint8_t>(e)))});
}

std::unique_ptr<SegmentWAL> open(const std::string& dir, bool async = false,
                                 std::chrono::nanoseconds interval = 0ns) {
  auto w = OpenSegmentWAL(dir, nullptr, async, interval, nullptr);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  return w ? std::move(*w) : nullptr;
}

// Everything a replay delivered, in order.
struct replay {
  std::vector<std::vector<RefSeries>> series;
  std::vector<std::vector<RefSample>> samples;
  std::vector<std::vector<Stone>> deletes;
  std::vector<char> order;  // 'r', 's', 'd' per batch
  Error err;
};

replay readAll(WAL& w) {
  replay r;
  r.err = w.Reader()->Read(
      [&](const std::vector<RefSeries>& s) {
        r.series.push_back(s);
        r.order.push_back('r');
      },
      [&](const std::vector<RefSample>& s) {
        r.samples.push_back(s);
        r.order.push_back('s');
      },
      [&](const std::vector<Stone>& s) {
        r.deletes.push_back(s);
        r.order.push_back('d');
      });
  return r;
}

std::string readFile(const std::string& path) {
  auto s = platform::ReadFile(path);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// ---- Record and segment formats. ----

TEST(WALFormat, SeriesRecordBytes) {
  walByteBuffer b;
  encodeSeries(&b, std::vector<RefSeries>{{5, labels::FromStrings("a", "b")}});
  const Bytes payload = {0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0x01, 'a', 0x01, 'b'};
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySeries, payload));
}

TEST(WALFormat, SamplesRecordBytes) {
  walByteBuffer b;
  encodeSamples(&b, std::vector<RefSample>{{10, 1000, 1.5}, {12, 1005, -2}});
  const Bytes payload = concat({be64(10), be64(1000), Bytes{0x00, 0x00}, be64(std::bit_cast<uint64_t>(1.5)),
                                Bytes{0x04, 0x0A}, be64(std::bit_cast<uint64_t>(-2.0))});
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySamples, payload));
  EXPECT_EQ(b.maxTime, 1005);
}

// The zig-zag varint of d, written out here byte by byte.
Bytes zigzagVarint(int64_t d) {
  uint64_t x = (static_cast<uint64_t>(d) << 1) ^ (d < 0 ? ~uint64_t{0} : 0);
  Bytes out;
  for (; x >= 0x80; x >>= 7) out.push_back(static_cast<uint8_t>(x) | 0x80);
  out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(WALFormat, ALongSamplesRecordHasTheLayoutOfEachSampleInTurn) {
  // Deltas of every varint length from one to ten bytes, both signs, over more samples than the
  // encoder takes room for at once.
  const std::vector<int64_t> deltas = {0,
                                       1,
                                       -1,
                                       63,
                                       -64,
                                       64,
                                       8191,
                                       8192,
                                       -8193,
                                       1 << 20,
                                       -(1 << 27),
                                       int64_t{1} << 34,
                                       -(int64_t{1} << 41),
                                       int64_t{1} << 48,
                                       int64_t{1} << 55,
                                       std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()};
  const uint64_t baseRef = 1000;
  const int64_t baseT = 1700000000000;
  std::vector<RefSample> samples;
  for (int i = 0; i < 3000; i++) {
    const int64_t dr = deltas[i % deltas.size()], dt = deltas[(i * 7 + 3) % deltas.size()];
    samples.push_back(
        RefSample{baseRef + static_cast<uint64_t>(dr),
                  static_cast<int64_t>(static_cast<uint64_t>(baseT) + static_cast<uint64_t>(dt)),
                  static_cast<double>(i) / 7});
  }
  samples[0] = RefSample{baseRef, baseT, 0.25};
  Bytes payload = concat({be64(baseRef), be64(static_cast<uint64_t>(baseT))});
  int64_t maxTime = kUnknownTime;
  for (const RefSample& s : samples) {
    payload =
        concat({payload, zigzagVarint(static_cast<int64_t>(s.Ref - baseRef)),
                zigzagVarint(static_cast<int64_t>(static_cast<uint64_t>(s.T) - static_cast<uint64_t>(baseT))),
                be64(std::bit_cast<uint64_t>(s.V))});
    maxTime = std::max(maxTime, s.T);
  }
  walByteBuffer b;
  encodeSamples(&b, samples);
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySamples, payload));
  EXPECT_EQ(b.maxTime, maxTime);
  // The buffer is reused as a pooled one is: a short record after the long one.
  b.reset();
  encodeSamples(&b, std::vector<RefSample>{{10, 1000, 1.5}});
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySamples, concat({be64(10), be64(1000), Bytes{0x00, 0x00},
                                                        be64(std::bit_cast<uint64_t>(1.5))})));
}

TEST(WALFormat, DeletesRecordIsOneTriplePerInterval) {
  walByteBuffer b;
  encodeDeletes(&b, std::vector<Stone>{{7, Intervals{{1, 2}, {5, 9}}}});
  const Bytes payload = concat({be64(7), Bytes{0x02, 0x04}, be64(7), Bytes{0x0A, 0x12}});
  EXPECT_EQ(b.bytes(), entryOf(WALEntryDeletes, payload));
  EXPECT_EQ(b.maxTime, 9);

  std::vector<Stone> out;
  ASSERT_FALSE(decodeDeletes(std::span<const uint8_t>(payload), 1, out));
  EXPECT_EQ(out, (std::vector<Stone>{{7, Intervals{{1, 2}}}, {7, Intervals{{5, 9}}}}));
}

TEST(WALFormat, EmptyBatchesAreEmptyPayloads) {
  walByteBuffer b;
  encodeSeries(&b, {});
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySeries, {}));
  encodeSamples(&b, {});
  EXPECT_EQ(b.bytes(), entryOf(WALEntrySamples, {}));
  EXPECT_EQ(b.maxTime, kUnknownTime);
  encodeDeletes(&b, {});
  EXPECT_EQ(b.bytes(), entryOf(WALEntryDeletes, {}));

  std::vector<RefSeries> series;
  std::vector<RefSample> samples;
  std::vector<Stone> stones;
  EXPECT_FALSE(decodeSeries({}, 1, series));
  EXPECT_FALSE(decodeSamples({}, 1, samples));
  EXPECT_FALSE(decodeDeletes({}, 1, stones));
  EXPECT_TRUE(series.empty() && samples.empty() && stones.empty());
}

TEST(WALFormat, RoundTripsAtTheExtremes) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  const std::vector<RefSample> samples = {{kUMax, kMax, 1},
                                          {0, kMin, -0.0},
                                          {kUMax, 0, std::numeric_limits<double>::infinity()},
                                          {1, kMax, 1e-308}};
  walByteBuffer b;
  encodeSamples(&b, samples);
  std::vector<RefSample> out;
  ASSERT_FALSE(decodeSamples(b.payload.get(), 1, out));
  ASSERT_EQ(out.size(), samples.size());
  for (size_t i = 0; i < out.size(); i++) {
    EXPECT_EQ(out[i].Ref, samples[i].Ref) << i;
    EXPECT_EQ(out[i].T, samples[i].T) << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(out[i].V), std::bit_cast<uint64_t>(samples[i].V)) << i;
  }
  EXPECT_EQ(b.maxTime, kMax);

  const std::vector<Stone> stones = {{kUMax, Intervals{{kMin, kMax}}}, {0, Intervals{{kMax, kMin}}}};
  encodeDeletes(&b, stones);
  std::vector<Stone> sout;
  ASSERT_FALSE(decodeDeletes(b.payload.get(), 1, sout));
  EXPECT_EQ(sout, stones);

  const std::vector<RefSeries> series = {{kUMax, labels::FromStrings("", "", "z", std::string(300, 'v'))}};
  encodeSeries(&b, series);
  std::vector<RefSeries> rout;
  ASSERT_FALSE(decodeSeries(b.payload.get(), 1, rout));
  EXPECT_EQ(rout, series);
}

TEST(WALFormat, NaNValuesKeepTheirBits) {
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000001});
  walByteBuffer b;
  encodeSamples(&b, std::vector<RefSample>{{1, 1, nan}});
  std::vector<RefSample> out;
  ASSERT_FALSE(decodeSamples(b.payload.get(), 1, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint64_t>(out[0].V), uint64_t{0x7ff8000000000001});
}

TEST(WALFormat, DecodedLabelsAreSorted) {
  // A writer elsewhere may not have sorted them; the reader hands out sorted sets.
  const Bytes payload = {0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 'b', 1, '2', 1, 'a', 1, '1'};
  std::vector<RefSeries> out;
  ASSERT_FALSE(decodeSeries(std::span<const uint8_t>(payload), 1, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Labels, labels::FromStrings("a", "1", "b", "2"));
}

TEST(WALFormat, TruncatedPayloadsAreInvalidSize) {
  walByteBuffer b;
  encodeSamples(&b, std::vector<RefSample>{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  const auto payload = b.payload.get();
  struct {
    size_t cut;
    std::string want;
  } cases[] = {
      {5, "decode error after 0 samples: invalid size"},
      {16 + 10 + 3, "decode error after 2 samples: invalid size"},
      {payload.size() - 1, "decode error after 3 samples: invalid size"},
  };
  for (const auto& c : cases) {
    std::vector<RefSample> out;
    Error err = decodeSamples(payload.first(c.cut), 1, out);
    EXPECT_EQ(err.message(), c.want) << c.cut;
    EXPECT_EQ(platform::Cause(err), errInvalidSize);
  }

  encodeSeries(&b, std::vector<RefSeries>{{1, labels::FromStrings("name", "value")}});
  const auto sp = b.payload.get();
  for (size_t cut = 1; cut < sp.size(); cut++) {
    std::vector<RefSeries> out;
    EXPECT_EQ(decodeSeries(sp.first(cut), 1, out), errInvalidSize) << cut;
  }
  // A label count far beyond the payload is refused, not reserved.
  const Bytes huge = {0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  std::vector<RefSeries> out;
  EXPECT_EQ(decodeSeries(std::span<const uint8_t>(huge), 1, out), errInvalidSize);
}

TEST(WALFormat, FreshSegmentIsPreallocatedWithItsHeader) {
  platform::TestTempDir dir;
  const std::string path = dir.Join("000001");
  auto f = createSegmentFile(path, kSegmentSize);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(*f->Size(), kSegmentSize);
  EXPECT_EQ(*f->Seek(0, SEEK_CUR), 8);
  // No temporary name is left behind.
  EXPECT_FALSE(*platform::Exists(path + ".tmp"));

  auto rf = platform::File::Open(path, O_RDONLY);
  ASSERT_TRUE(rf.has_value());
  Bytes head(16);
  ASSERT_EQ(*rf->Read(std::span<uint8_t>(head)), 16u);
  EXPECT_EQ(head, (Bytes{0x43, 0xAF, 0x00, 0xEF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Right behind the header the data ends.
  ASSERT_TRUE(rf->Seek(8, SEEK_SET).has_value());
  auto r = newWALReader({}, nullptr);
  segmentStream s(&*rf);
  auto e = r->entry(s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, WALEntryEnd);
}

TEST(WALFormat, ChangingAnyByteOfAnEntryIsCorruption) {
  walByteBuffer b;
  encodeSeries(&b, std::vector<RefSeries>{{5, labels::FromStrings("a", "b")}});
  const Bytes entry = b.bytes();
  platform::TestTempDir dir;
  for (size_t i = 0; i < entry.size(); i++) {
    Bytes damaged = entry;
    damaged[i] ^= 0x40;
    const std::string path = dir.Join(platform::Format("e%d", i));
    ASSERT_FALSE(platform::WriteFile(
        path, std::string_view(reinterpret_cast<const char*>(damaged.data()), damaged.size())));
    auto f = platform::File::Open(path, O_RDONLY);
    ASSERT_TRUE(f.has_value());
    auto r = newWALReader({}, nullptr);
    segmentStream s(&*f);
    auto e = r->entry(s);
    ASSERT_FALSE(e.has_value()) << "byte " << i;
    EXPECT_NE(platform::As<walCorruptionErr>(platform::Cause(e.error())), nullptr) << e.error().message();
  }
}

// ---- Opening. ----

TEST(SegmentWAL, OpenRefusesDamagedHeaders) {
  struct {
    Bytes content;
    std::string want;  // with the path appended in %q form
  } cases[] = {
      {{0x43, 0xAF, 0x00}, "invalid header size 3 in "},
      {{0x43, 0xAF, 0x00, 0xEE, 0x01, 0, 0, 0}, "invalid magic header 43af00ee in "},
      {{0x43, 0xAF, 0x00, 0xEF, 0x02, 0, 0, 0}, "unknown WAL segment format 2 in "},
      {{0x43, 0xAF, 0x00, 0xEF, 0x00, 0, 0, 0}, "unknown WAL segment format 0 in "},
  };
  for (const auto& c : cases) {
    platform::TestTempDir dir;
    const std::string path = dir.Join("000001");
    ASSERT_FALSE(platform::WriteFile(path, std::string(c.content.begin(), c.content.end())));
    auto w = OpenSegmentWAL(dir.path(), nullptr, false, 0ns, nullptr);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), c.want + platform::Quote(path));
  }
}

TEST(SegmentWAL, OnlySequenceNumberedFilesAreSegments) {
  platform::TestTempDir dir;
  // Left over by a crash while a segment was being made: ignored, and reused by the next cut.
  ASSERT_FALSE(platform::WriteFile(dir.Join("000001.tmp"), "partial"));
  ASSERT_FALSE(platform::WriteFile(dir.Join("notes"), "x"));
  auto w = open(dir.path());
  EXPECT_TRUE(w->files.empty());
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
  ASSERT_EQ(w->files.size(), 1u);
  EXPECT_EQ(w->files[0].path, dir.Join("000001"));
  ASSERT_FALSE(w->Close());
  EXPECT_FALSE(*platform::Exists(dir.Join("000001.tmp")));
}

// ---- Writing. ----

TEST(SegmentWAL, SynchronousCallsAreWrittenBeforeTheyReturn) {
  // With a flush interval, too: a synchronous call does not wait for the interval.
  for (auto interval : {0ns, std::chrono::nanoseconds(1h)}) {
    platform::TestTempDir dir;
    auto w = open(dir.path(), false, interval);
    const std::vector<RefSample> s = {{3, 42, 7}};
    ASSERT_FALSE(w->LogSamples(s));
    walByteBuffer b;
    encodeSamples(&b, s);
    const Bytes entry = b.bytes();
    const std::string want(entry.begin(), entry.end());
    EXPECT_EQ(readFile(w->files.back().path).substr(8, want.size()), want);
    ASSERT_FALSE(w->Close());
  }
}

TEST(SegmentWAL, AsynchronousCallsAreWrittenWithinTheInterval) {
  // With no interval the writer takes the call's buffer at once; with one, the buffer is sealed and
  // written when the interval ends, though it is far from full. Neither needs a Close to get there.
  for (auto interval : {0ns, std::chrono::nanoseconds(20ms)}) {
    platform::TestTempDir dir;
    auto w = open(dir.path(), true, interval);
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{3, 42, 7}}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string path;
      {
        std::lock_guard<std::mutex> l(w->mtx);
        if (!w->files.empty()) path = w->files.back().path;
      }
      if (!path.empty()) content = readFile(path);
      if (content.size() > 8 && content[8] == WALEntrySamples) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(content.size(), 8u) << interval.count();
    EXPECT_EQ(content[8], WALEntrySamples) << interval.count();
    ASSERT_FALSE(w->Close());
  }
}

TEST(SegmentWAL, CloseWritesWhatAsynchronousCallsLeftPending) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path(), true, std::chrono::nanoseconds(1h));
    for (int i = 0; i < 100; i++) ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, i, 0}}));
    ASSERT_FALSE(w->Close());
    EXPECT_FALSE(w->Close());  // idempotent
    EXPECT_EQ(w->LogSamples(std::vector<RefSample>{{1, 1, 0}}).message(), "WAL is closed");
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(r.samples[i][0].T, i);
}

TEST(SegmentWAL, RecordsLargerThanABufferAreLoggedInOrder) {
  platform::TestTempDir dir;
  const std::string big(200 << 10, 'x');
  {
    auto w = open(dir.path());
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
    ASSERT_FALSE(w->LogSeries(std::vector<RefSeries>{{9, labels::FromStrings("big", big)}}));
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}));
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.order, (std::vector<char>{'s', 'r', 's'}));
  ASSERT_EQ(r.series.size(), 1u);
  EXPECT_EQ(r.series[0][0].Labels.Get("big"), big);
}

TEST(SegmentWAL, RecordsLargerThanABufferReuseTheLastOnesStorage) {
  platform::TestTempDir dir;
  // Samples records of about 120 KiB and 180 KiB: both take a buffer of their own.
  auto batch = [](int n, int64_t t) {
    std::vector<RefSample> b;
    for (int i = 0; i < n; i++) b.push_back(RefSample{static_cast<uint64_t>(i), t, 0.5 + i});
    return b;
  };
  const std::vector<int> sizes = {10000, 10000, 15000, 10000, 15000, 10000, 10000, 10000};
  std::vector<std::vector<RefSample>> batches;
  for (size_t k = 0; k < sizes.size(); k++) batches.push_back(batch(sizes[k], 1000 * (k + 1)));
  {
    auto w = open(dir.path());
    // The first two calls grow the pools (the encoder's storage, the record buffer's).
    ASSERT_FALSE(w->LogSamples(batches[0]));
    ASSERT_FALSE(w->LogSamples(batches[2]));
    for (size_t k = 1; k < batches.size(); k++) {
      const uint64_t before = runner::AllocBytes();
      ASSERT_FALSE(w->LogSamples(batches[k]));
      EXPECT_LT(runner::AllocBytes() - before, uint64_t{64} << 10) << "call " << k;
    }
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), batches.size() + 1);
  EXPECT_EQ(r.samples[0], batches[0]);
  EXPECT_EQ(r.samples[1], batches[2]);
  for (size_t k = 1; k < batches.size(); k++) EXPECT_EQ(r.samples[k + 1], batches[k]) << "call " << k;
}

TEST(SegmentWAL, SegmentsAreCutBetweenBuffers) {
  platform::TestTempDir dir;
  std::vector<RefSample> batch;
  for (int i = 0; i < 200; i++) batch.push_back(RefSample{uint64_t(i), i, 0});
  walByteBuffer eb;
  encodeSamples(&eb, batch);
  const size_t entrySize = eb.size();
  {
    auto w = open(dir.path());
    w->segmentSize = 16 << 10;
    for (int i = 0; i < 40; i++) ASSERT_FALSE(w->LogSamples(batch));
    EXPECT_GT(w->files.size(), 3u);
    ASSERT_FALSE(w->Close());
    // Every finished segment was cut to the end of its last entry and stays within the size.
    for (size_t i = 0; i + 1 < w->files.size(); i++) {
      const std::string s = readFile(w->files[i].path);
      EXPECT_LE(s.size(), size_t{16 << 10});
      EXPECT_GT(s.size(), 8u);
      EXPECT_EQ((s.size() - 8) % entrySize, 0u) << "segment " << i << " is not cut at an entry boundary";
    }
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.samples.size(), 40u);
}

TEST(SegmentWAL, WritingWithoutReadingKeepsTheLastSegment) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
    ASSERT_FALSE(w->Close());
  }
  {
    auto w = open(dir.path());  // not read before the first write
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}));
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[0][0].T, 1);
  EXPECT_EQ(r.samples[1][0].T, 2);
}

TEST(SegmentWAL, AFailedWriteIsReportedAndNothingFollowsIt) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
    // The head segment's file goes away under the log.
    {
      std::lock_guard<std::mutex> l(w->mtx);
      ASSERT_FALSE(w->files.back().file.Close());
    }
    EXPECT_TRUE(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}));
    EXPECT_TRUE(w->LogSamples(std::vector<RefSample>{{1, 3, 3}}));
    EXPECT_TRUE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0][0].T, 1);
}

TEST(SegmentWAL, ConcurrentLogCallsAreAllReplayedOnce) {
  platform::TestTempDir dir;
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  {
    auto w = open(dir.path());
    w->segmentSize = 64 << 10;
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; i++) {
      ts.emplace_back([&, i] {
        for (int j = 0; j < kCalls; j++) {
          EXPECT_FALSE(w->LogSamples(std::vector<RefSample>{{uint64_t(i), j, 0}}));
        }
      });
    }
    ts.clear();
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  std::vector<int> next(kThreads, 0);
  for (const auto& b : r.samples) {
    ASSERT_EQ(b.size(), 1u);
    // Each thread's calls appear in the order it made them.
    EXPECT_EQ(b[0].T, next[b[0].Ref]++);
  }
  for (int n : next) EXPECT_EQ(n, kCalls);
}

// ---- A commit's two records in one call. ----

std::vector<RefSample> samplesOf(uint64_t ref, int64_t t, size_t n) {
  std::vector<RefSample> out;
  for (size_t i = 0; i < n; i++) out.push_back(RefSample{ref + i % 7, t, double(i) / 3});
  return out;
}

TEST(SegmentWAL, ACommitLogsTheSameBytesAsItsTwoRecordsLoggedOneByOne) {
  const std::string long_(100 << 10, 'v');
  struct tc {
    const char* name;
    std::vector<RefSeries> series;
    std::vector<RefSample> samples;
  };
  const tc cases[] = {
      {"no new series (an empty series record)", {}, samplesOf(1, 10, 3)},
      {"new series",
       {{1, labels::FromStrings("a", "1")}, {2, labels::FromStrings("a", "2", "b", "x")}},
       samplesOf(1, 10, 2)},
      {"samples beyond a shared buffer", {{1, labels::FromStrings("a", "1")}}, samplesOf(1, 10, 8000)},
      {"a series beyond a shared buffer", {{1, labels::FromStrings("a", long_)}}, samplesOf(1, 10, 1)},
      {"nothing", {}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir one, two;
    {
      auto w = open(one.path());
      // A record ahead, so that the commit does not start the first buffer.
      ASSERT_FALSE(w->LogSamples(samplesOf(5, 1, 1)));
      ASSERT_FALSE(w->logCommit(c.series, c.samples));
      ASSERT_FALSE(w->LogSamples(samplesOf(5, 99, 1)));
      ASSERT_FALSE(w->Close());
    }
    {
      auto w = open(two.path());
      ASSERT_FALSE(w->LogSamples(samplesOf(5, 1, 1)));
      ASSERT_FALSE(w->LogSeries(c.series));
      ASSERT_FALSE(w->LogSamples(c.samples));
      ASSERT_FALSE(w->LogSamples(samplesOf(5, 99, 1)));
      ASSERT_FALSE(w->Close());
    }
    const std::string got = readFile(one.Join("000001"));
    EXPECT_GT(got.size(), 8u);
    EXPECT_TRUE(got == readFile(two.Join("000001"))) << "the commit's bytes differ from the two calls'";
    auto w = open(one.path());
    replay r = readAll(*w);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.order, (std::vector<char>{'s', 'r', 's', 's'}));
    EXPECT_EQ(r.series[0], c.series);
    EXPECT_EQ(r.samples[1].size(), c.samples.size());
    ASSERT_FALSE(w->Close());
  }
}

// Writers commit (a series record, often empty, and a samples record) beside plain log calls, through
// small segments: every record is replayed once, each commit's two records side by side, and every
// sample behind the record of its series.
TEST(SegmentWAL, ConcurrentCommitsAreReplayedOnceInAnOrderReplayAccepts) {
  constexpr int kCommitters = 6;
  constexpr int kPlain = 2;
  constexpr int kCommits = 150;
  for (auto interval : {0ns, std::chrono::nanoseconds(1h)}) {
    SCOPED_TRACE(interval.count());
    platform::TestTempDir dir;
    {
      auto w = open(dir.path(), false, interval);
      w->segmentSize = 256 << 10;
      std::vector<std::jthread> ts;
      for (int t = 0; t < kCommitters + kPlain; t++) {
        ts.emplace_back([&, t] {
          const uint64_t base = uint64_t(t + 1) << 32;
          for (int j = 0; j < kCommits; j++) {
            if (t >= kCommitters) {
              // Plain calls of a series logged by its first.
              if (j == 0) {
                EXPECT_FALSE(w->LogSeries(std::vector<RefSeries>{{base, labels::FromStrings("t", "p")}}));
              }
              EXPECT_FALSE(w->LogSamples(std::vector<RefSample>{{base, j, 0}}));
              continue;
            }
            // A new series every fifth commit; its samples refer to the newest series.
            std::vector<RefSeries> series;
            const uint64_t ref = base + uint64_t(j / 5);
            if (j % 5 == 0)
              series.push_back({ref, labels::FromStrings("t", std::to_string(t), "j", std::to_string(j))});
            // Now and then a record beyond a shared buffer.
            const size_t n = j % 37 == 3 ? 9000 : size_t(1 + j % 40);
            std::vector<RefSample> samples(n, RefSample{ref, j, double(t)});
            EXPECT_FALSE(w->logCommit(series, samples));
          }
        });
      }
      ts.clear();
      EXPECT_GT(w->files.size(), 2u);
      ASSERT_FALSE(w->Close());
    }
    auto w = open(dir.path());
    std::set<uint64_t> known;
    std::map<uint64_t, int> seriesSeen;
    std::vector<int> next(kCommitters + kPlain, 0);
    std::optional<uint64_t> expectSamplesOf;  // a commit's series record was just read
    int unknown = 0, apart = 0;
    Error err = w->Reader()->Read(
        [&](const std::vector<RefSeries>& s) {
          // An empty series record is a commit's too: its samples follow it. The plain calls' series
          // record stands alone.
          if (expectSamplesOf) apart++;
          expectSamplesOf.reset();
          if (s.empty()) {
            expectSamplesOf = 0;
          } else if ((s[0].Ref >> 32) <= uint64_t{kCommitters}) {
            expectSamplesOf = s[0].Ref;
          }
          for (const RefSeries& x : s) {
            known.insert(x.Ref);
            seriesSeen[x.Ref]++;
          }
        },
        [&](const std::vector<RefSample>& s) {
          ASSERT_FALSE(s.empty());
          const int t = int(s[0].Ref >> 32) - 1;
          ASSERT_GE(t, 0);
          ASSERT_LT(t, kCommitters + kPlain);
          if (t < kCommitters) {
            if (!expectSamplesOf || (*expectSamplesOf != 0 && *expectSamplesOf != s[0].Ref)) apart++;
          } else if (expectSamplesOf) {
            apart++;
          }
          expectSamplesOf.reset();
          for (const RefSample& x : s) {
            if (!known.count(x.Ref)) unknown++;
          }
          // Each writer's records appear in the order it made them, once.
          EXPECT_EQ(s[0].T, next[t]++);
        },
        nullptr);
    ASSERT_FALSE(err);
    EXPECT_EQ(unknown, 0) << "samples ahead of their series";
    EXPECT_EQ(apart, 0) << "a commit's records apart";
    for (int n : next) EXPECT_EQ(n, kCommits);
    for (const auto& [ref, n] : seriesSeen) EXPECT_EQ(n, 1) << ref;
    ASSERT_FALSE(w->Close());
  }
}

// A disk that fails every write from some moment on: each commit made from then on fails, whichever
// task wrote its buffer; every commit that succeeded is replayed once and none that failed is; the log
// takes commits again once the disk is back.
TEST(SegmentWAL, AFailedWriteFailsEveryCommitItCovers) {
  constexpr int kWriters = 4;
  constexpr int kBefore = 30, kDuring = 30;
  platform::TestTempDir dir;
  std::vector<std::vector<std::pair<int, bool>>> results(kWriters);  // commit, succeeded
  {
    auto w = open(dir.path());
    // Large enough that the workload never cuts: the fault hits the log's own writes only.
    w->segmentSize = 8 << 20;
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    bool failing = false;
    std::vector<std::jthread> ts;
    for (int t = 0; t < kWriters; t++) {
      ts.emplace_back([&, t] {
        const uint64_t ref = uint64_t(t + 1);
        auto commit = [&](int j) {
          std::vector<RefSeries> series;
          if (j == 0) series.push_back({ref, labels::FromStrings("t", std::to_string(t))});
          const Error err = w->logCommit(series, std::vector<RefSample>(1 + j % 9, RefSample{ref, j, 1}));
          results[t].emplace_back(j, !err);
          return err;
        };
        for (int j = 0; j < kBefore; j++) EXPECT_FALSE(commit(j));
        {
          std::unique_lock<std::mutex> l(mu);
          ready++;
          cv.notify_all();
          cv.wait(l, [&] { return failing; });
        }
        for (int j = kBefore; j < kBefore + kDuring; j++) {
          EXPECT_TRUE(commit(j)) << "commit " << j << " of writer " << t << " succeeded on a failing disk";
        }
      });
    }
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return ready == kWriters; });
      platform::ArmFaults({platform::kFaultWrite, 1, EIO, true, true});
      failing = true;
      cv.notify_all();
    }
    ts.clear();
    platform::DisarmFaults();
    // The disk is back: commits succeed again behind what survived.
    ASSERT_FALSE(w->logCommit({}, std::vector<RefSample>{{1, 1000, 1}}));
    results[0].emplace_back(1000, true);
    EXPECT_TRUE(w->Close()) << "Close reports the failed writes";
  }
  auto w = open(dir.path());
  std::map<std::pair<uint64_t, int64_t>, int> replayed;
  ASSERT_FALSE(w->Reader()->Read(
      nullptr,
      [&](const std::vector<RefSample>& s) {
        replayed[{s[0].Ref, s[0].T}]++;
      },
      nullptr));
  for (int t = 0; t < kWriters; t++) {
    for (const auto& [j, ok] : results[t]) {
      const auto it = replayed.find({uint64_t(t + 1), j});
      const int n = it == replayed.end() ? 0 : it->second;
      EXPECT_EQ(n, ok ? 1 : 0) << "writer " << t << " commit " << j << (ok ? " succeeded" : " failed");
    }
  }
  ASSERT_FALSE(w->Close());
}

// Records that their callers wrote themselves still reach the periodic sync of the head segment.
TEST(SegmentWAL, CommitsWrittenByTheirCallersAreSyncedAtTheInterval) {
  platform::TestTempDir dir;
  auto reg = velmora::NewRegistry();
  auto opened = OpenSegmentWAL(dir.path(), nullptr, false, 1ms, reg.get());
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<SegmentWAL> w = std::move(*opened);
  std::mutex mu;
  std::condition_variable cv;
  int syncs = 0;
  w->beforeBackgroundSync = [&] {
    std::lock_guard<std::mutex> l(mu);
    syncs++;
    cv.notify_all();
  };
  auto syncCount = [&] {
    auto g = reg->Gather();
    EXPECT_FALSE(g.err);
    for (const auto& f : g.families) {
      if (f.name() == "quildra_wal_fsync_duration_seconds") return f.metric(0).summary().sample_count();
    }
    return uint64_t{0};
  };
  ASSERT_FALSE(w->logCommit({}, std::vector<RefSample>{{1, 1, 1}}));
  // Only the head segment's periodic sync is timed while the log is open. Its duration is observed
  // after the hook returns, when nothing wakes this wait: look again every few milliseconds. Only a
  // lost sync gets near the bound; it turns a hang into a failure.
  {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::unique_lock<std::mutex> l(mu);
    bool synced = false;
    while (!(synced = syncs >= 2 && syncCount() >= 1) && std::chrono::steady_clock::now() < deadline) {
      cv.wait_for(l, 5ms);
    }
    EXPECT_TRUE(synced) << "no periodic sync after a commit";
  }
  ASSERT_FALSE(w->Close());
}

TEST(SegmentWAL, EnqueueFillsEachBufferExactlyOnce) {
  platform::TestTempDir dir;
  auto w = open(dir.path());
  constexpr int kProducers = 8;
  constexpr int kRecords = 1000;
  const Bytes record(4096, 0);
  std::set<uint64_t> seen;
  std::atomic<int> dup{0}, wrongSize{0};
  std::jthread drainer([&] {
    while (auto b = w->queue.Recv()) {
      if (!seen.insert((*b)->seq.load()).second) dup++;
      if ((*b)->size() != kWALBufferSize) wrongSize++;
      w->putBuffer(*b);
    }
  });
  {
    std::vector<std::jthread> ps;
    for (int i = 0; i < kProducers; i++) {
      ps.emplace_back([&] {
        for (int j = 0; j < kRecords; j++) w->enqueue(record, 0);
      });
    }
  }
  w->queue.Close();
  drainer.join();
  EXPECT_EQ(dup.load(), 0);
  EXPECT_EQ(wrongSize.load(), 0);
  // 16 records to a buffer; the last buffer is still open.
  const size_t total = kProducers * kRecords;
  EXPECT_EQ(seen.size(), total / 16 - (total % 16 == 0 ? 1 : 0));
  EXPECT_EQ(w->currentBuffer()->size(), (total - 16 * seen.size()) * 4096);
  ASSERT_FALSE(w->Close());
}

// ---- Reading and repair. ----

TEST(SegmentWAL, AbsentCallbacksSkipTheirKind) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    ASSERT_FALSE(w->LogSeries(std::vector<RefSeries>{{1, labels::FromStrings("a", "b")}}));
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
    ASSERT_FALSE(w->LogDeletes(std::vector<Stone>{{1, Intervals{{0, 5}}}}));
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  int samples = 0;
  ASSERT_FALSE(w->Reader()->Read(
      nullptr, [&](const std::vector<RefSample>&) { samples++; }, nullptr));
  EXPECT_EQ(samples, 1);
  // The log can be read again.
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.order, (std::vector<char>{'r', 's', 'd'}));
}

TEST(SegmentWAL, ACallbackExceptionReachesTheCaller) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    for (int i = 0; i < 500; i++) ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, i, 1}}));
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  int calls = 0;
  EXPECT_THROW(w->Reader()->Read(
                   nullptr,
                   [&](const std::vector<RefSample>&) {
                     if (++calls == 3) throw std::runtime_error("stop");
                   },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(calls, 3);
}

// Writes raw segment content.
void writeSegment(const std::string& path, const Bytes& entries, size_t zeros = 0) {
  Bytes b = concat({Bytes{0x43, 0xAF, 0x00, 0xEF, 0x01, 0, 0, 0}, entries, Bytes(zeros, 0)});
  ASSERT_FALSE(platform::WriteFile(path, std::string(b.begin(), b.end())));
}

Bytes samplesEntry(int64_t t) {
  walByteBuffer b;
  encodeSamples(&b, std::vector<RefSample>{{1, t, 0}});
  return b.bytes();
}

TEST(SegmentWAL, DamageIsRepairedBackToTheLastGoodEntry) {
  const Bytes good = samplesEntry(1);
  Bytes badLength = samplesEntry(2);
  badLength[2] = 0xFF;  // payload length near 4 GiB
  Bytes badType = samplesEntry(2);
  badType[0] = 1;
  Bytes badType5 = samplesEntry(2);
  badType5[0] = 5;
  struct {
    const char* name;
    Bytes tail;
    std::string want;
  } cases[] = {
      {"oversize length", badLength, "invalid entry body size 30"},
      {"type 1", badType, "invalid entry type 1"},
      {"type 5", badType5, "invalid entry type 5"},
      {"short header", Bytes{3, 1, 0}, "invalid entry header size 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir dir;
    writeSegment(dir.Join("000001"), good);
    writeSegment(dir.Join("000002"), concat({good, c.tail}));
    writeSegment(dir.Join("000003"), good, 100);
    auto w = open(dir.path());
    // The plain reader reports the damage with its place.
    {
      std::vector<platform::File> fs;
      std::vector<walReader::segment> segs;
      for (const auto& f : w->files) {
        auto rf = platform::File::Open(f.path, O_RDONLY);
        ASSERT_TRUE(rf.has_value());
        ASSERT_TRUE(rf->Seek(8, SEEK_SET).has_value());
        fs.push_back(std::move(*rf));
      }
      for (auto& f : fs) segs.push_back(walReader::segment{&f});
      walReader r(std::move(segs), nullptr);
      Error err = r.Read(nullptr, nullptr, nullptr);
      EXPECT_EQ(err.message(),
                "read entry: " + c.want + " <file: 1, lastOffset: " + std::to_string(8 + good.size()) + ">");
    }
    replay r = readAll(*w);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.samples.size(), 2u);
    // The later segment is gone; the damaged one is cut at the bad entry by the first write.
    EXPECT_FALSE(*platform::Exists(dir.Join("000003")));
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 9, 9}}));
    ASSERT_FALSE(w->Close());
    EXPECT_EQ(readFile(dir.Join("000002")).size(), 8 + good.size());

    auto w2 = open(dir.path());
    replay r2 = readAll(*w2);
    ASSERT_FALSE(r2.err);
    ASSERT_EQ(r2.samples.size(), 3u);
    EXPECT_EQ(r2.samples[2][0].T, 9);
  }
}

TEST(SegmentWAL, FinishedSegmentsPassOnToTheNext) {
  platform::TestTempDir dir;
  writeSegment(dir.Join("000001"), concat({samplesEntry(1), samplesEntry(2)}));  // ends at a boundary
  writeSegment(dir.Join("000002"), samplesEntry(3), 64);                         // ends in zeros
  writeSegment(dir.Join("000003"), samplesEntry(4), 64);
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(r.samples[i][0].T, i + 1);
}

TEST(SegmentWAL, ASegmentOfZerosReplaysNothing) {
  platform::TestTempDir dir;
  writeSegment(dir.Join("000001"), {}, 4096);
  auto w = open(dir.path());
  replay r = readAll(*w);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.order.empty());
  // The first write cuts the empty segment back to its header.
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(readFile(dir.Join("000001")).size(), 8u);
}

// A segment cut when its next entry did not fit keeps the zeros behind its last entry until they are
// trimmed; a crash before that can leave fewer of them than an entry header. Such a tail ends the
// segment, finished or head; a short tail that is not all zero is damage.
TEST(SegmentWAL, ShortZeroTailsEndASegment) {
  struct {
    const char* name;
    Bytes tail;
    bool damage;
  } tails[] = {
      {"no tail", {}, false},          {"1 zero", Bytes(1, 0), false},
      {"2 zeros", Bytes(2, 0), false}, {"3 zeros", Bytes(3, 0), false},
      {"4 zeros", Bytes(4, 0), false}, {"5 zeros", Bytes(5, 0), false},
      {"6 zeros", Bytes(6, 0), false}, {"7 zeros", Bytes(7, 0), false},
      {"8 zeros", Bytes(8, 0), false}, {"zeros then a byte", Bytes{0, 0, 7}, true},
  };
  for (const bool inHead : {false, true}) {
    for (const auto& c : tails) {
      SCOPED_TRACE(std::string(inHead ? "head segment, " : "finished segment, ") + c.name);
      platform::TestTempDir dir;
      writeSegment(dir.Join("000001"), concat({samplesEntry(1), inHead ? Bytes{} : c.tail}));
      writeSegment(dir.Join("000002"), concat({samplesEntry(2), inHead ? c.tail : Bytes{}}));
      auto w = open(dir.path());
      replay r = readAll(*w);
      ASSERT_FALSE(r.err) << r.err.message();
      if (c.damage) {
        // Repaired back to the last good entry: a finished segment's damage drops the later one.
        EXPECT_EQ(r.samples.size(), inHead ? 2u : 1u);
        EXPECT_EQ(*platform::Exists(dir.Join("000002")), inHead);
        continue;
      }
      ASSERT_EQ(r.samples.size(), 2u);
      EXPECT_EQ(r.samples[1][0].T, 2);
      ASSERT_EQ(w->files.size(), 2u);
      if (!inHead) {
        // Truncation reads the finished segment with the plain reader.
        ASSERT_FALSE(w->Truncate(std::numeric_limits<int64_t>::max(), [](uint64_t) { return true; }));
        EXPECT_EQ(w->files.size(), 2u);
      }
      // The next write goes on behind the head segment's last entry.
      ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 3, 0}}));
      ASSERT_FALSE(w->Close());
      // The first write cut the head segment behind its last entry and went on in a new one.
      EXPECT_EQ(readFile(dir.Join("000002")).size(), 8 + samplesEntry(2).size());
      auto w2 = open(dir.path());
      replay r2 = readAll(*w2);
      ASSERT_FALSE(r2.err) << r2.err.message();
      ASSERT_EQ(r2.samples.size(), inHead ? 3u : 2u);  // truncation kept series records only
      EXPECT_EQ(r2.samples.back()[0].T, 3);
    }
  }
}

TEST(SegmentWAL, DecodeErrorsOfIntactEntriesAreNotRepaired) {
  platform::TestTempDir dir;
  writeSegment(dir.Join("000001"), concat({samplesEntry(1), entryOf(WALEntrySamples, Bytes{1, 2, 3})}));
  writeSegment(dir.Join("000002"), samplesEntry(3));
  auto w = open(dir.path());
  replay r = readAll(*w);
  EXPECT_EQ(r.err.message(), "decode samples entry: decode error after 0 samples: invalid size");
  EXPECT_EQ(r.samples.size(), 1u);
  EXPECT_TRUE(*platform::Exists(dir.Join("000002")));
}

TEST(SegmentWAL, MetricsCountSyncsAndCorruptions) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}));
    ASSERT_FALSE(w->Close());
  }
  // Damage the second entry.
  const std::string seg = dir.Join("000001");
  auto f = platform::File::Open(seg, O_WRONLY);
  ASSERT_TRUE(f.has_value());
  const uint8_t junk[] = {0xFF};
  ASSERT_FALSE(f->WriteAt(std::span<const uint8_t>(junk), 8 + 36 + 10));
  ASSERT_FALSE(f->Close());

  auto reg = velmora::NewRegistry();
  auto w = OpenSegmentWAL(dir.path(), nullptr, false, 0ns, reg.get());
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE(readAll(**w).err);
  ASSERT_FALSE((*w)->Close());  // nothing written: no sync

  auto g = reg->Gather();
  ASSERT_FALSE(g.err) << g.err.message();
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].name(), "quildra_wal_corruptions_total");
  EXPECT_EQ(g.families[0].metric(0).counter().value(), 1);
  EXPECT_EQ(g.families[1].name(), "quildra_wal_fsync_duration_seconds");
  EXPECT_EQ(g.families[1].help(), "Duration of WAL fsync.");

  // A log that writes syncs its head segment on Close.
  platform::TestTempDir dir2;
  auto reg2 = velmora::NewRegistry();
  auto w2 = OpenSegmentWAL(dir2.path(), nullptr, false, 0ns, reg2.get());
  ASSERT_TRUE(w2.has_value());
  ASSERT_FALSE((*w2)->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
  ASSERT_FALSE((*w2)->Close());
  auto g2 = reg2->Gather();
  ASSERT_EQ(g2.families.size(), 2u);
  EXPECT_GE(g2.families[1].metric(0).summary().sample_count(), 1u);
}

// ---- Truncation. ----

TEST(SegmentWAL, TruncateKeepsTheSeriesOfOldSegments) {
  platform::TestTempDir dir;
  auto w = open(dir.path());
  auto logSeg = [&](std::vector<uint64_t> refs, int64_t t) {
    std::vector<RefSeries> s;
    for (uint64_t r : refs) s.push_back(RefSeries{r, labels::FromStrings("r", std::to_string(r))});
    ASSERT_FALSE(w->LogSeries(s));
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{refs.empty() ? 0 : refs[0], t, 0}}));
    ASSERT_FALSE(w->cut());
  };
  logSeg({1, 2, 3}, 10);
  logSeg({4, 5}, 20);
  logSeg({6}, 30);
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 40, 0}}));
  ASSERT_EQ(w->files.size(), 4u);
  const std::string first = w->files[0].path, last = w->files[3].path;

  auto odd = [](uint64_t r) { return r % 2 == 1; };
  // Nothing below the oldest segment's time: nothing changes.
  ASSERT_FALSE(w->Truncate(10, odd));
  EXPECT_EQ(w->files.size(), 4u);

  ASSERT_FALSE(w->Truncate(35, odd));
  ASSERT_EQ(w->files.size(), 2u);
  EXPECT_EQ(w->files[0].path, first);
  EXPECT_EQ(w->files[1].path, last);
  EXPECT_TRUE(w->files[0].file.is_open());
  EXPECT_FALSE(*platform::Exists(dir.Join("compact.tmp")));
  // The log goes on writing after the truncation.
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 50, 0}}));
  ASSERT_FALSE(w->Close());

  auto w2 = open(dir.path());
  replay r = readAll(*w2);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.order, (std::vector<char>{'r', 'r', 'r', 's', 's'}));
  ASSERT_EQ(r.series.size(), 3u);
  EXPECT_EQ(r.series[0].size(), 2u);  // 1 and 3
  EXPECT_EQ(r.series[0][1].Ref, 3u);
  EXPECT_EQ(r.series[1].size(), 1u);  // 5
  EXPECT_TRUE(r.series[2].empty());
  EXPECT_EQ(r.samples[0][0].T, 40);
  EXPECT_EQ(r.samples[1][0].T, 50);
}

TEST(SegmentWAL, TruncateOfASingleSegmentDoesNothing) {
  platform::TestTempDir dir;
  auto w = open(dir.path());
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 0}}));
  ASSERT_FALSE(w->Truncate(100, [](uint64_t) { return false; }));
  EXPECT_EQ(w->files.size(), 1u);
  ASSERT_FALSE(w->Close());
}

TEST(SegmentWAL, ReplayLearnsSegmentTimesForTruncation) {
  platform::TestTempDir dir;
  {
    auto w = open(dir.path());
    for (int64_t t : {10, 20, 30}) {
      ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, t, 0}}));
      ASSERT_FALSE(w->cut());
    }
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  ASSERT_EQ(w->files.size(), 4u);
  ASSERT_FALSE(readAll(*w).err);
  // Only the segment below 15 goes; before the replay every segment's time was unknown.
  ASSERT_FALSE(w->Truncate(15, [](uint64_t) { return true; }));
  EXPECT_EQ(w->files.size(), 4u);
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[0][0].T, 20);
  ASSERT_FALSE(w->Close());
}

// ---- Closing while calls are under way, and tasks that cannot start. ----

// Runs call on a task of its own while Close, started after delay yields, runs and frees the log;
// call's result, which is success or the closed error. Close succeeds.
Error closeDuring(std::unique_ptr<SegmentWAL>& w, int delay, const std::function<Error()>& call) {
  std::atomic<bool> ready{false}, go{false};
  Error callErr;
  std::thread t([&] {
    ready.store(true);
    while (!go.load()) std::this_thread::yield();
    callErr = call();
  });
  while (!ready.load()) std::this_thread::yield();
  go.store(true);
  for (int i = 0; i < delay; i++) std::this_thread::yield();
  const Error closeErr = w->Close();
  t.join();
  w.reset();
  EXPECT_FALSE(closeErr) << closeErr.message();
  if (callErr) {
    EXPECT_EQ(callErr.message(), "WAL is closed");
  }
  return callErr;
}

// The first call starts the writer task; Close racing it must wait for that task (or make the call
// fail as closed), never return while it runs.
TEST(SegmentWAL, CloseRacingTheFirstCallWaitsForItsWriter) {
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    platform::TestTempDir dir;
    auto w = open(dir.path());
    w->segmentSize = 1 << 20;
    const Error callErr = closeDuring(w, round % 10, [&] {
      return w->LogSamples(std::vector<RefSample>{{1, round, 1}});
    });
    if (HasFatalFailure()) return;
    auto w2 = open(dir.path());
    replay r = readAll(*w2);
    ASSERT_FALSE(r.err) << r.err.message();
    // A call that succeeded has its record on disk.
    ASSERT_EQ(r.samples.size(), callErr ? 0u : 1u);
  }
}

// Truncation uses the directory handle and the segments that Close closes: Close waits for it, or it
// fails as closed.
TEST(SegmentWAL, TruncateRacingCloseFinishesOrFailsAsClosed) {
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE(round);
    platform::TestTempDir dir;
    auto w = open(dir.path());
    w->segmentSize = 4096;
    for (int64_t t = 0; t < 100; t++) {
      ASSERT_FALSE(w->LogSeries(
          std::vector<RefSeries>{{uint64_t(t), labels::FromStrings("a", "b", "n", std::string(100, 'x'))}}));
      ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{uint64_t(t), t, 0}}));
    }
    {
      std::lock_guard<std::mutex> l(w->mtx);
      ASSERT_GT(w->files.size(), 2u);
    }
    closeDuring(w, round % 10, [&] {
      return w->Truncate(std::numeric_limits<int64_t>::max(), [](uint64_t) { return true; });
    });
    if (HasFatalFailure()) return;
    auto w2 = open(dir.path());
    replay r = readAll(*w2);
    ASSERT_FALSE(r.err) << r.err.message();
    size_t series = 0;
    for (const auto& b : r.series) series += b.size();
    EXPECT_EQ(series, 100u);  // every series is kept, truncated or not
  }
}

// Makes the next n thread starts fail for as long as it lives.
struct failThreadStarts {
  explicit failThreadStarts(int64_t n) { platform::FailThreadStarts(n); }
  ~failThreadStarts() { platform::FailThreadStarts(0); }
};

// Writes a closed segment holding one sample at time 1.
void writeOneRecordLog(const std::string& dir) {
  auto w = open(dir);
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 1, 1}}));
  ASSERT_FALSE(w->Close());
}

// A cut whose task that finishes the old segment cannot start fails the log: the cut returns the
// error, later calls and Close fail with it, and nothing hangs.
TEST(SegmentWAL, AFailedTaskStartDuringACutFailsTheLog) {
  platform::TestTempDir dir;
  writeOneRecordLog(dir.path());
  auto w = open(dir.path());
  ASSERT_EQ(readAll(*w).samples.size(), 1u);
  Error err;
  {
    failThreadStarts fail(1);
    err = w->cut();  // the first task start of this log
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("finish WAL segment"), std::string::npos) << err.message();
  EXPECT_EQ(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}).message(), err.message());
  EXPECT_EQ(w->Close().message(), err.message());
  w.reset();
  // The old segment is untouched.
  auto w2 = open(dir.path());
  replay r = readAll(*w2);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0][0].T, 1);
}

// The same on the writer task, which cuts while it writes queued records: Close hears of it.
TEST(SegmentWAL, AFailedTaskStartDuringTheWritersCutFailsClose) {
  platform::TestTempDir dir;
  writeOneRecordLog(dir.path());
  auto w = open(dir.path(), true, 1h);
  ASSERT_EQ(readAll(*w).samples.size(), 1u);
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 2, 2}}));  // starts the writer, which waits
  Error err;
  {
    failThreadStarts fail(1);
    err = w->Close();  // the writer writes the record, cutting the first segment of its own
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("finish WAL segment"), std::string::npos) << err.message();
  EXPECT_EQ(w->LogSamples(std::vector<RefSample>{{1, 3, 3}}).message(), "WAL is closed");
}

// Calls, truncations and reads on tasks of their own while Close runs, in every configuration: each
// ends or fails as closed, and a Close that succeeds has every acknowledged record kept.
TEST(SegmentWAL, CallsTruncationsAndReadsRacingCloseLoseNothing) {
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    platform::TestTempDir dir;
    const bool async = round % 3 == 1;
    const auto interval = round % 2 ? std::chrono::nanoseconds(1ms) : 0ns;
    auto owned = open(dir.path(), async, interval);
    SegmentWAL* w = owned.get();
    w->segmentSize = 4096;
    for (int64_t t = 0; t < 20; t++)
      ASSERT_FALSE(w->LogSeries(
          std::vector<RefSeries>{{uint64_t(t + 1), labels::FromStrings("a", std::to_string(t))}}));
    std::mutex mu;
    std::set<int64_t> acked;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; k++) {
      ts.emplace_back([&, k] {
        for (int64_t j = 0; !stop.load() && j < 400; j++) {
          const int64_t t = k * 100000 + j;
          std::vector<RefSample> batch;
          for (int i = 0; i < 10; i++) batch.push_back(RefSample{uint64_t(i + 1), t, 1.0});
          Error e = w->LogSamples(batch);
          if (!e) {
            std::lock_guard<std::mutex> l(mu);
            acked.insert(t);
          } else {
            EXPECT_EQ(e.message(), "WAL is closed");
            return;
          }
        }
      });
    }
    ts.emplace_back([&] {
      while (!stop.load()) {
        Error e = w->Truncate(50, [](uint64_t) { return true; });
        if (e) {
          EXPECT_EQ(e.message(), "WAL is closed");
          return;
        }
      }
    });
    ts.emplace_back([&] {
      while (!stop.load()) {
        auto r = w->Reader();
        (void)r->Read(nullptr, nullptr, nullptr);
      }
    });
    for (int i = 0; i < round * 50; i++) std::this_thread::yield();
    Error closeErr = w->Close();
    EXPECT_FALSE(closeErr) << closeErr.message();
    stop.store(true);
    for (auto& t : ts) t.join();
    owned.reset();
    auto w2 = open(dir.path());
    std::map<int64_t, int> seen;
    Error err = w2->Reader()->Read(
        nullptr, [&](const std::vector<RefSample>& s) { seen[s.at(0).T]++; }, nullptr);
    ASSERT_FALSE(err) << err.message();
    for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << t;
    for (int64_t t : acked) {
      // Truncate drops the samples of segments below time 50.
      if (!closeErr && t >= 50) {
        EXPECT_EQ(seen.count(t), 1u) << "lost " << t;
      }
    }
  }
}

// An asynchronous log whose writer task could not start has no one to drain its queue: its calls
// fail with that error, rather than fill the queue, block on it for ever and keep Close waiting.
TEST(SegmentWAL, AnAsynchronousLogWhoseWriterCouldNotStartFailsItsCalls) {
  for (const auto interval : {0ns, std::chrono::nanoseconds(1h)}) {
    SCOPED_TRACE(interval.count());
    platform::TestTempDir dir;
    auto w = open(dir.path(), true, interval);
    Error first;
    {
      failThreadStarts fail(1);  // the writer, started by the first call
      first = w->LogSamples(std::vector<RefSample>{{1, 0, 0}});
    }
    // Each record takes a buffer of its own: more of them than the queue holds.
    std::vector<RefSample> big;
    for (int i = 0; i < 10000; i++) big.push_back(RefSample{uint64_t(i), i, 0.5 + i});
    auto calls = std::async(std::launch::async, [&] {
      std::vector<Error> errs;
      for (int i = 0; i < 150; i++) errs.push_back(w->LogSamples(big));
      errs.push_back(w->Close());
      return errs;
    });
    // Only a hang gets near this bound; it turns the hang into a failure.
    if (calls.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "a call or Close hangs";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    const std::vector<Error> errs = calls.get();
    ASSERT_TRUE(first);
    EXPECT_NE(first.message().find("start WAL writer"), std::string::npos) << first.message();
    for (const Error& err : errs) EXPECT_EQ(err.message(), first.message());
  }
}

// A log that cannot start one of its tasks (the writer, the one finishing segments, the one preparing
// them), at any point of a life of cuts, periodic syncs and a truncation: nothing hangs, a failure is
// reported by a call or by Close, and every record acknowledged is replayed once.
TEST(SegmentWAL, AFailedTaskStartAtAnyPointLosesNothingAcknowledged) {
  struct config {
    bool async;
    std::chrono::nanoseconds interval;
  };
  constexpr int kCalls = 40;
  constexpr int64_t kTruncateAt = 20, kKeptFrom = 8;  // Truncate before call 20 drops times below 8
  for (const config c : {config{false, 0ns}, config{false, 1ms}, config{true, 0ns}, config{true, 1ms}}) {
    for (int at = 0; at <= kCalls && !HasFailure(); at++) {
      SCOPED_TRACE(platform::Format("async %d, interval %d, start failing before call %d", c.async,
                                    c.interval.count(), at));
      platform::TestTempDir dir;
      auto w = open(dir.path(), c.async, c.interval);
      w->segmentSize = 4096;  // a cut every few calls
      std::set<int64_t> acked;
      bool reported = false;
      auto run = std::async(std::launch::async, [&] {
        for (int64_t j = 0; j < kCalls; j++) {
          if (j == at) platform::FailThreadStarts(1);
          if (j == kTruncateAt && w->Truncate(kKeptFrom, [](uint64_t) { return true; })) reported = true;
          std::vector<RefSample> batch;
          for (int i = 0; i < 40; i++) batch.push_back(RefSample{uint64_t(i + 1), j, double(j)});
          if (w->LogSamples(batch)) {
            reported = true;
          } else {
            acked.insert(j);
          }
        }
        if (at == kCalls) platform::FailThreadStarts(1);
        return w->Close();
      });
      // Only a hang gets near this bound; it turns the hang into a failure.
      if (run.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "a call or Close hangs";
        std::fflush(nullptr);
        std::_Exit(1);
      }
      const Error closeErr = run.get();
      if (closeErr) reported = true;
      // Still armed: no start came after the fault was armed.
      const bool hit = !platform::thread_internal::takeStartFault();
      platform::FailThreadStarts(0);
      EXPECT_EQ(reported, hit) << closeErr.message();
      // Asynchronous calls are acknowledged by a Close that succeeds.
      if (c.async && closeErr) acked.clear();
      w.reset();
      auto w2 = open(dir.path());
      replay r = readAll(*w2);
      ASSERT_FALSE(r.err) << r.err.message();
      std::map<int64_t, int> seen;
      for (const auto& b : r.samples) seen[b.at(0).T]++;
      for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << "time " << t;
      for (int64_t t : acked) {
        if (t >= kKeptFrom) {
          EXPECT_EQ(seen.count(t), 1u) << "acknowledged time " << t << " lost";
        }
      }
    }
  }
}

// Every disk call of an asynchronous log that cuts a segment every few records failing in turn: the
// failure reaches a call or Close, and a Close that succeeds has every record on disk, once.
TEST(SegmentWAL, AsynchronousLogsReportEveryDiskFailure) {
  for (const auto interval : {0ns, std::chrono::nanoseconds(1ms)}) {
    SCOPED_TRACE(interval.count());
    platform::SweepAllFaultKinds([&](const std::string& dir, platform::FaultInjection& inj) {
      constexpr int64_t kCalls = 30;
      bool failed = false;
      {
        auto w = open(dir, true, interval);
        ASSERT_NE(w, nullptr);
        w->segmentSize = 4096;
        inj.Arm();
        for (int64_t j = 0; j < kCalls; j++) {
          std::vector<RefSample> batch;
          for (int i = 0; i < 40; i++) batch.push_back(RefSample{uint64_t(i + 1), j, double(j)});
          if (w->LogSamples(batch)) failed = true;
        }
        if (w->Close()) failed = true;
      }
      const bool hit = inj.Disarm();
      ASSERT_TRUE(hit || !failed) << "the workload fails without a fault";
      if (hit) {
        EXPECT_TRUE(failed) << "failed " << inj.what() << " reported as success";
      }
      auto w2 = open(dir);
      ASSERT_NE(w2, nullptr);
      replay r = readAll(*w2);
      ASSERT_FALSE(r.err) << r.err.message();
      std::map<int64_t, int> seen;
      for (const auto& b : r.samples) seen[b.at(0).T]++;
      for (const auto& [t, n] : seen) EXPECT_EQ(n, 1) << "time " << t;
      if (!failed) {
        EXPECT_EQ(seen.size(), size_t{kCalls});
      }
    });
  }
}

// Delays the next call that counts itself out of a closing log as its last one, until that log is
// freed or a while has passed.
namespace lastCall {
std::atomic<bool> delayNext{false};
std::atomic<bool> delayed{false};
std::atomic<bool> freed{false};
std::atomic<bool> freedInUse{false};  // the log was freed while the delayed call still used it
void delay() {
  if (!delayNext.exchange(false)) return;
  delayed.store(true);
  for (int i = 0; i < 200 && !freed.load(); i++) std::this_thread::sleep_for(1ms);
  if (freed.load()) freedInUse.store(true);
}
}  // namespace lastCall

// The last call under way when Close begins lets Close return once it has counted itself out: the
// log may be freed then, so that call must not touch the log after it. A call turned away as closed
// comes by meanwhile and wakes Close.
TEST(SegmentWAL, CloseReturnsOnlyOnceTheLastCallIsDoneWithTheLog) {
  struct hook {
    hook() { SegmentWAL::afterLastCallLeft = &lastCall::delay; }
    ~hook() { SegmentWAL::afterLastCallLeft = nullptr; }
  } h;
  int delayed = 0;
  for (int round = 0; round < 50 && delayed < 3 && !HasFailure(); round++) {
    SCOPED_TRACE(round);
    platform::TestTempDir dir;
    std::unique_ptr<SegmentWAL> owned = open(dir.path());
    SegmentWAL* w = owned.get();
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 0, 1}}));
    // The next write waits until released: its call is under way when Close begins.
    std::atomic<bool> writing{false}, release{false}, callDone{false};
    platform::FaultPlan plan;
    plan.ops = platform::kFaultWrite;
    plan.onCall = [&](platform::FaultOp) {
      if (writing.exchange(true)) return;
      while (!release.load()) std::this_thread::yield();
    };
    platform::FaultInjection inj(plan);
    inj.Arm();
    lastCall::freed.store(false);
    lastCall::delayed.store(false);
    lastCall::freedInUse.store(false);
    lastCall::delayNext.store(true);
    Error callErr, lateErr, closeErr;
    std::thread call([&] {
      callErr = w->LogSamples(std::vector<RefSample>{{1, 1, 1}});
      callDone.store(true);
    });
    while (!writing.load()) std::this_thread::yield();
    std::thread closer([&, owned = std::move(owned)]() mutable {
      closeErr = owned->Close();
      owned.reset();
      lastCall::freed.store(true);
    });
    // Time for Close to begin and wait for the call; a round where it has not yet is no harm.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (round + 1)));
    release.store(true);
    while (!lastCall::delayed.load() && !callDone.load()) std::this_thread::yield();
    if (lastCall::delayed.load()) {
      delayed++;
      lateErr = w->LogSamples(std::vector<RefSample>{{1, 2, 2}});
      EXPECT_EQ(lateErr.message(), "WAL is closed");
    }
    call.join();
    closer.join();
    inj.Disarm();
    lastCall::delayNext.store(false);
    EXPECT_FALSE(lastCall::freedInUse.load())
        << "Close returned and the log was freed before its last call was done";
    EXPECT_FALSE(callErr) << callErr.message();
    EXPECT_FALSE(closeErr) << closeErr.message();
    auto w2 = open(dir.path());
    replay r = readAll(*w2);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.samples.size(), 2u);
  }
  EXPECT_GT(delayed, 0) << "Close never began before the call ended";
}

// ---- A log that lives long: cuts, background syncs, closing. ----

// Counts of what a process holds, from /proc/self.
struct processCounts {
  int threads = 0, mappings = 0, descriptors = 0;
};

processCounts countProcess() {
  processCounts c;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) c.threads = std::stoi(line.substr(8));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) c.mappings++;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    c.descriptors++;
  }
  return c;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSoakCuts = 1000;  // the sanitizers make each cut many times slower
#else
constexpr int kSoakCuts = 10000;
#endif

TEST(SegmentWAL, ManyCutsKeepThreadsMappingsAndDescriptorsFlat) {
  platform::TestTempDir dir;
  auto w = open(dir.path());
  const std::vector<RefSample> one = {{1, 0, 1}};
  walByteBuffer b;
  encodeSamples(&b, one);
  // Every record fills a segment of its own: each log call cuts.
  w->segmentSize = kSegmentHeaderSize + static_cast<int64_t>(b.size());
  processCounts warm;
  for (int i = 1; i <= kSoakCuts; i++) {
    ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, i, 1}})) << "cut " << i;
    // The head truncates its log now and then; it keeps the directory short.
    if (i % 1000 == 0) {
      ASSERT_FALSE(w->Truncate(i, [](uint64_t) { return false; }));
    }
    if (i == 200) warm = countProcess();
  }
  const processCounts end = countProcess();
  EXPECT_LE(end.threads, warm.threads) << "threads after " << kSoakCuts << " cuts";
  // The allocator maps memory as the process grows (more so under the sanitizers); a thread stack left
  // behind per cut would add thousands.
  EXPECT_LE(end.mappings, warm.mappings + 64) << "mappings after " << kSoakCuts << " cuts";
  EXPECT_LE(end.descriptors, warm.descriptors + 4) << "descriptors after " << kSoakCuts << " cuts";
  ASSERT_FALSE(w->Close());
  const processCounts closed = countProcess();
  EXPECT_LT(closed.descriptors, warm.descriptors);
}

TEST(SegmentWAL, CommitsDoNotWaitForBackgroundSyncs) {
  platform::TestTempDir dir;
  // Syncs every millisecond, cuts every few records.
  auto w = open(dir.path(), false, 1ms);
  w->segmentSize = 4096;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  w->beforeBackgroundSync = [&] {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  };
  ASSERT_FALSE(w->LogSamples(std::vector<RefSample>{{1, 0, 0}}));
  {
    // The first cut's directory sync, or the first periodic sync, now holds the background task.
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered; });
  }
  std::vector<RefSample> batch;
  for (int i = 0; i < 20; i++) batch.push_back(RefSample{uint64_t(i), 0, 1.5});
  constexpr int kCommits = 200;  // about ten segments
  auto commits = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kCommits; i++) {
      for (RefSample& s : batch) s.T = i;
      if (Error err = w->LogSamples(batch)) return err;
    }
    return Error();
  });
  // Only a deadlock gets near this bound; it turns a hang into a failure.
  const bool done = commits.wait_for(120s) == std::future_status::ready;
  release();
  ASSERT_TRUE(done) << "commits waited for a blocked background sync";
  EXPECT_FALSE(commits.get());
  ASSERT_FALSE(w->Close());
  EXPECT_GT(w->files.size(), 5u);

  auto r = open(dir.path());
  replay got = readAll(*r);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.samples.size(), size_t{kCommits} + 1);
  ASSERT_FALSE(r->Close());
}

TEST(SegmentWAL, CloseCutsTheHeadSegmentBehindItsLastEntry) {
  platform::TestTempDir dir;
  const std::vector<RefSample> three = {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}};
  walByteBuffer b;
  encodeSamples(&b, three);
  const int64_t entry = static_cast<int64_t>(b.size());
  std::string path;
  {
    auto w = open(dir.path());
    // Half full: the next segment is prepared, and never used.
    w->segmentSize = 2 * (kSegmentHeaderSize + entry);
    ASSERT_FALSE(w->LogSamples(three));
    path = w->files.back().path;
    ASSERT_FALSE(w->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSegmentHeaderSize + entry);
  EXPECT_LE(st.st_blocks * 512, 64 << 10) << "the preallocated tail stays allocated";
  // Nothing but the one segment is left: no prepared next segment.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Opened again, read and written, the log appends behind the last entry.
  for (bool readFirst : {true, false}) {
    auto w = open(dir.path());
    if (readFirst) {
      ASSERT_FALSE(readAll(*w).err);
    }
    ASSERT_FALSE(w->LogSamples(three));
    ASSERT_FALSE(w->Close());
  }
  auto w = open(dir.path());
  replay r = readAll(*w);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.samples.size(), 3u);
  for (const auto& s : r.samples) EXPECT_EQ(s, three);
  ASSERT_FALSE(w->Close());
}

}  // namespace
}  // namespace quildra
