// The series-file parser's label set: a list of name/value pairs with the layout of the engine's label
// set. Sets built by New or FromMap are sorted by name; the parser appends to them as it reads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace pkg::labels {

struct Label {
  std::string Name;
  std::string Value;

  friend bool operator==(const Label&, const Label&) = default;
};

class Labels : public std::vector<Label> {
 public:
  using std::vector<Label>::vector;
  Labels() = default;
  explicit Labels(std::vector<Label> v) : std::vector<Label>(std::move(v)) {}

  int Len() const { return static_cast<int>(size()); }
  // Compares the names of elements i and j only, byte-wise.
  bool Less(int i, int j) const { return (*this)[i].Name < (*this)[j].Name; }
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }

  // {a="b", c="d"}: values double-quoted with backslash escapes, entries joined by ", ".
  std::string String() const;
  // Name to value; of two labels with one name, the first in list order wins.
  std::unordered_map<std::string, std::string> Map() const;
  // The set as a JSON object of names to values (invalid UTF-8 becomes U+FFFD).
  std::string MarshalJSON() const;
  // Replaces the set with the one read from a JSON object of text values, sorted as FromMap sorts.
  // On an error the set is left as it was.
  platform::Error UnmarshalJSON(std::string_view data);
};

// A copy of the given labels, sorted by name.
Labels New(std::vector<Label> ls);
// One label per entry of m, sorted by name.
Labels FromMap(const std::unordered_map<std::string, std::string>& m);

}  // namespace pkg::labels
