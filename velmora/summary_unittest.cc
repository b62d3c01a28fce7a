#include "velmora/summary.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "velmora/stop_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

exposition::Summary Written(const Metric& s) {
  exposition::Metric out;
  EXPECT_TRUE(s.Write(&out).ok());
  EXPECT_TRUE(out.has_summary());
  return out.summary();
}

std::vector<double> Quantiles(const exposition::Summary& s) {
  std::vector<double> q;
  for (const auto& quantile : s.quantile()) q.push_back(quantile.quantile());
  return q;
}

TEST(Summary, NewWithDefaultsWritesNaNQuantiles) {
  auto s = NewSummary({.Name = "s", .Help = "h"});
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), 0u);
  EXPECT_EQ(w.sample_sum(), 0);
  EXPECT_EQ(Quantiles(w), (std::vector<double>{0.5, 0.9, 0.99}));
  for (const auto& q : w.quantile()) EXPECT_EQ(std::bit_cast<uint64_t>(q.value()), 0x7FF8000000000001u);
}

TEST(Summary, GivenEmptyObjectivesReportNoQuantiles) {
  auto s = NewSummary({.Name = "s", .Help = "h", .Objectives = ObjectiveMap{}});
  s->Observe(1);
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.quantile_size(), 0);
  EXPECT_EQ(w.sample_count(), 1u);
}

TEST(Summary, ObservationsVisibleToNextWrite) {
  auto s = NewSummary({.Name = "s", .Help = "h"});
  for (int i = 1; i <= 3; ++i) s->Observe(i);
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), 3u);
  EXPECT_EQ(w.sample_sum(), 6);
  EXPECT_EQ(w.quantile(0).value(), 2);  // the median of 1, 2, 3
}

// 1..1000 in a shuffled order: every default objective within its error.
TEST(Summary, QuantilesWithinObjectives) {
  auto s = NewSummary({.Name = "s", .Help = "h", .BufCap = 64});
  for (int i = 0; i < 1000; ++i) s->Observe(1 + (i * 7919) % 1000);
  exposition::Summary w = Written(*s);
  ASSERT_EQ(w.quantile_size(), 3);
  for (const auto& q : w.quantile()) {
    const double e = DefObjectives().at(q.quantile());
    EXPECT_NEAR(q.value() / 1000, q.quantile(), e + 0.001) << q.quantile();
  }
  EXPECT_EQ(w.sample_count(), 1000u);
  EXPECT_EQ(w.sample_sum(), 500500);
}

TEST(Summary, BufCapOneGivesSameResults) {
  auto one = NewSummary({.Name = "s", .Help = "h", .BufCap = 1});
  auto def = NewSummary({.Name = "s", .Help = "h"});
  for (int i = 0; i < 300; ++i) {
    one->Observe(i % 17);
    def->Observe(i % 17);
  }
  exposition::Summary a = Written(*one), b = Written(*def);
  EXPECT_EQ(a.sample_count(), b.sample_count());
  EXPECT_EQ(a.sample_sum(), b.sample_sum());
  ASSERT_EQ(a.quantile_size(), b.quantile_size());
  for (int i = 0; i < a.quantile_size(); ++i) EXPECT_EQ(a.quantile(i).value(), b.quantile(i).value());
}

// After a pause longer than MaxAge every stream has rotated out: the quantiles are NaN, count and sum
// still cover everything.
TEST(Summary, WindowExpiresAfterMaxAge) {
  auto s = NewSummary({.Name = "s", .Help = "h", .MaxAge = 300ms, .AgeBuckets = 3});
  s->Observe(5);
  s->Observe(7);
  EXPECT_EQ(Written(*s).quantile(0).value(), 5);
  std::this_thread::sleep_for(700ms);
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), 2u);
  EXPECT_EQ(w.sample_sum(), 12);
  for (const auto& q : w.quantile()) EXPECT_TRUE(std::isnan(q.value()));
  // New observations fill the window again.
  s->Observe(9);
  EXPECT_EQ(Written(*s).quantile(0).value(), 9);
}

// A pause of many thousand stream durations costs one pass over the ring, not one step per duration.
TEST(Summary, LongPauseWithTinyStreamDurationEnds) {
  auto s = NewSummary({.Name = "s", .Help = "h", .MaxAge = 2ns, .AgeBuckets = 2});
  s->Observe(1);
  std::this_thread::sleep_for(20ms);
  s->Observe(2);
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), 2u);
}

TEST(Summary, ConstructionStops) {
  EXPECT_EQ(StopMessage([] { NewSummary({.Name = "s", .Help = "h", .MaxAge = -1s}); }),
            "illegal max age MaxAge=-1s");
  EXPECT_EQ(StopMessage([] { NewSummary({.Name = "s", .Help = "h", .MaxAge = -500ms}); }),
            "illegal max age MaxAge=-500ms");
  EXPECT_EQ(StopMessage([] { NewSummary({.Name = "s", .Help = "h", .MaxAge = 4ns, .AgeBuckets = 5}); }),
            "illegal max age MaxAge=4ns for AgeBuckets=5: each age bucket must last at least 1ns");
  EXPECT_EQ(StopMessage([] {
              NewSummary({.Name = "s", .Help = "h", .ConstLabels = {{"quantile", "x"}}});
            }),
            R"("quantile" is not allowed as label name in summaries)");
}

