/*
 * Runs scenarios and benchmarks as callbacks that receive a handle, and turns their failures into
 * GoogleTest or Google Benchmark results. A fatal failure records itself, then throws
 * StopScenario, which the function that started the callback catches before it runs the exit
 * steps. Benchmarks take two passes: Register calls the body once to collect sub-benchmarks, and
 * Drive later calls each registered body with a real iteration count.
 */
#include "quildra/_test/support/handle.h"

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace runner {

namespace {

std::atomic<bool> g_bench_failed{false};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TB::~TB() = default;

void TB::Fail(const std::string& msg, std::source_location where) {
  // Marks every ancestor too, so a failure in a/b/c also makes a/b and a answer true to Failed,
  // though the message is reported once.
  for (TB* t = this; t != nullptr; t = t->parent_) t->failed_ = true;
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << name_ << ": " << msg;
  } else {
    fprintf(stderr, "--- FAIL: %s\n%s:%u: %s\n", name_.c_str(), where.file_name(), where.line(), msg.c_str());
  }
}

void TB::FailNow(const std::string& msg, std::source_location where) {
  Fail(msg, where);
  throw StopScenario{};
}

std::string TB::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) FailNow("create temporary directory: " + std::string(strerror(errno)));
  // mkdtemp has replaced the X's in place by now, so the copy captured here is the real path.
  Cleanup([tmpl] {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
  });
  return tmpl;
}

void TB::RunCleanups() {
  while (!cleanups_.empty()) {
    auto step = std::move(cleanups_.back());
    // Popped before it runs, so a step may register further steps, and a second call finds nothing
    // to repeat.
    cleanups_.pop_back();
    step();
  }
}

T::T(std::string name, T* parent) {
  name_ = std::move(name);
  parent_ = parent;
}

T::~T() { RunCleanups(); }

bool T::Run(const std::string& name, const std::function<void(T*)>& fn) {
  T child(name_ + "/" + name, this);
  {
    SCOPED_TRACE("sub-scenario " + child.name_);
    try {
      fn(&child);
    } catch (const StopScenario&) {
    }
    // Runs before Failed is read, so a failure in an exit step counts too and still carries the
    // trace.
    child.RunCleanups();
  }
  return !child.Failed();
}

void RunScenario(const std::string& name, const std::function<void(T*)>& fn) {
  T t(name);
  try {
    fn(&t);
  } catch (const StopScenario&) {
  }
  t.RunCleanups();
}

B::B(std::string name, benchmark::State* state) : state_(state) {
  name_ = std::move(name);
  if (state_ != nullptr) N = state_->max_iterations;
}

B::~B() { RunCleanups(); }

void B::ResetTimer() {
  start_ns_ = NowNs();
  start_allocs_ = AllocCount();
  start_bytes_ = AllocBytes();
}

bool B::AnyFailed() { return g_bench_failed.load(); }

void B::Drive(const std::string& name, benchmark::State& state, const std::function<void(B*)>& fn) {
  B b(name, &state);
  // The timed region is the whole call, less what precedes the last ResetTimer.
  state.KeepRunningBatch(b.N);
  b.ResetTimer();
  bool stopped = false;
  try {
    fn(&b);
  } catch (const StopScenario&) {
    stopped = true;
  }
  // Read before RunCleanups so that exit steps are not measured.
  const int64_t elapsed = NowNs() - b.start_ns_;
  const uint64_t allocs = AllocCount() - b.start_allocs_;
  const uint64_t bytes = AllocBytes() - b.start_bytes_;
  b.RunCleanups();
  if (b.Failed() || stopped) {
    g_bench_failed = true;
    state.SkipWithError("benchmark failed a requirement");
  }
  // One time covers the whole batch: 2,000,000,000 ns becomes 2.0 s, which at N = 1000 is reported
  // as 2 ms per iteration.
  state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
  if (b.report_allocs_ && b.N > 0) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(b.N));
    state.counters["B/op"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(b.N));
  }
  // The first KeepRunningBatch took all N iterations at once, so this call returns false and
  // closes the run.
  while (state.KeepRunningBatch(b.N)) {
  }
}

namespace {
// Set while Register calls a benchmark to find its sub-benchmarks.
std::vector<std::pair<std::string, std::function<void(B*)>>>* g_discovered = nullptr;
}  // namespace

void B::Run(const std::string& name, std::function<void(B*)> fn) {
  if (g_discovered != nullptr) {
    g_discovered->emplace_back(name_ + "/" + name, std::move(fn));
    return;
  }
  // Outside discovery a sub-benchmark runs once with the parent's count.
  B child(name_ + "/" + name, nullptr);
  child.N = N;
  // Lets a child's failure reach the benchmark that Drive checks.
  child.parent_ = this;
  try {
    fn(&child);
  } catch (const StopScenario&) {
  }
  child.RunCleanups();
}

void B::Register(const std::string& name, std::function<void(B*)> fn) {
  std::vector<std::pair<std::string, std::function<void(B*)>>> subs;
  {
    B probe(name, nullptr);
    probe.N = 0;
    g_discovered = &subs;
    try {
      fn(&probe);
    } catch (const StopScenario&) {
    }
    g_discovered = nullptr;
    probe.RunCleanups();
    if (probe.Failed()) g_bench_failed = true;
  }
  // Once sub-benchmarks are found, only they are registered; the parent body is then not timed
  // itself.
  if (subs.empty()) subs.emplace_back(name, std::move(fn));
  for (auto& [sub_name, sub_fn] : subs) {
    benchmark::RegisterBenchmark(sub_name.c_str(), [n = sub_name, f = sub_fn](benchmark::State& st) { Drive(n, st, f); })
        ->UseManualTime();
  }
}

}  // namespace runner
