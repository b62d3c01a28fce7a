/*
 * These tests drive a Registry through its public methods and compare exact error texts, kept
 * metrics and thread counts. Small helpers build descriptors, fixed-list collectors and metrics
 * with a scripted Write, so that a test can produce input the ordinary metric types would not.
 * Most tests use a Registry of their own; the default one is shared by the process, so its test
 * removes what it adds. Several tests send more than a queue holds or make thread starts fail, and
 * there the plain fact that the call returns is part of the check.
 */
#include "velmora/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "velmora/histogram.h"
#include "velmora/stop_testing.h"
#include "velmora/summary.h"
#include "velmora/value.h"

namespace velmora {
namespace {

// A collector that describes and collects fixed lists.
class listCollector : public Collector {
 public:
  // The two lists are independent: a test can collect metrics whose descriptors were not
  // described.
  listCollector(std::vector<DescPtr> descs, std::vector<MetricPtr> metrics = {})
      : descs_(std::move(descs)), metrics_(std::move(metrics)) {}
  // Send waits while the queue is full, so long lists exercise the registry's draining.
  void Describe(DescQueue& out) const override {
    for (const DescPtr& d : descs_) out.Send(d);
  }
  void Collect(MetricQueue& out) const override {
    for (const MetricPtr& m : metrics_) out.Send(m);
  }

 private:
  std::vector<DescPtr> descs_;
  std::vector<MetricPtr> metrics_;
};

// A metric whose Write is given.
class funcMetric : public Metric {
 public:
  // write fills the message as it likes, including label names that differ from the descriptor's
  // or no value at all. Write itself reports no error.
  funcMetric(DescPtr desc, std::function<void(exposition::Metric*)> write)
      : desc_(std::move(desc)), write_(std::move(write)) {}
  const DescPtr& Desc() const override { return desc_; }
  platform::Error Write(exposition::Metric* out) const override {
    write_(out);
    return {};
  }

