#include <unistd.h>

#include <memory>
#include <vector>

#include "velmora/process_collector.h"
#include "velmora/registry.h"
#include "velmora/runtime_collector.h"

namespace velmora {

namespace {

// The collectors every program's default registry holds, registered in this order when the default
// registry is made: the process collector for this process (empty namespace), then the runtime
// statistics collector. A refused registration stops the program with the registry's message.
std::vector<std::shared_ptr<Collector>> startupCollectors() {
  return {NewProcessCollector(::getpid(), ""), NewRuntimeCollector()};
}

// Made once, on first use, and never destroyed: collectors and gatherings running while static objects
// are destroyed at exit still find it.
Registry& defaultRegistry() {
  static Registry* const registry = [] {
    auto* r = new Registry();
    r->MustRegister(startupCollectors());
    return r;
  }();
  return *registry;
}

}  // namespace

Registerer* DefaultRegisterer() { return &defaultRegistry(); }
Gatherer* DefaultGatherer() { return &defaultRegistry(); }
void MustRegister(const std::vector<std::shared_ptr<Collector>>& collectors) {
  defaultRegistry().MustRegister(collectors);
}

}  // namespace velmora
