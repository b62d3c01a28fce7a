/*
 * Runs a small write, sync and rename workload, or plain writes, under an armed fault plan and
 * checks which call failed, with what error, and what the counters say. The plan and its counters
 * are process-wide, so a test arms it around the workload, disarms it, and guards the disarming
 * with a scope object. An Error converts to true when it holds a failure, so EXPECT_FALSE on a
 * call means it succeeded.
 */
#include "platform/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace platform {
namespace {

// Disarms on every way out of a test, including the early return of a failed ASSERT; a plan left
// armed would hit the next test in the process.
struct FaultDisarm {
  ~FaultDisarm() { DisarmFaults(); }
};

// Makes three countable calls in a fixed order: write is 1, sync is 2, rename is 3. The tests' nth
// values rely on it.
Error writeSyncRename(const std::string& dir) {
  Result<File> f = File::Open(JoinPath(dir, "a"), O_WRONLY | O_CREAT | O_TRUNC);
  if (!f) return f.error();
  if (Error err = f->Write(std::string_view("abcdefgh"))) return err;
  if (Error err = f->Sync()) return err;
  if (Error err = f->Close()) return err;
  return Rename(JoinPath(dir, "a"), JoinPath(dir, "b"));
}

TEST(Fault, CountsOnlyTheArmedOps) {
  FaultDisarm disarm;
  TestTempDir d;
  // The sync between the two is outside the mask, so the count is 2, not 3; nth 0 lets both
  // succeed.
  ArmFaults({kFaultWrite | kFaultRename, 0, ENOSPC});
  EXPECT_FALSE(writeSyncRename(d.path()));
  EXPECT_EQ(FaultCalls(), 2);
  EXPECT_EQ(FaultsInjected(), 0);
  DisarmFaults();
  EXPECT_FALSE(writeSyncRename(d.path()));
  EXPECT_EQ(FaultCalls(), 2) << "disarmed calls are not counted";
}

TEST(Fault, FailsTheNthCallWithItsErrno) {
  FaultDisarm disarm;
  struct tc {
    FaultPlan plan;
    std::string want;  // the start of the error's text
  };
  // The last case counts syncs alone, so the sync is call 1 there although a write came before it.
  for (const tc& c : {tc{{kFaultAll, 1, ENOSPC}, "write "}, tc{{kFaultAll, 2, EIO}, "sync "},
                      tc{{kFaultAll, 3, ENOSPC}, "rename "}, tc{{kFaultSync, 1, EIO}, "sync "}}) {
    TestTempDir d;
    ArmFaults(c.plan);
    Error err = writeSyncRename(d.path());
    DisarmFaults();
    ASSERT_TRUE(err) << c.want;
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    EXPECT_EQ(ErrnoOf(err), c.plan.err) << err.message();
    EXPECT_EQ(FaultsInjected(), 1);
  }
}

TEST(Fault, OneShotThenStickyFailures) {
  FaultDisarm disarm;
  TestTempDir d;
  Result<File> f = File::Open(d.Join("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(f.has_value());
  // Whether each of four writes fails when the second is armed: a one-shot fault fails one call, a
  // full disk stays full.
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "one-shot");
    ArmFaults({kFaultWrite, 2, ENOSPC, sticky});
    std::vector<bool> failed;
    for (int i = 0; i < 4; i++) failed.push_back(bool(f->Write(std::string_view("x"))));
    // With sticky set, writes 2, 3 and 4 fail, hence 3 injected faults instead of 1.
    EXPECT_EQ(failed, (std::vector<bool>{false, true, sticky, sticky}));
    EXPECT_EQ(FaultsInjected(), sticky ? 3 : 1);
    EXPECT_STREQ(FirstInjectedFault(), "write");
  }
}

TEST(Fault, TornWriteLeavesHalfTheBytes) {
  FaultDisarm disarm;
  TestTempDir d;
  Result<File> f = File::Open(d.Join("f"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(f.has_value());
  // Half of 8 bytes is 4, so "abcd" reaches the file although Write reports failure.
  ArmFaults({kFaultWrite, 1, ENOSPC, false, /*torn=*/true});
  EXPECT_TRUE(f->Write(std::string_view("abcdefgh")));
  DisarmFaults();
  ASSERT_FALSE(f->Close());
  Result<std::string> got = ReadFile(d.Join("f"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "abcd");
}

}  // namespace
}  // namespace platform
