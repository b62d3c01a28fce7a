// Parsing testdata/1m.series (run from the build directory). The baseline counts the newlines of the
// same bytes: the least any line-by-line reader must do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/textparse/parse.h"

namespace {

const std::string& Data() {
  static const std::string data = [] {
    std::ifstream f("testdata/1m.series", std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();
  return data;
}

bool Ready(benchmark::State& state) {
  if (!Data().empty()) return true;
  state.SkipWithError("testdata/1m.series is missing: run from the build directory");
  return false;
}

void BM_CountLines(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& d = Data();
  for (auto _ : state) {
    size_t n = 0;
    for (const char* p = d.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', d.data() + d.size() - p))); p++) {
      n++;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CountLines);

// Next alone: every line lexed, its value and timestamp parsed.
void BM_ParseNext(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    pkg::textparse::Parser p(Data());
    size_t n = 0;
    while (p.Next()) n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_ParseNext);

// Next and Metric: what the series-file loader does per line.
void BM_ParseMetric(benchmark::State& state) {
  if (!Ready(state)) return;
  pkg::labels::Labels ls;
  for (auto _ : state) {
    pkg::textparse::Parser p(Data());
    while (p.Next()) {
      ls.clear();
      benchmark::DoNotOptimize(p.Metric(&ls));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}
BENCHMARK(BM_ParseMetric);

}  // namespace
