/*
 * Collectors are checked when they register and run when metrics are gathered. In both cases the
 * user code runs on tasks that feed a bounded queue, while the calling thread receives and does
 * the checking. Register sums the distinct descriptor ids into a collector id and commits to the
 * three maps after the last check; Unregister recomputes that id to find the entry. Gather copies
 * the collector list under a shared lock, lets workers collect without it, and builds one family
 * per name before sorting. Whoever stops receiving early must still drain its queue, or the
 * sending task could not be joined.
 */
#include "velmora/registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/thread.h"
#include "velmora/fnv.h"
#include "velmora/metric_util.h"

namespace velmora {

namespace {

// Both queues are bounded: a sender waits once its queue is full, so a receiver that gives up has
// to keep draining until the queue is closed.
constexpr size_t kDescQueueCap = 10;
constexpr size_t kMetricQueueCap = 1000;
// Collect only reads and sends; a few workers keep slow collectors (reading files, say) from holding up
// the others without paying a thread start per collector.
constexpr size_t kMaxCollectWorkers = 4;

// Runs f when the scope ends, however it ends.
template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  // f runs inside a destructor, which is noexcept by default, so an exception leaving f would end
  // the program.
  ~scopeExit() { f_(); }

 private:
  F f_;
};

// Runs c's Describe on a task of its own feeding a queue of capacity 10. Destruction drains the queue,
// so the task always ends, and joins it. When no task can be started, err() tells why and the queue
// is closed: it yields nothing.
class describeTask {
 public:
  // The task captures this, so the object has to stay where it was built. The task holds its own
  // reference to c, and the scopeExit closes the queue after Describe's last Send, which is what
  // ends a receive loop.
  explicit describeTask(const std::shared_ptr<Collector>& c) : descs_(kDescQueueCap) {
    try {
      task_ = platform::StartThread([this, c] {
        scopeExit close([this] { descs_.Close(); });
        c->Describe(descs_);
      });
    } catch (const std::system_error& e) {
      descs_.Close();
      err_ = platform::Errorf("cannot start a describing task: %s", e.what());
    }
  }
  // Recv yields nothing once the queue is closed and empty, so this loop lasts until Describe has
  // returned. Without it, a Describe with more than 10 descriptors left could wait forever in
  // Send, and the join of task_ with it.
  ~describeTask() {
    while (descs_.Recv()) {
    }
  }
  DescQueue& descs() { return descs_; }
  const platform::Error& err() const { return err_; }

