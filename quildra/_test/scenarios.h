// The scenarios and benchmarks of the runner's tables. Each must be defined in a scenario file of the
// runner: a missing one fails the link.
#pragma once

#include "quildra/_test/support/handle.h"

namespace quildra {

// The signature has to match the fn member of the Scenario rows in main.cc, which store the
// address of these functions. A new scenario needs three things: a declaration here, a definition,
// and a row in that table. Without the row it compiles and links but does not run. The
// declarations stand in the same order as the rows, which makes the two lists easy to compare.
void TestDeletedIterator(runner::T* t);
void TestSplitByRange(runner::T* t);
void TestNoPanicFor0Tombstones(runner::T* t);
void TestLeveledCompactor_plan(runner::T* t);
void TestDataAvailableOnlyAfterCommit(runner::T* t);
void TestDataNotAvailableAfterRollback(runner::T* t);
void TestDBAppenderAddRef(runner::T* t);
void TestDeleteSimple(runner::T* t);
void TestAmendDatapointCausesError(runner::T* t);
void TestDuplicateNaNDatapointNoAmendError(runner::T* t);
void TestNonDuplicateNaNDatapointsCausesAmendError(runner::T* t);
void TestSkippingInvalidValuesInSameTxn(runner::T* t);
void TestDB_Snapshot(runner::T* t);
void TestDB_e2e(runner::T* t);
void TestHead_ReadWAL(runner::T* t);
void TestHead_Truncate(runner::T* t);
void TestMemSeries_truncateChunks(runner::T* t);
void TestHeadDeleteSimple(runner::T* t);
void TestComputeChunkEndTime(runner::T* t);
void TestIndexRW_Create_Open(runner::T* t);
void TestIndexRW_Postings(runner::T* t);
void TestPersistence_index_e2e(runner::T* t);
void TestMemPostings_addFor(runner::T* t);
void TestMemPostings_ensureOrder(runner::T* t);
void TestIntersect(runner::T* t);
void TestMultiIntersect(runner::T* t);
void TestMultiMerge(runner::T* t);
void TestMergedPostings(runner::T* t);
void TestMergedPostingsSeek(runner::T* t);
void TestBigEndian(runner::T* t);
void TestIntersectWithMerge(runner::T* t);
void TestMergedSeriesSet(runner::T* t);
void TestBlockQuerier(runner::T* t);
void TestBlockQuerierDelete(runner::T* t);
void TestBaseChunkSeries(runner::T* t);
void TestSeriesIterator(runner::T* t);
void TestChunkSeriesIterator_DoubleSeek(runner::T* t);
void TestChunkSeriesIterator_SeekInCurrentChunk(runner::T* t);
void TestChunkSeriesIterator_NextWithMinTime(runner::T* t);
void TestPopulatedCSReturnsValidChunkSlice(runner::T* t);
void TestWriteAndReadbackTombStones(runner::T* t);
void TestAddingNewIntervals(runner::T* t);
void TestSegmentWAL_enqueue(runner::T* t);
void TestSegmentWAL_Open(runner::T* t);
void TestSegmentWAL_cut(runner::T* t);
void TestSegmentWAL_Log_Restore(runner::T* t);
void TestWALRestoreCorrupted(runner::T* t);

// Benchmarks take a runner::B and have their own table in main.cc, which registers them only when
// a benchmark filter is given. They return nothing; main learns of a failure by asking
// runner::B::AnyFailed after the run.
void BenchmarkCreateSeries(runner::B* b);
void BenchmarkIntersect(runner::B* b);
void BenchmarkMergedSeriesSet(runner::B* b);

}  // namespace quildra
