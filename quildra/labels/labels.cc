/*
 * Builds, orders, hashes and matches label sets kept sorted by name. Hash and Compare walk the
 * labels by position, so sets holding the same labels agree only when both are in that order; a
 * caller that pushes or swaps elements through the vector interface has to keep it.
 * Selector::Matches reads its values through Get.
 */
#include "quildra/labels/labels.h"

#include <xxhash.h>

#include <algorithm>
#include <stdexcept>

#include "platform/format.h"

namespace quildra::labels {

void Labels::sortByName() {
  const auto byName = [](const Label& a, const Label& b) { return a.Name < b.Name; };
  // Labels that share a name count as in order here; once std::sort does run, their relative order
  // is unspecified.
  if (!std::is_sorted(begin(), end(), byName)) std::sort(begin(), end(), byName);
}

std::string Labels::String() const {
  std::string out = "{";
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) out.push_back(',');
    out.append((*this)[i].Name).push_back('=');
    out.append(platform::Quote((*this)[i].Value));
  }
  out.push_back('}');
  return out;
}

uint64_t Labels::Hash() const {
  // Assemble the input on the stack for ordinary sets; only larger ones allocate.
  constexpr size_t kStackBytes = 1024;
  size_t need = 0;
  // The 2 is for the separators: {a="b"} needs 1 + 1 + 2 = 4 bytes.
  for (const Label& l : *this) need += l.Name.size() + l.Value.size() + 2;
  // Each label adds at least 2, so zero means an empty set.
  if (need == 0) return XXH64(nullptr, 0, 0);
  char stack[kStackBytes];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  // A set of exactly 1024 bytes still fits the stack.
  if (need > kStackBytes) {
    heap.reset(new char[need]);
    buf = heap.get();
  }
  char* p = buf;
  for (const Label& l : *this) {
    p = std::copy(l.Name.begin(), l.Name.end(), p);
    *p++ = static_cast<char>(0xff);
    p = std::copy(l.Value.begin(), l.Value.end(), p);
    *p++ = static_cast<char>(0xff);
  }
  return XXH64(buf, need, 0);
}

// The view points into this set's own string, so it must not outlive or survive a change to that
// label.
std::string_view Labels::Get(std::string_view name) const {
  for (const Label& l : *this) {
    if (l.Name == name) return l.Value;
  }
  return {};
}

std::map<std::string, std::string> Labels::Map() const {
  std::map<std::string, std::string> m;
  // With a repeated name emplace keeps the first value, the one Get returns.
  for (const Label& l : *this) m.emplace(l.Name, l.Value);
  return m;
}

Labels New(std::vector<Label> ls) {
  // Moving a vector keeps its capacity, so spare room has to go first.
  ls.shrink_to_fit();
  return Labels(std::move(ls));
}

Labels FromMap(const std::map<std::string, std::string>& m) {
  Labels out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(Label{k, v});
  return out;  // a std::map iterates in key order: already sorted
}

Labels FromStrings(const std::vector<std::string>& ss) {
  if (ss.size() % 2 != 0) throw std::invalid_argument("invalid number of strings");
  std::vector<Label> out;
  out.reserve(ss.size() / 2);
  for (size_t i = 0; i < ss.size(); i += 2) out.push_back(Label{ss[i], ss[i + 1]});
  return Labels(std::move(out));
}

int Compare(const Labels& a, const Labels& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (int c = a[i].Name.compare(b[i].Name); c != 0) return c < 0 ? -1 : 1;
    if (int c = a[i].Value.compare(b[i].Value); c != 0) return c < 0 ? -1 : 1;
  }
  // One set is a prefix of the other: the empty set against three labels gives -3, so test the
  // sign, not -1.
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::shared_ptr<Matcher> NewEqualMatcher(std::string name, std::string value) {
  return std::make_shared<EqualMatcher>(std::move(name), std::move(value));
}

std::shared_ptr<Matcher> NewPrefixMatcher(std::string name, std::string prefix) {
  return std::make_shared<PrefixMatcher>(std::move(name), std::move(prefix));
}

bool Selector::Matches(const Labels& ls) const {
  for (const auto& m : *this) {
    if (!m->Matches(ls.Get(m->Name()))) return false;
  }
  return true;
}

}  // namespace quildra::labels
