// LogSamples throughput against the limit: a plain sequential write(2) of the same entry bytes.
//
// Both runs write the same framed entries (batches of samples across 10k series) to a file in a fresh
// directory, one write per batch, without syncing: a synchronous log call returns once its record is
// handed to the OS, and that is what the baseline does. The log's run includes encoding, the shared
// buffers and the hand-off to the writer task.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/thread.h"
#include "quildra/wal.h"

namespace quildra {
namespace {

constexpr int kSeries = 10000;
constexpr int kDistinctBatches = 64;

std::vector<std::vector<RefSample>> makeBatches(int batchSize) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> val(0, 100);
  std::vector<std::vector<RefSample>> batches(kDistinctBatches);
  int64_t t = 1600000000000;
  uint64_t ref = 0;
  for (auto& b : batches) {
    for (int i = 0; i < batchSize; i++) {
      b.push_back(RefSample{ref, t, val(rng)});
      ref = (ref + 1) % kSeries;
      if (ref == 0) t += 15000;
    }
  }
  return batches;
}

std::string tempDir() {
  auto d = platform::MkdirTemp("", "quildra-wal-bench-");
  if (!d) std::abort();
  return *d;
}

void report(benchmark::State& state, int64_t bytes, int batchSize) {
  state.SetBytesProcessed(bytes);
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * batchSize, benchmark::Counter::kIsRate);
}

void BM_LogSamples(benchmark::State& state) {
  const int batchSize = static_cast<int>(state.range(0));
  const auto batches = makeBatches(batchSize);
  const std::string dir = tempDir();
  auto w = OpenSegmentWAL(dir, nullptr, false, std::chrono::nanoseconds(0), nullptr);
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  int64_t bytes = 0;
  std::vector<int64_t> sizes;
  for (const auto& b : batches) {
    walByteBuffer e;
    encodeSamples(&e, b);
    sizes.push_back(static_cast<int64_t>(e.size()));
  }
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = (*w)->LogSamples(batches[i])) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    bytes += sizes[i];
    i = (i + 1) % batches.size();
  }
  report(state, bytes, batchSize);
  (void)(*w)->Close();
  w->reset();
  (void)platform::RemoveAll(dir);
}

void BM_WriteBaseline(benchmark::State& state) {
  const int batchSize = static_cast<int>(state.range(0));
  const auto batches = makeBatches(batchSize);
  std::vector<std::vector<uint8_t>> entries;
  for (const auto& b : batches) {
    walByteBuffer e;
    encodeSamples(&e, b);
    entries.push_back(e.bytes());
  }
  const std::string dir = tempDir();
  const std::string path = platform::JoinPath(dir, "baseline");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("open baseline file");
    return;
  }
  int64_t bytes = 0, inFile = 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& e = entries[i];
    if (::write(fd, e.data(), e.size()) != static_cast<ssize_t>(e.size())) {
      state.SkipWithError("write baseline file");
      break;
    }
    bytes += static_cast<int64_t>(e.size());
    inFile += static_cast<int64_t>(e.size());
    // Start over at the size of a segment, as the log moves to its next one.
    if (inFile >= kSegmentSize) {
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
      inFile = 0;
    }
    i = (i + 1) % entries.size();
  }
  report(state, bytes, batchSize);
  ::close(fd);
  (void)platform::RemoveAll(dir);
}

// The encoding share of a log call.
void BM_EncodeSamples(benchmark::State& state) {
  const int batchSize = static_cast<int>(state.range(0));
  const auto batches = makeBatches(batchSize);
  walByteBuffer e;
  int64_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    encodeSamples(&e, batches[i]);
    benchmark::DoNotOptimize(e.sum.data());
    bytes += static_cast<int64_t>(e.size());
    i = (i + 1) % batches.size();
  }
  report(state, bytes, batchSize);
}

