/*
 * Checks the figures of processes and of the host in two ways. The ProcTree tests write small
 * files into a temporary directory, use it as the mount point and compare values and exact error
 * texts, so a change of wording fails here too. The ProcSelf tests read the real /proc and compare
 * with what system calls report. Since the readers open their files anew on each call, a test can
 * rewrite one file between cases and read again.
 */
#include "kernstat/kernstat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace kernstat {
namespace {

// A small proc tree in a fresh temporary directory, removed afterwards.
class ProcTree : public ::testing::Test {
 protected:
  // Makes the parent directories first, so writing "42/stat" also creates the pid directory that
  // NewProc looks for. A failed ASSERT returns from this function only: the test is marked as
  // failed, but its body goes on.
  void Write(const std::string& rel, const std::string& text) {
    ASSERT_FALSE(platform::MkdirAll(platform::DirName(Path(rel))));
    ASSERT_FALSE(platform::WriteFile(Path(rel), text));
  }
  std::string Path(const std::string& rel) const { return dir_.Join(rel); }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded by EXPECT
  // and an empty FS is handed back. The message is streamed only on failure, so error() is not
  // called on a good result.
  FS MustFS() {
    Result<FS> f = NewFS(root_);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f.value_or(FS());
  }
  // Something must have been written under <root>/<pid> before this call.
  Proc MustProc(int64_t pid) {
    Result<Proc> p = MustFS().NewProc(pid);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.value_or(Proc{});
  }

