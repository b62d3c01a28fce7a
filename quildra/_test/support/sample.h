// A scenario's sample: a time in milliseconds and a value.
#pragma once

#include <cstdint>
#include <ostream>

namespace quildra {

struct sample {
  int64_t t = 0;
  double v = 0;

  friend bool operator==(const sample&, const sample&) = default;
  friend void PrintTo(const sample& s, std::ostream* os) { *os << s.t << ":" << s.v; }
};

}  // namespace quildra
