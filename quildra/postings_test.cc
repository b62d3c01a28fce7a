/*
 * Checks postings iterators, their intersections and merges, and the in-memory index, mostly by
 * draining a result and comparing it with a literal list. Draining goes through expand, which
 * fails the test on an iterator error and returns only what lies after the current position.
 * Iterators are used up by this, so the table tests build new ones for each case. The Seek tests
 * move an iterator by hand instead, and a benchmark times a four-way intersection.
 */
#include "quildra/postings.h"

#include <cstdint>
#include <string>
#include <vector>

#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"

namespace quildra {

namespace {

using refs = std::vector<uint64_t>;

// Drains p, requiring that it ends without error.
refs expand(require::Caller t, Postings& p) {
  auto [res, err] = ExpandPostings(p);
  require::NoError(t, err);
  return res;
}

}  // namespace

void TestMemPostings_addFor(runner::T* t) {
  auto p = newMemPostings();
  p->set(allPostingsKey, {1, 2, 3, 4, 6, 7, 8});

  // 5 belongs between 4 and 6, so merely appending it would fail the comparison below.
  p->addFor(5, allPostingsKey);

  require::Equal(t, refs{1, 2, 3, 4, 5, 6, 7, 8},
                 expand(t, *p->get(allPostingsKey.Name, allPostingsKey.Value)));
}

void TestMemPostings_ensureOrder(runner::T* t) {
  auto p = newUnorderedMemPostings();
  for (int i = 0; i < 100; i++) {
    refs l(100);
    // Random values make an already ascending list of 100 practically impossible, so the check
    // below depends on ensureOrder having sorted. Equal neighbours would pass it.
    for (uint64_t& v : l) v = runner::rnd::Uint64();
    p->set(labels::Label{"a", std::to_string(i)}, std::move(l));
  }

  p->ensureOrder();

  for (const labels::Label& key : p->keys()) {
    refs l = expand(t, *p->get(key.Name, key.Value));
    for (size_t i = 1; i < l.size(); i++) {
      if (l[i] < l[i - 1]) t->Fatalf("postings list %v is not sorted", l);
    }
  }
}

void TestIntersect(runner::T* t) {
  // In the last case the second list starts lower, so 1 is found only if that side moves past 0
  // while the first stays put.
  struct {
    refs a, b, res;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {}},
      {{1, 2, 3, 4, 5}, {4, 5, 6, 7, 8}, {4, 5}},
      {{1, 2, 3, 4, 9, 10}, {1, 4, 5, 6, 7, 8, 10, 11}, {1, 4, 10}},
      {{1}, {0, 1}, {1}},
  };
  for (const auto& c : cases) {
    auto it = Intersect(newListPostings(c.a), newListPostings(c.b));
    require::Equal(t, c.res, expand(t, *it));
  }
}

