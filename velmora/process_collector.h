// The process collector: CPU time, memory, open file descriptors, the descriptor limit and the start
// time of one process, read from /proc at every collection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "velmora/metric.h"

namespace velmora {

// Names the process to report on; an error makes that collection empty.
using PIDFn = std::function<platform::Result<int64_t>()>;

// A collector of the process pid. Metric names are prefixed with ns and "_" when ns is not empty.
std::shared_ptr<Collector> NewProcessCollector(int64_t pid, std::string_view ns);

// As NewProcessCollector, asking pidFn for the process at every collection. Whether the collector
// collects at all is decided here, once: only when the host's /proc/stat can be read now. Otherwise it
// still describes its six metrics but never collects any. Read failures during a collection only leave
// out the metrics that needed the failed read.
std::shared_ptr<Collector> NewProcessCollectorPIDFn(PIDFn pidFn, std::string_view ns);

namespace internal {
// NewProcessCollectorPIDFn on the proc file system mounted at mountPoint.
std::shared_ptr<Collector> NewProcessCollectorAt(PIDFn pidFn, std::string_view ns,
                                                 std::string_view mountPoint);
}  // namespace internal

}  // namespace velmora