  // Has to stay above root_, which is initialised from it: members are initialised in the order of
  // their declaration.
  platform::TestTempDir dir_;
  const std::string root_ = dir_.path();
};

// A stat line of a process named "comm" with every field distinct, so that a field read into the wrong
// member shows.
std::string StatLine(const std::string& comm) {
  // ProcStat ends at 1981, the resident pages; the rest of the line has no member. The value right
  // behind it is 2^64 - 1, which does not fit an int64_t.
  return "26231 (" + comm +
         ") R 5392 7446 5392 34835 7446 4218880 32533 309516 26 82 1677 44 158 99 20 0 1 0 82375 "
         "56274944 1981 18446744073709551615 4194304 6294284 140736914091744 140736914087944 "
         "139965136429984 0 0 0 0 0 0 0 17 5 0 0 0 0 0 6393328 6396396 6406144 140736914093252 "
         "140736914093279 140736914093279 140736914096107 0\n";
}

TEST_F(ProcTree, NewFSNeedsAnExistingDirectory) {
  EXPECT_TRUE(NewFS(root_).has_value());

  Result<FS> missing = NewFS(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not read " + Path("nope") + ": stat " + Path("nope") + ": No such file or directory");
  // The errno has to survive the wrapping, so that callers can tell a missing path from other
  // failures.
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);

  // A regular file passes Stat and is turned away by the is_dir check, which has a message of its
  // own.
  Write("file", "x");
  Result<FS> file = NewFS(Path("file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "mount point " + Path("file") + " is not a directory");
}

TEST_F(ProcTree, PathJoinsAndCleans) {
  // Under the rooted mount point a ".." removes the element before it. The default-made FS gives
  // relative paths, where a ".." with nothing left to remove is kept, and where no parts at all
  // give "" but "a/.." gives ".".
  FS f = MustFS();
  struct Case {
    std::string got, want;
  } cases[] = {
      {f.Path(), root_},
      {f.Path("1", "stat"), root_ + "/1/stat"},
      {f.Path("a//b/", "./c"), root_ + "/a/b/c"},
      {f.Path("a", "../b"), root_ + "/b"},
      {f.Path("", "stat"), root_ + "/stat"},
      {FS().Path("stat"), "stat"},
      {FS().Path("a", "..", "..", "b"), "../b"},
      {FS().Path("..", "..", "b"), "../../b"},
      {FS().Path("a", ".."), "."},
      {FS().Path(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // The joined text is "//../proc": the empty elements are skipped and the ".." is dropped at the
  // root.
  Result<FS> root = NewFS("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Path("..", "proc"), "/proc");
}

TEST_F(ProcTree, NewProcNeedsThePidDirectory) {
  // NewProc does not read the stat file; writing it is what creates directory 42, and 43 stays
  // missing.
  Write("42/stat", StatLine("x"));
  Result<Proc> p = MustFS().NewProc(42);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PID, 42);
  EXPECT_EQ(p->fs, MustFS());

  Result<Proc> missing = MustFS().NewProc(43);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(platform::ErrnoOf(missing.error()), ENOENT);
}

TEST_F(ProcTree, StatReadsEveryField) {
  Write("26231/stat", StatLine("vim"));
  Proc p = MustProc(26231);
  Result<ProcStat> s = p.NewStat();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ProcStat want;
  want.PID = 26231;
  want.Comm = "vim";
  want.State = "R";
  want.PPID = 5392;
  want.PGRP = 7446;
  want.Session = 5392;
  want.TTY = 34835;
  want.TPGID = 7446;
  want.Flags = 4218880;
  want.MinFlt = 32533;
  want.CMinFlt = 309516;
  want.MajFlt = 26;
  want.CMajFlt = 82;
  want.UTime = 1677;
  want.STime = 44;
  want.CUTime = 158;
  want.CSTime = 99;
  want.Priority = 20;
  want.Nice = 0;
  want.NumThreads = 1;
  want.Starttime = 82375;
  want.VSize = 56274944;
  want.RSS = 1981;
  // The defaulted comparison covers the FS as well, so it must be set here. Two FS values are
  // equal when their mount points are.
  want.fs = MustFS();
  EXPECT_EQ(*s, want);
  // The expected value depends on the host: with pages of 4096 bytes it is 1981 * 4096 = 8114176.
  EXPECT_EQ(s->ResidentMemory(), 1981 * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST_F(ProcTree, StatCommandNameEndsAtTheLastParenthesis) {
  // A name may hold blanks and parentheses, so neither the first blank nor the first ')' ends it.
  // For "a) (b" the line begins "26231 (a) (b) R", and the name runs from the first '(' to the
  // last ')'.
  for (std::string comm : {"a b", "(x) (y)", "a) (b", ")", "(", "", "  two  blanks "}) {
    Write("1/stat", StatLine(comm));
    Result<ProcStat> s = MustProc(1).NewStat();
    ASSERT_TRUE(s.has_value()) << comm << ": " << s.error().message();
    EXPECT_EQ(s->Comm, comm);
    EXPECT_EQ(s->State, "R") << comm;
    // RSS is the last number that ProcStat takes from the line, so a right value here shows that
    // nothing before it was shifted.
    EXPECT_EQ(s->RSS, 1981) << comm;
  }
}

TEST_F(ProcTree, StatFormatErrors) {
  // This error quotes the whole text after the prefix, so an empty file gives the prefix alone. A
  // single blank separates two of the cases: "1 (x)" has nothing behind the name and fails here,
  // while "1 (x) " gets past this step and then runs out of fields.
  const std::string prefix = "unexpected format, couldn't extract comm: ";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"1 x) R 1", prefix + "1 x) R 1"},
      {"1 (x R 1", prefix + "1 (x R 1"},
      {"1 (x)", prefix + "1 (x)"},
      {"1 )x( R 1", prefix + "1 )x( R 1"},
      {"", prefix},
      {"1 (x) ", "unexpected EOF"},
      {"1 (x) R 1 2 3", "unexpected EOF"},
      {"1 (x) R one 2 3", "parsing \"one\": invalid syntax"},
      // Flags is unsigned.
      {"1 (x) R 1 2 3 4 5 -6", "parsing \"-6\": invalid syntax"},
      {"1 (x) R 99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    Write("1/stat", c.text);
    Result<ProcStat> s = MustProc(1).NewStat();
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message(), c.want) << c.text;
  }
}

TEST_F(ProcTree, StatOfAVanishedProcessIsTheOpenError) {
  // Only status is written, so directory 7 exists and NewProc succeeds. The missing stat file
  // shows up in NewStat, just as when a process ends between the two calls.
  Write("7/status", "");
  Result<ProcStat> s = MustProc(7).NewStat();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open " + Path("7/stat") + ": No such file or directory");
}

TEST_F(ProcTree, StartTimeAddsTheBootTime) {
  std::string line = StatLine("x");
  // A start of 250 ticks is 250 / 100 = 2.5 seconds, and with a boot time of 1000 the result is
  // 1002.5; the half shows that the division is not an integer one. The blanks in the search make
  // it match a whole field, and 7 is the length of " 82375 " with them.
  line.replace(line.find(" 82375 "), 7, " 250 ");
  Write("1/stat", line);
  Write("stat", "cpu  1 2 3\nbtime 1000\nprocesses 5\n");
  Result<ProcStat> s = MustProc(1).NewStat();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Result<double> start = s->StartTime();
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_DOUBLE_EQ(*start, 1002.5);

  // s was read before this write. StartTime reads the boot time again on each call, so the same
  // ProcStat now gives an error.
  Write("stat", "cpu  1 2 3\n");
  start = s->StartTime();
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message(), "couldn't parse " + Path("stat") + ", missing btime");
}

TEST_F(ProcTree, BootTime) {
  // A btime line must hold exactly one value: "btime" and "btime 1 2" both fail with the whole
  // line quoted, while a lone value that is no number is quoted by itself. Blanks around the value
  // and a "\r" at the end do no harm.
  struct Case {
    std::string text;
    int64_t want;  // when err is empty
    std::string err;
  } cases[] = {
      {"cpu  1 2\nbtime 1500000000\n", 1500000000, ""},
      // Past 2038, and with a missing final newline.
      {"btime 4102444800", 4102444800, ""},
      {"btime\t 12 \r\n", 12, ""},
      {"cpu 1\n", 0, "couldn't parse " + Path("stat") + ", missing btime"},
      {"", 0, "couldn't parse " + Path("stat") + ", missing btime"},
      {"btime 1 2\n", 0, "couldn't parse " + Path("stat") + " line btime 1 2"},
      {"btime\n", 0, "couldn't parse " + Path("stat") + " line btime"},
      {"btime abc\n", 0, "couldn't parse abc: parsing \"abc\": invalid syntax"},
      // Only the first btime line counts.
      {"btime 5\nbtime 6\n", 5, ""},
  };
  for (const Case& c : cases) {
    Write("stat", c.text);
    Result<Stat> s = MustFS().NewStat();
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
      EXPECT_EQ(s->BootTime, c.want) << c.text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().message(), c.err) << c.text;
    }
  }
}

TEST_F(ProcTree, BootTimeAfterALineLongerThanAnyLineBuffer) {
  // The line grows to at least 300 * 1024 = 307200 bytes and btime stands behind it, so a reader
  // that cuts long lines or gives up on them would miss the value.
  std::string intr = "intr";
  while (intr.size() < 300 * 1024) intr += " 1234567";
  Write("stat", "cpu  1 2 3\n" + intr + "\nctxt 99\nbtime 1700000000\n");
  Result<Stat> s = MustFS().NewStat();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->BootTime, 1700000000);
}

TEST_F(ProcTree, BootTimeWithoutAStatFile) {
  // Nothing was written, so the mount point is there but its stat file is not.
  Result<Stat> s = MustFS().NewStat();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(platform::ErrnoOf(s.error()), ENOENT);
}

// The names hold single blanks themselves, so the columns are told apart by wider gaps. The two
// priority rows have no unit, and a row without one must still be read.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max file size             unlimited            unlimited            bytes     \n"
    "Max data size             unlimited            unlimited            bytes     \n"
    "Max stack size            8388608              unlimited            bytes     \n"
    "Max core file size        0                    unlimited            bytes     \n"
    "Max resident set          unlimited            unlimited            bytes     \n"
    "Max processes             62898                62898                processes \n"
    "Max open files            1024                 4096                 files     \n"
    "Max locked memory         65536                65536                bytes     \n"
    "Max address space         unlimited            unlimited            bytes     \n"
    "Max file locks            unlimited            unlimited            locks     \n"
    "Max pending signals       62898                62898                signals   \n"
    "Max msgqueue size         819200               819200               bytes     \n"
    "Max nice priority         0                    0                    \n"
    "Max realtime priority     0                    0                    \n"
    "Max realtime timeout      unlimited            unlimited            us        \n";

TEST_F(ProcTree, LimitsReadsTheSoftLimits) {
  Write("1/limits", kLimits);
  Result<ProcLimits> l = MustProc(1).NewLimits();
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // The values follow the member order of ProcLimits, which is also the row order of kLimits; -1
  // stands for "unlimited". If members are reordered, this list has to change with them.
  ProcLimits want{-1, -1, -1, 8388608, 0, -1, 62898, 1024, 65536, -1, -1, 62898, 819200, 0, 0, -1};
  EXPECT_EQ(*l, want);
}

TEST_F(ProcTree, LimitsValues) {
  const std::string file = Path("1/limits");
  // With single blanks throughout, "Max open files 1024 4096 files" does not split into columns
  // and is an error, as are a row that stops after its soft limit and an empty line.
  // 9223372036854775807 is the largest int64_t, and one more is reported as out of range instead
  // of wrapping.
  struct Case {
    std::string row;
    int64_t want;  // OpenFiles, when err is empty
    std::string err;
  } cases[] = {
      {"Max open files            unlimited            unlimited            files     ", -1, ""},
      // 2^31 and more are ordinary limits (2 GiB of address space, say): read as 64-bit.
      {"Max open files            2147483648           4294967296           files     ", 2147483648, ""},
      {"Max open files            9223372036854775807  unlimited            files     ", INT64_MAX, ""},
      {"Max open files            9223372036854775808  unlimited            files     ", 0,
       "couldn't parse value 9223372036854775808: parsing \"9223372036854775808\": value out of range"},
      {"Max open files            lots                 4096                 files     ", 0,
       "couldn't parse value lots: parsing \"lots\": invalid syntax"},
      {"Max open files 1024 4096 files", 0,
       "couldn't parse " + file + " line Max open files 1024 4096 files"},
      {"Max open files            1024", 0,
       "couldn't parse " + file + " line Max open files            1024"},
      {"", 0, "couldn't parse " + file + " line "},
      // Names the table does not know are passed over, whatever their value.
      {"Max wishes                lots                 lots                 wishes    ", 1024, ""},
  };
  for (const Case& c : cases) {
    // The row comes after the full table, which already sets the open files to 1024. A second row
    // of that name therefore has to win over the first, and an unknown name has to leave 1024 in
    // place.
    Write("1/limits", std::string(kLimits) + c.row + "\n");
    Result<ProcLimits> l = MustProc(1).NewLimits();
    if (c.err.empty()) {
      ASSERT_TRUE(l.has_value()) << c.row << ": " << l.error().message();
      EXPECT_EQ(l->OpenFiles, c.want) << c.row;
    } else {
      ASSERT_FALSE(l.has_value()) << c.row;
      EXPECT_EQ(l.error().message(), c.err) << c.row;
    }
  }
}

TEST_F(ProcTree, LimitsWithoutAFile) {
  // Serves only to create directory 1, so that NewProc succeeds and the error comes from
  // NewLimits.
  Write("1/stat", "");
  Result<ProcLimits> l = MustProc(1).NewLimits();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "open " + Path("1/limits") + ": No such file or directory");
}

TEST_F(ProcTree, FileDescriptorsLenCountsEntries) {
  // Empty regular files stand in for descriptors, as only the number of entries is compared.
  for (const char* fd : {"0", "1", "2"}) Write(std::string("5/fd/") + fd, "");
  Result<int64_t> n = MustProc(5).FileDescriptorsLen();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3);