void TestMultiIntersect(runner::T* t) {
  // 4 is missing from the third list only, so two agreeing inputs are not enough. In the second
  // case the short list {2} removes the 1 that the other three share.
  struct {
    std::vector<refs> p;
    refs res;
  } cases[] = {
      {{{1, 2, 3, 4, 5, 6, 1000, 1001}, {2, 4, 5, 6, 7, 8, 999, 1001}, {1, 2, 5, 6, 7, 8, 1001, 1200}},
       {2, 5, 6, 1001}},
      {{{1, 2}, {1, 2}, {1, 2}, {2}}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Postings>> ps;
    for (const refs& l : c.p) ps.push_back(newListPostings(l));
    require::Equal(t, c.res, expand(t, *Intersect(std::move(ps))));
  }
}

void TestMultiMerge(runner::T* t) {
  refs a{1, 2, 3, 4, 5, 6, 1000, 1001};
  refs b{2, 4, 5, 6, 7, 8, 999, 1001};
  refs c{1, 2, 5, 6, 7, 8, 1001, 1200};
  // A reference held by several inputs appears once, as 2 does here although all three lists have
  // it.
  refs res{1, 2, 3, 4, 5, 6, 7, 8, 999, 1000, 1001, 1200};

  auto it = Merge(newListPostings(a), newListPostings(b), newListPostings(c));
  require::Equal(t, res, expand(t, *it));
}

void TestMergedPostings(runner::T* t) {
  struct {
    refs a, b, res;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{1, 2, 3, 4, 5}, {4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4, 9, 10}, {1, 4, 5, 6, 7, 8, 10, 11}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const auto& c : cases) {
    auto it = newMergedPostings(newListPostings(c.a), newListPostings(c.b));
    require::Equal(t, c.res, expand(t, *it));
  }
}

void TestMergedPostingsSeek(runner::T* t) {
  struct {
    refs a, b;
    uint64_t seek;
    bool success;
    refs res;
  } cases[] = {
      {{2, 3, 4, 5}, {6, 7, 8, 9, 10}, 1, true, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 2, true, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{1, 2, 3, 4, 5}, {4, 5, 6, 7, 8}, 9, false, {}},
      {{1, 2, 3, 4, 9, 10}, {1, 4, 5, 6, 7, 8, 10, 11}, 10, true, {10, 11}},
  };
  for (const auto& c : cases) {
    auto p = newMergedPostings(newListPostings(c.a), newListPostings(c.b));

    require::Equal(t, c.success, p->Seek(c.seek));
    if (c.success) {
      // A successful Seek already stands on its match and expand continues behind it, so At must
      // be read first. In the last case both inputs hold 10: At gives 10 and the drain gives only
      // 11.
      refs got{p->At()};
      refs rest = expand(t, *p);
      got.insert(got.end(), rest.begin(), rest.end());
      require::Equal(t, c.res, got);
    }
  }
}

void TestBigEndian(runner::T* t) {
  constexpr int num = 1000;
  std::vector<uint32_t> ls(num);
  ls[0] = 2;
  // Each gap is 2 to 26, so the list is strictly ascending and ls[i] + 1 is never an entry. That
  // is why seeking ls[600] + 1 must land on ls[601].
  for (int i = 1; i < num; i++) ls[i] = ls[i - 1] + static_cast<uint32_t>(runner::rnd::Int63n(25)) + 2;

  std::vector<uint8_t> beLst(num * 4);
  for (int i = 0; i < num; i++) {
    // Four bytes per entry, most significant first: 300 becomes 0, 0, 1, 44.
    beLst[4 * i] = static_cast<uint8_t>(ls[i] >> 24);
    beLst[4 * i + 1] = static_cast<uint8_t>(ls[i] >> 16);
    beLst[4 * i + 2] = static_cast<uint8_t>(ls[i] >> 8);
    beLst[4 * i + 3] = static_cast<uint8_t>(ls[i]);
  }

  t->Run("Iteration", [&](runner::T* t) {
    auto bep = newBigEndianPostings(beLst);
    for (int i = 0; i < num; i++) {
      require::True(t, bep->Next());
      require::Equal(t, uint64_t{ls[i]}, bep->At());
    }
    require::False(t, bep->Next());
    require::NoError(t, bep->Err());
  });

  t->Run("Seek", [&](runner::T* t) {
    struct {
      uint64_t seek;
      uint32_t val;
      bool found;
    } table[] = {
        {ls[0] - 1u, ls[0], true},       {ls[4], ls[4], true},          {ls[500] - 1u, ls[500], true},
        {ls[600] + 1u, ls[601], true},   {ls[600] + 1u, ls[601], true}, {ls[600] + 1u, ls[601], true},
        {ls[0], ls[601], true},          {ls[600], ls[601], true},      {ls[999], ls[999], true},
        {ls[999] + 10u, ls[999], false},
    };
    // One iterator serves all rows, so their order matters. Once it stands on ls[601], seeking
    // ls[0] or ls[600] succeeds without moving back. The last row runs past the end: Seek returns
    // false, yet At still reports ls[999] and Err stays clear.
    auto bep = newBigEndianPostings(beLst);
    for (const auto& v : table) {
      require::Equal(t, v.found, bep->Seek(v.seek));
      require::Equal(t, uint64_t{v.val}, bep->At());
      require::NoError(t, bep->Err());
    }
  });
}

void TestIntersectWithMerge(runner::T* t) {
  // The merged postings is sought to 30 while both of its inputs already stand at 30.
  refs a{21, 22, 23, 24, 25, 30};
  // Of the merged references 10, 15, 20, 26 and 30, only 30 is also in a.
  refs b1{10, 20, 30};
  refs b2{15, 26, 30};

  auto p = Intersect(newListPostings(a), newMergedPostings(newListPostings(b1), newListPostings(b2)));

  require::Equal(t, refs{30}, expand(t, *p));
}

void BenchmarkIntersect(runner::B* b) {
  refs a, bs, c, d;
  for (uint64_t i = 0; i < 10000000; i += 2) a.push_back(i);
  for (uint64_t i = 5000000; i < 5000100; i += 4) bs.push_back(i);
  for (uint64_t i = 5090000; i < 5090600; i += 4) bs.push_back(i);
  for (uint64_t i = 4990000; i < 5100000; i++) c.push_back(i);
  for (uint64_t i = 4000000; i < 6000000; i++) d.push_back(i);

  // Keeps the building of the four lists, millions of references, out of the measured time.
  b->ResetTimer();
  for (int64_t i = 0; i < b->N; i++) {
    auto p = Intersect(newListPostings(a), newListPostings(bs), newListPostings(c), newListPostings(d));
    auto [res, err] = ExpandPostings(*p);
    if (err) b->Fatal(err);
  }
}

}  // namespace quildra
