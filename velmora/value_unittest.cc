/*
 * Exercises the scalar metrics through their factories and public interface. A typical test makes
 * a metric, updates it and reads the outcome back with Written, so the expectations cover what
 * Write exports rather than internal state. Calls that must stop the program go through
 * StopMessage, which yields the message to compare.
 */
#include "velmora/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora/stop_testing.h"

namespace velmora {
namespace {

// Each call fills a fresh message, so nothing carries over from an earlier Write. It expects
// success; a test that wants Write to fail has to call Write itself.
exposition::Metric Written(const Metric& m) {
  exposition::Metric out;
  EXPECT_TRUE(m.Write(&out).ok());
  return out;
}

TEST(Counter, NewCounterWritesZeroWithConstPairs) {
  auto plain = NewCounter({.Name = "c", .Help = "h"});
  exposition::Metric m = Written(*plain);
  ASSERT_TRUE(m.has_counter());
  // Tells a zero that was written from a field left unset, since value() reads 0 in both cases.
  EXPECT_TRUE(m.counter().has_value());
  EXPECT_EQ(m.counter().value(), 0);
  EXPECT_EQ(m.label_size(), 0);
  EXPECT_FALSE(m.has_gauge());

  // The constant labels are given as b, a and must come out as a, b. With no subsystem set, the
  // full name joins just the two given parts, "ns_c".
  auto labelled =
      NewCounter({.Namespace = "ns", .Name = "c", .Help = "h", .ConstLabels = {{"b", "2"}, {"a", "1"}}});
  EXPECT_EQ(labelled->Desc()->fqName(), "ns_c");
  EXPECT_EQ(Written(*labelled).ShortDebugString(),
            R"(label { name: "a" value: "1" } label { name: "b" value: "2" } counter { value: 0 })");
}

TEST(Counter, AddAndInc) {
  auto c = NewCounter({.Name = "c", .Help = "h"});
  c->Inc();
  c->Add(2.5);
  c->Add(0);
  // 0 + 1 + 2.5 + 0 = 3.5. These numbers are exact in binary, so plain equality works.
  EXPECT_EQ(Written(*c).counter().value(), 3.5);
}

TEST(Counter, NegativeIncrementStopsAndLeavesValue) {
  auto c = NewCounter({.Name = "c", .Help = "h"});
  c->Add(1);
  EXPECT_EQ(StopMessage([&] { c->Add(-0.5); }), "counter cannot decrease in value");
  // Still 1, not 0.5: the refusal comes before the addition.
  EXPECT_EQ(Written(*c).counter().value(), 1);
}

TEST(Counter, NaNIncrementIsAccepted) {
  auto c = NewCounter({.Name = "c", .Help = "h"});
  c->Add(std::nan(""));
  EXPECT_TRUE(std::isnan(Written(*c).counter().value()));
}

TEST(Counter, ConcurrentAddsAreNeverLost) {
  auto c = NewCounter({.Name = "c", .Help = "h"});
  constexpr int kThreads = 8, kAdds = 20000;
  {
    // The inner block is what joins the threads: the vector's jthreads join when destroyed, so all
    // adds are finished before the total is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAdds; ++i) c->Inc();
      });
    }
  }
  // 8 * 20000 = 160000, far below 2^53, so each step of 1 is exact in a double and any shortfall
  // would be a lost add.
  EXPECT_EQ(Written(*c).counter().value(), kThreads * kAdds);
}

TEST(Gauge, Operations) {
  auto g = NewGauge({.Name = "g", .Help = "h"});
  g->Inc();
  g->Dec();
  g->Add(2.5);
  g->Sub(0.5);
  exposition::Metric m = Written(*g);
  ASSERT_TRUE(m.has_gauge());
  EXPECT_FALSE(m.has_counter());
  // 1 - 1 + 2.5 - 0.5 = 2.
  EXPECT_EQ(m.gauge().value(), 2);
  g->Set(-7);
  EXPECT_EQ(Written(*g).gauge().value(), -7);
}

