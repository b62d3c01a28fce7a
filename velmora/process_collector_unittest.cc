/*
 * The tests drive a collector directly through describe and collect, which drain a queue into
 * plain containers. The first group reports on the running test process and compares with what the
 * system calls say. The ProcessCollectorTree fixture instead points the collector at a small
 * hand-written proc tree, so exact values can be checked and single files broken or removed. The
 * last test registers a collector and goes through Gather.
 */
#include "velmora/process_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "velmora/exposition/metrics.pb.h"
#include "velmora/registry.h"

namespace velmora {
namespace {

// Describe runs on this thread before anything is received, so the capacity must exceed the number
// of descriptors or Send would block forever. Closing the queue lets the Recv loop end once it is
// drained.
std::vector<DescPtr> describe(const Collector& c) {
  DescQueue q(100);
  c.Describe(q);
  q.Close();
  std::vector<DescPtr> out;
  while (auto d = q.Recv()) out.push_back(*d);
  return out;
}

// The collected values by metric name, in the order sent; counters and gauges only.
struct Collected {
  // Keeps the order sent, which the two maps lose.
  std::vector<std::string> names;
  std::map<std::string, double> values;
  // True for a counter, false for anything else; it tells which member values was read from.
  std::map<std::string, bool> counter;
};

// Like describe, it fills the queue before draining it, so the capacity has to hold the whole
// collection. A name sent twice would appear twice in names but keep just its last value.
Collected collect(const Collector& c) {
  MetricQueue q(1000);
  c.Collect(q);
  q.Close();
  Collected out;
  while (auto m = q.Recv()) {
    exposition::Metric pb;
    EXPECT_TRUE((*m)->Write(&pb).ok());
    const std::string& name = (*m)->Desc()->fqName();
    out.names.push_back(name);
    out.counter[name] = pb.has_counter();
    out.values[name] = pb.has_counter() ? pb.counter().value() : pb.gauge().value();
  }
  return out;
}

TEST(ProcessCollector, DescribesSixMetricsWithTheNamespace) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."},
      {"process_open_fds", "Number of open file descriptors."},
      {"process_max_fds", "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes."},
      {"process_resident_memory_bytes", "Resident memory size in bytes."},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds."},
  };
  // The empty namespace must add neither a prefix nor an underscore; "app" gives names such as
  // app_process_open_fds.
  for (const std::string ns : {"", "app"}) {
    std::vector<DescPtr> descs = describe(*NewProcessCollector(::getpid(), ns));
    ASSERT_EQ(descs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(descs[i]->fqName(), ns.empty() ? want[i].first : ns + "_" + want[i].first);
      EXPECT_EQ(descs[i]->help(), want[i].second);
      EXPECT_TRUE(descs[i]->err().ok()) << descs[i]->err().message();
      EXPECT_TRUE(descs[i]->variableLabels().empty());
      EXPECT_TRUE(descs[i]->constLabelPairs().empty());
    }
  }
}

TEST(ProcessCollector, CollectsThisProcess) {
  Collected got = collect(*NewProcessCollector(::getpid(), ""));
  // The order of collection: the values from the process's stat come first, then descriptors, then
  // the limit. Describe uses another order.
  const std::vector<std::string> order = {"process_cpu_seconds_total",
                                          "process_virtual_memory_bytes",
                                          "process_resident_memory_bytes",
                                          "process_start_time_seconds",
                                          "process_open_fds",
                                          "process_max_fds"};
  ASSERT_EQ(got.names, order);
  EXPECT_TRUE(got.counter["process_cpu_seconds_total"]);
  EXPECT_FALSE(got.counter["process_open_fds"]);
  EXPECT_GE(got.values["process_cpu_seconds_total"], 0);
  EXPECT_GT(got.values["process_virtual_memory_bytes"], 0);
  EXPECT_GT(got.values["process_resident_memory_bytes"], 0);
  EXPECT_GT(got.values["process_open_fds"], 0);
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack allows for time(), which is cut to whole seconds, and for rounding in the
  // boot time. The lower limit assumes that the test process started within the last day.
  EXPECT_LE(got.values["process_start_time_seconds"], now + 1);
  EXPECT_GT(got.values["process_start_time_seconds"], now - 24 * 3600);
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // An unlimited descriptor count is reported as -1.
  EXPECT_EQ(got.values["process_max_fds"],
            rl.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(rl.rlim_cur));
}

// process_open_fds counts this process's descriptors and the one that reads its fd directory.
TEST(ProcessCollector, OpenFdsCountsOnlyTheReadingDescriptorBesideOurs) {
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Caps the scan at 1 << 20 = 1048576 descriptors, so an unlimited or huge limit neither makes
  // the loop endless nor overflows int.
  const int limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20) ? 1 << 20 : int(rl.rlim_cur);
  // Made before the count, so a descriptor that creation might leave open is counted among ours.
  std::shared_ptr<Collector> c = NewProcessCollector(::getpid(), "");
  int64_t open = 0;
  // F_GETFD fails with -1 on a number that is not open, so each comparison adds 1 for an open
  // descriptor and 0 otherwise.
  for (int fd = 0; fd < limit; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  Collected got = collect(*c);
  EXPECT_EQ(got.values["process_open_fds"], static_cast<double>(open + 1));
}

// A proc tree with one process, 7, in a fresh temporary directory.
class ProcessCollectorTree : public ::testing::Test {
 protected:
  void SetUp() override { Populate(); }

