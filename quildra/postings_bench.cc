// Lazy intersection of postings against std::set_intersection over the same lists in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "quildra/postings.h"

namespace quildra {
namespace {

using refs = std::vector<uint64_t>;

// The range is half-open: steps(5000000, 5000100, 4) gives 25 references and ends at 5000096.
refs steps(uint64_t from, uint64_t to, uint64_t step) {
  refs r;
  for (uint64_t i = from; i < to; i += step) r.push_back(i);
  return r;
}

// The runner's intersection input: over seven million references narrowed to 175.
const std::vector<refs>& sparse() {
  // Built once, on the first call, which happens while the arguments to lazy or setIntersection
  // are evaluated, so construction stays outside the timed loop.
  static const std::vector<refs> lists = [] {
    refs b = steps(5000000, 5000100, 4);
    refs b2 = steps(5090000, 5090600, 4);
    // b2 starts above the end of b, so appending keeps b ascending. The 25 + 150 references are
    // even and lie within the other lists' ranges, so the intersection is b itself.
    b.insert(b.end(), b2.begin(), b2.end());
    return std::vector<refs>{steps(0, 10000000, 2), b, steps(4990000, 5100000, 1),
                             steps(4000000, 6000000, 1)};
  }();
  return lists;
}

// Two dense lists that share every third reference: the leap-frog's worst case, where every step seeks.
const std::vector<refs>& dense() {
  // The common references are the multiples of 6 below 3000000, so the refs counter should read
  // 500000.
  static const std::vector<refs> lists = {steps(0, 3000000, 2), steps(0, 3000000, 3)};
  return lists;
}

void lazy(benchmark::State& state, const std::vector<refs>& lists) {
  size_t n = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Postings>> its;
    // Draining uses the iterators up, so each round builds new ones, and that cost is part of the
    // measured time.
    for (const refs& l : lists) its.push_back(newListPostings(l));
    auto [res, err] = ExpandPostings(*Intersect(std::move(its)));
    if (err) state.SkipWithError(err.message().c_str());
    n = res.size();
    benchmark::DoNotOptimize(res.data());
  }
  state.counters["refs"] = static_cast<double>(n);
}

void setIntersection(benchmark::State& state, const std::vector<refs>& lists) {
  size_t n = 0;
  for (auto _ : state) {
    refs acc, next;
    // The first two lists are read unconditionally, so lists must hold at least two.
    std::set_intersection(lists[0].begin(), lists[0].end(), lists[1].begin(), lists[1].end(),
                          std::back_inserter(acc));
    for (size_t i = 2; i < lists.size(); i++) {
      // back_inserter appends, and after a swap next holds the previous round's input, which would
      // otherwise stay in front of the new matches.
      next.clear();
      std::set_intersection(acc.begin(), acc.end(), lists[i].begin(), lists[i].end(),
                            std::back_inserter(next));
      acc.swap(next);
    }
    n = acc.size();
    benchmark::DoNotOptimize(acc.data());
  }
  state.counters["refs"] = static_cast<double>(n);
}

void BM_IntersectSparse_Lazy(benchmark::State& state) { lazy(state, sparse()); }
void BM_IntersectSparse_SetIntersection(benchmark::State& state) { setIntersection(state, sparse()); }
void BM_IntersectDense_Lazy(benchmark::State& state) { lazy(state, dense()); }
void BM_IntersectDense_SetIntersection(benchmark::State& state) { setIntersection(state, dense()); }

BENCHMARK(BM_IntersectSparse_Lazy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntersectSparse_SetIntersection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntersectDense_Lazy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntersectDense_SetIntersection)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quildra
