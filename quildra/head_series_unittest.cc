// The series store's table by identifier: what a collection unlinks stays readable for the appenders
// open at the time, and is freed after them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quildra/errors.h"
#include "quildra/head.h"

namespace quildra {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::unique_ptr<Head> newHead(int64_t chunkRange) {
  auto h = NewHead(nullptr, nullptr, nullptr, chunkRange);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return h ? std::move(*h) : nullptr;
}

// Creates n series (labels "s"=prefix+i) with one sample at t in one commit; gives their references.
std::vector<uint64_t> createSeries(Head& h, const std::string& prefix, int n, int64_t t) {
  std::vector<uint64_t> refs;
  auto app = h.Appender();
  for (int i = 0; i < n; i++) {
    auto ref = app->Add(labels::FromStrings("s", prefix + std::to_string(i)), t, 1);
    EXPECT_TRUE(ref.has_value()) << ref.error().message();
    if (ref) refs.push_back(*ref);
  }
  EXPECT_FALSE(app->Commit());
  return refs;
}

size_t storedSeries(Head& h) {
  size_t n = 0;
  for (const seriesHashmap& m : h.series.hashes) {
    for (const auto& [hash, list] : m.m) n += list.size();
  }
  return n;
}

TEST(SeriesStore, ACollectedSeriesOutlivesTheAppendersOpenWhenItWasDropped) {
  auto h = newHead(1000);
  const uint64_t ref = createSeries(*h, "a", 1, 0).front();
  std::weak_ptr<memSeries> weak = h->series.getByID(ref);
  ASSERT_FALSE(weak.expired());

  auto older = h->Appender();
  ASSERT_TRUE(older->Add(labels::FromStrings("s", "other"), 500, 1).has_value());
  h->Truncate(2000);  // drops the series: its only chunk ends at 0
  EXPECT_EQ(h->series.getByID(ref), nullptr);
  auto newer = h->Appender();  // opened after the collection: it cannot have read the series
  EXPECT_FALSE(weak.expired()) << "freed while an appender open before the collection may read it";

  // Both find the series gone, and neither crashes on it.
  EXPECT_EQ(platform::Cause(older->AddFast(ref, 2500, 1)), ErrNotFound);
  EXPECT_EQ(platform::Cause(newer->AddFast(ref, 2500, 1)), ErrNotFound);
  EXPECT_FALSE(older->Rollback());
  EXPECT_TRUE(weak.expired()) << "kept after every appender that could read it finished";
  EXPECT_FALSE(newer->Rollback());
}

// Many generations of series, each collected in full: the heap stays flat, so neither series nor
// table pages (8 bytes an identifier ever handed out, were they kept) are left behind, even with an
// appender open across each collection.
TEST(SeriesStore, GenerationsOfCollectedSeriesLeaveNothingBehind) {
  const int kGenerations = kSanitized ? 30 : 300;
  constexpr int kPerGeneration = 5000;  // more than a table page each
  auto h = newHead(1000);
  size_t base = 0;
  for (int g = 0; g < kGenerations; g++) {
    const int64_t t = int64_t{g} * 10000;
    const std::vector<uint64_t> refs = createSeries(*h, "g" + std::to_string(g) + "-", kPerGeneration, t);
    auto open = h->Appender();  // open across the collection, finished after it
    ASSERT_TRUE(open->Add(labels::FromStrings("s", "keep"), t + 9000, 1).has_value());
    h->Truncate(t + 5000);
    EXPECT_EQ(h->series.getByID(refs.front()), nullptr);
    EXPECT_EQ(h->series.getByID(refs.back()), nullptr);
    EXPECT_FALSE(open->Commit());
    if (!kSanitized && g == 20) base = mallinfo2().uordblks;
  }
  EXPECT_EQ(storedSeries(*h), 1u);  // "keep"
  if (!kSanitized) {
    const size_t end = mallinfo2().uordblks;
    // Leaking the table alone would add 8 x 5000 x 280 bytes (11 MB).
    EXPECT_LT(end, base + 2 * 1024 * 1024) << "heap grew from " << base << " to " << end;
  }
}

// Lookups by identifier (readers' and appenders') while whole table pages are collected and freed.
TEST(SeriesStore, LookupsByIdentifierRaceWithCollectionsOfWholePages) {
  const int kGenerations = kSanitized ? 6 : 40;
  constexpr int kPerGeneration = 4500;
  auto h = newHead(1000);
  std::atomic<uint64_t> highest{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rnd(r);
      while (!stop.load()) {
        const uint64_t hi = highest.load();
        if (hi == 0) continue;
        if (r == 0) {
          // An appender looks up (and holds) series that are being collected.
          auto app = h->Appender();
          for (int i = 0; i < 200; i++) {
            if (!app->AddFast(rnd() % hi + 1, std::numeric_limits<int64_t>::max() / 2, 1)) found++;
          }
          EXPECT_FALSE(app->Rollback());
        } else {
          for (int i = 0; i < 200; i++) {
            if (auto s = h->series.getByID(rnd() % hi + 1)) found += s->ref > 0;
          }
        }
      }
    });
  }
  for (int g = 0; g < kGenerations; g++) {
    const int64_t t = int64_t{g} * 10000;
    const std::vector<uint64_t> refs = createSeries(*h, "g" + std::to_string(g) + "-", kPerGeneration, t);
    highest.store(refs.back());
    h->Truncate(t + 5000);
  }
  stop = true;
  for (std::thread& r : readers) r.join();
  h->Truncate(int64_t{kGenerations} * 10000);  // what a reader held at the last collection
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(storedSeries(*h), 0u);
}

}  // namespace
}  // namespace quildra
