// Injected disk faults, for tests: makes the N-th write, sync, rename or preallocation of the file layer
// (File and the fs helpers) fail with a chosen errno, as a full or failing disk would. Off unless a test
// arms it; then one relaxed atomic load per call. Process-wide and safe from any thread: a test arms
// it around a workload and disarms it before checking the result.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The calls a fault can hit; a mask of them picks which calls count.
enum FaultOp : unsigned {
  kFaultWrite = 1,     // write(2), pwrite(2)
  kFaultSync = 2,      // fsync(2), fdatasync(2)
  kFaultRename = 4,    // rename(2), link(2): the calls that put a name in place
  kFaultAllocate = 8,  // fallocate(2)
  kFaultAll = 15,
  // Not in kFaultAll (the sweeps fail the calls that change the disk): opening a directory to list it.
  kFaultList = 16,
};

struct FaultPlan {
  unsigned ops = kFaultAll;  // the calls counted
  // The counted call (from 1) that fails; 0 fails none and only counts.
  int64_t nth = 0;
  int err = 0;  // its errno, ENOSPC or EIO
  // Every counted call after the nth fails too (a disk that stays full), not just the nth.
  bool sticky = false;
  // A failing write first writes half of its bytes, as a short write before the error would.
  bool torn = false;
  // Called on every counted call, before it is made (and outside the injection's lock): lets a test
  // act while the code under test is inside that call.
  std::function<void(FaultOp)> onCall = nullptr;
};

// Arms plan, starting the count at 0.
void ArmFaults(const FaultPlan& plan);
// Ends injection; the count stays readable.
void DisarmFaults();
// The counted calls since ArmFaults.
int64_t FaultCalls();
// The calls that failed by injection since ArmFaults.
int64_t FaultsInjected();
// The kind of the first call that failed by injection since ArmFaults: "write", "sync", "rename",
// "fallocate", "list", or "" when none did.
const char* FirstInjectedFault();

// For the file layer: counts a call of op; the errno to fail it with, or 0. *torn tells a failing
// write to write half its bytes first.
int InjectFault(FaultOp op, bool* torn = nullptr);

}  // namespace platform
