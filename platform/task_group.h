// Runs functions on threads of their own and gives the first error any of them returned.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread (through StartThread). Go and Wait are called by the group's owner.
  void Go(std::function<Error()> fn);

  // Waits for every task started so far; returns the first error returned (first in time), or no
  // error. The group may be used again afterwards.
  Error Wait();

 private:
  std::mutex mu_;
  Error first_;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace platform
