#include "quildra/postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quildra {
namespace {

using refs = std::vector<uint64_t>;

refs drain(Postings& p) {
  auto [res, err] = ExpandPostings(p);
  EXPECT_FALSE(err) << err.message();
  return res;
}

std::vector<uint8_t> bigEndian(const refs& l) {
  std::vector<uint8_t> b;
  for (uint64_t v : l) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  return b;
}

// The kinds of postings that Seek is defined for, each built over the same ascending list.
struct kind {
  const char* name;
  std::unique_ptr<Postings> (*make)(const refs& l, std::vector<uint8_t>& scratch);
};
const kind kinds[] = {
    {"list", [](const refs& l, std::vector<uint8_t>&) { return newListPostings(l); }},
    {"bigEndian",
     [](const refs& l, std::vector<uint8_t>& scratch) {
       scratch = bigEndian(l);
       return newBigEndianPostings(scratch);
     }},
    {"merged", [](const refs& l,
                  std::vector<uint8_t>&) { return newMergedPostings(newListPostings(l), EmptyPostings()); }},
    {"intersect",
     [](const refs& l, std::vector<uint8_t>&) {
       return newIntersectPostings(newListPostings(l), newListPostings(l));
     }},
};

// A fresh postings searches for the target: Seek(0) stands on the first reference, not on a phantom 0.
TEST(PostingsTest, FreshSeekSearches) {
  const refs l{3, 5, 9};
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    struct {
      uint64_t target;
      bool ok;
      uint64_t at;
    } cases[] = {{0, true, 3}, {3, true, 3}, {4, true, 5}, {9, true, 9}, {10, false, 0}};
    for (const auto& c : cases) {
      std::vector<uint8_t> scratch;
      auto p = k.make(l, scratch);
      ASSERT_EQ(c.ok, p->Seek(c.target)) << c.target;
      if (c.ok) {
        EXPECT_EQ(c.at, p->At()) << c.target;
      }
    }
  }
}

// Once exhausted, a postings stays exhausted: no later Seek revives the reference it stood on.
TEST(PostingsTest, ExhaustedStaysExhausted) {
  const refs l{3, 5, 9};
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> scratch;
    auto p = k.make(l, scratch);
    EXPECT_TRUE(p->Seek(9));
    EXPECT_FALSE(p->Seek(10));
    EXPECT_FALSE(p->Seek(0));
    EXPECT_FALSE(p->Seek(9));
    EXPECT_FALSE(p->Next());

    auto q = k.make(l, scratch);
    EXPECT_EQ(l, drain(*q));
    EXPECT_FALSE(q->Seek(0));
  }
}

TEST(PostingsTest, SeekNeverGoesBack) {
  const refs l{1, 4, 6, 100, 1000};
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> scratch;
    auto p = k.make(l, scratch);
    ASSERT_TRUE(p->Seek(5));
    EXPECT_EQ(6u, p->At());
    EXPECT_TRUE(p->Seek(2));
    EXPECT_EQ(6u, p->At());
    EXPECT_TRUE(p->Seek(6));
    EXPECT_EQ(6u, p->At());
    EXPECT_EQ((refs{100, 1000}), drain(*p));
  }
}

// Seek's search must find the first entry at or above the target from any position in lists of every
// length (the gallop and the bisection meet at the bracket's edges).
TEST(PostingsTest, SeekFindsFirstNotLess) {
  for (size_t n = 0; n < 70; n++) {
    refs l;
    for (size_t i = 0; i < n; i++) l.push_back(3 * i + 1);
    std::vector<uint8_t> be = bigEndian(l);
    for (size_t start = 0; start <= n; start++) {
      for (uint64_t target = 0; target <= 3 * n + 2; target++) {
        auto lp = newListPostings(l);
        auto bp = newBigEndianPostings(be);
        for (size_t i = 0; i < start; i++) {
          ASSERT_TRUE(lp->Next());
          ASSERT_TRUE(bp->Next());
        }
        auto want = std::lower_bound(l.begin() + start, l.end(), target);
        if (start > 0 && l[start - 1] >= target) want = l.begin() + start - 1;  // no going back
        bool ok = want != l.end();
        ASSERT_EQ(ok, lp->Seek(target)) << n << " " << start << " " << target;
        ASSERT_EQ(ok, bp->Seek(target)) << n << " " << start << " " << target;
        if (ok) {
          EXPECT_EQ(*want, lp->At());
          EXPECT_EQ(*want, bp->At());
          refs rest(want + 1, l.end());
          EXPECT_EQ(rest, drain(*lp));
          EXPECT_EQ(rest, drain(*bp));
        }
      }
    }
  }
}

