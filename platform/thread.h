// The one way the project starts threads, so that the runtime statistics can count them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

namespace thread_internal {
extern std::atomic<int64_t> created;
extern std::atomic<int64_t> live;
// True when an armed fault takes this start (see FailThreadStarts).
bool takeStartFault();
}  // namespace thread_internal

// Starts f(args...) on a new thread. Like the std::jthread constructor, f may take a
// std::stop_token first. Counts the creation and, while f runs, the thread as live. Throws
// std::system_error, as std::jthread does, when no thread can be started.
template <typename F, typename... Args>
std::jthread StartThread(F&& f, Args&&... args) {
  // Relaxed: the counters are statistics; no other memory is published through them. The thread
  // counts itself live before it can possibly finish.
  thread_internal::live.fetch_add(1, std::memory_order_relaxed);
  struct LiveGuard {
    ~LiveGuard() { thread_internal::live.fetch_sub(1, std::memory_order_relaxed); }
  };
  try {
    if (thread_internal::takeStartFault()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::jthread t;
    if constexpr (std::is_invocable_v<std::decay_t<F>, std::stop_token, std::decay_t<Args>...>) {
      t = std::jthread(
          [](std::stop_token st, std::decay_t<F> fn, std::decay_t<Args>... a) {
            LiveGuard g;
            std::invoke(std::move(fn), std::move(st), std::move(a)...);
          },
          std::forward<F>(f), std::forward<Args>(args)...);
    } else {
      t = std::jthread(
          [](std::decay_t<F> fn, std::decay_t<Args>... a) {
            LiveGuard g;
            std::invoke(std::move(fn), std::move(a)...);
          },
          std::forward<F>(f), std::forward<Args>(args)...);
    }
    thread_internal::created.fetch_add(1, std::memory_order_relaxed);
    return t;
  } catch (...) {
    // The thread could not be started (std::system_error): it never ran.
    thread_internal::live.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

// Threads started through StartThread since the process began.
int64_t ThreadsCreated();
// Threads started through StartThread whose function has not returned yet (the main thread and
// threads started otherwise are not counted).
int64_t ThreadsLive();

// For tests: the next n calls of StartThread fail as they do when the process is out of threads or
// memory (std::system_error, EAGAIN) and start nothing. 0 disarms. Process-wide; one relaxed load
// per thread start while disarmed.
void FailThreadStarts(int64_t n);

}  // namespace platform
