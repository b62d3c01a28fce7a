/*
 * Implements the counter, the gauge, the function-backed gauge and the constant metric that the
 * factories at the end hand out. A factory builds or receives a descriptor, label pairs are made
 * from it once, and the object keeps both. Write then passes the current number, a value type and
 * those stored pairs to populateMetric. Only the number in an atomicFloat changes after
 * construction; the other metric members are const, so updates and Write can overlap without a
 * lock.
 */
#include "velmora/value.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>

#include "velmora/errors.h"
#include "velmora/metric_util.h"

namespace velmora {

namespace {

// A 64-bit float changed only atomically. Relaxed ordering throughout: the value is a single word that
// guards no other data, and a reader only needs some recent value.
class atomicFloat {
 public:
  explicit atomicFloat(double v) : bits_(std::bit_cast<uint64_t>(v)) {}

  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  // A Set that lands between the load and the swap of a running Add changes the bits, so that Add
  // retries on top of it: with 5 stored, Set(10) during Add(2) ends at 12, not 7.
  void Set(double v) { bits_.exchange(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  // A compare-and-swap loop: concurrent adds are never lost.
  void Add(double v) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the sum is recomputed from the latest value. The
    // comparison is on bits, not on doubles: a stored NaN still matches itself and the loop ends.
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                        std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> bits_;
};

// The gauge: a value cell with its descriptor, value type and label pairs.
class value final : public selfCollector<Gauge> {
 public:
  value(DescPtr desc, ValueType valType, double initial, LabelPairsPtr labelPairs)
      : val_(initial), desc_(std::move(desc)), val_type_(valType), label_pairs_(std::move(labelPairs)) {}

  const DescPtr& Desc() const override { return desc_; }
  platform::Error Write(exposition::Metric* out) const override {
    return populateMetric(val_type_, val_.Load(), label_pairs_, out);
  }

  void Set(double v) override { val_.Set(v); }
  void Inc() override { val_.Add(1); }
  void Dec() override { val_.Add(-1); }
  void Add(double v) override { val_.Add(v); }
  void Sub(double v) override { val_.Add(-v); }
  void SetToCurrentTime() override {
    // The clock's own tick differs between platforms, hence the cast to a fixed unit before
    // dividing: 1500000000 ns becomes 1.5. At present-day times neighbouring doubles lie about
    // 0.24 microseconds apart, so finer digits are rounded away.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    val_.Set(static_cast<double>(ns.count()) / 1e9);
  }

 private:
  atomicFloat val_;
  const DescPtr desc_;
  const ValueType val_type_;
  const LabelPairsPtr label_pairs_;
};

// Unlike value it stores no value type, as Write always reports CounterValue, and it screens
// increments before they reach the cell.
class counter final : public selfCollector<Counter> {
 public:
  counter(DescPtr desc, LabelPairsPtr labelPairs)
      : desc_(std::move(desc)), label_pairs_(std::move(labelPairs)) {}

  const DescPtr& Desc() const override { return desc_; }
  platform::Error Write(exposition::Metric* out) const override {
    return populateMetric(CounterValue, val_.Load(), label_pairs_, out);
  }

  void Inc() override { val_.Add(1); }
  void Add(double v) override {
    // Tested before the cell is touched, so a refused increment leaves no trace. Zero passes, and
    // so does NaN, because NaN < 0 is false; from then on each sum stays NaN.
    if (v < 0) Stop("counter cannot decrease in value");
    val_.Add(v);
  }

 private:
  atomicFloat val_{0};
  const DescPtr desc_;
  const LabelPairsPtr label_pairs_;
};

// Holds no number of its own: Write calls function_ on the calling thread and without a lock, so
// overlapping Writes call it concurrently.
class valueFunc final : public selfCollector<GaugeFunc> {
 public:
  valueFunc(DescPtr desc, ValueType valType, std::function<double()> function)
      : desc_(std::move(desc)),
        val_type_(valType),
        function_(std::move(function)),
        label_pairs_(makeLabelPairs(desc_, {})) {}

  const DescPtr& Desc() const override { return desc_; }
  platform::Error Write(exposition::Metric* out) const override {
    return populateMetric(val_type_, function_(), label_pairs_, out);
  }

 private:
  // Must stay declared ahead of label_pairs_: members are initialised in declaration order, and
  // the constructor builds the pairs from desc_, the parameter having been moved from by then.
  const DescPtr desc_;
  const ValueType val_type_;
  const std::function<double()> function_;
  const LabelPairsPtr label_pairs_;
};

// Derives from Metric alone, so it is no collector and has to be sent by one. Nothing writes val_
// after construction, which is why a plain double is enough.
class constMetric final : public Metric {
 public:
  constMetric(DescPtr desc, ValueType valType, double val, LabelPairsPtr labelPairs)
      : desc_(std::move(desc)), val_type_(valType), val_(val), label_pairs_(std::move(labelPairs)) {}

  const DescPtr& Desc() const override { return desc_; }
  platform::Error Write(exposition::Metric* out) const override {
    return populateMetric(val_type_, val_, label_pairs_, out);
  }

 private:
  const DescPtr desc_;
  const ValueType val_type_;
  const double val_;
  const LabelPairsPtr label_pairs_;
};

// Passes an empty list of variable labels, so the factories below give makeLabelPairs an empty
// list of values to match.
DescPtr descFromOpts(const Opts& opts) {
  return NewDesc(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name), opts.Help, {}, opts.ConstLabels);
}

}  // namespace

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts) {
  DescPtr desc = descFromOpts(opts);
  // Made before desc is moved into the counter; after the move there would be no descriptor left
  // to read the labels from.
  LabelPairsPtr pairs = makeLabelPairs(desc, {});
  return std::make_shared<counter>(std::move(desc), std::move(pairs));
}

std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts) {
  DescPtr desc = descFromOpts(opts);
  LabelPairsPtr pairs = makeLabelPairs(desc, {});
  return std::make_shared<value>(std::move(desc), GaugeValue, 0, std::move(pairs));
}

std::shared_ptr<GaugeFunc> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> function) {
  // No pairs are made here, since valueFunc builds them in its constructor.
  return std::make_shared<valueFunc>(descFromOpts(opts), GaugeValue, std::move(function));
}

platform::Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType valueType, double value,
                                           std::vector<std::string> labelValues) {
  // Checked before any pairs are made, so that names and values can be matched one to one: labels
  // {"a", "b"} with the single value {"x"} give 2 against 1 and return the error. desc is
  // dereferenced here and must not be null.
  if (labelValues.size() != desc->variableLabels().size())
    return platform::Fail(ErrInconsistentCardinality());
  LabelPairsPtr pairs = makeLabelPairs(desc, labelValues);
  return std::make_shared<constMetric>(std::move(desc), valueType, value, std::move(pairs));
}

MetricPtr MustNewConstMetric(DescPtr desc, ValueType valueType, double value,
                             std::vector<std::string> labelValues) {
  auto m = NewConstMetric(std::move(desc), valueType, value, std::move(labelValues));
  // The result is tested before it is dereferenced, as a failed one holds an error and no metric.
  if (!m) Stop(m.error().message());
  return *std::move(m);
}

}  // namespace velmora