  // An fd directory without entries counts as 0, whereas a missing one, as for process 7 below, is
  // an error.
  ASSERT_FALSE(platform::MkdirAll(Path("6/fd")));
  n = MustProc(6).FileDescriptorsLen();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);

  Write("7/stat", "");
  n = MustProc(7).FileDescriptorsLen();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "open " + Path("7/fd") + ": No such file or directory");
}

TEST_F(ProcTree, StatusReadsItsFiguresAndLeavesTheRestZero) {
  // Figures in kB are turned into bytes, so 2048 kB is expected as 2097152. The Name and SigQ
  // lines have no member and are passed over.
  Write("3/status", "Name:\tx\nVmData:\t    2048 kB\nVmStk:\t 132 kB\nThreads:\t7\nSigQ:\t0/1\n");
  Result<ProcStatus> st = MustProc(3).NewStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*st, (ProcStatus{.Threads = 7, .VmData = 2048 * 1024, .VmStk = 132 * 1024}));

  // Only the unit kB scales a figure, so "1 MB" is expected as a plain 1. "many" and the absent
  // VmData both leave 0, and neither makes the call fail.
  Write("4/status", "Threads:\tmany\nVmStk:\t1 MB\n");  // not numbers, or another unit
  st = MustProc(4).NewStatus();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*st, (ProcStatus{.Threads = 0, .VmData = 0, .VmStk = 1}));

  // The directory exists without a status file, and unlike a bad line that is an error.
  ASSERT_FALSE(platform::MkdirAll(Path("5")));
  st = MustProc(5).NewStatus();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + Path("5/status") + ": No such file or directory");
}

