// The handles through which scenarios and benchmarks talk to the runner.
//
// A scenario receives a T; a benchmark receives a B. Both record failures (Errorf lets the scenario go
// on; Fatal stops it at once), run exit steps (Cleanup) on every exit, and start named children with
// Run. The runner behind them is GoogleTest (scenarios) and Google Benchmark (benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace benchmark {
class State;
}

namespace runner {

// Thrown by Fatal to unwind the current (sub-)scenario; caught by whoever started it.
struct StopScenario {};

// A format text and the line that passed it (made from the text where Errorf or Fatalf is called).
struct FormatAt {
  FormatAt(const char* text, std::source_location at = std::source_location::current())
      : fmt(text), where(at) {}
  FormatAt(const std::string& text, std::source_location at = std::source_location::current())
      : fmt(text), where(at) {}
  std::string_view fmt;
  std::source_location where;
};

// What scenarios and benchmarks have in common. Failures are reported at the line that recorded them.
class TB {
 public:
  TB() = default;
  TB(const TB&) = delete;
  TB& operator=(const TB&) = delete;
  virtual ~TB();

  // Records a failure and goes on.
  template <typename... Args>
  void Errorf(FormatAt fmt, const Args&... args) {
    Fail(platform::Format(fmt.fmt, args...), fmt.where);
  }
  // Records a failure and stops the current (sub-)scenario.
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatAt fmt, const Args&... args) {
    FailNow(platform::Format(fmt.fmt, args...), fmt.where);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) {
    std::string msg;
    ((msg += platform::Format(msg.empty() ? "%v" : " %v", args)), ...);
    FailNow(msg);
  }

  // Records a failure with the given text, at the line where.
  void Fail(const std::string& msg, std::source_location where = std::source_location::current());
  // Records a failure and stops the current (sub-)scenario.
  [[noreturn]] void FailNow(const std::string& msg,
                            std::source_location where = std::source_location::current());
  bool Failed() const { return failed_; }

  // Registers a step that runs when the (sub-)scenario ends, however it ends; the last registered
  // runs first.
  void Cleanup(std::function<void()> step) { cleanups_.push_back(std::move(step)); }

  // A fresh temporary directory whose name begins with prefix, removed with everything in it on exit.
  std::string TempDir(const std::string& prefix);

  // Runs the exit steps now (once). Called by the runner.
  void RunCleanups();

 protected:
  bool failed_ = false;
  TB* parent_ = nullptr;
  std::string name_;

 private:
  std::vector<std::function<void()>> cleanups_;
};

class T : public TB {
 public:
  explicit T(std::string name, T* parent = nullptr);
  ~T() override;

  // Runs fn as the named sub-scenario. Its failure fails this scenario, which goes on.
  bool Run(const std::string& name, const std::function<void(T*)>& fn);
};

class B : public TB {
 public:
  // A benchmark driven by state (null while the runner only discovers sub-benchmarks).
  B(std::string name, benchmark::State* state);
  ~B() override;

  // Iterations the timed loop must run.
  int64_t N = 0;

  // Discards the time and allocations measured so far.
  void ResetTimer();
  // Reports allocations per iteration.
  void ReportAllocs() { report_allocs_ = true; }
  // Starts a named sub-benchmark with an iteration count of its own.
  void Run(const std::string& name, std::function<void(B*)> fn);

  // Runner side: runs fn as the benchmark of state.
  static void Drive(const std::string& name, benchmark::State& state, const std::function<void(B*)>& fn);
  // Runner side: registers name (and its sub-benchmarks, found by calling fn in discovery mode).
  static void Register(const std::string& name, std::function<void(B*)> fn);
  // True when any benchmark failed a requirement.
  static bool AnyFailed();

 private:
  benchmark::State* state_;
  bool report_allocs_ = false;
  int64_t start_ns_ = 0;
  uint64_t start_allocs_ = 0;
  uint64_t start_bytes_ = 0;
};

// Allocation counters kept by the runner's operator new.
uint64_t AllocCount();
uint64_t AllocBytes();

// Runs fn as a whole scenario under the current GoogleTest test.
void RunScenario(const std::string& name, const std::function<void(T*)>& fn);

}  // namespace runner