 private:
  DescPtr desc_;
  std::function<void(exposition::Metric*)> write_;
};

// The defaults give a descriptor without labels; variable names get their values per metric, while
// constant ones carry theirs in the descriptor.
DescPtr D(const std::string& name, const std::string& help = "help", std::vector<std::string> variable = {},
          Labels constant = {}) {
  return NewDesc(name, help, std::move(variable), constant);
}

// The value is written as a counter, so the first such metric makes its family a COUNTER.
MetricPtr Const(const DescPtr& d, double v, std::vector<std::string> values = {}) {
  return MustNewConstMetric(d, CounterValue, v, std::move(values));
}

std::shared_ptr<Collector> Collecting(std::vector<DescPtr> descs, std::vector<MetricPtr> metrics) {
  return std::make_shared<listCollector>(std::move(descs), std::move(metrics));
}

// The second call finds the descriptor id taken as well, yet the answer is the collector-level
// error, because Register looks up the collector id before it returns the descriptor error.
TEST(Register, SameCollectorTwiceIsAlreadyRegistered) {
  Registry r;
  auto c = NewCounter({.Name = "c", .Help = "h"});
  ASSERT_TRUE(r.Register(c).ok());
  platform::Error err = r.Register(c);
  EXPECT_EQ(err.message(), "duplicate metrics collector registration attempted");
  const auto* are = platform::As<AlreadyRegisteredError>(err);
  ASSERT_NE(are, nullptr);
  EXPECT_EQ(are->ExistingCollector, c);
  EXPECT_EQ(are->NewCollector, c);
}

// Identity comes from the descriptors, not the pointer. The payload lets a caller go on with the
// counter that is already registered.
TEST(Register, EqualCounterMadeSeparatelyIsAlreadyRegistered) {
  Registry r;
  auto first = NewCounter({.Name = "c", .Help = "h", .ConstLabels = {{"a", "1"}}});
  auto second = NewCounter({.Name = "c", .Help = "h", .ConstLabels = {{"a", "1"}}});
  ASSERT_TRUE(r.Register(first).ok());
  platform::Error err = r.Register(second);
  const auto* are = platform::As<AlreadyRegisteredError>(err);
  ASSERT_NE(are, nullptr);
  EXPECT_EQ(are->ExistingCollector, first);
  EXPECT_EQ(are->NewCollector, second);
}

TEST(Register, Refusals) {
  // taken is registered first in each round, so the cases after the invalid one can collide with
  // it or avoid it.
  DescPtr taken = D("taken");
  DescPtr bad = D("1bad");
  const struct {
    std::vector<DescPtr> descs;
    std::string want;
  } cases[] = {
      {{}, "collector has no descriptors"},
      {{bad}, "descriptor " + bad->String() + " is invalid: \"1bad\" is not a valid metric name"},
      {{taken, D("fresh")},
       "descriptor " + taken->String() +
           " already exists with the same fully-qualified name and const label values"},
      {{D("taken", "other help", {}, {{"x", "1"}})},
       "a previously registered descriptor with the same fully-qualified name as " +
           D("taken", "other help", {}, {{"x", "1"}})->String() +
           " has different label names or a different help string"},
      {{D("pair", "h", {}, {{"x", "1"}}), D("pair", "h2", {}, {{"x", "2"}})},
       "descriptors reported by collector have inconsistent label names or help strings for the same "
       "fully-qualified name, offender is " +
           D("pair", "h2", {}, {{"x", "2"}})->String()},
  };
  // In the third case the ids of taken and fresh add up to another collector id than taken alone,
  // so the descriptor error is what remains. In the fourth, the constant label gives a new id but
  // the name is known with another help. In the fifth, the name pair is new to the registry, so
  // the two descriptors are compared with each other.
  for (const auto& c : cases) {
    Registry r;
    ASSERT_TRUE(r.Register(Collecting({taken}, {})).ok());
    EXPECT_EQ(r.Register(Collecting(c.descs, {})).message(), c.want);
    // Nothing of a refused registration sticks: the registry gathers what it did before and accepts
    // the good descriptors later.
    EXPECT_TRUE(r.Register(NewCounter({.Name = "fresh", .Help = "help"})).ok()) << c.want;
  }
}

// The describing task blocks on the full queue after the first (invalid) descriptor; Register must
// drain it so that the task ends.
TEST(Register, InvalidFirstOfManyDescriptorsFailsAndTaskEnds) {
  std::vector<DescPtr> descs = {D("1bad")};
  for (int i = 0; i < 1000; ++i) descs.push_back(D("m" + std::to_string(i)));
  Registry r;
  EXPECT_NE(r.Register(Collecting(descs, {})).message().find("is invalid"), std::string::npos);
}

// The second d is not a duplicate error, since ids are checked against earlier registrations, and
// it adds nothing to the sum.
TEST(Register, DescriptorDescribedTwiceCountsOnce) {
  DescPtr d = D("m");
  Registry r;
  ASSERT_TRUE(r.Register(Collecting({d, d}, {})).ok());
  // Same collector id as a collector describing d once.
  EXPECT_NE(platform::As<AlreadyRegisteredError>(r.Register(Collecting({d}, {}))), nullptr);
}

// Unregistering an unknown, an already removed or a null collector gives false. Registering again
// works because the descriptor ids were freed too.
TEST(Unregister, RemovesAndAllowsRegisteringAgain) {
  Registry r;
  auto c = NewCounter({.Name = "c", .Help = "h"});
  EXPECT_FALSE(r.Unregister(c));
  ASSERT_TRUE(r.Register(c).ok());
  EXPECT_TRUE(r.Unregister(c));
  EXPECT_FALSE(r.Unregister(c));
  EXPECT_TRUE(r.Register(c).ok());
  EXPECT_FALSE(r.Unregister(nullptr));
}

// The id of c is free again, but the recorded dimension hash covers the help text, so the new
// counter is refused for its help.
TEST(Unregister, HelpTextOfANameStaysRecorded) {
  Registry r;
  auto c = NewCounter({.Name = "c", .Help = "h"});
  ASSERT_TRUE(r.Register(c).ok());
  ASSERT_TRUE(r.Unregister(c));
  EXPECT_NE(r.Register(NewCounter({.Name = "c", .Help = "other"})).message().find("a previously registered"),
            std::string::npos);
}

// The second a causes the stop, so b is not reached. Unregister then shows which of them had been
// registered.
TEST(MustRegister, StopsWithFirstErrorKeepingEarlierOnes) {
  Registry r;
  auto a = NewCounter({.Name = "a", .Help = "h"});
  auto b = NewCounter({.Name = "b", .Help = "h"});
  EXPECT_EQ(StopMessage([&] {
              r.MustRegister({a, a, b});
            }),
            "duplicate metrics collector registration attempted");
  EXPECT_TRUE(r.Unregister(a));
  EXPECT_FALSE(r.Unregister(b));
}

// With no collectors no worker is started, and Gather closes the queue itself.
TEST(Gather, EmptyRegistry) {
  Registry r;
  auto [families, err] = r.Gather();
  EXPECT_TRUE(families.empty());
  EXPECT_TRUE(err.ok());
}

TEST(Gather, FamiliesInNameOrderMetricsInLabelOrder) {
  Registry r;
  DescPtr labelled = D("b_family", "help", {"x", "y"});
  DescPtr one_label = D("b_family", "help", {"x"});
  // The values 1, 2, 3 mark the sending order, so the order seen afterwards shows the sorting.
  // Label x differs in each metric, so y is not consulted.
  r.MustRegister({NewGauge({.Name = "c_gauge", .Help = "g"}), NewCounter({.Name = "a_counter", .Help = "c"}),
                  Collecting({labelled}, {Const(labelled, 1, {"2", "1"}), Const(labelled, 2, {"10", "0"}),
                                          Const(labelled, 3, {"1", "9"})})});
  auto [families, err] = r.Gather();
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name(), "a_counter");
  EXPECT_EQ(families[0].type(), exposition::COUNTER);
  EXPECT_EQ(families[1].name(), "b_family");
  EXPECT_EQ(families[2].name(), "c_gauge");
  EXPECT_EQ(families[2].type(), exposition::GAUGE);
  EXPECT_EQ(families[2].help(), "g");
  std::vector<double> order;
  for (const auto& m : families[1].metric()) order.push_back(m.counter().value());
  EXPECT_EQ(order, (std::vector<double>{3, 2, 1}));  // x="1" < x="10" < x="2"
}

// Label names do not enter the metric hash: equal label values collide even under other label names,
// and that is reported before the dimension mismatch.
TEST(Gather, EqualLabelValuesUnderOtherNamesCollide) {
  DescPtr d = D("m", "help", {"x"});
  auto labelled = [&](const char* name, double v) {
    // The label name is written straight into the message, since a descriptor with label x would
    // not yield a metric with label y.
    return std::make_shared<funcMetric>(d, [=](exposition::Metric* out) {
      auto* p = out->add_label();
      p->set_name(name);
      p->set_value("a");
      out->mutable_gauge()->set_value(v);
    });
  };
  Registry r;
  // One collector sends its list in order, so the metric with value 1 is sure to arrive first and
  // be the one kept.
  r.MustRegister({Collecting({d}, {labelled("x", 1), labelled("y", 2)})});
  auto [families, err] = r.Gather();
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metric_size(), 1);
  EXPECT_EQ(families[0].metric(0).gauge().value(), 1);
  EXPECT_EQ(err.message(),
            "collected metric m label { name: \"y\" value: \"a\" } gauge { value: 2 } was collected before "
            "with the "
            "same name and label values");
}

