// A bounded, closable channel between threads.
//
// Send blocks while the channel is full; Recv blocks while it is empty. Close wakes every waiter:
// later sends fail, and receivers drain what is buffered, then get nothing. All members may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace platform {

template <typename T>
class Chan {
 public:
  // capacity must be at least 1 (there is no unbuffered hand-off); 0 throws std::invalid_argument.
  explicit Chan(size_t capacity) : cap_(capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room and enqueues v. False, with v dropped, when the channel is or becomes closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Enqueues v when there is room now. False, with v dropped, when full or closed.
  bool TrySend(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value. Empty once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !q_.empty(); });
    return PopLocked(l);
  }

  // A value when one is buffered now; empty otherwise.
  std::optional<T> TryRecv() {
    std::unique_lock<std::mutex> l(mu_);
    return PopLocked(l);
  }

  // Waits at most timeout for a value. Empty on timeout and once closed and drained (Closed()
  // tells the two apart).
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait_for(l, timeout, [&] { return closed_ || !q_.empty(); });
    return PopLocked(l);
  }

  // Closes the channel; closing it again is a no-op.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Values buffered now.
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& l) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    l.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace platform