 private:
  // Declared before task_ because members are destroyed in reverse order: the task is joined while
  // the queue it uses still exists.
  DescQueue descs_;
  platform::Error err_;
  std::jthread task_;  // joined after the destructor's drain
};

// Fewer labels sort first, then the label values decide, compared as strings, so "10" comes before
// "2". With equal values a metric with a timestamp precedes one without. Label names are not
// compared, as the metrics of one family share them.
bool metricLess(const exposition::Metric& a, const exposition::Metric& b) {
  if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
  for (int i = 0; i < a.label_size(); ++i) {
    const std::string& va = a.label(i).value();
    const std::string& vb = b.label(i).value();
    if (va != vb) return va < vb;
  }
  if (!a.has_timestamp_ms()) return false;
  if (!b.has_timestamp_ms()) return true;
  return a.timestamp_ms() < b.timestamp_ms();
}

// Hashes the family name with the label values to spot repeats, and the label names alone to
// compare dimensions. Both sets belong to one Gather call. The metric's hash is recorded after
// both checks pass, so a refused metric does not block a later one.
platform::Error checkMetricConsistency(const exposition::MetricFamily& family, exposition::Metric* m,
                                       std::unordered_set<uint64_t>& metricHashes,
                                       std::unordered_map<std::string, uint64_t>& dimHashes) {
  auto* labels = m->mutable_label();
  // Sorting in place makes the hashes independent of the order in which Write added the labels,
  // and it is also the order in which the metric is returned. Swapping the pointers avoids copying
  // messages.
  std::sort(
      labels->pointer_begin(), labels->pointer_end(),
      [](const exposition::LabelPair* a, const exposition::LabelPair* b) { return LabelPairLess(*a, *b); });
  uint64_t h = FnvAddField(kFnvOffset64, family.name());
  uint64_t hd = kFnvOffset64;
  for (const exposition::LabelPair& p : m->label()) {
    h = FnvAddField(h, p.value());
    hd = FnvAddField(hd, p.name());
  }
  if (metricHashes.contains(h)) {
    return platform::Errorf("collected metric %s %s was collected before with the same name and label values",
                            family.name(), m->ShortDebugString());
  }
  // The first metric of a name records its dimensions and passes. If that one has label x, a later
  // one with label y gives another hd and is refused.
  auto [it, inserted] = dimHashes.try_emplace(family.name(), hd);
  if (!inserted && it->second != hd) {
    return platform::Errorf(
        "collected metric %s %s has label dimensions inconsistent with previously collected metrics in the "
        "same "
        "metric family",
        family.name(), m->ShortDebugString());
  }
  metricHashes.insert(h);
  return {};
}

// Empty when m has the member its family's type requires, else the error naming that member.
platform::Error checkFamilyType(const exposition::MetricFamily& family, const exposition::Metric& m) {
  const char* should = nullptr;
  switch (family.type()) {
    case exposition::COUNTER:
      if (!m.has_counter()) should = "should be a Counter";
      break;
    case exposition::GAUGE:
      if (!m.has_gauge()) should = "should be a Gauge";
      break;
    case exposition::SUMMARY:
      if (!m.has_summary()) should = "should be a Summary";
      break;
    case exposition::UNTYPED:
      if (!m.has_untyped()) should = "should be Untyped";
      break;
    case exposition::HISTOGRAM:
      if (!m.has_histogram()) should = "should be a Histogram";
      break;
  }
  // A type outside the cases above leaves should null and is accepted.
  if (should == nullptr) return {};
  return platform::Errorf("collected metric %s %s %s", family.name(), m.ShortDebugString(), should);
}

// The type of the first value member present, in the order gauge, counter, summary, untyped, histogram.
bool typeOf(const exposition::Metric& m, exposition::MetricType* type) {
  if (m.has_gauge()) {
    *type = exposition::GAUGE;
  } else if (m.has_counter()) {
    *type = exposition::COUNTER;
  } else if (m.has_summary()) {
    *type = exposition::SUMMARY;
  } else if (m.has_untyped()) {
    *type = exposition::UNTYPED;
  } else if (m.has_histogram()) {
    *type = exposition::HISTOGRAM;
  } else {
    return false;
  }
  return true;
}

// Families that hold a metric, in name order, each with its metrics sorted.
std::vector<exposition::MetricFamily> normalizeMetricFamilies(
    std::unordered_map<std::string, exposition::MetricFamily>& byName) {
  // The pointers refer to elements of byName, which is not changed while they are in use. Sorting
  // pointers leaves the families in place until the final move.
  std::vector<exposition::MetricFamily*> kept;
  kept.reserve(byName.size());
  for (auto& [name, family] : byName) {
    if (family.metric_size() == 0) continue;
    auto* ms = family.mutable_metric();
    std::sort(ms->pointer_begin(), ms->pointer_end(),
              [](const exposition::Metric* a, const exposition::Metric* b) { return metricLess(*a, *b); });
    kept.push_back(&family);
  }
  std::sort(kept.begin(), kept.end(),
            [](const exposition::MetricFamily* a, const exposition::MetricFamily* b) {
              return a->name() < b->name();
            });
  std::vector<exposition::MetricFamily> out;
  out.reserve(kept.size());
  // This empties the families held by the caller's map, so the map is not to be read afterwards.
  for (exposition::MetricFamily* f : kept) out.push_back(std::move(*f));
  return out;
}

}  // namespace

std::string MultiError::Text() const {
  if (errs_.empty()) return "";
  std::string text = platform::Format("%d error(s) occurred:", errs_.size());
  for (const platform::Error& e : errs_) text += "\n* " + e.message();
  return text;
}

