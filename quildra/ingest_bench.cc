// Ingest through a database with its real log, against bare XOR chunks in the same run.
//
// The workload: 10,000 series scraped every 15 s (timestamps in milliseconds with a few ms of jitter),
// a quarter each of counters, gauges with two decimals, 0/1 flags and float noise. The first step adds
// every series by label set (series creation); each later step adds one sample of every series by
// reference, in one Commit per writer and step. With W writers, each writes a quarter (W = 4) of the
// series through appenders of its own. The database has the default options: a synchronous log synced
// every 5 s.
//
// Reported per run (one run = one iteration, timed by hand):
//   samples_per_s        the steps after the first (AddFast + Commit), all writers together;
//   cpu_ns_per_sample    CPU time of the writers per sample in those steps (waits excluded);
//   first_step_per_s     the first step (Add by label set, creating the series);
//   xor_samples_per_s    the same later samples appended to XOR chunks held in an array (one
//                        thread, no lookup, no lock, no log), measured in the same run (the mean
//                        time of a run before the writers and one after them);
//   x_xor                how many times slower than that the database took them;
//   heap_per_series      bytes of the allocator's heap in use per series after the first step;
//   heap_per_sample      the same per later sample;
//   rss_per_series, rss_per_sample   the same in resident pages of the process;
//   replay_per_s         samples replayed per second by reopening the database;
//   load1                the machine's one-minute load average at the end of the run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "quildra/chunks/xor.h"
#include "quildra/db.h"

namespace quildra {
namespace {

constexpr int kSeries = 10000;
// Just under three hours of data: the head never spans one and a half block ranges of the default
// options, so no compaction runs while the writers write.
constexpr int kSteps = 700;
// Writers meet every this many steps, as scrapers paced by the clock would: none falls more than
// half a chunk range (240 steps) behind another, below the lower bound of the appenders.
constexpr int kPace = 60;
constexpr int64_t kInterval = 15000;
// One minute into a head window (the head's range starts at the window of its first sample, the
// windows being block ranges of 2 h from time 0): with the steps above the head then never spans one
// and a half block ranges.
constexpr int64_t kStart = 236111 * int64_t{7200000} + 60000;
constexpr int64_t kJitter = 3;  // ms either way
// The head cuts chunks of about this many samples at a 15 s interval; the baseline cuts as often.
constexpr int kChunkSamples = 120;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double unit(uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) * 0x1p-53; }

// Every sample of the run, made once for all runs: step k of series i at [k * kSeries + i], its
// time kStart + k * kInterval + jitter.
struct workload {
  std::vector<labels::Labels> lsets;
  std::vector<int8_t> jitter;
  std::vector<double> v;

