// The verification runner: the fixed tables of scenarios and benchmarks, handed to GoogleTest and
// Google Benchmark. Every scenario is the GoogleTest test quildra.<name>; benchmarks run only when a
// --benchmark_filter is given.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <string_view>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/handle.h"

namespace {

// One row of the scenario table. The name is what GoogleTest reports and filters on, and it is
// also passed to RunScenario.
struct Scenario {
  const char* name;
  void (*fn)(runner::T*);
};

// The same pairing for benchmarks, whose functions take a runner::B, so the compiler rejects a row
// placed in the wrong table.
struct Benchmark {
  const char* name;
  void (*fn)(runner::B*);
};

// A scenario declared in scenarios.h runs only if it has a row here. The name is a separate string
// that nothing compares with the function, so both must be changed together when a scenario is
// renamed.
const Scenario kScenarios[] = {
    {"TestDeletedIterator", quildra::TestDeletedIterator},
    {"TestSplitByRange", quildra::TestSplitByRange},
    {"TestNoPanicFor0Tombstones", quildra::TestNoPanicFor0Tombstones},
    {"TestLeveledCompactor_plan", quildra::TestLeveledCompactor_plan},
    {"TestDataAvailableOnlyAfterCommit", quildra::TestDataAvailableOnlyAfterCommit},
    {"TestDataNotAvailableAfterRollback", quildra::TestDataNotAvailableAfterRollback},
    {"TestDBAppenderAddRef", quildra::TestDBAppenderAddRef},
    {"TestDeleteSimple", quildra::TestDeleteSimple},
    {"TestAmendDatapointCausesError", quildra::TestAmendDatapointCausesError},
    {"TestDuplicateNaNDatapointNoAmendError", quildra::TestDuplicateNaNDatapointNoAmendError},
    {"TestNonDuplicateNaNDatapointsCausesAmendError", quildra::TestNonDuplicateNaNDatapointsCausesAmendError},
    {"TestSkippingInvalidValuesInSameTxn", quildra::TestSkippingInvalidValuesInSameTxn},
    {"TestDB_Snapshot", quildra::TestDB_Snapshot},
    {"TestDB_e2e", quildra::TestDB_e2e},
    {"TestHead_ReadWAL", quildra::TestHead_ReadWAL},
    {"TestHead_Truncate", quildra::TestHead_Truncate},
    {"TestMemSeries_truncateChunks", quildra::TestMemSeries_truncateChunks},
    {"TestHeadDeleteSimple", quildra::TestHeadDeleteSimple},
    {"TestComputeChunkEndTime", quildra::TestComputeChunkEndTime},
    {"TestIndexRW_Create_Open", quildra::TestIndexRW_Create_Open},
    {"TestIndexRW_Postings", quildra::TestIndexRW_Postings},
    {"TestPersistence_index_e2e", quildra::TestPersistence_index_e2e},
    {"TestMemPostings_addFor", quildra::TestMemPostings_addFor},
    {"TestMemPostings_ensureOrder", quildra::TestMemPostings_ensureOrder},
    {"TestIntersect", quildra::TestIntersect},
    {"TestMultiIntersect", quildra::TestMultiIntersect},
    {"TestMultiMerge", quildra::TestMultiMerge},
    {"TestMergedPostings", quildra::TestMergedPostings},
    {"TestMergedPostingsSeek", quildra::TestMergedPostingsSeek},
    {"TestBigEndian", quildra::TestBigEndian},
    {"TestIntersectWithMerge", quildra::TestIntersectWithMerge},
    {"TestMergedSeriesSet", quildra::TestMergedSeriesSet},
    {"TestBlockQuerier", quildra::TestBlockQuerier},
    {"TestBlockQuerierDelete", quildra::TestBlockQuerierDelete},
    {"TestBaseChunkSeries", quildra::TestBaseChunkSeries},
    {"TestSeriesIterator", quildra::TestSeriesIterator},
    {"TestChunkSeriesIterator_DoubleSeek", quildra::TestChunkSeriesIterator_DoubleSeek},
    {"TestChunkSeriesIterator_SeekInCurrentChunk", quildra::TestChunkSeriesIterator_SeekInCurrentChunk},
    {"TestChunkSeriesIterator_NextWithMinTime", quildra::TestChunkSeriesIterator_NextWithMinTime},
    {"TestPopulatedCSReturnsValidChunkSlice", quildra::TestPopulatedCSReturnsValidChunkSlice},
    {"TestWriteAndReadbackTombStones", quildra::TestWriteAndReadbackTombStones},
    {"TestAddingNewIntervals", quildra::TestAddingNewIntervals},
    {"TestSegmentWAL_enqueue", quildra::TestSegmentWAL_enqueue},
    {"TestSegmentWAL_Open", quildra::TestSegmentWAL_Open},
    {"TestSegmentWAL_cut", quildra::TestSegmentWAL_cut},
    {"TestSegmentWAL_Log_Restore", quildra::TestSegmentWAL_Log_Restore},
    {"TestWALRestoreCorrupted", quildra::TestWALRestoreCorrupted},
};

// These rows are handed to Google Benchmark near the end of main, and only when a filter was
// given.
const Benchmark kBenchmarks[] = {
    {"BenchmarkCreateSeries", quildra::BenchmarkCreateSeries},
    {"BenchmarkIntersect", quildra::BenchmarkIntersect},
    {"BenchmarkMergedSeriesSet", quildra::BenchmarkMergedSeriesSet},
};

// Adapts a table row to GoogleTest, which creates an object through the factory registered in
// main, calls TestBody and deletes the object afterwards.
class ScenarioTest : public ::testing::Test {
 public:
  explicit ScenarioTest(const Scenario& s) : s_(s) {}
  void TestBody() override { runner::RunScenario(s_.name, s_.fn); }

 private:
  // Refers to the row instead of copying it; the table has static storage and so outlives the test
  // objects.
  const Scenario& s_;
};

}  // namespace

int main(int argc, char** argv) {
  bool benchmarks = false;
  // Looks for the flag before the two libraries parse the command line, because they remove the
  // flags they recognise from argv. The prefix test accepts the flag with or without a value
  // attached.
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]).starts_with("--benchmark_filter")) benchmarks = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Runs on the argc and argv that GoogleTest has already shortened by its own flags.
  benchmark::Initialize(&argc, argv);
  // Registration has to come before RUN_ALL_TESTS. The factory captures s by reference, which
  // stays valid after the loop because s names an element of the static table, not a loop-local
  // copy.
  for (const Scenario& s : kScenarios) {
    ::testing::RegisterTest("quildra", s.name, nullptr, nullptr, __FILE__, __LINE__,
                            [&s]() -> ::testing::Test* { return new ScenarioTest(s); });
  }
  // Scenarios run first even when a benchmark filter is given; a --gtest_filter can leave them
  // out.
  int status = RUN_ALL_TESTS();
  // Benchmarks run whatever the scenarios returned, since status is not tested here.
  if (benchmarks) {
    for (const Benchmark& b : kBenchmarks) runner::B::Register(b.name, b.fn);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A failed benchmark sets the exit status to 1, but successful ones do not reset a failure
    // left by the scenarios.
    if (runner::B::AnyFailed()) status = 1;
  }
  return status;
}