TEST(Gather, CollectedErrorsLeaveMetricsOutAndAreListed) {
  DescPtr d = D("dup", "help", {"x"});
  DescPtr other_help = D("dup", "other", {"x"});
  DescPtr as_gauge = D("dup", "help", {"x"});
  DescPtr other_dims = D("dup", "help", {"y"});
  DescPtr empty = D("empty");
  DescPtr broken = D("broken");
  Registry r;
  // The collector describes d alone; Gather does not compare collected metrics with the described
  // ones, so the rest reach its checks. The order matters: the first metric sets help, type and
  // dimensions for dup, and the last shows that gathering goes on after errors. Each bad metric
  // has a fresh label value where needed, so that it fails on the intended check and not as a
  // repeat.
  r.MustRegister({Collecting(
      {d}, {
               Const(d, 1, {"a"}),
               Const(d, 2, {"a"}),                                               // collected before
               Const(other_help, 3, {"b"}),                                      // help differs
               MustNewConstMetric(as_gauge, GaugeValue, 4, {"c"}),               // should be a Counter
               Const(other_dims, 5, {"d"}),                                      // other label dimensions
               std::make_shared<funcMetric>(empty, [](exposition::Metric*) {}),  // no value member
               MustNewConstMetric(broken, static_cast<ValueType>(9), 0),         // Write fails
               Const(d, 6, {"z"}),
           })});
  auto [families, err] = r.Gather();
  // Neither empty nor broken gets a family, because both are refused before one is created.
  ASSERT_EQ(families.size(), 1u);
  ASSERT_EQ(families[0].metric_size(), 2);
  EXPECT_EQ(families[0].metric(0).counter().value(), 1);
  EXPECT_EQ(families[0].metric(1).counter().value(), 6);

  // Errors appear in arrival order, which is fixed here because a single collector runs on a
  // single worker. The line for the empty metric ends after the colon, as a message with no fields
  // prints as nothing.
  const std::string want =
      "6 error(s) occurred:"
      "\n* collected metric dup label { name: \"x\" value: \"a\" } counter { value: 2 } was collected before "
      "with the same name and label values"
      "\n* collected metric dup label { name: \"x\" value: \"b\" } counter { value: 3 } has help \"other\" "
      "but "
      "should have \"help\""
      "\n* collected metric dup label { name: \"x\" value: \"c\" } gauge { value: 4 } should be a Counter"
      "\n* collected metric dup label { name: \"y\" value: \"d\" } counter { value: 5 } has label dimensions "
      "inconsistent with previously collected metrics in the same metric family"
      "\n* empty metric collected: "
      "\n* error collecting metric " +
      broken->String() + ": encountered unknown type 9";
  EXPECT_EQ(err.message(), want);
  const auto* multi = platform::As<MultiError>(err);
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->errors().size(), 6u);
}