  int64_t t(int k, size_t at) const { return kStart + k * kInterval + jitter[at]; }
};

const workload& theWorkload() {
  static const workload* w = [] {
    auto* w = new workload;
    uint64_t rng = 19;
    static const char* const kinds[4] = {"requests_total", "temperature_celsius", "up", "load_noise"};
    for (int i = 0; i < kSeries; i++) {
      w->lsets.push_back(labels::FromStrings(
          "__name__", std::string("node_") + kinds[i % 4] + "_" + std::to_string(i / 4 % 50), "instance",
          "10.0." + std::to_string(i / 200) + "." + std::to_string(i / 4 % 50) + ":9100", "job", "node"));
    }
    w->jitter.resize(size_t{kSteps} * kSeries);
    w->v.resize(size_t{kSteps} * kSeries);
    std::vector<double> state(kSeries);
    for (int i = 0; i < kSeries; i++) state[i] = i % 4 == 1 ? 20 + 10 * unit(rng) : (i % 4 == 2 ? 1 : 0);
    for (int k = 0; k < kSteps; k++) {
      for (int i = 0; i < kSeries; i++) {
        const size_t at = static_cast<size_t>(k) * kSeries + i;
        w->jitter[at] =
            static_cast<int8_t>(static_cast<int64_t>(splitmix(rng) % (2 * kJitter + 1)) - kJitter);
        double& s = state[i];
        switch (i % 4) {
          case 0:  // a counter: whole increments, sometimes none
            s += static_cast<double>(splitmix(rng) % 40);
            break;
          case 1:  // a gauge with two decimals
            s = std::round((s + (unit(rng) - 0.5)) * 100) / 100;
            break;
          case 2:  // a 0/1 flag that flips now and then
            if (splitmix(rng) % 50 == 0) s = 1 - s;
            break;
          default:  // noise
            s = unit(rng);
        }
        w->v[at] = s;
      }
    }
    return w;
  }();
  return *w;
}

// Bytes of the heap in use, and resident bytes of the process.
int64_t heapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// CPU time of the calling thread, in nanoseconds.
int64_t threadCPU() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

// The later samples appended to bare XOR chunks, one array of chunks per series; gives the seconds.
double xorBaseline(const workload& w) {
  std::vector<std::vector<std::shared_ptr<chunks::XORChunk>>> cs(kSeries);
  std::vector<std::unique_ptr<chunks::Appender>> apps(kSeries);
  std::vector<int> n(kSeries, kChunkSamples);
  const auto start = Clock::now();
  for (int k = 1; k < kSteps; k++) {
    for (int i = 0; i < kSeries; i++) {
      if (n[i] == kChunkSamples) {
        cs[i].push_back(chunks::NewXORChunk());
        apps[i] = std::move(*cs[i].back()->Appender());
        n[i] = 0;
      }
      const size_t at = static_cast<size_t>(k) * kSeries + i;
      if (apps[i]->Append(w.t(k, at), w.v[at])) std::abort();
      n[i]++;
    }
  }
  const double s = seconds(Clock::now() - start);
  benchmark::DoNotOptimize(cs);
  return s;
}

// The first error of any writer.
struct firstError {
  std::mutex mu;
  std::string msg;
  void set(const std::string& m) {
    std::lock_guard<std::mutex> l(mu);
    if (msg.empty()) msg = m;
  }
};

void BM_Ingest(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const workload& w = theWorkload();
  for (auto _ : state) {
    // The baseline runs before and after the writers; its time is the mean of the two, so that it
    // meets the machine's load as the writers did.
    double xorSeconds = xorBaseline(w);

    Result<std::string> dir = platform::MkdirTemp("", "quildra-ingest-bench-");
    if (!dir) {
      state.SkipWithError(dir.error().message().c_str());
      return;
    }
    Result<std::unique_ptr<DB>> db = Open(*dir, nullptr, nullptr);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    // An empty record (what an empty commit logs) starts the log, its first segment and write buffer,
    // before memory is measured.
    if (Error err = (*db)->Head().wal().LogSeries({})) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    malloc_trim(0);
    const int64_t heap0 = heapInUse(), rss0 = residentBytes();

    std::vector<uint64_t> refs(kSeries);
    firstError failure;
    std::atomic<int64_t> cpuNs{0};
    // Phases: start, first step done, later steps go, later steps done.
    std::barrier sync(writers + 1);
    std::barrier pace(writers);
    std::vector<std::jthread> threads;
    const int per = kSeries / writers;
    for (int wi = 0; wi < writers; wi++) {
      threads.emplace_back([&, wi] {
        const int from = wi * per, to = wi + 1 == writers ? kSeries : from + per;
        sync.arrive_and_wait();
        {
          std::unique_ptr<Appender> app = (*db)->Appender();
          for (int i = from; i < to; i++) {
            Result<uint64_t> ref = app->Add(w.lsets[i], w.t(0, i), w.v[i]);
            if (!ref) {
              failure.set(ref.error().message());
              break;
            }
            refs[i] = *ref;
          }
          if (Error err = app->Commit()) failure.set(err.message());
        }
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        const int64_t cpu0 = threadCPU();
        for (int k = 1; k < kSteps; k++) {
          if (k % kPace == 0) pace.arrive_and_wait();
          std::unique_ptr<Appender> app = (*db)->Appender();
          const size_t base = static_cast<size_t>(k) * kSeries;
          for (int i = from; i < to; i++) {
            if (Error err = app->AddFast(refs[i], w.t(k, base + i), w.v[base + i])) {
              failure.set(platform::Format("step %d: %s", k, err.message()));
              break;
            }
          }
          if (Error err = app->Commit()) failure.set(err.message());
        }
        cpuNs.fetch_add(threadCPU() - cpu0, std::memory_order_relaxed);
        sync.arrive_and_wait();
      });
    }
    sync.arrive_and_wait();
    const auto t0 = Clock::now();
    sync.arrive_and_wait();
    const auto t1 = Clock::now();
    const int64_t heap1 = heapInUse(), rss1 = residentBytes();
    sync.arrive_and_wait();
    const auto t2 = Clock::now();
    sync.arrive_and_wait();
    const auto t3 = Clock::now();
    for (std::jthread& t : threads) t.join();
    const int64_t heap2 = heapInUse(), rss2 = residentBytes();
    state.SetIterationTime(seconds(t3 - t2));

    xorSeconds = (xorSeconds + xorBaseline(w)) / 2;

    Error closeErr = (*db)->Close();
    db->reset();
    const auto r0 = Clock::now();
    db = Open(*dir, nullptr, nullptr);
    const auto r1 = Clock::now();
    if (db) {
      if (Error err = (*db)->Close(); err && !closeErr) closeErr = err;
      db->reset();
    }
    (void)platform::RemoveAll(*dir);
    if (!failure.msg.empty()) {
      state.SkipWithError(failure.msg.c_str());
      return;
    }
    if (!db || closeErr) {
      state.SkipWithError(db ? closeErr.message().c_str() : db.error().message().c_str());
      return;
    }

    const double later = static_cast<double>(kSteps - 1) * kSeries;
    const double all = static_cast<double>(kSteps) * kSeries;
    const double perSecond = later / seconds(t3 - t2);
    state.counters["samples_per_s"] = perSecond;
    state.counters["cpu_ns_per_sample"] = static_cast<double>(cpuNs.load()) / later;
    state.counters["first_step_per_s"] = kSeries / seconds(t1 - t0);
    state.counters["xor_samples_per_s"] = later / xorSeconds;
    state.counters["x_xor"] = (later / xorSeconds) / perSecond;
    state.counters["heap_per_series"] = static_cast<double>(heap1 - heap0) / kSeries;
    state.counters["heap_per_sample"] = static_cast<double>(heap2 - heap1) / later;
    state.counters["rss_per_series"] = static_cast<double>(rss1 - rss0) / kSeries;
    state.counters["rss_per_sample"] = static_cast<double>(rss2 - rss1) / later;
    state.counters["replay_per_s"] = all / seconds(r1 - r0);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  }
}
BENCHMARK(BM_Ingest)->ArgName("writers")->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