TEST(Summary, NaNObjectiveSortsLastAndNeverBreaksTheStreams) {
  auto s =
      NewSummary({.Name = "s", .Help = "h", .Objectives = ObjectiveMap{{std::nan(""), 0.01}, {0.5, 0.05}}});
  for (int i = 0; i < 1000; ++i) s->Observe(i);
  exposition::Summary w = Written(*s);
  ASSERT_EQ(w.quantile_size(), 2);
  EXPECT_EQ(w.quantile(0).quantile(), 0.5);
  EXPECT_TRUE(std::isnan(w.quantile(1).quantile()));
}

// A summary whose last owner lets go while its flush task still runs: it waits for that flush.
TEST(Summary, FlushOutlivesTheSummary) {
  for (int i = 0; i < 50; ++i) {
    auto s = NewSummary({.Name = "s", .Help = "h", .AgeBuckets = 50, .BufCap = 200});
    for (int v = 0; v < 200; ++v) s->Observe(v);  // the last one starts a flush
  }
}

TEST(Summary, ConcurrentObserveAndWrite) {
  auto s = NewSummary({.Name = "s", .Help = "h", .BufCap = 16});
  constexpr int kThreads = 4, kEach = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) s->Observe(1);
      });
    }
    uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
      const uint64_t count = Written(*s).sample_count();
      ASSERT_GE(count, last);
      last = count;
    }
  }
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(w.sample_sum(), kThreads * kEach);
  EXPECT_EQ(w.quantile(0).value(), 1);
}

// The threads of this process ("Threads" of /proc/self/status).
int64_t processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  }
  ADD_FAILURE() << "no Threads line in /proc/self/status";
  return -1;
}

// Every flush hands the buffer to one task per summary, started through the platform's helper (so
// the runtime statistics count it) by the first flush, and ended with the summary.
TEST(Summary, FlushesOnOneTaskStartedOnceThroughThePlatform) {
  const int64_t created = platform::ThreadsCreated();
  const int64_t live = platform::ThreadsLive();
  auto s = NewSummary({.Name = "s", .Help = "h", .BufCap = 1});
  EXPECT_EQ(platform::ThreadsCreated(), created);  // no flush yet, no task
  for (int i = 1; i <= 1000; ++i) s->Observe(i);
  exposition::Summary w = Written(*s);
  EXPECT_EQ(w.sample_count(), 1000u);
  EXPECT_EQ(w.sample_sum(), 500500);
  EXPECT_EQ(platform::ThreadsCreated(), created + 1);
  EXPECT_EQ(platform::ThreadsLive(), live + 1);
  s.reset();
  EXPECT_EQ(platform::ThreadsLive(), live);
}

// Many summaries made, flushed and dropped: the process's threads stay flat.
TEST(Summary, ThreadsStayFlatOverManySummaries) {
  const auto cycle = [] {
    auto s = NewSummary({.Name = "s", .Help = "h", .BufCap = 2});
    for (int v = 0; v < 5; ++v) s->Observe(v);
    return Written(*s).sample_count();
  };
  // The thread sanitizer starts a helper thread of its own beside the first thread started.
  cycle();
  const int64_t before = processThreads();
  const int64_t live = platform::ThreadsLive();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(cycle(), 5u);
  EXPECT_EQ(platform::ThreadsLive(), live);
  EXPECT_EQ(processThreads(), before);
}

// Without a thread to be had, a flush runs on the observing thread and loses nothing; a later flush
// starts the task.
TEST(Summary, FailedTaskStartFlushesInPlace) {
  const int64_t created = platform::ThreadsCreated();
  auto s = NewSummary({.Name = "s", .Help = "h", .BufCap = 1});
  platform::FailThreadStarts(1);
  s->Observe(1);
  EXPECT_EQ(platform::ThreadsCreated(), created);
  s->Observe(2);
  s->Observe(3);
  platform::FailThreadStarts(0);
  EXPECT_EQ(Written(*s).sample_sum(), 6);
  EXPECT_EQ(platform::ThreadsCreated(), created + 1);
}

TEST(ConstSummary, QuantilesSortedAndCardinalityChecked) {
  DescPtr d = NewDesc("s", "h", {}, {{"a", "1"}});
  MetricPtr m = MustNewConstSummary(d, 4, 2.5, {{0.9, 7}, {0.1, 2}});
  exposition::Metric out;
  ASSERT_TRUE(m->Write(&out).ok());
  EXPECT_EQ(out.ShortDebugString(),
            R"(label { name: "a" value: "1" } summary { sample_count: 4 sample_sum: 2.5 )"
            R"(quantile { quantile: 0.1 value: 2 } quantile { quantile: 0.9 value: 7 } })");

  DescPtr v = NewDesc("s", "h", {"x"}, {});
  auto bad = NewConstSummary(v, 0, 0, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "inconsistent label cardinality");
  EXPECT_EQ(StopMessage([&] { MustNewConstSummary(v, 0, 0, {}); }), "inconsistent label cardinality");
  // "quantile" is not refused in constant summaries.
  EXPECT_TRUE(NewConstSummary(NewDesc("s", "h", {"quantile"}, {}), 0, 0, {}, {"q"}).has_value());
}

}  // namespace
}  // namespace velmora
