/*
 * Runs three randomised or table-driven scenarios against tombstones. The first walks a chunk of
 * 1000 samples through deletedIterator and compares each delivered sample with a simple model of
 * what should survive. The second sends random interval lists through writeTombstoneFile and
 * readTombstones and compares snapshots, and the third checks what Intervals::add returns.
 */
#include "quildra/tombstones.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"
#include "quildra/chunks/xor.h"

namespace quildra {

void TestDeletedIterator(runner::T* t) {
  struct sample {
    int64_t t;
    double v;
  };
  auto chk = chunks::NewXORChunk();
  auto app = chk->Appender();
  require::True(t, app.has_value());
  std::vector<sample> act(1000);
  for (int64_t i = 0; i < 1000; i++) {
    // Timestamps equal indexes, so the model's i is both the position in act and the expected
    // time.
    act[i] = {i, runner::rnd::Float64()};
    require::NoError(t, (*app)->Append(act[i].t, act[i].v));
  }

  struct {
    Intervals r;
  } cases[] = {
      {{{1, 20}}},
      {{{1, 10}, {12, 20}, {21, 23}, {25, 30}}},
      {{{1, 10}, {12, 20}, {20, 30}}},
      {{{1, 10}, {12, 23}, {25, 30}}},
      {{{1, 23}, {12, 20}, {25, 30}}},
      {{{1, 23}, {12, 20}, {25, 3000}}},
      {{{0, 2000}}},
      {{{500, 2000}}},
      {{{0, 200}}},
      {{{1000, 20000}}},
  };
  for (const auto& c : cases) {
    int64_t i = -1;
    Intervals ranges = c.r;
    // The index of the next sample that the iterator must deliver: one on, past every interval that
    // holds it (each used once).
    auto advance = [&] {
      // For {1,10}, {12,20}, {20,30}, the second call goes from 0 to 1 and on to 11. The third
      // goes to 12, then 21, which the last interval holds too, so it ends at 31.
      i++;
      for (size_t j = 0; j < ranges.size();) {
        if (ranges[j].inBounds(i)) {
          i = ranges[j].Maxt + 1;
          // j stays put, because the erase moves the next interval into this slot.
          ranges.erase(ranges.begin() + static_cast<ptrdiff_t>(j));
        } else {
          j++;
        }
      }
    };

    deletedIterator it(chk->Iterator(), c.r);
    while (it.Next()) {
      advance();
      require::True(t, i < 1000);
      auto [ts, v] = it.At();
      require::Equal(t, act[i].t, ts);
      require::Equal(t, act[i].v, v);
    }
    // One more step must leave the chunk, which catches an iterator that stops while samples are
    // still due.
    advance();
    require::True(t, i >= 1000);
    require::NoError(t, it.Err());
  }
}

void TestWriteAndReadbackTombStones(runner::T* t) {
  std::string tmpdir = t->TempDir("test");

  uint64_t ref = 0;
  memTombstones::map m;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (int i = 0; i < 100; i++) {
    // The added 1 keeps refs strictly rising, so no round overwrites an earlier entry.
    ref += static_cast<uint64_t>(runner::rnd::Int63n(10)) + 1;
    int64_t numRanges = runner::rnd::Int63n(5) + 1;
    Intervals dranges;
    int64_t mint = runner::rnd::Int63n(now);
    for (int64_t j = 0; j < numRanges; j++) {
      // Ranges can overlap: {100,600} followed by {300,700} is stored as {100,700}. Building
      // through add gives the merged form that reading produces, so the snapshots can match.
      dranges.add(Interval{mint, mint + runner::rnd::Int63n(1000)});
      mint += runner::rnd::Int63n(1000) + 1;
    }
    m[ref] = dranges;
  }
  memTombstones stones(m);

  require::NoError(t, writeTombstoneFile(tmpdir, stones));

  auto restr = readTombstones(tmpdir);
  require::NoError(t, restr.has_value() ? Error() : restr.error());
  require::Equal(t, stones.snapshot(), (*restr)->snapshot());
}

void TestAddingNewIntervals(runner::T* t) {
  struct {
    Intervals exist;
    Interval new_;
    Intervals exp;
  } cases[] = {
      {{}, {1, 2}, {{1, 2}}},
      {{{1, 2}}, {1, 2}, {{1, 2}}},
      {{{1, 4}, {6, 6}}, {5, 6}, {{1, 6}}},
      {{{1, 10}, {12, 20}, {25, 30}}, {21, 23}, {{1, 10}, {12, 23}, {25, 30}}},
      {{{1, 2}, {3, 5}, {7, 7}}, {6, 7}, {{1, 2}, {3, 7}}},
      {{{1, 10}, {12, 20}, {25, 30}}, {21, 25}, {{1, 10}, {12, 30}}},
      {{{1, 10}, {12, 20}, {25, 30}}, {18, 23}, {{1, 10}, {12, 23}, {25, 30}}},
      {{{1, 10}, {12, 20}, {25, 30}}, {9, 23}, {{1, 23}, {25, 30}}},
      {{{1, 10}, {12, 20}, {25, 30}}, {9, 230}, {{1, 230}}},
      {{{5, 10}, {12, 20}, {25, 30}}, {1, 4}, {{1, 10}, {12, 20}, {25, 30}}},
      {{{5, 10}, {12, 20}, {25, 30}}, {11, 14}, {{5, 20}, {25, 30}}},
  };
  for (const auto& c : cases) {
    Intervals got = c.exist;
    // Only neighbours of the new interval are merged: adding {6,7} to {1,2}, {3,5}, {7,7} gives
    // {3,7} but leaves {1,2} apart, although it touches 3.
    require::Equal(t, c.exp, got.add(c.new_));
  }
}

}  // namespace quildra