platform::Error MultiError::MaybeUnwrap() const {
  if (errs_.empty()) return {};
  if (errs_.size() == 1) return errs_.front();
  // The payload is a copy of the list, so the returned error stays valid after this MultiError, a
  // local in Gather, is gone.
  return platform::Error::WithPayload(Text(), std::make_shared<MultiError>(*this));
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

platform::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return platform::Error::New("collector is null");
  // Declared before the lock, so on every return the lock is released first and the drain and join
  // happen without it.
  describeTask describer(c);
  if (describer.err()) return describer.err();
  std::unordered_set<uint64_t> new_desc_ids;
  std::unordered_map<std::string, uint64_t> new_dim_hashes;
  uint64_t collector_id = 0;
  platform::Error duplicate_desc_err;

  // The lock is held while Describe may still be sending, so a Describe must not wait for this
  // registry's lock.
  std::unique_lock lock(mtx_);
  while (std::optional<DescPtr> received = describer.descs().Recv()) {
    const Desc& desc = **received;
    if (desc.err()) {
      return platform::Errorf("descriptor %s is invalid: %s", desc.String(), desc.err().message());
    }
    // Remembered instead of returned, because the whole collector may prove to be registered
    // already. That case has its own error, which carries the existing collector, and it can be
    // told only once all ids are summed.
    if (desc_ids_.contains(desc.id())) {
      duplicate_desc_err = platform::Errorf(
          "descriptor %s already exists with the same fully-qualified name and const label values",
          desc.String());
    }
    // A sum does not depend on the order of the descriptors, and a repeated id counts once: ids 5,
    // 7, 5 give 12.
    if (new_desc_ids.insert(desc.id()).second) collector_id += desc.id();  // wraps modulo 2^64
    // A name the registry knows must match its recorded hash; a new name must match the first
    // descriptor of this collector that used it. New entries wait in local containers, so a
    // refusal leaves the maps untouched.
    if (auto it = dim_hashes_by_name_.find(desc.fqName()); it != dim_hashes_by_name_.end()) {
      if (it->second != desc.dimHash()) {
        return platform::Errorf(
            "a previously registered descriptor with the same fully-qualified name as %s has different label "
            "names or a different help string",
            desc.String());
      }
    } else if (auto [nit, inserted] = new_dim_hashes.try_emplace(desc.fqName(), desc.dimHash());
               !inserted && nit->second != desc.dimHash()) {
      return platform::Errorf(
          "descriptors reported by collector have inconsistent label names or help strings for the same "
          "fully-qualified name, offender is %s",
          desc.String());
    }
  }
  if (new_desc_ids.empty()) return platform::Error::New("collector has no descriptors");
  if (auto it = collectors_by_id_.find(collector_id); it != collectors_by_id_.end()) {
    return platform::Error::WithPayload("duplicate metrics collector registration attempted",
                                        std::make_shared<AlreadyRegisteredError>(it->second, c));
  }
  if (duplicate_desc_err) return duplicate_desc_err;

  // Nothing below can refuse the collector any more. new_dim_hashes holds just the names that were
  // missing from the registry.
  collectors_by_id_.emplace(collector_id, std::move(c));
  desc_ids_.insert(new_desc_ids.begin(), new_desc_ids.end());
  dim_hashes_by_name_.insert(new_dim_hashes.begin(), new_dim_hashes.end());
  return {};
}

void Registry::MustRegister(const std::vector<std::shared_ptr<Collector>>& collectors) {
  for (const std::shared_ptr<Collector>& c : collectors) {
    if (platform::Error err = Register(c)) Stop(err.message());
  }
}

bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  if (c == nullptr) return false;
  std::unordered_set<uint64_t> desc_ids;
  uint64_t collector_id = 0;
  {
    // The inner block ends the task before the lock is taken, unlike in Register. The id is summed
    // the same way there, so an equal collector built separately finds the registered one.
    describeTask describer(c);
    if (describer.err()) return false;  // not removed: nothing tells which collector c is
    while (std::optional<DescPtr> received = describer.descs().Recv()) {
      if (desc_ids.insert((*received)->id()).second) collector_id += (*received)->id();
    }
  }
  {
    std::shared_lock lock(mtx_);
    if (!collectors_by_id_.contains(collector_id)) return false;
  }
  std::unique_lock lock(mtx_);
  collectors_by_id_.erase(collector_id);
  // Frees the ids, so that a collector with these descriptors can be registered again.
  for (uint64_t id : desc_ids) desc_ids_.erase(id);
  return true;
}

