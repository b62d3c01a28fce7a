// Parses text exposition input line by line, reading every line's labels, value and timestamp.
#include <cstdlib>

#include "fuzz_support.h"
#include "pkg/textparse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  pkg::textparse::Parser p(in);
  pkg::labels::Labels l;
  while (p.Next()) {
    l.clear();
    std::string series = p.Metric(&l);
    // The series part is text of the input, and the metric name comes first.
    if (in.find(series) == std::string_view::npos) std::abort();
    if (l.empty() || l[0].Name != "__name__") std::abort();
    (void)p.At();
  }
  (void)p.Err();
  return 0;
}