// The readers on the real /proc of this process, against what the system calls say.
TEST(ProcSelf, ReadsThisProcess) {
  // Uses the default mount point, so the test needs a /proc that shows this process under the pid
  // getpid returns.
  Result<Proc> p = NewProc(::getpid());
  ASSERT_TRUE(p.has_value()) << p.error().message();

  Result<ProcStat> s = p->NewStat();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->PID, ::getpid());
  EXPECT_EQ(s->PPID, ::getppid());
  EXPECT_FALSE(s->Comm.empty());
  EXPECT_GE(s->NumThreads, 1);
  EXPECT_GT(s->VSize, 0);
  EXPECT_GT(s->ResidentMemory(), 0);

  Result<double> start = s->StartTime();
  ASSERT_TRUE(start.has_value()) << start.error().message();
  // Taken after the start time was read and in whole seconds, hence the one second of slack above.
  // The lower bound expects a test process less than a day old; a start time without the boot time
  // added would fall far below it.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 24 * 3600);

  Result<ProcLimits> l = p->NewLimits();
  ASSERT_TRUE(l.has_value()) << l.error().message();
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // rlim_cur is the soft limit, and RLIM_INFINITY matches the -1 that ProcLimits uses for
  // "unlimited".
  EXPECT_EQ(l->OpenFiles, rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_cur));

  // This count and the later one both include the descriptor that reads the directory, so it
  // cancels out and /dev/null alone makes the difference of 1.
  Result<int64_t> before = p->FileDescriptorsLen();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<int64_t> after = p->FileDescriptorsLen();
  ::close(fd);
  // Checked once fd is closed, so a failed assertion here does not leave it open for later tests.
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *before + 1);

  Result<Stat> host = NewStat();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_GT(host->BootTime, 0);
  EXPECT_LE(host->BootTime, static_cast<int64_t>(now));
}

