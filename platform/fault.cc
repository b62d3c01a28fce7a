#include "platform/fault.h"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// armed is read on every call without the lock: relaxed is enough, since a test arms before it
// starts the workload's threads or hands them work through synchronising queues.
std::atomic<bool> armed{false};
std::mutex mu;
FaultPlan plan;          // guarded by mu
int64_t calls = 0;       // guarded by mu
int64_t injected = 0;    // guarded by mu
const char* first = "";  // guarded by mu

const char* opName(FaultOp op) {
  switch (op) {
    case kFaultWrite:
      return "write";
    case kFaultSync:
      return "sync";
    case kFaultRename:
      return "rename";
    case kFaultAllocate:
      return "fallocate";
    case kFaultList:
      return "list";
    default:
      return "?";
  }
}

}  // namespace

void ArmFaults(const FaultPlan& p) {
  std::lock_guard<std::mutex> l(mu);
  plan = p;
  calls = 0;
  injected = 0;
  first = "";
  armed.store(true, std::memory_order_relaxed);
}

void DisarmFaults() {
  std::lock_guard<std::mutex> l(mu);
  armed.store(false, std::memory_order_relaxed);
}

int64_t FaultCalls() {
  std::lock_guard<std::mutex> l(mu);
  return calls;
}

int64_t FaultsInjected() {
  std::lock_guard<std::mutex> l(mu);
  return injected;
}

const char* FirstInjectedFault() {
  std::lock_guard<std::mutex> l(mu);
  return first;
}

int InjectFault(FaultOp op, bool* torn) {
  if (!armed.load(std::memory_order_relaxed)) return 0;
  std::function<void(FaultOp)> hook;
  int err = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!armed.load(std::memory_order_relaxed) || (plan.ops & op) == 0) return 0;
    calls++;
    hook = plan.onCall;
    if (plan.nth != 0 && calls >= plan.nth && (calls == plan.nth || plan.sticky)) {
      if (injected++ == 0) first = opName(op);
      if (torn != nullptr) *torn = plan.torn;
      err = plan.err;
    }
  }
  if (hook) hook(op);
  return err;
}

}  // namespace platform
