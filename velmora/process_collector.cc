/*
 * The constructor builds six descriptors and tries the proc file system once; fs_ stays empty if
 * that fails, and Collect then sends nothing. Otherwise each collection asks pidFn_ for a process,
 * opens it and makes up to three independent reads, turning each result into constant metrics. The
 * public factories differ in how they supply the pid and mount point, and all end in
 * NewProcessCollectorAt.
 */
#include "velmora/process_collector.h"

#include <optional>
#include <string>
#include <utility>

#include "kernstat/kernstat.h"
#include "velmora/desc.h"
#include "velmora/value.h"

namespace velmora {

namespace {

class processCollector final : public Collector {
 public:
  processCollector(PIDFn pidFn, std::string_view ns, std::string_view mountPoint)
      : pidFn_(std::move(pidFn)),
        cpuTotal_(
            newDesc(ns, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
        openFDs_(newDesc(ns, "process_open_fds", "Number of open file descriptors.")),
        maxFDs_(newDesc(ns, "process_max_fds", "Maximum number of open file descriptors.")),
        vsize_(newDesc(ns, "process_virtual_memory_bytes", "Virtual memory size in bytes.")),
        rss_(newDesc(ns, "process_resident_memory_bytes", "Resident memory size in bytes.")),
        startTime_(newDesc(ns, "process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.")) {
    // Collection is decided once: a host whose statistics cannot be read now is taken to have no /proc.
    platform::Result<kernstat::FS> fs = kernstat::NewFS(mountPoint);
    // Opening the mount point is not enough: the host statistics must be readable too. fs_ is
    // written only here, so later collections read it without a lock.
    if (fs && fs->NewStat()) fs_ = std::move(*fs);
  }

  void Describe(DescQueue& out) const override {
    // Goes through pointers because an initializer list of DescPtr would copy each shared pointer
    // twice, once into the list and once into Send.
    for (const DescPtr* d : {&cpuTotal_, &openFDs_, &maxFDs_, &vsize_, &rss_, &startTime_}) out.Send(*d);
  }

  void Collect(MetricQueue& out) const override {
    if (fs_) processCollect(out);
  }

 private:
  static DescPtr newDesc(std::string_view ns, std::string_view name, std::string help) {
    return NewDesc(BuildFQName(ns, "", name), std::move(help), {}, {});
  }

  // Sends in the order of the reads, which differs from the order in Describe. Without a pid or a
  // process there is nothing to report, so it returns silently; after that, a failed read skips
  // just its own block.
  void processCollect(MetricQueue& out) const {
    platform::Result<int64_t> pid = pidFn_();
    if (!pid) return;
    platform::Result<kernstat::Proc> p = fs_->NewProc(*pid);
    if (!p) return;

    if (platform::Result<kernstat::ProcStat> stat = p->NewStat()) {
      // Both times are in clock ticks. At 100 ticks per second, 150 user and 51 system ticks give
      // 201 / 100 = 2.01 seconds; the casts keep the fraction.
      const uint64_t ticks = stat->UTime + stat->STime;
      out.Send(MustNewConstMetric(cpuTotal_, CounterValue,
                                  static_cast<double>(ticks) / static_cast<double>(kernstat::UserHZ)));
      out.Send(MustNewConstMetric(vsize_, GaugeValue, static_cast<double>(stat->VSize)));
      out.Send(MustNewConstMetric(rss_, GaugeValue, static_cast<double>(stat->ResidentMemory())));
      // The start time can fail although the process's stat was read, so it has its own check and
      // the three metrics above are still sent.
      if (platform::Result<double> start = stat->StartTime()) {
        out.Send(MustNewConstMetric(startTime_, GaugeValue, *start));
      }
    }
    if (platform::Result<int64_t> fds = p->FileDescriptorsLen()) {
      out.Send(MustNewConstMetric(openFDs_, GaugeValue, static_cast<double>(*fds)));
    }
    if (platform::Result<kernstat::ProcLimits> limits = p->NewLimits()) {
      out.Send(MustNewConstMetric(maxFDs_, GaugeValue, static_cast<double>(limits->OpenFiles)));
    }
  }

  const PIDFn pidFn_;
  const DescPtr cpuTotal_, openFDs_, maxFDs_, vsize_, rss_, startTime_;
  // Set only when the collector collects.
  std::optional<kernstat::FS> fs_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(int64_t pid, std::string_view ns) {
  // The pid is captured by value, so the same process is asked for at every collection.
  return NewProcessCollectorPIDFn([pid]() -> platform::Result<int64_t> { return pid; }, ns);
}

std::shared_ptr<Collector> NewProcessCollectorPIDFn(PIDFn pidFn, std::string_view ns) {
  return internal::NewProcessCollectorAt(std::move(pidFn), ns, kernstat::DefaultMountPoint);
}

namespace internal {
std::shared_ptr<Collector> NewProcessCollectorAt(PIDFn pidFn, std::string_view ns,
                                                 std::string_view mountPoint) {
  return std::make_shared<processCollector>(std::move(pidFn), ns, mountPoint);
}
}  // namespace internal

}  // namespace velmora