// The descriptors open in this process, found without listing any directory.
int64_t openDescriptors() {
  struct rlimit rl;
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The scan stops at 2^20 = 1048576 numbers, because an unlimited or huge soft limit would not
  // fit the int or would take far too long. A descriptor above the bound would not be counted.
  const int limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20) ? 1 << 20 : int(rl.rlim_cur);
  int64_t n = 0;
  // F_GETFD changes nothing and fails with -1 on a number that is not open, so each step adds 1 or
  // 0.
  for (int fd = 0; fd < limit; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Only the one descriptor that reads the fd directory shows beside the process's own, however many
// are open.
TEST(ProcSelf, FileDescriptorsLenShowsOnlyTheReadingDescriptor) {
  Result<Proc> p = NewProc(::getpid());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::vector<int> opened;
  // extra is a total and not an increment: opened grows to 0, 1 and then 5 descriptors, so the
  // last round opens four more.
  for (int extra : {0, 1, 5}) {
    while (opened.size() < size_t(extra)) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Counted while nothing is reading the fd directory, which is why one more is expected from
    // FileDescriptorsLen.
    const int64_t open = openDescriptors();
    Result<int64_t> n = p->FileDescriptorsLen();
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, open + 1) << extra << " extra descriptors";
  }
  for (int fd : opened) ::close(fd);
}

}  // namespace
}  // namespace kernstat
