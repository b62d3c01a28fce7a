// For unit tests: runs a workload once for every disk call it makes, with that call failing.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fault.h"
#include "platform/format.h"
#include "platform/test_temp_dir.h"

namespace platform {

// The workload's handle on the injection: it arms around the calls under test only (setup and checks
// stay outside), and learns whether a fault hit them.
class FaultInjection {
 public:
  explicit FaultInjection(const FaultPlan& plan) : plan_(plan) {}
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;
  ~FaultInjection() { DisarmFaults(); }

  void Arm() { ArmFaults(plan_); }
  // Ends injection; whether an injected fault hit a call.
  bool Disarm() {
    DisarmFaults();
    return FaultsInjected() > 0;
  }
  // What failed, for messages: "sync call 5".
  std::string what() const { return Format("%s call %d", FirstInjectedFault(), plan_.nth); }
  // The failing call's number; 0 on the counting run.
  int64_t nth() const { return plan_.nth; }

 private:
  FaultPlan plan_;
};

// The kinds of failure a sweep tries: a one-off torn write or other call failing with ENOSPC, a one-off
// I/O error, and a disk that stays full.
struct FaultKind {
  const char* name;
  FaultPlan plan;
};
inline const FaultKind kFaultKinds[] = {
    {"ENOSPC once, torn", {kFaultAll, 0, ENOSPC, false, true}},
    {"EIO once", {kFaultAll, 0, EIO, false, false}},
    {"disk full from then on", {kFaultAll, 0, ENOSPC, true, true}},
};

// Runs work(dir, injection) once to count the calls between Arm and Disarm, then once for every one of
// those calls with it failing as kind says (its plan's nth is ignored); each run gets a fresh
// directory. Prints and gives the number of calls.
template <typename Work>
int64_t SweepFaults(const FaultKind& kind, Work work) {
  SCOPED_TRACE(kind.name);
  FaultPlan plan = kind.plan;
  int64_t calls = 0;
  {
    TestTempDir d;
    plan.nth = 0;
    FaultInjection inj(plan);
    work(d.path(), inj);
    calls = FaultCalls();
  }
  EXPECT_GT(calls, 0) << "the workload makes no disk call";
  for (int64_t n = 1; n <= calls && !::testing::Test::HasFatalFailure(); n++) {
    SCOPED_TRACE(Format("call %d of %d fails", n, calls));
    TestTempDir d;
    plan.nth = n;
    FaultInjection inj(plan);
    work(d.path(), inj);
  }
  std::printf("%s: %lld disk calls, each failed in turn\n", kind.name, static_cast<long long>(calls));
  return calls;
}

// SweepFaults for every kind of kFaultKinds, up to the first fatal failure.
template <typename Work>
void SweepAllFaultKinds(Work work) {
  for (const FaultKind& k : kFaultKinds) {
    SweepFaults(k, work);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace platform
