#include <memory>
#include <vector>

#include "velmora/registry.h"

namespace velmora {

namespace {

// The start-up hook: the collectors every program's default registry holds, registered in this order
// when the default registry is made. A refused registration stops the program. The process collector
// for this process (empty namespace) and then the runtime-statistics collector belong here.
std::vector<std::shared_ptr<Collector>> startupCollectors() { return {}; }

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