GatherResult Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  size_t name_count;
  {
    // Copying the pointers keeps each collector alive during this call even if it is unregistered
    // meanwhile, and lets Collect run without the registry's lock.
    std::shared_lock lock(mtx_);
    collectors.reserve(collectors_by_id_.size());
    for (const auto& [id, c] : collectors_by_id_) collectors.push_back(c);
    name_count = dim_hashes_by_name_.size();
  }

  // Every Collect runs off this thread, concurrently with the others. OS threads are not free, so a
  // bounded set of workers takes the collectors in turn; the last worker to finish closes the queue.
  MetricQueue metrics(kMetricQueueCap);
  std::atomic<size_t> next{0};
  const size_t planned = std::min(collectors.size(), kMaxCollectWorkers);
  std::atomic<size_t> running{planned};
  // fetch_sub returns the count before the subtraction, so it equals n exactly when the count
  // reaches zero. With 4 planned and the third start failing, 2 are counted off here and each
  // started worker counts off itself.
  auto finishWorkers = [&](size_t n) {
    if (n > 0 && running.fetch_sub(n, std::memory_order_acq_rel) == n) metrics.Close();
  };
  // Without workers nobody else would close the queue, and the receive loop would wait forever.
  if (planned == 0) metrics.Close();
  // Declared after the state the workers refer to, so they are joined before any of it is
  // destroyed.
  std::vector<std::jthread> workers;
  workers.reserve(planned);
  // Declared after the workers, so it runs before they are joined, on every way out (a metric's Write
  // may throw): workers blocked on a full queue can only end once it is drained.
  scopeExit drain([&] {
    while (metrics.Recv()) {
    }
  });
  MultiError errs;
  for (size_t i = 0; i < planned; ++i) {
    try {
      workers.push_back(platform::StartThread([&] {
        scopeExit done([&] { finishWorkers(1); });
        // Each fetch_add hands out a different index, so no collector runs twice. With 6
        // collectors, indexes 0 to 5 are shared out and a worker ends when it draws 6 or more.
        for (size_t k = next.fetch_add(1); k < collectors.size(); k = next.fetch_add(1)) {
          collectors[k]->Collect(metrics);
        }
      }));
    } catch (const std::system_error& e) {
      // Fewer workers: the ones started take every collector. With none at all nothing is collected.
      if (workers.empty()) {
        next.store(collectors.size());
        errs.Append(platform::Errorf("cannot start a collecting task: %s", e.what()));
      }
      // Counts off the worker that failed to start and those not tried, since none of them will
      // run its own scopeExit.
      finishWorkers(planned - i);
      break;
    }
  }

  // Used by the calling thread alone, so these need no lock.
  std::unordered_set<uint64_t> metric_hashes;
  std::unordered_map<std::string, uint64_t> dim_hashes;
  std::unordered_map<std::string, exposition::MetricFamily> families;
  families.reserve(name_count);
  while (std::optional<MetricPtr> received = metrics.Recv()) {
    const Metric& metric = **received;
    const Desc& desc = *metric.Desc();
    exposition::Metric dto;
    if (platform::Error err = metric.Write(&dto)) {
      errs.Append(platform::Errorf("error collecting metric %v: %s", desc.String(), err.message()));
      continue;
    }
    exposition::MetricFamily* family;
    // The first metric to arrive under a name fixes the family's help and type, and later ones are
    // measured against it. With several workers, arrival order can differ between calls.
    if (auto it = families.find(desc.fqName()); it != families.end()) {
      family = &it->second;
      if (family->help() != desc.help()) {
        errs.Append(platform::Errorf("collected metric %s %s has help %q but should have %q", desc.fqName(),
                                     dto.ShortDebugString(), desc.help(), family->help()));
        continue;
      }
      if (platform::Error err = checkFamilyType(*family, dto)) {
        errs.Append(err);
        continue;
      }
    } else {
      exposition::MetricType type;
      if (!typeOf(dto, &type)) {
        errs.Append(platform::Errorf("empty metric collected: %s", dto.ShortDebugString()));
        continue;
      }
      family = &families[desc.fqName()];
      family->set_name(desc.fqName());
      family->set_help(desc.help());
      family->set_type(type);
    }
    if (platform::Error err = checkMetricConsistency(*family, &dto, metric_hashes, dim_hashes)) {
      errs.Append(err);
      continue;
    }
    family->mutable_metric()->Add(std::move(dto));
  }
  return GatherResult{normalizeMetricFamilies(families), errs.MaybeUnwrap()};
}

}  // namespace velmora
