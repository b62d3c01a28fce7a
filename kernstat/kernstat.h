// Process and kernel statistics read from a Linux-style proc file system: a process's stat line, its
// resource limits and its open file descriptors, and the host's boot time.
//
// Every reader opens its file anew on each call and returns an error value on any failure; nothing is
// cached and nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kernstat {

using platform::Error;
using platform::Result;

// Where the proc file system is mounted unless told otherwise.
inline constexpr std::string_view DefaultMountPoint = "/proc";

// Clock ticks per second of the times in a process's stat line.
inline constexpr int64_t UserHZ = 100;

struct Proc;
struct ProcStat;
struct ProcLimits;
struct ProcStatus;
struct Stat;

// A mounted proc file system, named by its mount point. A default-made FS has an empty mount point and
// names paths relative to the working directory.
class FS {
 public:
  FS() = default;

  const std::string& MountPoint() const { return mount_; }

  // The mount point and the parts joined with '/' and cleaned lexically ("a//b/../c" is "a/c").
  template <typename... Parts>
  std::string Path(const Parts&... parts) const {
    return join({std::string_view(parts)...});
  }

  // The process with the given id: the directory <mount>/<pid> must exist.
  Result<Proc> NewProc(int64_t pid) const;

  // The host's statistics from <mount>/stat (its boot time).
  Result<Stat> NewStat() const;

  friend bool operator==(const FS&, const FS&) = default;

 private:
  friend Result<FS> NewFS(std::string_view mount_point);
  explicit FS(std::string mount) : mount_(std::move(mount)) {}
  std::string join(std::initializer_list<std::string_view> parts) const;

  std::string mount_;
};

// An FS for the given mount point, which must exist and be a directory. Errors: "could not read %s: %s"
// when the path cannot be examined, "mount point %s is not a directory".
Result<FS> NewFS(std::string_view mount_point);

// One process of an FS.
struct Proc {
  int64_t PID = 0;
  FS fs;

  // The process's stat line (<mount>/<pid>/stat).
  Result<ProcStat> NewStat() const;
  // The soft limits of the process (<mount>/<pid>/limits).
  Result<ProcLimits> NewLimits() const;
  // How many entries the process's fd directory holds.
  Result<int64_t> FileDescriptorsLen() const;
  // A few figures of the process's status file (<mount>/<pid>/status).
  Result<ProcStatus> NewStatus() const;
};

// NewProc of the default FS (which must exist).
Result<Proc> NewProc(int64_t pid);

// The fields of a process's stat line. Times are in clock ticks (UserHZ per second); VSize is in bytes
// and RSS in pages.
struct ProcStat {
  int64_t PID = 0;
  std::string Comm;
  std::string State;
  int64_t PPID = 0;
  int64_t PGRP = 0;
  int64_t Session = 0;
  int64_t TTY = 0;
  int64_t TPGID = 0;
  uint64_t Flags = 0;
  uint64_t MinFlt = 0;
  uint64_t CMinFlt = 0;
  uint64_t MajFlt = 0;
  uint64_t CMajFlt = 0;
  uint64_t UTime = 0;
  uint64_t STime = 0;
  uint64_t CUTime = 0;
  uint64_t CSTime = 0;
  int64_t Priority = 0;
  int64_t Nice = 0;
  int64_t NumThreads = 0;
  uint64_t Starttime = 0;
  int64_t VSize = 0;
  int64_t RSS = 0;
  FS fs;

  // RSS in bytes: the resident pages times the host's page size.
  int64_t ResidentMemory() const;
  // The start time in seconds since the epoch: Starttime / UserHZ + the boot time read from fs.
  Result<double> StartTime() const;

  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

// The soft limits of a process; -1 stands for "unlimited".
struct ProcLimits {
  int64_t CPUTime = 0;
  int64_t FileSize = 0;
  int64_t DataSize = 0;
  int64_t StackSize = 0;
  int64_t CoreFileSize = 0;
  int64_t ResidentSet = 0;
  int64_t Processes = 0;
  int64_t OpenFiles = 0;
  int64_t LockedMemory = 0;
  int64_t AddressSpace = 0;
  int64_t FileLocks = 0;
  int64_t PendingSignals = 0;
  int64_t MsqqueueSize = 0;
  int64_t NicePriority = 0;
  int64_t RealtimePriority = 0;
  int64_t RealtimeTimeout = 0;

  friend bool operator==(const ProcLimits&, const ProcLimits&) = default;
};

// The figures of a process's status file that the runtime statistics use. A line that is missing
// or does not parse leaves its figure 0.
struct ProcStatus {
  uint64_t Threads = 0;  // "Threads": the threads of the process
  uint64_t VmData = 0;   // "VmData", in bytes: private data
  uint64_t VmStk = 0;    // "VmStk", in bytes: the main thread's stack

  friend bool operator==(const ProcStatus&, const ProcStatus&) = default;
};

// The host's statistics.
struct Stat {
  // Seconds since the epoch.
  int64_t BootTime = 0;

  friend bool operator==(const Stat&, const Stat&) = default;
};

// NewStat of the default FS (which must exist).
Result<Stat> NewStat();

}  // namespace kernstat
