// The write-ahead-log scenarios of the runner's table.
#include "quildra/wal.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/log.h"
#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"
#include "quildra/_test/support/series_file.h"

namespace quildra {

namespace {

using namespace std::chrono_literals;

// Opens the log on dir as every scenario here does: synchronous, flush interval 0, no registerer.
std::unique_ptr<SegmentWAL> openWAL(runner::T* t, const std::string& dir,
                                    std::shared_ptr<platform::Logger> logger = nullptr) {
  auto w = OpenSegmentWAL(dir, std::move(logger), false, 0ns, nullptr);
  require::NoError(t, w ? Error() : w.error());
  return std::move(*w);
}

// These reduce a Result to its error, empty on success, which is the form the require functions
// take.
Error errOf(const Result<size_t>& r) { return r ? Error() : r.error(); }
Error errOf(const Result<int64_t>& r) { return r ? Error() : r.error(); }
Error errOf(const Result<platform::File>& r) { return r ? Error() : r.error(); }

}  // namespace

// Runs 32 producers with 2,000,000 records each against the buffer hand-over, while a drainer
// recycles the filled buffers. Nothing is compared at the end: the scenario checks that the tasks
// all finish, and the printed lines show progress. At 16 records of 4096 bytes to a buffer, about
// 4 million buffers pass through the queue.
void TestSegmentWAL_enqueue(runner::T* t) {
  const std::string dir = t->TempDir("test_wal_open");
  std::unique_ptr<SegmentWAL> w = openWAL(t, dir);
  std::printf("first buffer %p\n", static_cast<void*>(w->currentBuffer()));
  std::fflush(stdout);

  constexpr int kProducers = 32;
  constexpr int kIterations = 2000000;
  // The scenarios' random source has no lock of its own.
  std::mutex randMu;
  const std::vector<uint8_t> record(4096, 0);

  std::vector<std::jthread> producers;
  for (int i = 0; i < kProducers; i++) {
    producers.emplace_back([&] {
      for (int j = 0; j < kIterations; j++) {
        int64_t us;
        {
          std::lock_guard<std::mutex> l(randMu);
          us = runner::rnd::Int63n(150);
        }
        // Sleeps 0 to 149 microseconds, outside the lock, so that producers overlap instead of
        // taking turns. The sleeps alone add up to about 150 seconds per producer.
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        w->enqueue(record, 0);
      }
    });
  }

  platform::Chan<bool> donec(1);
  std::jthread monitor([&] {
    for (;;) {
      // Nothing is ever sent on donec. The timed receive serves as a half-second tick, and the
      // drainer's Close ends the loop.
      if (donec.RecvFor(500ms) || donec.Closed()) return;
      if (const size_t n = w->queue.size(); n >= 1) {
        std::printf("queue len %zu\n", n);
        std::fflush(stdout);
      }
    }
  });
  // Takes the place of the log's writer: buffers go back through putBuffer without being written
  // to disk.
  std::jthread drainer([&] {
    int64_t processed = 0;
    while (auto b = w->queue.Recv()) {
      if (*b == nullptr) continue;
      w->putBuffer(*b);
      if (++processed % 100000 == 0) {
        std::printf("processed %lld\n", static_cast<long long>(processed));
        std::fflush(stdout);
      }
    }
    donec.Close();
  });

  // The order matters. Producers must be done before the queue closes, since enqueue feeds it; the
  // closed queue ends the drainer, which closes donec, which in turn ends the monitor.
  for (auto& p : producers) p.join();
  w->queue.Close();
  drainer.join();
  monitor.join();
}

// Loads five segments that hold only a header, then damages one header and expects the next open
// to fail.
void TestSegmentWAL_Open(runner::T* t) {
  const std::string dir = t->TempDir("test_wal_open");
  // Four magic bytes, the format byte 1 and three zeros: the smallest content openSegmentFile
  // accepts.
  const uint8_t header[] = {0x43, 0xAF, 0x00, 0xEF, 0x01, 0x00, 0x00, 0x00};
  for (int i = 1; i <= 5; i++) {
    auto f = platform::File::Open(platform::Format("%s/000%d", dir, i), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    require::NoError(t, errOf(f));
    require::NoError(t, f->Write(std::span<const uint8_t>(header)));
    require::NoError(t, f->Close());
  }

  std::unique_ptr<SegmentWAL> w = openWAL(t, dir);
  require::Equal(t, size_t{5}, w->files.size(), "unexpected number of segments loaded");

  for (segmentFile& seg : w->files) {
    auto f = platform::File::Open(seg.path, O_RDONLY);
    require::NoError(t, errOf(f), "open locked segment %s", seg.path);
    uint8_t b[1];
    require::NoError(t, errOf(f->Read(std::span<uint8_t>(b))), "read locked segment %s", seg.path);
    // The write fails because this handle was opened read-only.
    require::Error(t, f->Write(std::span<const uint8_t>(b)), "write to tail segment file %s", seg.path);
    require::NoError(t, f->Close());
  }
  for (segmentFile& seg : w->files) require::NoError(t, seg.file.Close());

  auto f = platform::File::Open(w->files[3].path, O_WRONLY, 0666);
  require::NoError(t, errOf(f));
  const uint8_t zero[] = {0};
  // Offset 4 is the format byte. Setting it from 1 to 0 leaves the magic intact, so the open fails
  // on the unknown format.
  require::NoError(t, f->WriteAt(std::span<const uint8_t>(zero), 4));

  auto reopened = OpenSegmentWAL(dir, nullptr, false, 0ns, nullptr);
  require::Error(t, reopened ? Error() : reopened.error(), "open with corrupted segments");
}

// Writes one entry on each side of a cut and reads both segments back byte by byte, to show that
// each starts with its own header and holds its own entry.
void TestSegmentWAL_cut(runner::T* t) {
  const std::string dir = t->TempDir("test_wal_cut");
  std::unique_ptr<SegmentWAL> w = openWAL(t, dir);
  const std::string_view payload = "Hello World!!";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());

  require::NoError(t, w->write(WALEntrySeries, 1, bytes));
  require::NoError(t, w->cut(), "cut failed");
  require::Equal(t, size_t{2}, w->files.size());
  require::NoError(t, w->write(WALEntrySeries, 1, bytes));
  require::NoError(t, w->Close());

  for (const segmentFile& seg : w->files) {
    auto f = platform::File::Open(seg.path, O_RDONLY);
    require::NoError(t, errOf(f));
    uint8_t meta[8];
    require::NoError(t, errOf(f->Read(std::span<uint8_t>(meta))), "read meta data %s", seg.path);
    const uint32_t magic =
        uint32_t{meta[0]} << 24 | uint32_t{meta[1]} << 16 | uint32_t{meta[2]} << 8 | meta[3];
    require::Equal(t, uint32_t{0x43AF00EF}, magic, "verify magic");
    require::Equal(t, uint8_t{1}, meta[4], "verify format flag");

    std::unique_ptr<walReader> r = newWALReader({}, nullptr);
    // The header was just read from this handle, so the stream begins at offset 8, the first
    // entry. entry() is called directly, which is why the reader needs no segments.
    segmentStream s(&*f);
    auto e = r->entry(s);
    require::NoError(t, e ? Error() : e.error());
    require::Equal(t, WALEntrySeries, e->type);
    require::Equal(t, uint8_t{1}, e->flag);
    require::Equal(t, std::string(payload), std::string(e->payload.begin(), e->payload.end()));
  }
}

// Five rounds on one directory, with k at 0, 10, 20, 30 and 40. Each opens the log, checks that
// replay returns what all earlier rounds logged, then logs two more sets of batches and closes.
// The first round replays an empty log.
void TestSegmentWAL_Log_Restore(runner::T* t) {
  constexpr int kNumMetrics = 50;
  auto [series, err] = readVelmoraLabels("testdata/20k.series", kNumMetrics);
  require::NoError(t, err);

  const std::string dir = t->TempDir("test_wal_log_restore");
  // What was logged, in log order: every series batch, the non-empty sample and deletion batches.
  std::vector<std::vector<RefSample>> recordedSamples;
  std::vector<std::vector<RefSeries>> recordedSeries;
  std::vector<std::vector<Stone>> recordedDeletes;

  for (int k = 0; k < kNumMetrics; k += kNumMetrics / 5) {
    std::unique_ptr<SegmentWAL> w = openWAL(t, dir);
    w->segmentSize = 1000000;

    std::vector<std::vector<RefSample>> resultSamples;
    std::vector<std::vector<RefSeries>> resultSeries;
    std::vector<std::vector<Stone>> resultDeletes;
    // The batch is copied because the reader takes its list back for reuse once the callback
    // returns.
    auto serf = [&](const std::vector<RefSeries>& s) {
      if (!s.empty()) resultSeries.push_back(s);
    };
    auto smplf = [&](const std::vector<RefSample>& s) {
      if (!s.empty()) resultSamples.push_back(s);
    };
    auto delf = [&](const std::vector<Stone>& s) {
      if (!s.empty()) resultDeletes.push_back(s);
    };
    require::NoError(t, w->Reader()->Read(serf, smplf, delf));

    // Read has joined its consumer by now, so the result vectors can be compared without a lock.
    require::Equal(t, recordedSamples, resultSamples);
    require::Equal(t, recordedSeries, resultSeries);
    require::Equal(t, recordedDeletes, resultDeletes);

    // i takes the values 0 and 5. The first pass logs empty sample and deletion batches, the
    // second 50 samples and 100 deletions.
    for (int i = 0; i < 10; i += 5) {
      std::vector<RefSample> samples;
      for (int j = 0; j < i * 10; j++) {
        samples.push_back(
            RefSample{static_cast<uint64_t>(j % 10000), int64_t{j} * 2, runner::rnd::Float64()});
      }
      std::vector<Stone> stones;
      for (int j = 0; j < i * 20; j++) {
        // The shift clears the top bit, so the start is never negative as a signed time.
        const uint64_t t0 = runner::rnd::Uint64() >> 1;
        const uint64_t ref = runner::rnd::Uint64();
        const uint64_t d = static_cast<uint64_t>(runner::rnd::Int63n(10000));
        // The end wraps like the 64-bit sum it is (t0 may lie next to the largest time).
        stones.push_back(
            Stone{ref, Intervals{Interval{static_cast<int64_t>(t0), static_cast<int64_t>(t0 + d)}}});
      }
      std::vector<RefSeries> lbls;
      for (int j = 0; j < 5; j++) {
        // The largest index is 40 + 5 + 4 = 49, the last of the 50 series read. The references
        // repeat from 0 to 9 in every round, while the labels differ.
        lbls.push_back(RefSeries{static_cast<uint64_t>(i + j), series[k + i + j]});
      }

      require::NoError(t, w->LogSeries(lbls));
      require::NoError(t, w->LogSamples(samples));
      require::NoError(t, w->LogDeletes(stones));

      recordedSeries.push_back(lbls);
      // Empty batches are logged but not recorded, because the callbacks above drop them too.
      if (!samples.empty()) recordedSamples.push_back(samples);
      if (!stones.empty()) recordedDeletes.push_back(stones);
    }
    require::NoError(t, w->Close());
  }
}

// Damages the second of four records in four ways. Replay must then succeed with the first record
// only, and a record logged after the repair must follow it directly in the next replay.
void TestWALRestoreCorrupted(runner::T* t) {
  struct damage {
    const char* name;
    std::function<Error(platform::File&, int64_t)> f;
  };
  const uint8_t junk[] = {1, 2, 3, 4};
  // Here off is the file's size, which is the end of the second entry. That entry's last 4 bytes
  // are its checksum, and the 8 before them the sample's value. Cutting 1 byte leaves 3 checksum
  // bytes; cutting 8 leaves 22 of the 26 payload bytes. Writing 4 bytes at off - 8 changes the end
  // of the value, and at off - 4 the checksum.
  const std::vector<damage> cases = {
      {"truncate_checksum", [](platform::File& f, int64_t off) { return f.Truncate(off - 1); }},
      {"truncate_body", [](platform::File& f, int64_t off) { return f.Truncate(off - 8); }},
      {"body_content",
       [&](platform::File& f, int64_t off) { return f.WriteAt(std::span<const uint8_t>(junk), off - 8); }},
      {"checksum",
       [&](platform::File& f, int64_t off) { return f.WriteAt(std::span<const uint8_t>(junk), off - 4); }},
  };

  for (const damage& c : cases) {
    t->Run(c.name, [&](runner::T* t) {
      const std::string dir = t->TempDir("test_corrupted");
      std::string first;
      {
        std::unique_ptr<SegmentWAL> w = openWAL(t, dir);
        require::NoError(t, w->LogSamples(std::vector<RefSample>{{0, 1, 2}}));
        require::NoError(t, w->LogSamples(std::vector<RefSample>{{0, 2, 3}}));
        // Puts two intact records into a later segment. The repair must drop them as well, since
        // they come after the damage.
        require::NoError(t, w->cut());
        require::NoError(t, w->LogSamples(std::vector<RefSample>{{0, 3, 4}}));
        require::NoError(t, w->LogSamples(std::vector<RefSample>{{0, 5, 6}}));
        require::NoError(t, w->Close());
        first = w->files[0].path;
      }

      // Damage the second entry of the first segment.
      {
        auto f = platform::File::Open(first, O_WRONLY, 0666);
        require::NoError(t, errOf(f));
        auto off = f->Seek(0, SEEK_END);
        require::NoError(t, errOf(off));
        require::NoError(t, c.f(*f, *off));
      }

      std::shared_ptr<platform::Logger> logger = platform::NewLogfmtLogger(std::cerr);
      std::unique_ptr<SegmentWAL> w2 = openWAL(t, dir, logger);
      int count = 0;
      auto serf = [&](const std::vector<RefSeries>& s) { require::Equal(t, size_t{0}, s.size()); };
      // Callbacks run on the reader's task: a failed requirement there comes back through Read.
      auto samplf = [&](const std::vector<RefSample>& s) {
        if (count == 0) {
          require::Equal(t, std::vector<RefSample>{{0, 1, 2}}, s);
        } else {
          require::Equal(t, std::vector<RefSample>{{0, 99, 100}}, s);
        }
        count++;
      };
      // Succeeds despite the damage: the repairing reader cuts the log and returns the result of
      // the cut.
      require::NoError(t, w2->Reader()->Read(serf, samplf, nullptr));
      require::NoError(t, w2->LogSamples(std::vector<RefSample>{{0, 99, 100}}));
      require::NoError(t, w2->Close());

      std::unique_ptr<SegmentWAL> w3 = openWAL(t, dir, logger);
      // Starts the second replay at the first record again; the callback shares this counter.
      count = 0;
      require::NoError(t, w3->Reader()->Read(serf, samplf, nullptr));
    });
  }
}

}  // namespace quildra
