// For unit tests: runs a workload once for every disk call it makes, with that call failing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

// Runs work(dir, injection) once to count the calls between Arm and Disarm, then once for every one of
// those calls with it failing as kind says (its nth is ignored); each run gets a fresh directory. Gives
// the number of calls.
template <typename Work>
int64_t SweepFaults(FaultPlan kind, Work work) {
  int64_t calls = 0;
  {
    TestTempDir d;
    kind.nth = 0;
    FaultInjection inj(kind);
    work(d.path(), inj);
    calls = FaultCalls();
  }
  EXPECT_GT(calls, 0) << "the workload makes no disk call";
  for (int64_t n = 1; n <= calls && !::testing::Test::HasFatalFailure(); n++) {
    SCOPED_TRACE(Format("call %d of %d fails", n, calls));
    TestTempDir d;
    kind.nth = n;
    FaultInjection inj(kind);
    work(d.path(), inj);
  }
  return calls;
}

}  // namespace platform
