/*
 * Tests the write and read paths of the database through its own interface: samples go in through
 * an appender, become readable with its commit, and come back through the series set of a querier
 * opened over a time range. Each test opens its own database and registers the closing as a
 * cleanup, so none depends on what another stored. Results are mostly compared as maps from a
 * series' label string to its time and value pairs. Wherever a querier is closed here, the series
 * set it produced is released first, and new tests should keep that order.
 */
#include "quildra/db.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/db_support.h"
#include "quildra/_test/support/head_support.h"
#include "quildra/_test/support/query_mocks.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"

namespace quildra {

namespace {

Matchers equal(const std::string& name, const std::string& value) {
  return {labels::NewEqualMatcher(name, value)};
}

// Reduces the result of an Add to its error, with an empty Error for success, so that it fits the
// require checks. The series reference is dropped; tests that need it keep the Result itself.
Error errOf(const Result<uint64_t>& r) { return r ? Error() : r.error(); }

// The error is checked before the move because a failed result holds no querier to take. The
// caller owns the querier and closes it.
std::unique_ptr<Querier> mustQuerier(require::Caller t, DB& db, int64_t mint, int64_t maxt) {
  Result<std::unique_ptr<Querier>> q = db.Querier(mint, maxt);
  require::NoError(t, q ? Error() : q.error());
  return std::move(*q);
}

}  // namespace

// Reads the same range twice with the appender still open in between: the first querier must find
// no series at all, not a series without samples, and the second, opened after the commit, must
// find the sample.
void TestDataAvailableOnlyAfterCommit(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::FromStrings("foo", "bar"), 0, 0)));

  std::unique_ptr<Querier> querier = mustQuerier(t, *db, 0, 1);
  std::unique_ptr<SeriesSet> seriesSet = querier->Select(equal("foo", "bar"));
  require::Equal(t, seriesMap{}, readSeriesSet(t, *seriesSet));
  seriesSet.reset();
  require::NoError(t, querier->Close());

  require::NoError(t, app->Commit());

  querier = mustQuerier(t, *db, 0, 1);
  seriesSet = querier->Select(equal("foo", "bar"));
  require::Equal(t, seriesMap{{R"({foo="bar"})", {{0, 0}}}}, readSeriesSet(t, *seriesSet));
  seriesSet.reset();
  require::NoError(t, querier->Close());
}

void TestDataNotAvailableAfterRollback(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::FromStrings("foo", "bar"), 0, 0)));
  // Ends the appender without storing its sample, so the query below must not even return the
  // series that the Add named.
  require::NoError(t, app->Rollback());

  std::unique_ptr<Querier> querier = mustQuerier(t, *db, 0, 1);
  std::unique_ptr<SeriesSet> seriesSet = querier->Select(equal("foo", "bar"));
  require::Equal(t, seriesMap{}, readSeriesSet(t, *seriesSet));
  seriesSet.reset();
  require::NoError(t, querier->Close());
}

// A reference returned by Add names the series, not the appender: the one obtained through app1 is
// used again in app2 after app1 has committed, and adding the same labels there must return the
// same number.
void TestDBAppenderAddRef(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app1 = db->Appender();
  Result<uint64_t> ref = app1->Add(labels::FromStrings("a", "b"), 123, 0);
  require::NoError(t, errOf(ref));
  require::NoError(t, app1->AddFast(*ref, 124, 1));
  require::NoError(t, app1->Commit());

  std::unique_ptr<Appender> app2 = db->Appender();
  require::NoError(t, app2->AddFast(*ref, 125, 0));
  Result<uint64_t> ref2 = app2->Add(labels::FromStrings("a", "b"), 133, 1);
  require::NoError(t, errOf(ref2));
  require::True(t, *ref == *ref2);
  require::NoError(t, app2->AddFast(*ref2, 143, 2));

  // No series has this reference. The cause is unwrapped and compared by message, so context added
  // around the error does not matter. The failed call must not spoil the appender either: its
  // commit succeeds and 125, 133 and 143 are all stored.
  Error err = app2->AddFast(9999999, 1, 1);
  require::Equal(t, ErrNotFound.message(), platform::Cause(err).message());

  require::NoError(t, app2->Commit());

  std::unique_ptr<Querier> q = mustQuerier(t, *db, 0, 200);
  std::unique_ptr<SeriesSet> ss = q->Select(equal("a", "b"));
  seriesMap res = readSeriesSet(t, *ss);
  require::Equal(t, seriesMap{{R"({a="b"})", {{123, 0}, {124, 1}, {125, 0}, {133, 1}, {143, 2}}}}, res);
  ss.reset();
  require::NoError(t, q->Close());
}