  // (Re)writes every file of the tree.
  void Populate() {
    // btime is the boot time in seconds since the epoch, to which a process's start ticks are
    // added.
    Write("stat", "cpu  1 2 3\nbtime 1000\n");
    // utime 150, stime 51, starttime 250, vsize 4096000, rss 10 pages.
    Write("7/stat",
          "7 (my (odd) name) S 1 7 7 0 -1 4194560 100 0 0 0 150 51 0 0 20 0 3 0 250 4096000 10 "
          "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
    Write("7/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            1024                 4096                 files     \n");
    // Three plain files stand for three descriptors. Reading this directory adds no entry to it,
    // so the expected count is exactly 3, without the extra one seen with the real /proc.
    for (const char* fd : {"0", "1", "2"}) Write(std::string("7/fd/") + fd, "");
  }

  void Write(const std::string& rel, const std::string& text) {
    // These calls return an error that tests true on failure, so ASSERT_FALSE means success. The
    // parent directory is made first because the file may be the first one in it.
    ASSERT_FALSE(platform::MkdirAll(platform::DirName(dir_.Join(rel))));
    ASSERT_FALSE(platform::WriteFile(dir_.Join(rel), text));
  }

  // Names process 7 unless a test passes its own function.
  std::shared_ptr<Collector> Make(PIDFn pidFn = [] { return platform::Result<int64_t>(7); }) {
    return internal::NewProcessCollectorAt(std::move(pidFn), "", root_);
  }

  platform::TestTempDir dir_;
  // Initialised from dir_, so it must be declared after it.
  const std::string root_ = dir_.path();
};

TEST_F(ProcessCollectorTree, ValuesFromTheTree) {
  Collected got = collect(*Make());
  ASSERT_EQ(got.names.size(), 6u);
  // (150 + 51) ticks / 100 per second = 2.01.
  EXPECT_DOUBLE_EQ(got.values["process_cpu_seconds_total"], 2.01);
  EXPECT_EQ(got.values["process_virtual_memory_bytes"], 4096000);
  EXPECT_EQ(got.values["process_resident_memory_bytes"], 10.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  // Boot time 1000 plus 250 ticks / 100 per second = 1002.5.
  EXPECT_DOUBLE_EQ(got.values["process_start_time_seconds"], 1002.5);
  EXPECT_EQ(got.values["process_open_fds"], 3);
  EXPECT_EQ(got.values["process_max_fds"], 1024);
}

// Each case spoils one file and lists the metrics that must remain, in the order sent. Without
// btime the start time alone is lost; a truncated 7/stat loses all four metrics drawn from it.
TEST_F(ProcessCollectorTree, AFailedReadLeavesOutOnlyItsMetrics) {
  struct Case {
    std::string file, text;
    std::vector<std::string> want;
  } cases[] = {
      {"7/limits",
       "Max open files 1024\n",
       {"process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_open_fds"}},
      {"stat",
       "cpu  1 2 3\n",
       {"process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
        "process_open_fds", "process_max_fds"}},
      {"7/stat", "7 (x)", {"process_open_fds", "process_max_fds"}},
  };
  for (const Case& c : cases) {
    // Undoes the damage of the previous case.
    Populate();
    // Created while the tree is still intact, because creation decides whether the collector
    // collects at all; the file is spoiled afterwards so that the failure falls in the collection.
    std::shared_ptr<Collector> coll = Make();
    Write(c.file, c.text);
    EXPECT_EQ(collect(*coll).names, c.want) << c.file << ": " << c.text;
  }
}

TEST_F(ProcessCollectorTree, AnUnknownProcessOrAFailingPIDFnGivesNothing) {
  // The tree has no directory for process 8, so opening it fails.
  EXPECT_TRUE(collect(*Make([] { return platform::Result<int64_t>(8); })).names.empty());
  EXPECT_TRUE(collect(*Make([] {
                return platform::Result<int64_t>(platform::Fail(platform::Error::New("no pid")));
              })).names.empty());
}

TEST_F(ProcessCollectorTree, WithoutHostStatsAtCreationItNeverCollects) {
  ASSERT_FALSE(platform::Remove(dir_.Join("stat")));
  std::shared_ptr<Collector> coll = Make();
  EXPECT_EQ(describe(*coll).size(), 6u);
  EXPECT_TRUE(collect(*coll).names.empty());
  // Restoring the file does not revive the existing collector, while a new one made from the same
  // tree collects all six metrics.
  Write("stat", "btime 1000\n");
  EXPECT_TRUE(collect(*coll).names.empty());
  EXPECT_EQ(collect(*Make()).names.size(), 6u);

  // A mount point that doesn't exist behaves the same way: six descriptors and no metrics.
  std::shared_ptr<Collector> noProc =
      internal::NewProcessCollectorAt([] { return platform::Result<int64_t>(7); }, "", dir_.Join("absent"));
  EXPECT_EQ(describe(*noProc).size(), 6u);
  EXPECT_TRUE(collect(*noProc).names.empty());
}

TEST_F(ProcessCollectorTree, GatheredThroughARegistry) {
  std::shared_ptr<Registry> reg = NewRegistry();
  ASSERT_TRUE(
      reg->Register(internal::NewProcessCollectorAt([] { return platform::Result<int64_t>(7); }, "ns", root_))
          .ok());
  GatherResult got = reg->Gather();
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  std::vector<std::string> names;
  for (const auto& f : got.families) names.push_back(f.name());
  // Gather returns the families sorted by name, not in the order sent, so the counter comes first
  // and the descriptor limit second.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ns_process_cpu_seconds_total", "ns_process_max_fds",
                                      "ns_process_open_fds", "ns_process_resident_memory_bytes",
                                      "ns_process_start_time_seconds", "ns_process_virtual_memory_bytes"}));
  EXPECT_EQ(got.families[0].type(), exposition::COUNTER);
  EXPECT_EQ(got.families[1].type(), exposition::GAUGE);
}

}  // namespace
}  // namespace velmora
