/*
 * Builds label sets, prints them and converts them to and from maps and JSON. Both builders end in
 * the same sort by name, and the JSON reader goes through a map and FromMap, so its result has
 * that order too. Printing and the two exports walk the list as it stands, without sorting it
 * first.
 */
#include "pkg/labels/labels.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/format.h"

namespace pkg::labels {

namespace {
void SortByName(Labels& ls) {
  // std::sort is not stable, so labels that share a name may end up in either order.
  std::sort(ls.begin(), ls.end(), [](const Label& a, const Label& b) { return a.Name < b.Name; });
}
}  // namespace

std::string Labels::String() const {
  std::string out = "{";
  for (size_t i = 0; i < size(); i++) {
    if (i > 0) out.append(", ");
    out.append((*this)[i].Name).push_back('=');
    out.append(platform::Quote((*this)[i].Value));
  }
  out.push_back('}');
  return out;
}

std::unordered_map<std::string, std::string> Labels::Map() const {
  std::unordered_map<std::string, std::string> m;
  m.reserve(size());
  for (const Label& l : *this) m.emplace(l.Name, l.Value);
  return m;
}

std::string Labels::MarshalJSON() const {
  nlohmann::json obj = nlohmann::json::object();
  // emplace leaves an existing key alone, so a repeated name keeps its first value, as in Map.
  for (const Label& l : *this) obj.emplace(l.Name, l.Value);
  // With the default handler, dump would throw on invalid UTF-8.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::Error Labels::UnmarshalJSON(std::string_view data) {
  const nlohmann::json obj = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return platform::Error::New("label set JSON: invalid JSON");
  if (!obj.is_object()) return platform::Error::New("label set JSON: not an object");
  std::unordered_map<std::string, std::string> m;
  m.reserve(obj.size());
  for (const auto& [name, value] : obj.items()) {
    // An early return here cannot leave a half-read set, because *this is assigned only after the
    // loop.
    if (!value.is_string()) return platform::Errorf("label set JSON: value of %q is not a string", name);
    m.insert_or_assign(name, value.get<std::string>());
  }
  *this = FromMap(m);
  return {};
}

Labels New(std::vector<Label> ls) {
  Labels out(std::move(ls));
  out.shrink_to_fit();
  SortByName(out);
  return out;
}

Labels FromMap(const std::unordered_map<std::string, std::string>& m) {
  Labels out;
  out.reserve(m.size());
  for (const auto& [name, value] : m) out.push_back(Label{name, value});
  SortByName(out);
  return out;
}

}  // namespace pkg::labels
