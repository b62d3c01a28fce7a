/*
 * Runs each task on its own thread and keeps the first failure under mu_ until Wait collects it.
 */
#include "platform/task_group.h"

#include "platform/thread.h"

namespace platform {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error()> fn) {
  threads_.push_back(StartThread([this, fn = std::move(fn)] {
    Error err = fn();
    if (!err) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!first_) first_ = std::move(err);
  }));
}

Error TaskGroup::Wait() {
  for (std::jthread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> l(mu_);
  // Leaves an empty Error, so a reused group does not report the old one.
  return std::exchange(first_, Error());
}

}  // namespace platform
