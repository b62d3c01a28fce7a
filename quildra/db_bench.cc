// The whole path through a database: opening, appending 10k series x 1 hour of 15 s samples in
// batches, persisting the head into blocks, querying 1000 series over the whole range, closing.
//
// Reported per run: samples appended and read per second, the time to reopen (replaying the log) and
// to compact, and the bytes per sample on disk for the blocks (with their size over that of their
// chunk files) and for the log. The baseline is the same appending
// into a head whose log writes nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "quildra/db.h"
#include "quildra/files.h"

namespace quildra {
namespace {

constexpr int kSeries = 10000;
constexpr int kBatch = 1000;  // series per commit
constexpr int64_t kInterval = 15000;
constexpr int64_t kSpan = 3600000;
constexpr int64_t kStart = 1600000000000;
constexpr int kQueried = 1000;  // series of one group

std::vector<labels::Labels> benchLabels() {
  std::vector<labels::Labels> ls;
  ls.reserve(kSeries);
  for (int i = 0; i < kSeries; i++) {
    ls.push_back(labels::FromStrings("__name__", "bench_metric", "group", std::to_string(i / kQueried),
                                     "instance", "host-" + std::to_string(i % 100), "series",
                                     std::to_string(i)));
  }
  return ls;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends every sample through appenders of app, one commit per kBatch series and time; gives the
// samples appended (0 after a failure, reported on state).
template <typename NewAppender>
int64_t appendAll(benchmark::State& state, const std::vector<labels::Labels>& ls, NewAppender newAppender) {
  std::vector<uint64_t> refs(ls.size());
  int64_t n = 0;
  for (int64_t t = kStart; t < kStart + kSpan; t += kInterval) {
    for (int from = 0; from < kSeries; from += kBatch) {
      std::unique_ptr<Appender> app = newAppender();
      for (int i = from; i < from + kBatch; i++) {
        const double v = static_cast<double>((t / kInterval) % 1000) + i;
        if (t == kStart) {
          Result<uint64_t> ref = app->Add(ls[i], t, v);
          if (!ref) {
            state.SkipWithError(ref.error().message().c_str());
            return 0;
          }
          refs[i] = *ref;
        } else if (Error err = app->AddFast(refs[i], t, v)) {
          state.SkipWithError(err.message().c_str());
          return 0;
        }
      }
      if (Error err = app->Commit()) {
        state.SkipWithError(err.message().c_str());
        return 0;
      }
      n += kBatch;
    }
  }
  return n;
}

// The bytes of the files under path.
int64_t treeSize(const std::string& path) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info) return 0;
  if (!info->is_dir) return info->size;
  int64_t n = 0;
  for (const platform::DirEntry& e : platform::ListDir(path).value_or(std::vector<platform::DirEntry>{})) {
    n += treeSize(platform::JoinPath(path, e.name));
  }
  return n;
}

// The bytes the log's segments hold: each up to its last byte that is not zero, since segments are
// preallocated with zeros.
int64_t walContentSize(const std::string& dir) {
  int64_t n = 0;
  for (const platform::DirEntry& e : platform::ListDir(dir).value_or(std::vector<platform::DirEntry>{})) {
    Result<std::string> data = platform::ReadFile(platform::JoinPath(dir, e.name));
    if (!data) continue;
    const size_t last = data->find_last_not_of('\0');
    n += last == std::string::npos ? 0 : static_cast<int64_t>(last + 1);
  }
  return n;
}

void BM_DB_WholePath(benchmark::State& state) {
  const std::vector<labels::Labels> ls = benchLabels();
  Options opts = DefaultOptions;
  opts.BlockRanges = {20 * 60 * 1000, 60 * 60 * 1000};  // one hour of data fills two blocks
  opts.RetentionDuration = 0;
  for (auto _ : state) {
    Result<std::string> dir = platform::MkdirTemp("", "quildra-db-bench-");
    if (!dir) {
      state.SkipWithError(dir.error().message().c_str());
      return;
    }
    Result<std::unique_ptr<DB>> db = Open(*dir, nullptr, nullptr, opts);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    (*db)->DisableCompactions();  // the pass below is the one measured

    auto t0 = std::chrono::steady_clock::now();
    const int64_t appended = appendAll(state, ls, [&] { return (*db)->Appender(); });
    const auto appendEnd = std::chrono::steady_clock::now();
    if (Error err = (*db)->Close()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    db->reset();
    const int64_t walBytes = walContentSize(platform::JoinPath(*dir, "wal"));

    auto t1a = std::chrono::steady_clock::now();
    db = Open(*dir, nullptr, nullptr, opts);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.counters["reopen_s"] = seconds(t1 - t1a);
    auto [changes, cerr] = (*db)->compact();
    auto t2 = std::chrono::steady_clock::now();
    if (cerr) {
      state.SkipWithError(cerr.message().c_str());
      return;
    }

    int64_t read = 0;
    Result<std::unique_ptr<Querier>> q = (*db)->Querier(kStart, kStart + kSpan);
    if (!q) {
      state.SkipWithError(q.error().message().c_str());
      return;
    }
    std::unique_ptr<SeriesSet> ss = (*q)->Select({labels::NewEqualMatcher("group", "0")});
    while (ss->Next()) {
      std::shared_ptr<SeriesIterator> it = ss->At()->Iterator();
      while (it->Next()) read++;
    }
    ss.reset();
    (void)(*q)->Close();
    auto t3 = std::chrono::steady_clock::now();

    uint64_t blockSamples = 0;
    int64_t blockBytes = 0, chunkBytes = 0;
    for (const std::shared_ptr<Block>& b : (*db)->Blocks()) {
      blockSamples += b->Meta().Stats.NumSamples;
      blockBytes += treeSize(b->Dir());
      chunkBytes += treeSize(platform::JoinPath(b->Dir(), "chunks"));
    }
    if (Error err = (*db)->Close()) state.SkipWithError(err.message().c_str());
    db->reset();
    (void)platform::RemoveAll(*dir);

    state.counters["append_samples_per_s"] = static_cast<double>(appended) / seconds(appendEnd - t0);
    state.counters["compact_s"] = seconds(t2 - t1);
    state.counters["read_samples_per_s"] = static_cast<double>(read) / seconds(t3 - t2);
    state.counters["read_samples"] = static_cast<double>(read);
    state.counters["block_bytes_per_sample"] =
        static_cast<double>(blockBytes) / static_cast<double>(blockSamples);
    state.counters["block_bytes_over_chunk_bytes"] =
        static_cast<double>(blockBytes) / static_cast<double>(chunkBytes);
    state.counters["wal_bytes_per_sample"] = static_cast<double>(walBytes) / static_cast<double>(appended);
  }
}
BENCHMARK(BM_DB_WholePath)->Iterations(1)->Unit(benchmark::kMillisecond);

// The baseline: the same appending into a head without a log.
void BM_DB_AppendBaselineNopWAL(benchmark::State& state) {
  const std::vector<labels::Labels> ls = benchLabels();
  for (auto _ : state) {
    Result<std::unique_ptr<Head>> head = NewHead(nullptr, nullptr, nullptr, 20 * 60 * 1000);
    if (!head) {
      state.SkipWithError(head.error().message().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    const int64_t appended = appendAll(state, ls, [&] { return (*head)->Appender(); });
    auto t1 = std::chrono::steady_clock::now();
    state.counters["append_samples_per_s"] = static_cast<double>(appended) / seconds(t1 - t0);
  }
}
BENCHMARK(BM_DB_AppendBaselineNopWAL)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
