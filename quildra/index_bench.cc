// Writing and reading back the index of the label sets of testdata/1m.series, against writing and
// reading the same number of bytes of a plain file sequentially. Run from the build directory.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "quildra/_test/support/handle.h"
#include "quildra/_test/support/series_file.h"
#include "quildra/chunk_files.h"
#include "quildra/files.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/index.h"
#include "quildra/postings.h"

namespace quildra {
namespace {

// Five benchmarks share one corpus, which input() builds on first use and which is only read
// afterwards. Each run checks the corpus for an error, makes its own scratch directory and hands
// its totals to perSeries, so the figures are all per series and comparable. writeIndex takes the
// corpus through the index writer and returns the file size; it is the timed work of one benchmark
// and the untimed preparation of the other four.
constexpr int64_t kSets = 100000;
constexpr int kChunksPerSeries = 3;

// The input of one index: sorted label sets with their chunk metas, and what the block writer
// collects from them (symbols, label values, postings).
struct corpus {
  std::vector<labels::Labels> sets;
  // chunks[i] belongs to sets[i], and i is also the series number stored in postings; reordering
  // one without the others breaks the index.
  std::vector<std::vector<ChunkMeta>> chunks;
  StringSet symbols;
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
  std::unique_ptr<memPostings> postings = newMemPostings();
  std::vector<labels::Label> keys;
  // Not empty when the label sets could not be read; the other members are then empty, so check it
  // before using them.
  std::string err;
};

// The static is initialised once, on the first call, and never freed. Building it costs far more
// than a lookup, so benchmarks call this before their timed loop.
const corpus& input() {
  static const corpus* c = [] {
    auto* c = new corpus;
    auto [sets, err] = readVelmoraLabels("testdata/1m.series", kSets);
    if (err) {
      c->err = err.message();
      return c;
    }
    // Sorting comes before the loop because i numbers the series from there on. Written in this
    // order, entry positions ascend with the label sets, which the reader's SortedPostings relies
    // on.
    std::sort(sets.begin(), sets.end(),
              [](const auto& a, const auto& b) { return labels::Compare(a, b) < 0; });
    absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> values;
    for (size_t i = 0; i < sets.size(); i++) {
      std::vector<ChunkMeta> metas(kChunksPerSeries);
      for (int j = 0; j < kChunksPerSeries; j++) {
        // Distinct and ascending over the whole corpus: series 2, chunk 1 gets (2 * 3 + 1) * 137 =
        // 959.
        metas[j].Ref = (uint64_t{i} * kChunksPerSeries + j) * 137;
        metas[j].MinTime = 1'600'000'000'000 + int64_t{j} * 7'200'000;
        // Chunks of a series do not overlap: chunk 0 ends at 1'600'007'199'000 and chunk 1 starts
        // 1'000 later, so the gap stored between them is a small positive delta.
        metas[j].MaxTime = metas[j].MinTime + 7'199'000;
      }
      for (const labels::Label& l : sets[i]) {
        c->symbols.insert(l.Name);
        c->symbols.insert(l.Value);
        values[l.Name].insert(l.Value);
      }
      c->postings->add(i, sets[i]);
      c->chunks.push_back(std::move(metas));
    }
    // Each value is listed once per name, however many series carry it. Names and values come out
    // in hash order, not sorted.
    for (auto& [name, vs] : values)
      c->values.emplace_back(name, std::vector<std::string>(vs.begin(), vs.end()));
    c->keys = c->postings->keys();
    // Moved last, since the loop and the postings above still read sets.
    c->sets = std::move(sets);
    return c;
  }();
  return *c;
}

// A fresh directory for the benchmark's files, removed at the end.
struct scratchDir {
  scratchDir() : path(platform::MkdirTemp("", "index-bench-").value_or("")) {}
  ~scratchDir() { (void)platform::RemoveAll(path); }
  std::string path;
};

// Writes the whole index; the file's size, or 0 after a failure (reported on state).
int64_t writeIndex(benchmark::State& state, const corpus& c, const std::string& dir) {
  auto fail = [&](const Error& err) {
    state.SkipWithError(err.message().c_str());
    return 0;
  };
  Result<std::unique_ptr<IndexWriter>> w = newIndexWriter(dir);
  if (!w) return fail(w.error());
  // The calls follow the writer's stages: symbols, series, label indices, postings. Series entries
  // refer to symbols by file position, and postings to series the same way, so what is referred to
  // must be written first.
  if (Error err = (*w)->AddSymbols(c.symbols)) return fail(err);
  for (size_t i = 0; i < c.sets.size(); i++) {
    // The number i is the one input() gave to postings->add, which ties the lists written below to
    // these series.
    if (Error err = (*w)->AddSeries(i, c.sets[i], c.chunks[i])) return fail(err);
  }
  for (const auto& [name, vs] : c.values) {
    if (Error err = (*w)->WriteLabelIndex({name}, vs)) return fail(err);
  }
  for (const labels::Label& k : c.keys) {
    if (Error err = (*w)->WritePostings(k.Name, k.Value, *c.postings->get(k.Name, k.Value))) return fail(err);
  }
  if (Error err = (*w)->Close()) return fail(err);
  return platform::Stat(dir + "/index").value_or(platform::FileInfo{}).size;
}

// Call it after the timed loop, when iterations() is final. The inverted rate is seconds divided
// by n: 10 iterations over 100000 series in 0.5 s give 5e-7, shown as 500n.
void perSeries(benchmark::State& state, int64_t bytes, uint64_t allocs) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(input().sets.size());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ns/series"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Zero stands for not measured, and the counter is left out.
  if (allocs != 0) state.counters["allocs/series"] = static_cast<double>(allocs) / n;
}

void BM_IndexWrite(benchmark::State& state) {
  const corpus& c = input();
  if (!c.err.empty()) return state.SkipWithError(c.err.c_str());
  scratchDir dir;
  int64_t bytes = 0;
  // Read after the corpus and directory exist, so only the loop's allocations are counted.
  const uint64_t allocs0 = runner::AllocCount();
  for (auto _ : state) bytes = writeIndex(state, c, dir.path);
  perSeries(state, bytes, runner::AllocCount() - allocs0);
}

// Baseline: the same number of bytes written in 4 MiB pieces, then synced.
void BM_FileWriteSequential(benchmark::State& state) {
  const corpus& c = input();
  if (!c.err.empty()) return state.SkipWithError(c.err.c_str());
  scratchDir dir;
  // Only the size is needed here. If this fails, the state is already marked as skipped and the
  // loop below runs no iteration.
  const int64_t bytes = writeIndex(state, c, dir.path);
  std::vector<uint8_t> block(4 << 20, 0x5a);
  for (auto _ : state) {
    Result<platform::File> f = platform::File::Open(dir.path + "/plain", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f) return state.SkipWithError(f.error().message().c_str());
    // For 10 MiB the pieces are 4, 4 and 2 MiB, and left ends at -2 MiB; it has to be signed for
    // the loop to stop.
    for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(block.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (Error err = f->Write(std::span<const uint8_t>(block.data(), n)))
        return state.SkipWithError(err.message().c_str());
    }
    if (Error err = fileutil::Fsync(*f)) return state.SkipWithError(err.message().c_str());
    (void)f->Close();
  }
  perSeries(state, bytes, 0);
}

// Opening: the symbols and the two offset tables are decoded.
void BM_IndexOpen(benchmark::State& state) {
  const corpus& c = input();
  if (!c.err.empty()) return state.SkipWithError(c.err.c_str());
  scratchDir dir;
  const int64_t bytes = writeIndex(state, c, dir.path);
  // Entries of series, label indices and postings are not read or checksummed here, yet the byte
  // rate is computed from the whole file.
  for (auto _ : state) {
    Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir.path);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->get());
    (void)(*r)->Close();
  }
  perSeries(state, bytes, 0);
}