TEST(Gather, SummaryAndHistogramFamilies) {
  Registry r;
  // With one bucket bound at 1, the observation 0.5 falls into bucket 0 and makes its cumulative
  // count 1.
  auto h = NewHistogram({.Name = "h", .Help = "hist", .Buckets = {1}});
  auto s = NewSummary({.Name = "s", .Help = "sum"});
  h->Observe(0.5);
  s->Observe(2);
  r.MustRegister({h, s});
  auto [families, err] = r.Gather();
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].type(), exposition::HISTOGRAM);
  EXPECT_EQ(families[0].metric(0).histogram().bucket(0).cumulative_count(), 1u);
  EXPECT_EQ(families[1].type(), exposition::SUMMARY);
  EXPECT_EQ(families[1].metric(0).summary().sample_count(), 1u);
}

// More metrics than the queue holds, from one collector.
TEST(Gather, ManyMetricsFromOneCollector) {
  DescPtr d = D("m", "help", {"i"});
  std::vector<MetricPtr> metrics;
  // 5000 metrics against a queue of 1000 force the worker to wait while the calling thread
  // receives. Distinct label values keep them from counting as repeats.
  for (int i = 0; i < 5000; ++i) metrics.push_back(Const(d, i, {std::to_string(i)}));
  Registry r;
  r.MustRegister({Collecting({d}, metrics)});
  auto [families, err] = r.Gather();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].metric_size(), 5000);
}

