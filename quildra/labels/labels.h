// Label sets: the identity of a series. A set is a list of name/value pairs sorted by name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quildra::labels {

struct Label {
  std::string Name;
  std::string Value;

  friend bool operator==(const Label&, const Label&) = default;
};

// A label set, ascending by name (byte-wise). Every constructor sorts; no operation modifies its input.
class Labels : public std::vector<Label> {
 public:
  Labels() = default;
  Labels(std::initializer_list<Label> ls) : std::vector<Label>(ls) { sortByName(); }
  template <std::input_iterator It>
  Labels(It first, It last) : std::vector<Label>(first, last) {
    sortByName();
  }
  explicit Labels(std::vector<Label> v) : std::vector<Label>(std::move(v)) { sortByName(); }

  int Len() const { return static_cast<int>(size()); }
  // Compares the names of elements i and j only.
  bool Less(int i, int j) const { return (*this)[i].Name < (*this)[j].Name; }
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }

  // {a="1",b="2"}: values double-quoted with backslash escapes.
  std::string String() const;
  // XXH64 (seed 0) of every name and value, each followed by the byte 0xff.
  uint64_t Hash() const;
  // The value of the first label named name; "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Equals(const Labels& o) const { return *this == o; }
  std::map<std::string, std::string> Map() const;

 private:
  // Sorts by name unless already sorted (the common case costs one pass).
  void sortByName();
};

// A copy of the given labels, sorted by name.
Labels New(std::vector<Label> ls);
// One label per entry of m, sorted by name.
Labels FromMap(const std::map<std::string, std::string>& m);
// Alternating names and values, sorted by name. An odd count throws std::invalid_argument with
// "invalid number of strings".
Labels FromStrings(const std::vector<std::string>& ss);
template <typename... S>
Labels FromStrings(const S&... ss) {
  return FromStrings(std::vector<std::string>{std::string(ss)...});
}

// Position by position, names before values, byte-wise; -1 or 1 at the first difference, else
// len(a) - len(b).
int Compare(const Labels& a, const Labels& b);

// A list of label sets, sortable by Compare.
class Slice : public std::vector<Labels> {
 public:
  using std::vector<Labels>::vector;
  int Len() const { return static_cast<int>(size()); }
  bool Less(int i, int j) const { return Compare((*this)[i], (*this)[j]) < 0; }
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }
};

// A test on the value of one label.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Matches(std::string_view v) const = 0;
  virtual std::string_view Name() const = 0;
};

class EqualMatcher final : public Matcher {
 public:
  EqualMatcher(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  bool Matches(std::string_view v) const override { return v == value_; }
  std::string_view Name() const override { return name_; }
  std::string_view Value() const { return value_; }

 private:
  std::string name_;
  std::string value_;
};

class PrefixMatcher final : public Matcher {
 public:
  PrefixMatcher(std::string name, std::string prefix) : name_(std::move(name)), prefix_(std::move(prefix)) {}
  bool Matches(std::string_view v) const override { return v.starts_with(prefix_); }
  std::string_view Name() const override { return name_; }
  std::string_view Prefix() const { return prefix_; }

 private:
  std::string name_;
  std::string prefix_;
};

std::shared_ptr<Matcher> NewEqualMatcher(std::string name, std::string value);
std::shared_ptr<Matcher> NewPrefixMatcher(std::string name, std::string prefix);

// A conjunction of matchers; an absent label reads as "".
class Selector : public std::vector<std::shared_ptr<Matcher>> {
 public:
  using std::vector<std::shared_ptr<Matcher>>::vector;
  bool Matches(const Labels& ls) const;
};

}  // namespace quildra::labels
