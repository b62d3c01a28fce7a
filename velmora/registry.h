// The registry: holds a program's collectors, refuses registrations that would make the exposed metrics
// inconsistent, and gathers all current metrics into sorted metric families.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/rw_mutex.h"
#include "velmora/exposition/metrics.pb.h"
#include "velmora/metric.h"

namespace velmora {

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Registers each collector in order; stops the program with the first error's text (the collectors
  // before it stay registered).
  virtual void MustRegister(const std::vector<std::shared_ptr<Collector>>& collectors) = 0;
  // Empty on success. On failure the registry is unchanged.
  virtual platform::Error Register(std::shared_ptr<Collector> c) = 0;
  // True when c (any collector describing the same descriptors) was registered and is now removed.
  virtual bool Unregister(const std::shared_ptr<Collector>& c) = 0;
};

struct GatherResult {
  // Families in name order, each family's metrics sorted; always filled, also beside an error.
  std::vector<exposition::MetricFamily> families;
  // One error per metric left out (a MultiError when there are several).
  platform::Error err;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual GatherResult Gather() = 0;
};

// The payload of the error Register returns for a collector whose collector id (the sum of its distinct
// descriptor ids) is registered already. Its text is "duplicate metrics collector registration
// attempted"; tell it apart with platform::As<AlreadyRegisteredError>(err).
struct AlreadyRegisteredError : platform::ErrorPayload {
  AlreadyRegisteredError(std::shared_ptr<Collector> existing, std::shared_ptr<Collector> refused)
      : ExistingCollector(std::move(existing)), NewCollector(std::move(refused)) {}
  std::shared_ptr<Collector> ExistingCollector;
  std::shared_ptr<Collector> NewCollector;
};

// A list of errors. Text: empty for none, else "%d error(s) occurred:" followed by "\n* <text>" for each.
class MultiError : public platform::ErrorPayload {
 public:
  void Append(platform::Error err) { errs_.push_back(std::move(err)); }
  const std::vector<platform::Error>& errors() const { return errs_; }
  std::string Text() const;
  // No error for an empty list, the single error for a list of one, otherwise an error with this text
  // and the list as its payload (platform::As<MultiError>).
  platform::Error MaybeUnwrap() const;

 private:
  std::vector<platform::Error> errs_;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Runs c's Describe on a task of its own and checks every descriptor under the write lock. Every way
  // out drains the descriptor queue and joins the task. When no task can be started, the error "cannot
  // start a describing task: ..." and the registry unchanged.
  platform::Error Register(std::shared_ptr<Collector> c) override;
  void MustRegister(const std::vector<std::shared_ptr<Collector>>& collectors) override;
  // Help texts and label names seen for a name stay recorded: a later collector of that name must agree.
  // False, removing nothing, also when no task can be started to run c's Describe.
  bool Unregister(const std::shared_ptr<Collector>& c) override;
  // Runs the registered collectors' Collect on up to four worker tasks, which take the collectors in
  // turn (so up to four collect at the same time), and checks what arrives on the calling thread.
  // Never stops early: each bad metric adds an error and is left out. When no worker can be started,
  // nothing is collected and the error says so. An exception thrown by a metric's Write reaches the
  // caller, after the workers have ended.
  GatherResult Gather() override;

 private:
  platform::RWMutex mtx_;  // guards the three maps
  std::unordered_map<uint64_t, std::shared_ptr<Collector>> collectors_by_id_;
  std::unordered_set<uint64_t> desc_ids_;
  // First dimension hash registered for each name; never removed.
  std::unordered_map<std::string, uint64_t> dim_hashes_by_name_;
};

std::shared_ptr<Registry> NewRegistry();

// The default registry: made on first use, lives for the whole process (never destroyed), and holds
// the start-up collectors.
Registerer* DefaultRegisterer();
Gatherer* DefaultGatherer();
// MustRegister on the default registry.
void MustRegister(const std::vector<std::shared_ptr<Collector>>& collectors);

}  // namespace velmora