// A collector whose first metric's Write throws, followed by more metrics than the queue holds.
class throwingFirstCollector : public Collector {
 public:
  throwingFirstCollector()
      : gauges_(D("many", "help", {"i"})),
        thrower_(NewGaugeFunc({.Name = "broken", .Help = "h"},
                              []() -> double { throw std::runtime_error("gauge function failed"); })) {}
  void Describe(DescQueue& out) const override {
    out.Send(gauges_);
    thrower_->Describe(out);
  }
  // The throwing metric goes first, so the receiving loop is left while thousands of sends are
  // still to come and the queue is sure to fill.
  void Collect(MetricQueue& out) const override {
    thrower_->Collect(out);
    for (int i = 0; i < 5000; ++i) out.Send(MustNewConstMetric(gauges_, GaugeValue, i, {std::to_string(i)}));
  }

 private:
  DescPtr gauges_;
  std::shared_ptr<GaugeFunc> thrower_;
};

// The exception of a Write reaches the caller, and the collecting workers, blocked on a full queue
// when it was thrown, have ended by then; gathering again works the same.
TEST(Gather, ThrowingWriteReachesTheCallerAfterWorkersEnd) {
  Registry r;
  r.MustRegister({std::make_shared<throwingFirstCollector>(), NewCounter({.Name = "other", .Help = "h"})});
  // Taken after registration, whose describing tasks have been joined by then, so it is the level
  // each round must return to.
  const int64_t live = platform::ThreadsLive();
  // Repeating shows that a throw leaves neither threads nor changed registry state behind.
  for (int round = 0; round < 3; ++round) {
    try {
      r.Gather();
      ADD_FAILURE() << "Gather returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "gauge function failed");
    }
    EXPECT_EQ(platform::ThreadsLive(), live) << "round " << round;
  }
}

// Register, Unregister and Gather start their tasks through the platform's helper, which the
// runtime statistics count.
TEST(Registry, TasksAreStartedThroughThePlatform) {
  Registry r;
  const int64_t created = platform::ThreadsCreated();
  auto a = NewCounter({.Name = "a", .Help = "h"});
  auto b = NewCounter({.Name = "b", .Help = "h"});
  ASSERT_TRUE(r.Register(a).ok());
  ASSERT_TRUE(r.Register(b).ok());
  // One describing task for each Register call.
  EXPECT_EQ(platform::ThreadsCreated(), created + 2);
  ASSERT_TRUE(r.Gather().err.ok());
  // Two collectors are fewer than the limit of four, so two workers start and the total rises from
  // 2 to 4. Unregister then adds one describing task, making 5.
  EXPECT_EQ(platform::ThreadsCreated(), created + 4);  // one worker per collector, up to four
  EXPECT_TRUE(r.Unregister(b));
  EXPECT_EQ(platform::ThreadsCreated(), created + 5);
}

// No task to describe the collector: Register reports it as an error and the registry stays as it
// was; Unregister removes nothing.
TEST(Register, FailedTaskStartIsAnErrorAndChangesNothing) {
  Registry r;
  auto c = NewCounter({.Name = "c", .Help = "h"});
  platform::FailThreadStarts(1);
  platform::Error err = r.Register(c);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("cannot start a describing task: ")) << err.message();
  // An empty registry needs no worker, so this Gather does not depend on thread starts.
  EXPECT_TRUE(r.Gather().families.empty());
  ASSERT_TRUE(r.Register(c).ok()) << "the failed attempt left something behind";
  EXPECT_EQ(r.Gather().families.size(), 1u);

  platform::FailThreadStarts(1);
  // False although c is registered: without its descriptors the id cannot be computed. The lines
  // after show that it is still there and can be removed once a task starts.
  EXPECT_FALSE(r.Unregister(c));
  EXPECT_EQ(r.Gather().families.size(), 1u);
  EXPECT_TRUE(r.Unregister(c));
}

