// GCC 12 at -O1 reports a false -Wmaybe-uninitialized inside libstdc++'s regex compiler, placed in
// the library's headers: silenced for those headers, included here first, and for GCC alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif

#include "common/model/model.h"

#include <nlohmann/json.hpp>

namespace model {

const std::regex LabelNameRE("^[a-zA-Z_][a-zA-Z0-9_]*$");
const std::regex MetricNameRE("^[a-zA-Z_:][a-zA-Z0-9_:]*$");

namespace {

bool IsLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every byte of a non-ASCII character is >= 0x80 and so rejected, which makes a byte walk equal to a
// walk over decoded characters.
bool ValidName(std::string_view name, bool allow_colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsLetterOrUnderscore(c) || (allow_colon && c == ':')) continue;
    if (IsDigit(c) && i > 0) continue;
    return false;
  }
  return true;
}

}  // namespace

bool LabelName::IsValid() const { return ValidName(name_, false); }

bool IsValidMetricName(std::string_view name) { return ValidName(name, true); }

platform::Error LabelName::UnmarshalJSON(std::string_view json) {
  std::string decoded;
  try {
    decoded = nlohmann::json::parse(json).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return platform::Error::New(e.what());
  }
  LabelName candidate(std::move(decoded));
  if (!candidate.IsValid()) return platform::Errorf("%q is not a valid label name", candidate.str());
  *this = std::move(candidate);
  return {};
}

}  // namespace model