// Several committers at once: their records share buffers and writes (group commit).
void BM_LogSamplesConcurrent(benchmark::State& state) {
  static std::unique_ptr<SegmentWAL> w;
  static std::string dir;
  const int batchSize = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    dir = tempDir();
    auto o = OpenSegmentWAL(dir, nullptr, false, std::chrono::nanoseconds(0), nullptr);
    if (!o) std::abort();
    w = std::move(*o);
  }
  const auto batches = makeBatches(batchSize);
  walByteBuffer e;
  encodeSamples(&e, batches[0]);
  const int64_t size = static_cast<int64_t>(e.size());
  int64_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = w->LogSamples(batches[i])) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    bytes += size;
    i = (i + 1) % batches.size();
  }
  report(state, bytes, batchSize);
  if (state.thread_index() == 0) {
    // Every thread has left its loop when thread 0 gets here.
    (void)w->Close();
    w.reset();
    (void)platform::RemoveAll(dir);
  }
}

// Commit latency while the log syncs and cuts: 8 committers log batches of 100 samples as fast as
// they can into one synchronous log; every commit's latency is recorded. The baseline run logs the
// same commits into a log that never syncs (no flush interval) and never cuts (segments larger than
// the run); the measured run syncs every 50 ms and uses 32 MiB segments, which it cuts every few
// hundred milliseconds (a run logs about 180 MB). Counters: the longest, 99.9th-percentile and median commit
// latency in microseconds, and the cuts per second.
constexpr int kCommitters = 8;
constexpr int kCommitsPerCommitter = 20000;

void BM_CommitLatency(benchmark::State& state) {
  const int64_t segmentSize = state.range(0);
  const auto flushInterval = std::chrono::milliseconds(state.range(1));
  const auto batches = makeBatches(100);
  std::vector<int64_t> all;
  double cutsPerSecond = 0;
  for (auto _ : state) {
    const std::string dir = tempDir();
    auto w = OpenSegmentWAL(dir, nullptr, false, flushInterval, nullptr);
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    (*w)->segmentSize = segmentSize;
    std::vector<std::vector<int64_t>> lat(kCommitters);
    std::atomic<bool> failed{false};
    std::mutex errMu;
    std::string firstErr;
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> committers;
      for (int c = 0; c < kCommitters; c++) {
        committers.push_back(platform::StartThread([&, c] {
          auto& mine = lat[c];
          mine.reserve(kCommitsPerCommitter);
          for (int i = 0; i < kCommitsPerCommitter; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            if (Error err = (*w)->LogSamples(batches[(c * 7 + i) % batches.size()])) {
              std::lock_guard<std::mutex> l(errMu);
              if (!failed.exchange(true)) firstErr = err.message();
            }
            const auto t1 = std::chrono::steady_clock::now();
            mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
          }
        }));
      }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t segments = 0;
    {
      std::lock_guard<std::mutex> l((*w)->mtx);
      segments = (*w)->files.size();
    }
    (void)(*w)->Close();
    w->reset();
    (void)platform::RemoveAll(dir);
    if (failed) {
      state.SkipWithError(("a commit failed: " + firstErr).c_str());
      return;
    }
    cutsPerSecond = static_cast<double>(segments > 0 ? segments - 1 : 0) / secs;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]) / 1e3;
  };
  state.counters["max_us"] = static_cast<double>(all.back()) / 1e3;
  state.counters["p999_us"] = at(0.999);
  state.counters["p50_us"] = at(0.5);
  state.counters["cuts/s"] = cutsPerSecond;
}

BENCHMARK(BM_LogSamples)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_WriteBaseline)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_EncodeSamples)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_LogSamplesConcurrent)->Arg(100)->Threads(8)->UseRealTime();
// Baseline: no syncs, no cuts. Measured: a sync every 50 ms, 32 MiB segments.
BENCHMARK(BM_CommitLatency)
    ->Args({int64_t{1} << 30, 0})
    ->Args({32 << 20, 50})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