void TestDeleteSimple(runner::T* t) {
  const int64_t numSamples = 10;

  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app = db->Appender();
  std::vector<sample> smpls(numSamples);
  for (int64_t i = 0; i < numSamples; i++) {
    // The timestamp equals the index, which lets the expected values be looked up later as
    // smpls[ts].
    smpls[i] = {i, runner::rnd::Float64()};
    (void)app->Add(labels::FromStrings("a", "b"), i, smpls[i].v);
  }
  require::NoError(t, app->Commit());

  struct testCase {
    Intervals intervals;
    std::vector<int64_t> remaint;
  };
  // Deleted intervals include both ends: 1 to 3 and 4 to 7 together remove seven of the ten
  // samples and leave 0, 8 and 9. An exclusive upper end would let 3 and 7 survive.
  const std::vector<testCase> cases = {
      {Intervals{{1, 3}, {4, 7}}, {0, 8, 9}},
  };

  for (const testCase& c : cases) {
    for (const Interval& r : c.intervals) {
      require::NoError(t, db->Delete(r.Mint, r.Maxt, equal("a", "b")));
    }

    std::unique_ptr<Querier> q = mustQuerier(t, *db, 0, numSamples);
    std::unique_ptr<SeriesSet> res = q->Select(equal("a", "b"));

    std::vector<sample> expSamples;
    for (int64_t ts : c.remaint) expSamples.push_back({ts, smpls[ts].v});
    // The expected side is built as a series set too, so labels, times and values are compared
    // through the same iteration as the real result.
    std::unique_ptr<SeriesSet> expss = newListSeriesSet({newSeries({{"a", "b"}}, expSamples)});

    if (c.remaint.empty()) {
      require::True(t, !res->Next());
      continue;
    }
    requireEqualSeriesSets(t, *expss, *res);
    res.reset();
    require::NoError(t, q->Close());
  }
}

// Time 0 already holds the committed value 0, so a different value at that time is refused by Add
// itself, before any commit. Conflicts inside one uncommitted batch behave differently, see
// TestSkippingInvalidValuesInSameTxn.
void TestAmendDatapointCausesError(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::Labels{}, 0, 0)), "Failed to add sample");
  require::NoError(t, app->Commit(), "Unexpected error committing appender");

  app = db->Appender();
  Result<uint64_t> r = app->Add(labels::Labels{}, 0, 1);
  require::Equal(t, ErrAmendSample, errOf(r));
  require::NoError(t, app->Rollback(), "Unexpected error rolling back appender");
}

// Writing the identical sample again is not an amendment. NaN never equals itself under ==, so
// this holds only if values are compared by their bits; a plain comparison would report
// ErrAmendSample here.
void TestDuplicateNaNDatapointNoAmendError(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000001});
  std::unique_ptr<Appender> app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::Labels{}, 0, nan)), "Failed to add sample");
  require::NoError(t, app->Commit(), "Unexpected error committing appender");

  app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::Labels{}, 0, nan)));
}

void TestNonDuplicateNaNDatapointsCausesAmendError(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  std::unique_ptr<Appender> app = db->Appender();
  // Both bit patterns in this test are NaN, with all exponent bits set and a nonzero fraction, but
  // the fractions are 1 and 2. They count as different values, so the second must be refused;
  // treating all NaNs as equal would let it through.
  require::NoError(t,
                   errOf(app->Add(labels::Labels{}, 0, std::bit_cast<double>(uint64_t{0x7ff0000000000001}))),
                   "Failed to add sample");
  require::NoError(t, app->Commit(), "Unexpected error committing appender");

  app = db->Appender();
  Result<uint64_t> r = app->Add(labels::Labels{}, 0, std::bit_cast<double>(uint64_t{0x7ff0000000000002}));
  require::Equal(t, ErrAmendSample, errOf(r));
}