TEST(Gauge, SetToCurrentTimeIsSecondsSinceEpoch) {
  auto g = NewGauge({.Name = "g", .Help = "h"});
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  g->SetToCurrentTime();
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double v = Written(*g).gauge().value();
  // The gauge divides whole nanoseconds by 1e9 while the bounds are converted by std::chrono, so
  // the two may round differently. The microsecond of slack covers that.
  EXPECT_GE(v, before - 1e-6);
  EXPECT_LE(v, after + 1e-6);
}

TEST(GaugeFunc, CalledOncePerWriteNeverAtConstruction) {
  // Shared with the lambda by value, so the count lives as long as the gauge function and can
  // still be read here.
  auto calls = std::make_shared<int>(0);
  auto f = NewGaugeFunc({.Name = "f", .Help = "h"}, [calls] { return ++*calls * 1.5; });
  EXPECT_EQ(*calls, 0);
  // The first Write makes the count 1 and gives 1 * 1.5; the second makes it 2 and gives 3. A
  // further hidden call would show in both the values and the final count.
  EXPECT_EQ(Written(*f).gauge().value(), 1.5);
  EXPECT_EQ(Written(*f).gauge().value(), 3);
  EXPECT_EQ(*calls, 2);
}

TEST(ConstMetric, CardinalityChecked) {
  DescPtr d = NewDesc("m", "h", {"a", "b"}, {});
  // Two variable labels but one value: the returning form reports the mismatch, and the Must form
  // stops with the same text.
  auto m = NewConstMetric(d, GaugeValue, 1, {"x"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "inconsistent label cardinality");
  EXPECT_EQ(StopMessage([&] { MustNewConstMetric(d, GaugeValue, 1, {"x"}); }),
            "inconsistent label cardinality");
}

TEST(ConstMetric, VariableAndConstPairsWrittenInNameOrder) {
  DescPtr d = NewDesc("m", "h", {"zeta", "alpha"}, {{"mid", "c"}});
  // Values match labels by position in the descriptor, zeta to "z" and alpha to "a"; sorting by
  // name comes afterwards and also places the constant label mid between them.
  MetricPtr m = MustNewConstMetric(d, UntypedValue, 4, {"z", "a"});
  EXPECT_EQ(Written(*m).ShortDebugString(),
            R"(label { name: "alpha" value: "a" } label { name: "mid" value: "c" } )"
            R"(label { name: "zeta" value: "z" } untyped { value: 4 })");
}

TEST(ConstMetric, UnknownValueTypeIsAnErrorWithLabelsSet) {
  DescPtr d = NewDesc("m", "h", {}, {{"a", "1"}});
  // Construction accepts the unknown type 7; the error appears only at Write. The label is already
  // in the message by then, but no value field is.
  MetricPtr m = MustNewConstMetric(d, static_cast<ValueType>(7), 1);
  exposition::Metric out;
  EXPECT_EQ(m->Write(&out).message(), "encountered unknown type 7");
  EXPECT_EQ(out.label_size(), 1);
  EXPECT_FALSE(out.has_counter() || out.has_gauge() || out.has_untyped());
}

// Metrics are their own collectors: Describe sends the descriptor, Collect the metric itself.
TEST(SelfCollector, DescribeAndCollectSendTheMetric) {
  auto c = NewCounter({.Name = "c", .Help = "h"});
  // Needs room for what Describe sends, because nothing receives until it has returned.
  DescQueue descs(10);
  c->Describe(descs);
  // Closed so that the second Recv can report the end, which proves that exactly one descriptor
  // was sent.
  descs.Close();
  EXPECT_EQ(descs.Recv().value(), c->Desc());
  EXPECT_FALSE(descs.Recv().has_value());
  MetricQueue metrics(10);
  c->Collect(metrics);
  // Compares addresses: Collect must send this very object, not a copy.
  EXPECT_EQ(metrics.Recv().value().get(), static_cast<const Metric*>(c.get()));
}

// An invalid descriptor does not stop a metric from working.
TEST(Counter, InvalidDescriptorStillCounts) {
  auto c = NewCounter({.Name = "1bad", .Help = "h"});
  // The bad name is recorded in the descriptor's err(); NewCounter still returns a usable metric.
  EXPECT_FALSE(c->Desc()->err().ok());
  c->Inc();
  EXPECT_EQ(Written(*c).counter().value(), 1);
}

}  // namespace
}  // namespace velmora
