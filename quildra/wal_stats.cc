// The enqueue statistics of the log, printed to standard output once a second while the process runs.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/format.h"
#include "platform/text_histogram.h"
#include "platform/thread.h"
#include "quildra/wal_internal.h"

namespace quildra {

namespace {

struct enqueueStats {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> retries{0};
  std::mutex mu;
  platform::TextHistogram hist{platform::TextHistogramOptions{13, 0.6, 1, 0}};
};

// Never destroyed: the printer task may still run while the process exits.
enqueueStats& stats() {
  static enqueueStats* s = new enqueueStats;
  return *s;
}

void writeStdout(const std::string& s) {
  // write(2) rather than stdio: the task may run while exit() tears stdio down.
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void countEnqueue(uint64_t rounds) {
  // Relaxed: statistics only.
  stats().count.fetch_add(1, std::memory_order_relaxed);
  stats().retries.fetch_add(rounds, std::memory_order_relaxed);
}

void startEnqueueStatsPrinter() {
  static std::once_flag once;
  std::call_once(once, [] {
    enqueueStats* s = &stats();
    std::jthread t;
    try {
      t = platform::StartThread([s] {
        for (;;) {
          // Relaxed: statistics only.
          const double n = static_cast<double>(s->count.load(std::memory_order_relaxed));
          const double r = static_cast<double>(s->retries.load(std::memory_order_relaxed));
          const double mean = r / n;
          writeStdout(std::isnan(mean) ? std::string("NaN\n") : platform::Format("%v\n", mean));
          std::this_thread::sleep_for(std::chrono::seconds(1));
          std::lock_guard<std::mutex> l(s->mu);
          writeStdout(s->hist.String());
        }
      });
    } catch (const std::system_error&) {
      // Statistics only: a process that cannot start the printer logs without it.
      return;
    }
    t.detach();
  });
}

}  // namespace quildra
