#include "velmora/duration.h"

#include <cstdint>

namespace velmora {

namespace {

// Appends the last prec decimal digits of v as a fraction (".5"), without trailing zeros and without
// the point when they are all zero; returns v with those digits removed.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (!digits.empty()) out += "." + digits;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so that the most negative duration has one too.
  const uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000000) {
    const bool micro = u < 1000000;
    std::string frac;
    const uint64_t whole = appendFraction(frac, u, micro ? 3 : 6);
    return out + std::to_string(whole) + frac + (micro ? "µs" : "ms");
  }
  std::string frac;
  uint64_t v = appendFraction(frac, u, 9);
  std::string tail = std::to_string(v % 60) + frac + "s";
  v /= 60;
  if (v > 0) {
    tail = std::to_string(v % 60) + "m" + tail;
    v /= 60;
    if (v > 0) tail = std::to_string(v) + "h" + tail;
  }
  return out + tail;
}

}  // namespace velmora