TEST(PostingsTest, BigEndianTargetAbove32BitsExhausts) {
  std::vector<uint8_t> be = bigEndian({1, 0xFFFFFFFF});
  auto fresh = newBigEndianPostings(be);
  EXPECT_FALSE(fresh->Seek(uint64_t{1} << 32 | 1));  // its low 32 bits (1) must not match entry 1

  auto p = newBigEndianPostings(be);
  ASSERT_TRUE(p->Seek(0xFFFFFFFF));
  EXPECT_EQ(0xFFFFFFFFu, p->At());
  EXPECT_FALSE(p->Seek(uint64_t{1} << 32));
  EXPECT_EQ(0xFFFFFFFFu, p->At());
  EXPECT_FALSE(p->Next());
}

TEST(PostingsTest, BigEndianIgnoresTrailingPartialEntry) {
  for (size_t extra = 0; extra < 4; extra++) {
    std::vector<uint8_t> be = bigEndian({7, 8});
    be.insert(be.end(), extra, 0xFF);
    auto p = newBigEndianPostings(be);
    EXPECT_EQ((refs{7, 8}), drain(*p)) << extra;
    auto q = newBigEndianPostings(be);
    EXPECT_FALSE(q->Seek(9)) << extra;
  }
}

TEST(PostingsTest, SingleInputIsReturnedItself) {
  refs l{1, 2};
  auto p = newListPostings(l);
  Postings* raw = p.get();
  EXPECT_EQ(raw, Intersect(std::move(p)).get());
  auto q = newListPostings(l);
  raw = q.get();
  EXPECT_EQ(raw, Merge(std::move(q)).get());
}

TEST(PostingsTest, NoInputIsEmpty) {
  std::unique_ptr<Postings> ps[] = {Intersect(std::vector<std::unique_ptr<Postings>>{}),
                                    Merge(std::vector<std::unique_ptr<Postings>>{})};
  for (auto& p : ps) {
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(p->Next());
    EXPECT_FALSE(p->Seek(0));
    EXPECT_FALSE(p->Err());
  }
}

// Combinators report the first error of a, else of b, and stop.
TEST(PostingsTest, ErrorsPropagate) {
  const Error ea = Error::New("a failed"), eb = Error::New("b failed");
  refs l{1, 2, 3};
  struct {
    const char* name;
    std::unique_ptr<Postings> p;
    Error want;
  } cases[] = {
      {"intersect a", newIntersectPostings(ErrPostings(ea), newListPostings(l)), ea},
      {"intersect b", newIntersectPostings(newListPostings(l), ErrPostings(eb)), eb},
      {"intersect both", newIntersectPostings(ErrPostings(ea), ErrPostings(eb)), ea},
      {"merge a", newMergedPostings(ErrPostings(ea), EmptyPostings()), ea},
      {"merge both", newMergedPostings(ErrPostings(ea), ErrPostings(eb)), ea},
      {"nested", Intersect(newListPostings(l), Merge(newListPostings(l), ErrPostings(eb))), eb},
  };
  for (auto& c : cases) {
    auto [res, err] = ExpandPostings(*c.p);
    EXPECT_EQ(c.want, err) << c.name;
  }
  // The merge still yields what its healthy side holds; the error travels beside it.
  auto m = newMergedPostings(newListPostings(l), ErrPostings(eb));
  auto [res, err] = ExpandPostings(*m);
  EXPECT_EQ(l, res);
  EXPECT_EQ(eb, err);
}

// Intersect and Merge against set algebra on lists of several shapes and counts.
TEST(PostingsTest, CombinatorsMatchSetAlgebra) {
  const std::vector<refs> inputs = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {0, 2, 4, 6, 8, 10, 12},
      {0, 3, 6, 9, 12},
      {6, 12, 18},
      {12},
      {},
  };
  for (size_t n = 1; n <= inputs.size(); n++) {
    std::vector<std::unique_ptr<Postings>> is, ms;
    refs inter = inputs[0], uni;
    for (size_t i = 0; i < n; i++) {
      is.push_back(newListPostings(inputs[i]));
      ms.push_back(newListPostings(inputs[i]));
      refs next;
      std::set_intersection(inter.begin(), inter.end(), inputs[i].begin(), inputs[i].end(),
                            std::back_inserter(next));
      inter = next;
      next.clear();
      std::set_union(uni.begin(), uni.end(), inputs[i].begin(), inputs[i].end(), std::back_inserter(next));
      uni = next;
    }
    EXPECT_EQ(inter, drain(*Intersect(std::move(is)))) << n;
    EXPECT_EQ(uni, drain(*Merge(std::move(ms)))) << n;
  }
}