// Within one transaction, a conflict with a sample still pending is not reported: Add and Commit
// both succeed, and the offending sample is left out without an error.
void TestSkippingInvalidValuesInSameTxn(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  // Append AmendedValue.
  std::unique_ptr<Appender> app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::FromStrings("a", "b"), 0, 1)));
  // Same time, other value, yet no error, since the first sample is not committed. The first one
  // wins: the query below reads 1 at time 0.
  require::NoError(t, errOf(app->Add(labels::FromStrings("a", "b"), 0, 2)));
  require::NoError(t, app->Commit());

  // Make sure the right value is stored.
  std::unique_ptr<Querier> q = mustQuerier(t, *db, 0, 10);
  std::unique_ptr<SeriesSet> ss = q->Select(equal("a", "b"));
  require::Equal(t, seriesMap{{R"({a="b"})", {{0, 1}}}}, readSeriesSet(t, *ss));
  ss.reset();
  require::NoError(t, q->Close());

  // Append Out of Order Value.
  app = db->Appender();
  require::NoError(t, errOf(app->Add(labels::FromStrings("a", "b"), 10, 3)));
  // Time 7 is newer than the committed sample at 0 and is out of order only against the pending
  // one at 10. It is dropped, leaving 0 and 10.
  require::NoError(t, errOf(app->Add(labels::FromStrings("a", "b"), 7, 5)));
  require::NoError(t, app->Commit());

  q = mustQuerier(t, *db, 0, 10);
  ss = q->Select(equal("a", "b"));
  require::Equal(t, seriesMap{{R"({a="b"})", {{0, 1}, {10, 3}}}}, readSeriesSet(t, *ss));
  ss.reset();
  require::NoError(t, q->Close());
}

void TestDB_Snapshot(runner::T* t) {
  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  // Append data.
  std::unique_ptr<Appender> app = db->Appender();
  const int64_t mint = 1414141414000;
  for (int64_t i = 0; i < 1000; i++) {
    require::NoError(t, errOf(app->Add(labels::FromStrings("foo", "bar"), mint + i, 1.0)));
  }
  require::NoError(t, app->Commit());
  // A rollback after a successful commit must return no error and undo nothing; the sum at the end
  // still counts every sample.
  require::NoError(t, app->Rollback());

  // Create snapshot.
  Result<std::string> snap = platform::MkdirTemp("", "snap");
  require::NoError(t, snap ? Error() : snap.error());
  // The closure keeps its own copy of the path, so it does not rely on the local result when it
  // runs.
  t->Cleanup([d = *snap] { platform::RemoveAll(d); });
  require::NoError(t, db->Snapshot(*snap));
  require::NoError(t, db->Close());

  // Reopen DB from snapshot.
  Result<std::unique_ptr<DB>> reopened = Open(*snap, nullptr, nullptr);
  require::NoError(t, reopened ? Error() : reopened.error());
  std::unique_ptr<DB> db2 = std::move(*reopened);

  std::unique_ptr<Querier> querier = mustQuerier(t, *db2, mint, mint + 1000);
  std::unique_ptr<SeriesSet> seriesSet = querier->Select(equal("foo", "bar"));

  double sum = 0.0;
  while (seriesSet->Next()) {
    std::shared_ptr<SeriesIterator> series = seriesSet->At()->Iterator();
    while (series->Next()) {
      sum += series->At().second;
    }
    require::NoError(t, series->Err());
  }
  require::NoError(t, seriesSet->Err());
  // Every value is 1.0, so the sum is the number of samples read back, and it is exact in a
  // double. The range reaches mint + 1000 and the last sample lies at mint + 999, so a snapshot
  // that lost one would give 999.
  require::Equal(t, 1000.0, sum);
  seriesSet.reset();
  require::NoError(t, querier->Close());
}

