// The scenarios and benchmarks of the runner's tables.
//
// Each is declared weak: a scenario file that is not built leaves its entry null, and the runner
// reports that entry as skipped ("not built yet").
#pragma once

#include "quildra/_test/support/handle.h"

namespace quildra {

void TestDeletedIterator(runner::T* t) __attribute__((weak));
void TestSplitByRange(runner::T* t) __attribute__((weak));
void TestNoPanicFor0Tombstones(runner::T* t) __attribute__((weak));
void TestLeveledCompactor_plan(runner::T* t) __attribute__((weak));
void TestDataAvailableOnlyAfterCommit(runner::T* t) __attribute__((weak));
void TestDataNotAvailableAfterRollback(runner::T* t) __attribute__((weak));
void TestDBAppenderAddRef(runner::T* t) __attribute__((weak));
void TestDeleteSimple(runner::T* t) __attribute__((weak));
void TestAmendDatapointCausesError(runner::T* t) __attribute__((weak));
void TestDuplicateNaNDatapointNoAmendError(runner::T* t) __attribute__((weak));
void TestNonDuplicateNaNDatapointsCausesAmendError(runner::T* t) __attribute__((weak));
void TestSkippingInvalidValuesInSameTxn(runner::T* t) __attribute__((weak));
void TestDB_Snapshot(runner::T* t) __attribute__((weak));
void TestDB_e2e(runner::T* t) __attribute__((weak));
void TestHead_ReadWAL(runner::T* t) __attribute__((weak));
void TestHead_Truncate(runner::T* t) __attribute__((weak));
void TestMemSeries_truncateChunks(runner::T* t) __attribute__((weak));
void TestHeadDeleteSimple(runner::T* t) __attribute__((weak));
void TestComputeChunkEndTime(runner::T* t) __attribute__((weak));
void TestIndexRW_Create_Open(runner::T* t) __attribute__((weak));
void TestIndexRW_Postings(runner::T* t) __attribute__((weak));
void TestPersistence_index_e2e(runner::T* t) __attribute__((weak));
void TestMemPostings_addFor(runner::T* t) __attribute__((weak));
void TestMemPostings_ensureOrder(runner::T* t) __attribute__((weak));
void TestIntersect(runner::T* t) __attribute__((weak));
void TestMultiIntersect(runner::T* t) __attribute__((weak));
void TestMultiMerge(runner::T* t) __attribute__((weak));
void TestMergedPostings(runner::T* t) __attribute__((weak));
void TestMergedPostingsSeek(runner::T* t) __attribute__((weak));
void TestBigEndian(runner::T* t) __attribute__((weak));
void TestIntersectWithMerge(runner::T* t) __attribute__((weak));
void TestMergedSeriesSet(runner::T* t) __attribute__((weak));
void TestBlockQuerier(runner::T* t) __attribute__((weak));
void TestBlockQuerierDelete(runner::T* t) __attribute__((weak));
void TestBaseChunkSeries(runner::T* t) __attribute__((weak));
void TestSeriesIterator(runner::T* t) __attribute__((weak));
void TestChunkSeriesIterator_DoubleSeek(runner::T* t) __attribute__((weak));
void TestChunkSeriesIterator_SeekInCurrentChunk(runner::T* t) __attribute__((weak));
void TestChunkSeriesIterator_NextWithMinTime(runner::T* t) __attribute__((weak));
void TestPopulatedCSReturnsValidChunkSlice(runner::T* t) __attribute__((weak));
void TestWriteAndReadbackTombStones(runner::T* t) __attribute__((weak));
void TestAddingNewIntervals(runner::T* t) __attribute__((weak));
void TestSegmentWAL_enqueue(runner::T* t) __attribute__((weak));
void TestSegmentWAL_Open(runner::T* t) __attribute__((weak));
void TestSegmentWAL_cut(runner::T* t) __attribute__((weak));
void TestSegmentWAL_Log_Restore(runner::T* t) __attribute__((weak));
void TestWALRestoreCorrupted(runner::T* t) __attribute__((weak));

void BenchmarkCreateSeries(runner::B* b) __attribute__((weak));
void BenchmarkIntersect(runner::B* b) __attribute__((weak));
void BenchmarkMergedSeriesSet(runner::B* b) __attribute__((weak));

}  // namespace quildra
