// Head throughput: appending to existing series through AddFast + Commit, and creating series.
//
// Append: 10k series made beforehand, batches of 1000 samples, each thread writing its own share of
// the series with its own clock (1 ms per round over its series), so that no sample is refused. The
// log is either a no-op or a real segmented log in a fresh directory (synchronous calls, no periodic
// sync). Baseline: the same samples appended straight into XOR chunks, one chunk per series, which is
// the encoding work the head cannot avoid.
//
// Creation: getOrCreate over distinct label sets against the baseline of hashing them and inserting
// them into one hash map.
//
// Creation during a collection: a head of 400k series, half of which a truncation collects, while
// another task creates series one by one. The figure is the worst single creation while the collection
// runs, against the worst one over as long a time with no collection (the baseline, same run).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "quildra/chunks/xor.h"
#include "quildra/head.h"

namespace quildra {
namespace {

constexpr int kSeries = 10000;
constexpr int kBatch = 1000;

labels::Labels seriesLabels(int i) {
  return labels::FromStrings("__name__", "bench_metric", "instance", "host-" + std::to_string(i % 100), "job",
                             "job-" + std::to_string(i / 100));
}

// One head shared by the threads of a run, set up by thread 0.
struct appendFixture {
  std::unique_ptr<Head> head;
  std::vector<uint64_t> refs;
  std::string dir;
};

void setUp(benchmark::State& state, appendFixture& f, bool realLog) {
  std::unique_ptr<WAL> wal;
  if (realLog) {
    auto d = platform::MkdirTemp("", "quildra-head-bench-");
    if (!d) std::abort();
    f.dir = *d;
    auto w = OpenSegmentWAL(f.dir, nullptr, false, std::chrono::nanoseconds(0), nullptr);
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    wal = std::move(*w);
  }
  auto h = NewHead(nullptr, nullptr, std::move(wal), 2 * 3600 * 1000);
  if (!h) std::abort();
  f.head = std::move(*h);
  auto app = f.head->Appender();
  for (int i = 0; i < kSeries; i++) {
    auto ref = app->Add(seriesLabels(i), 0, 0);
    if (!ref) std::abort();
    f.refs.push_back(*ref);
  }
  if (app->Commit()) std::abort();
}

void tearDown(appendFixture& f) {
  if (f.head) (void)f.head->wal().Close();
  f.head.reset();
  f.refs.clear();
  if (!f.dir.empty()) (void)platform::RemoveAll(f.dir);
  f.dir.clear();
}

void report(benchmark::State& state) {
  // Per thread (each thread runs on a core of its own when the machine has them free).
  state.counters["samples/s/thread"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                         benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

appendFixture fixture;

void BM_HeadAppendFast(benchmark::State& state) {
  const bool realLog = state.range(0) != 0;
  if (state.thread_index() == 0) setUp(state, fixture, realLog);
  // The threads start together: the runner waits for all of them before the timed loop.
  const int threads = state.threads();
  const int per = kSeries / threads;
  const int first = state.thread_index() * per;
  int next = 0;
  int64_t t = 1;
  for (auto _ : state) {
    auto app = fixture.head->Appender();
    for (int i = 0; i < kBatch; i++) {
      if (Error err =
              app->AddFast(fixture.refs[static_cast<size_t>(first + next)], t, static_cast<double>(t))) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      if (++next == per) {
        next = 0;
        t++;
      }
    }
    if (Error err = app->Commit()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  report(state);
  if (state.thread_index() == 0) tearDown(fixture);
}
BENCHMARK(BM_HeadAppendFast)->ArgName("wal")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_ChunkAppendBaseline(benchmark::State& state) {
  std::vector<std::shared_ptr<chunks::XORChunk>> cs;
  std::vector<std::unique_ptr<chunks::Appender>> apps;
  const auto reset = [&] {
    cs.clear();
    apps.clear();
    for (int i = 0; i < kSeries; i++) {
      cs.push_back(chunks::NewXORChunk());
      apps.push_back(std::move(*cs.back()->Appender()));
    }
  };
  reset();
  int next = 0, rounds = 0;
  int64_t t = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      if (apps[static_cast<size_t>(next)]->Append(t, static_cast<double>(t))) {
        state.SkipWithError("append");
        break;
      }
      if (++next == kSeries) {
        next = 0;
        t++;
        // The head cuts a chunk every ~120 samples here; keep the chunks as small.
        if (++rounds == 120) {
          state.PauseTiming();
          reset();
          rounds = 0;
          state.ResumeTiming();
        }
      }
    }
  }
  report(state);
}
BENCHMARK(BM_ChunkAppendBaseline)->UseRealTime();

// Distinct label sets, made outside the timed part.
std::vector<labels::Labels> distinctLabels(int64_t n) {
  std::vector<labels::Labels> res;
  res.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    res.push_back(labels::FromStrings("__name__", "metric_" + std::to_string(i % 1000), "instance",
                                      "host-" + std::to_string(i / 1000), "job", "bench"));
  }
  return res;
}

void BM_HeadCreateSeries(benchmark::State& state) {
  const auto lbls = distinctLabels(state.max_iterations);
  auto h = NewHead(nullptr, nullptr, nullptr, 10000);
  if (!h) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    const labels::Labels& l = lbls[i++];
    benchmark::DoNotOptimize((*h)->getOrCreate(l.Hash(), l));
  }
  // Freed after the loop, outside the timed part.
}
BENCHMARK(BM_HeadCreateSeries);

// Add with the label set of a stored series (no reference cached), a commit per batch.
void BM_HeadAddExisting(benchmark::State& state) {
  auto h = NewHead(nullptr, nullptr, nullptr, int64_t{1} << 40);
  if (!h) std::abort();
  std::vector<labels::Labels> lbls;
  for (int i = 0; i < kSeries; i++) lbls.push_back(seriesLabels(i));
  int64_t t = 0;
  {
    std::unique_ptr<Appender> app = (*h)->Appender();
    for (const labels::Labels& l : lbls) (void)app->Add(l, t, 0);
    if (app->Commit()) std::abort();
  }
  for (auto _ : state) {
    t++;
    std::unique_ptr<Appender> app = (*h)->Appender();
    for (int i = 0; i < kBatch; i++) {
      if (!app->Add(lbls[static_cast<size_t>((t * kBatch + i) % kSeries)], t, 1)) std::abort();
    }
    if (app->Commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HeadAddExisting);

void BM_HashInsertBaseline(benchmark::State& state) {
  const auto lbls = distinctLabels(state.max_iterations);
  absl::flat_hash_map<uint64_t, labels::Labels> m;
  size_t i = 0;
  for (auto _ : state) {
    const labels::Labels& l = lbls[i++];
    m.emplace(l.Hash(), l);
  }
}
BENCHMARK(BM_HashInsertBaseline);

constexpr int kCollected = 200000;  // of twice as many series

// Creates series with fresh label sets, about one every 50 us, until stop is set; gives the worst
// single creation in ms. The pace keeps the postings map of the benchmark from growing (a growth
// rehash is a stall of its own, with or without a collection).
double worstCreation(Head& h, std::atomic<bool>& stop, int& next) {
  std::chrono::steady_clock::duration worst{};
  while (!stop.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const labels::Labels l =
        labels::FromStrings("__name__", "fresh", "instance", "new-" + std::to_string(next++));
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(h.getOrCreate(l.Hash(), l));
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
  }
  return std::chrono::duration<double, std::milli>(worst).count();
}

void BM_HeadCreateSeriesDuringCollection(benchmark::State& state) {
  double worstGC = 0, worstIdle = 0, gcMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = NewHead(nullptr, nullptr, nullptr, 100000);
    if (!h) std::abort();
    {
      // Even series end at 10 and are collected by Truncate(500); odd ones live on to 1000.
      auto app = (*h)->Appender();
      for (int i = 0; i < 2 * kCollected; i++) {
        const labels::Labels l =
            labels::FromStrings("__name__", "metric_" + std::to_string(i % 100), "instance",
                                "host-" + std::to_string(i), "job", "job-" + std::to_string(i % 10));
        auto ref = app->Add(l, 10, 0);
        if (!ref || (i % 2 == 1 && app->AddFast(*ref, 1000, 1))) std::abort();
      }
      if (app->Commit()) std::abort();
    }
    state.ResumeTiming();

    std::atomic<bool> stop{false};
    int next = 0;
    double worst = 0;
    std::jthread creator([&] { worst = worstCreation(**h, stop, next); });
    const auto start = std::chrono::steady_clock::now();
    (*h)->Truncate(500);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop.store(true);
    creator.join();
    worstGC = std::max(worstGC, worst);
    gcMs = std::max(gcMs, std::chrono::duration<double, std::milli>(elapsed).count());

    state.PauseTiming();
    stop.store(false);
    std::jthread idle([&] { worst = worstCreation(**h, stop, next); });
    std::this_thread::sleep_for(elapsed);
    stop.store(true);
    idle.join();
    worstIdle = std::max(worstIdle, worst);
    h->reset();
    state.ResumeTiming();
  }
  state.counters["worst_create_ms"] = worstGC;
  state.counters["worst_create_idle_ms"] = worstIdle;
  state.counters["ratio"] = worstIdle > 0 ? worstGC / worstIdle : 0;
  state.counters["gc_ms"] = gcMs;
}
BENCHMARK(BM_HeadCreateSeriesDuringCollection)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