// No worker to collect: an error and no families, and the registry is as it was.
TEST(Gather, FailedWorkerStartIsAnError) {
  Registry r;
  r.MustRegister({NewCounter({.Name = "a", .Help = "h"}), NewCounter({.Name = "b", .Help = "h"})});
  // One failure is enough although two workers are planned, because Gather stops trying after the
  // first. As no worker was started before it, nothing is collected.
  platform::FailThreadStarts(1);
  GatherResult got = r.Gather();
  platform::FailThreadStarts(0);
  EXPECT_TRUE(got.families.empty());
  EXPECT_TRUE(got.err.message().starts_with("cannot start a collecting task: ")) << got.err.message();
  EXPECT_EQ(r.Gather().families.size(), 2u);
}

TEST(MultiError, TextAndUnwrap) {
  MultiError none;
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(none.MaybeUnwrap().ok());
  MultiError one;
  platform::Error e = platform::Error::New("boom");
  one.Append(e);
  // A list of one gives back the error itself, without the counting header that Text adds.
  EXPECT_EQ(one.MaybeUnwrap(), e);
  EXPECT_EQ(one.Text(), "1 error(s) occurred:\n* boom");
  one.Append(platform::Error::New("bang"));
  EXPECT_EQ(one.MaybeUnwrap().message(), "2 error(s) occurred:\n* boom\n* bang");
}

TEST(DefaultRegistry, OneProcessWideRegistry) {
  ASSERT_NE(DefaultRegisterer(), nullptr);
  // Registry has two bases, which may lie at different addresses within it. Casting both pointers
  // down to Registry first makes the comparison one of whole objects.
  EXPECT_EQ(static_cast<void*>(static_cast<Registry*>(DefaultRegisterer())),
            static_cast<void*>(static_cast<Registry*>(DefaultGatherer())));
  auto c = NewCounter({.Name = "default_registry_test_total", .Help = "h"});
  MustRegister({c});
  c->Inc();
  auto [families, err] = DefaultGatherer()->Gather();
  EXPECT_TRUE(err.ok()) << err.message();
  bool found = false;
  // Searched by name, because the default registry also holds other collectors.
  for (const auto& f : families) found = found || f.name() == "default_registry_test_total";
  EXPECT_TRUE(found);
  // Removed again so that the process-wide registry does not keep this test's counter.
  EXPECT_TRUE(DefaultRegisterer()->Unregister(c));
}

// Gathering, registering, unregistering and updating at once (run under the thread sanitizer).
TEST(Registry, StressGatherRegisterUpdate) {
  Registry r;
  auto counter = NewCounter({.Name = "stress_counter", .Help = "h"});
  auto hist = NewHistogram({.Name = "stress_hist", .Help = "h"});
  auto summary = NewSummary({.Name = "stress_summary", .Help = "h", .BufCap = 8});
  auto level = std::make_shared<std::atomic<int>>(0);
  auto func = NewGaugeFunc({.Name = "stress_func", .Help = "h"}, [level] { return level->load(); });
  r.MustRegister({counter, hist, summary, func});

  std::atomic<bool> stop{false};
  // Declared after the objects the lambdas refer to, so the threads are joined before those are
  // destroyed.
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      counter->Inc();
      hist->Observe(i % 20 * 0.1);
      summary->Observe(i);
      level->store(i);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Four label values are reused in turn under one name with the same help, so the recorded
      // dimension hash fits each time, and each gauge is unregistered before the next is
      // registered.
      auto g = NewGauge({.Name = "stress_gauge", .Help = "h", .ConstLabels = {{"i", std::to_string(i % 4)}}});
      if (r.Register(g).ok()) {
        g->Set(i);
        r.Unregister(g);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto [families, err] = r.Gather();
    ASSERT_TRUE(err.ok()) << err.message();
    // The four fixed collectors are there in each round; stress_gauge may or may not add a fifth
    // family, depending on timing.
    ASSERT_GE(families.size(), 4u);
  }
  stop = true;
}

}  // namespace
}  // namespace velmora