// The intersection benchmark's input: four large lists, none starting at 0, whose intersection is exactly
// the short second list (no phantom reference 0 from a fresh Seek, nothing lost at the run's seam).
TEST(PostingsTest, LargeIntersectionNarrowsToTheSecondList) {
  auto steps = [](uint64_t from, uint64_t to, uint64_t step) {
    refs r;
    for (uint64_t i = from; i < to; i += step) r.push_back(i);
    return r;
  };
  refs second = steps(5000000, 5000100, 4);
  const refs tail = steps(5090000, 5090600, 4);
  second.insert(second.end(), tail.begin(), tail.end());
  const refs first = steps(0, 10000000, 2), third = steps(4990000, 5100000, 1),
             fourth = steps(4000000, 6000000, 1);
  ASSERT_EQ(175u, second.size());
  EXPECT_EQ(second, drain(*Intersect(newListPostings(first), newListPostings(second), newListPostings(third),
                                     newListPostings(fourth))));
}

TEST(PostingsTest, ListPostingsOwnsMovedList) {
  auto p = newListPostings(refs{4, 5, 6});  // the temporary is moved in, not borrowed
  EXPECT_EQ((refs{4, 5, 6}), drain(*p));
}

TEST(MemPostingsTest, GetAndAdd) {
  auto p = newMemPostings();
  p->add(2, labels::FromStrings("a", "1", "b", "1"));
  p->add(1, labels::FromStrings("a", "1"));
  p->add(3, labels::FromStrings("b", "1"));

  EXPECT_EQ((refs{1, 2}), drain(*p->get("a", "1")));
  EXPECT_EQ((refs{2, 3}), drain(*p->get("b", "1")));
  EXPECT_EQ((refs{1, 2, 3}), drain(*p->get("", "")));
  EXPECT_EQ(refs{}, drain(*p->get("a", "2")));
  EXPECT_EQ(refs{}, drain(*p->get("c", "1")));
  std::vector<labels::Label> keys = p->keys();
  std::sort(keys.begin(), keys.end(), [](auto& x, auto& y) { return x.Name + x.Value < y.Name + y.Value; });
  EXPECT_EQ((std::vector<labels::Label>{{"", ""}, {"a", "1"}, {"b", "1"}}), keys);
}

TEST(MemPostingsTest, UnorderedAppendsUntilEnsureOrder) {
  auto p = newUnorderedMemPostings();
  for (uint64_t id : {5, 3, 9, 1}) p->add(id, labels::FromStrings("a", "1"));
  EXPECT_EQ((refs{5, 3, 9, 1}), drain(*p->get("a", "1")));

  p->ensureOrder();
  EXPECT_EQ((refs{1, 3, 5, 9}), drain(*p->get("a", "1")));
  p->addFor(4, {"a", "1"});
  p->addFor(0, {"a", "1"});
  EXPECT_EQ((refs{0, 1, 3, 4, 5, 9}), drain(*p->get("a", "1")));
}

// A postings handed out by get is a snapshot: later inserts, growth and sorting never show through it.
TEST(MemPostingsTest, GetIsStableSnapshot) {
  auto p = newUnorderedMemPostings();
  for (uint64_t id : {9, 7, 8}) p->addFor(id, {"a", "1"});
  auto before = p->get("a", "1");
  ASSERT_TRUE(before->Next());  // started, so the snapshot is consumed from a live list

  p->ensureOrder();
  for (uint64_t id = 100; id < 1000; id++) p->addFor(id, {"a", "1"});  // forces reallocations
  p->addFor(0, {"a", "1"});                                            // moves elements back
  auto after = p->get("a", "1");

  EXPECT_EQ(9u, before->At());
  EXPECT_EQ((refs{7, 8}), drain(*before));
  refs all = drain(*after);
  ASSERT_EQ(904u, all.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(0u, all.front());
}

TEST(MemPostingsTest, EnsureOrderSortsManyListsAndIsIdempotent) {
  auto p = newUnorderedMemPostings();
  for (uint64_t id = 2000; id-- > 0;) p->add(id, labels::FromStrings("mod", std::to_string(id % 37)));
  p->ensureOrder();
  p->ensureOrder();
  for (const labels::Label& k : p->keys()) {
    refs l = drain(*p->get(k.Name, k.Value));
    EXPECT_TRUE(std::is_sorted(l.begin(), l.end())) << k.Name << "=" << k.Value;
  }
  EXPECT_EQ(2000u, drain(*p->get("", "")).size());
}

// Readers take and drain postings while writers add out of order and in order; every snapshot must
// be ascending and as long as the list was when it was taken. Run under TSan.
TEST(MemPostingsTest, ConcurrentAddAndGet) {
  auto p = newMemPostings();
  constexpr uint64_t kPerWriter = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!stop.load()) {
        refs l = drain(*p->get("", ""));
        if (!std::is_sorted(l.begin(), l.end()) || l.size() < last) failures++;
        last = l.size();
        drain(*p->get("w", "0"));
      }
    });
  }
  {
    std::vector<std::jthread> writers;
    for (uint64_t w = 0; w < 2; w++) {
      writers.emplace_back([&, w] {
        // Writer 0 adds ascending ids; writer 1 descending ones, which move elements back.
        for (uint64_t i = 0; i < kPerWriter; i++) {
          uint64_t id = w == 0 ? 2 * i : 2 * (kPerWriter - i) + 1;
          p->add(id, labels::FromStrings("w", std::to_string(w)));
        }
      });
    }
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(0, failures.load());
  refs all = drain(*p->get("", ""));
  EXPECT_EQ(2 * kPerWriter, all.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(MemPostingsTest, ConcurrentGetDuringEnsureOrder) {
  auto p = newUnorderedMemPostings();
  for (uint64_t id = 5000; id-- > 0;) p->add(id, labels::FromStrings("a", std::to_string(id % 7)));
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop.load()) drain(*p->get("", ""));
  });
  p->ensureOrder();
  stop = true;
  reader.join();
  refs all = drain(*p->get("", ""));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(5000u, all.size());
}