// Reading everything back: open, every postings list, every series with its chunk metas, every label
// value.
void BM_IndexReadAll(benchmark::State& state) {
  const corpus& c = input();
  if (!c.err.empty()) return state.SkipWithError(c.err.c_str());
  scratchDir dir;
  const int64_t bytes = writeIndex(state, c, dir.path);
  // Kept outside the loop because Series overwrites them in place, so their storage is reused from
  // one series to the next.
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  uint64_t sum = 0;
  const uint64_t allocs0 = runner::AllocCount();
  for (auto _ : state) {
    Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir.path);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    for (const labels::Label& k : c.keys) {
      Result<std::unique_ptr<Postings>> p = (*r)->Postings(k.Name, k.Value);
      if (!p) return state.SkipWithError(p.error().message().c_str());
      while ((*p)->Next()) sum += (*p)->At();
    }
    Result<std::unique_ptr<Postings>> all = (*r)->Postings("", "");
    if (!all) return state.SkipWithError(all.error().message().c_str());
    while ((*all)->Next()) {
      if (Error err = (*r)->Series((*all)->At(), &lset, &chks))
        return state.SkipWithError(err.message().c_str());
      sum += lset.size() + chks.size();
    }
    for (const auto& [name, _] : c.values) {
      // The tuples resolve their symbols through the reader, so they must be used before it is
      // closed. Each At builds a new vector of strings, which shows in allocs/series.
      Result<std::unique_ptr<StringTuples>> t = (*r)->LabelValues({name});
      if (!t) return state.SkipWithError(t.error().message().c_str());
      for (int i = 0; i < (*t)->Len(); i++) sum += (*t)->At(i)->size();
    }
    (void)(*r)->Close();
  }
  benchmark::DoNotOptimize(sum);
  perSeries(state, bytes, runner::AllocCount() - allocs0);
}

// Baseline: the same file mapped and every 8-byte word read in order.
void BM_FileReadSequential(benchmark::State& state) {
  const corpus& c = input();
  if (!c.err.empty()) return state.SkipWithError(c.err.c_str());
  scratchDir dir;
  const int64_t bytes = writeIndex(state, c, dir.path);
  uint64_t sum = 0;
  for (auto _ : state) {
    // Mapping and unmapping are part of each iteration, as they are when an index is opened.
    Result<mmapFile> f = openMmapFile(dir.path + "/index");
    if (!f) return state.SkipWithError(f.error().message().c_str());
    std::span<const uint8_t> b = f->bytes();
    // Up to 7 trailing bytes are left out: a 21-byte file gives the words at 0 and 8. Adding to i,
    // not subtracting from the size, avoids wrap-around on files under 8 bytes.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      sum += w;
    }
    (void)f->Close();
  }
  // Makes the sum count as used, so the compiler cannot drop the reads.
  benchmark::DoNotOptimize(sum);
  perSeries(state, bytes, 0);
}

// The library may call a benchmark several times to settle its iteration count; the scratch index
// is then written again, but the corpus is not rebuilt.
BENCHMARK(BM_IndexWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriteSequential)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexReadAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileReadSequential)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quildra
