// The runtime statistics collector: live tasks, threads created, garbage-collection pauses and the
// allocator's figures of the hosting runtime, read at every collection (see runtime_stats.h for what
// this process supplies for each).
#pragma once

#include <memory>

#include "velmora/metric.h"
#include "velmora/runtime_stats.h"

namespace velmora {

// A collector of this process's runtime statistics (HostRuntimeStats).
std::shared_ptr<Collector> NewRuntimeCollector();
// A collector of the given statistics.
std::shared_ptr<Collector> NewRuntimeCollector(std::shared_ptr<RuntimeStats> stats);

}  // namespace velmora
