// Counters, gauges, gauge functions and constant metrics. Every metric here is its own collector, so
// it can be registered directly. Updates are lock-free and allocate nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "velmora/metric.h"
#include "velmora/opts.h"

namespace velmora {

// A value that only goes up.
class Counter : public Metric, public Collector {
 public:
  virtual void Inc() = 0;
  // Stops the program with "counter cannot decrease in value" when v < 0 (the counter is unchanged).
  // NaN is accepted and makes the value NaN.
  virtual void Add(double v) = 0;
};

// A value that goes up and down.
class Gauge : public Metric, public Collector {
 public:
  virtual void Set(double v) = 0;
  virtual void Inc() = 0;
  virtual void Dec() = 0;
  virtual void Add(double v) = 0;
  virtual void Sub(double v) = 0;
  // Seconds since 1970-01-01 UTC, with sub-second precision.
  virtual void SetToCurrentTime() = 0;
};

// A gauge whose value is read from a function at every Write.
class GaugeFunc : public Metric, public Collector {};

std::shared_ptr<Counter> NewCounter(const CounterOpts& opts);
std::shared_ptr<Gauge> NewGauge(const GaugeOpts& opts);

// function is called once per Write, never at construction, on the gathering thread, concurrently with
// anything else the program does. It must be safe to call from any thread, and whatever it reads must
// live as long as the gauge function can be gathered (while it is registered anywhere, and during a
// gathering that already collected it): capture shared ownership of that state, or unregister the gauge
// function before the state goes away.
std::shared_ptr<GaugeFunc> NewGaugeFunc(const GaugeOpts& opts, std::function<double()> function);

// An immutable metric made on the fly, typically inside a collector's Collect. One label value per
// variable label of desc, else "inconsistent label cardinality" and no metric.
platform::Result<MetricPtr> NewConstMetric(DescPtr desc, ValueType valueType, double value,
                                           std::vector<std::string> labelValues = {});
// As NewConstMetric, stopping the program instead of returning the error.
MetricPtr MustNewConstMetric(DescPtr desc, ValueType valueType, double value,
                             std::vector<std::string> labelValues = {});

}  // namespace velmora
