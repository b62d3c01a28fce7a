// The two interfaces through which a registry sees every metric source.
#pragma once

#include <memory>

#include "platform/error.h"
#include "velmora/desc.h"
#include "velmora/exposition/metrics.pb.h"
#include "velmora/queue.h"

namespace velmora {

// Which value member of an exposition Metric a scalar metric fills.
enum ValueType : int {
  CounterValue = 1,
  GaugeValue = 2,
  UntypedValue = 3,
};

// One series: a descriptor and the current value it writes. Safe to use from any thread.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual const DescPtr& Desc() const = 0;
  // Fills out's label list and exactly one value member. out must be freshly made or Reset.
  virtual platform::Error Write(exposition::Metric* out) const = 0;
};

using MetricPtr = std::shared_ptr<const Metric>;
using DescQueue = Queue<DescPtr>;
using MetricQueue = Queue<MetricPtr>;

// A source of metrics. Both operations only send; the queue belongs to the registry, which closes it.
// Collect may run concurrently with updates of the collector's metrics and with other collectors.
class Collector {
 public:
  virtual ~Collector() = default;
  // Sends every descriptor the collector can ever report.
  virtual void Describe(DescQueue& out) const = 0;
  // Sends every current metric.
  virtual void Collect(MetricQueue& out) const = 0;
};

}  // namespace velmora