// Compares queries over random ranges with a model kept in memory: the same samples are stored in
// allSeries, and the matchers and time bounds are applied to that copy by hand.
void TestDB_e2e(runner::T* t) {
  const int numDatapoints = 1000;
  const int numRanges = 1000;
  const int64_t maxStep = 3;  // steps of 1 to 3 ms
  const int64_t maxTime = 3000;

  // Create 8 series with 1000 data-points of different ranges and run queries.
  const std::vector<labels::Labels> lbls = {
      labels::FromMap({{"a", "b"}, {"instance", "localhost:9090"}, {"job", "velmora"}}),
      labels::FromMap({{"a", "b"}, {"instance", "127.0.0.1:9090"}, {"job", "velmora"}}),
      labels::FromMap({{"a", "b"}, {"instance", "127.0.0.1:9090"}, {"job", "velm-k8s"}}),
      labels::FromMap({{"a", "b"}, {"instance", "localhost:9090"}, {"job", "velm-k8s"}}),
      labels::FromMap({{"a", "c"}, {"instance", "localhost:9090"}, {"job", "velmora"}}),
      labels::FromMap({{"a", "c"}, {"instance", "127.0.0.1:9090"}, {"job", "velmora"}}),
      labels::FromMap({{"a", "c"}, {"instance", "127.0.0.1:9090"}, {"job", "velm-k8s"}}),
      labels::FromMap({{"a", "c"}, {"instance", "localhost:9090"}, {"job", "velm-k8s"}}),
  };

  seriesMap allSeries;
  for (const labels::Labels& l : lbls) allSeries[l.String()] = {};

  auto [db, closeFn] = openTestDB(t, std::nullopt);
  t->Cleanup(closeFn);

  // One appender takes all 8000 samples in a single commit. Each series starts again below 300
  // although the one before it ran to at least 999, so time order has to hold within a series, not
  // across the batch.
  std::unique_ptr<Appender> app = db->Appender();
  for (const labels::Labels& l : lbls) {
    std::vector<sample> series;
    int64_t ts = runner::rnd::Int63n(300);
    for (int i = 0; i < numDatapoints; i++) {
      const double v = runner::rnd::Float64();
      series.push_back({ts, v});
      require::NoError(t, errOf(app->Add(l, ts, v)));
      // Adding 1 keeps the step from being zero, so times within a series strictly increase and
      // none is dropped as a duplicate.
      ts += runner::rnd::Int63n(maxStep) + 1;
    }
    allSeries[l.String()] = std::move(series);
  }
  require::NoError(t, app->Commit());

  // Query each selector on 1000 random time-ranges.
  const std::vector<Matchers> queries = {
      {labels::NewEqualMatcher("a", "b")},
      {labels::NewEqualMatcher("a", "b"), labels::NewEqualMatcher("job", "velm-k8s")},
      {labels::NewEqualMatcher("a", "c"), labels::NewEqualMatcher("instance", "localhost:9090"),
       labels::NewEqualMatcher("job", "velmora")},
  };

  for (const Matchers& qry : queries) {
    labels::Slice matched;
    for (const labels::Labels& ls : lbls) {
      // A series is expected only if all matchers accept it. Of the eight, the three selectors
      // pick four, two and one.
      const bool s = std::all_of(qry.begin(), qry.end(), [&](const std::shared_ptr<labels::Matcher>& m) {
        return m->Matches(ls.Get(m->Name()));
      });
      if (s) matched.push_back(ls);
    }
    std::sort(matched.begin(), matched.end(),
              [](const labels::Labels& a, const labels::Labels& b) { return labels::Compare(a, b) < 0; });

    for (int i = 0; i < numRanges; i++) {
      const int64_t mint = runner::rnd::Int63n(300);
      // The offset may be 0, so a range can be a single millisecond, and it can end before a
      // series' first sample.
      const int64_t maxt = mint + runner::rnd::Int63n(maxTime);

      seriesMap expected;
      for (const labels::Labels& m : matched) {
        std::vector<sample> smpls = boundedSamples(allSeries[m.String()], mint, maxt);
        // Series without samples in the range are left out here and again when the result is
        // collected, so the comparison does not depend on whether Select returns such a series
        // empty or not at all.
        if (!smpls.empty()) expected[m.String()] = std::move(smpls);
      }

      std::unique_ptr<Querier> q = mustQuerier(t, *db, mint, maxt);
      std::unique_ptr<SeriesSet> ss = q->Select(qry);

      seriesMap result;
      while (ss->Next()) {
        std::shared_ptr<Series> x = ss->At();
        auto [smpls, err] = expandSeriesIterator(*x->Iterator());
        require::NoError(t, err);
        if (smpls && !smpls->empty()) result[x->Labels().String()] = std::move(*smpls);
      }
      require::NoError(t, ss->Err());
      require::Equal(t, expected, result);
      ss.reset();
      require::NoError(t, q->Close());
    }
  }
}

}  // namespace quildra