// deleteRefs cleans the lists it is given and only those, drops the ones left empty and keeps what is
// added while it runs: between a batch's cleaning and its swap, one list grows past its capacity into
// a new one each time (so it is cleaned again, at last under the lock) and another takes an entry in
// place, while a reader drains them. Run under TSan.
TEST(MemPostingsTest, DeleteRefsKeepsWhatIsAddedMeanwhile) {
  constexpr uint64_t kSeries = 2000;  // several batches of lists
  auto p = newMemPostings();
  absl::flat_hash_set<uint64_t> deleted;
  std::vector<labels::Label> keys{allPostingsKey, {"mod", "0"}, {"mod", "1"}, {"mod", "2"}};
  for (uint64_t id = 1; id <= kSeries; id++) {
    p->add(id, labels::FromStrings("mod", std::to_string(id % 3), "own", std::to_string(id)));
    if (id % 2 == 0) {
      deleted.insert(id);
      keys.push_back({"own", std::to_string(id)});
    }
  }
  p->addFor(2, {"other", "x"});  // holds a deleted reference, but is not among the keys

  std::map<std::string, refs> added;
  uint64_t next = kSeries + 1;
  int calls = 0;
  p->onBatchCleaned = [&] {
    calls++;
    const size_t n = drain(*p->get("mod", "1")).size();
    for (size_t i = 0; i <= n; i++) {
      p->add(next, labels::FromStrings("mod", "1"));
      added["1"].push_back(next++);
    }
    p->add(next, labels::FromStrings("mod", "2"));
    added["2"].push_back(next++);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::jthread reader([&] {
    while (!stop.load()) {
      for (const char* v : {"1", "2"}) {
        refs l = drain(*p->get("mod", v));
        if (std::adjacent_find(l.begin(), l.end(), std::greater_equal<uint64_t>()) != l.end()) failures++;
      }
    }
  });
  p->deleteRefs(deleted, keys);
  stop = true;
  reader.join();
  p->onBatchCleaned = nullptr;
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(calls, 1);

  std::map<std::string, refs> want;
  refs all;
  for (uint64_t id = 1; id <= kSeries; id += 2) {
    want[std::to_string(id % 3)].push_back(id);
    all.push_back(id);
  }
  for (const auto& [v, ids] : added) {
    want[v].insert(want[v].end(), ids.begin(), ids.end());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, drain(*p->get("", "")));
  for (const char* v : {"0", "1", "2"}) EXPECT_EQ(want[v], drain(*p->get("mod", v))) << "mod=" << v;
  EXPECT_EQ(refs{2}, drain(*p->get("other", "x")));
  EXPECT_EQ(refs{}, drain(*p->get("own", "2")));
  EXPECT_EQ(refs{3}, drain(*p->get("own", "3")));
  // The emptied lists are gone: the pairs left are "", mod=0..2, other=x and own=<odd>.
  EXPECT_EQ(p->keys().size(), 5 + kSeries / 2);
}

TEST(StringsetTest, SliceAndString) {
  stringset s;
  EXPECT_EQ("", s.String());
  for (const char* v : {"b", "", "a", "b", "\xff"}) s.set(v);
  EXPECT_EQ((std::vector<std::string>{"", "a", "b", "\xff"}), s.slice());
  EXPECT_EQ(",a,b,\xff", s.String());
}

}  // namespace
}  // namespace quildra
