// String tuples held in memory, and the tuple order shared with the index writer.
#include "quildra/index.h"

#include <algorithm>
#include <numeric>

#include "quildra/errors.h"
#include "quildra/index_internal.h"

namespace quildra {

namespace {

// Element by element over tuples a and b of width w.
int compareTuples(const std::string* a, const std::string* b, size_t w) {
  for (size_t k = 0; k < w; k++) {
    if (int c = a[k].compare(b[k]); c != 0) return c;
  }
  return 0;
}

}  // namespace

// Leaves s in place and fills perm with tuple numbers in ascending order: with w = 2, {"b", "1",
// "a", "2"} gives {1, 0}. Equal tuples may land in either order, as std::sort is not stable.
void sortTuples(std::span<const std::string> s, size_t w, std::vector<uint32_t>* perm) {
  // Width 0 yields an empty perm instead of a division by zero.
  const size_t n = w == 0 ? 0 : s.size() / w;
  perm->resize(n);
  std::iota(perm->begin(), perm->end(), 0u);
  const std::string* base = s.data();
  std::sort(perm->begin(), perm->end(), [&](uint32_t i, uint32_t j) {
    return compareTuples(base + size_t{i} * w, base + size_t{j} * w, w) < 0;
  });
}

Result<std::unique_ptr<stringTuples>> newStringTuples(std::vector<std::string> s, int l) {
  // The sign test comes first, so the modulo never divides by zero. An empty s passes with any
  // positive l and holds no tuples.
  if (l <= 0 || s.size() % static_cast<size_t>(l) != 0) {
    return platform::Fail(platform::Wrap(errInvalidSize, "string tuple list"));
  }
  return std::unique_ptr<stringTuples>(new stringTuples(std::move(s), l));
}

Result<std::vector<std::string>> stringTuples::At(int i) const {
  if (i < 0 || i >= Len()) return platform::Fail(errInvalidSize);
  auto first = s_.begin() + static_cast<ptrdiff_t>(i) * l_;
  return std::vector<std::string>(first, first + l_);
}

// Unlike At, this does not range-check i and j; the caller keeps both within [0, Len()).
bool stringTuples::Less(int i, int j) const {
  const size_t w = static_cast<size_t>(l_);
  return compareTuples(&s_[i * w], &s_[j * w], w) < 0;
}

void stringTuples::Swap(int i, int j) {
  const size_t w = static_cast<size_t>(l_);
  for (size_t k = 0; k < w; k++) std::swap(s_[i * w + k], s_[j * w + k]);
}

void stringTuples::Sort() {
  std::vector<uint32_t> perm;
  sortTuples(s_, static_cast<size_t>(l_), &perm);
  std::vector<std::string> sorted;
  sorted.reserve(s_.size());
  for (uint32_t t : perm) {
    // Moving out of s_ works because perm names each tuple exactly once, so no string is read
    // after its move.
    for (size_t k = 0; k < static_cast<size_t>(l_); k++) sorted.push_back(std::move(s_[t * size_t(l_) + k]));
  }
  s_ = std::move(sorted);
}

}  // namespace quildra
