// Reads a tombstones file. The first input byte chooses whether the harness sets the file's checksum
// right (odd) or leaves it as it is, so that the records behind the checksum get fuzzed too.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "quildra/encoding.h"
#include "quildra/tombstones.h"

using namespace quildra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string file(fuzz::AsText(data + 1, size - 1));
  constexpr size_t kHeader = 5, kCRC = 4;
  if ((data[0] & 1) != 0 && file.size() >= kHeader + kCRC) {
    uint32_t sum = Crc32c(std::string_view(file).substr(kHeader, file.size() - kHeader - kCRC));
    for (size_t i = 0; i < kCRC; i++) file[file.size() - kCRC + i] = static_cast<char>(sum >> (24 - 8 * i));
  }
  std::string dir = fuzz::FreshDir("tombstones");
  fuzz::MustWriteFile(platform::JoinPath(dir, kTombstonesFilename), file);
  platform::Result<std::unique_ptr<memTombstones>> t = readTombstones(dir);
  if (!t) return 0;
  // What is read is merged: a series' well-formed intervals ascend, each apart from the next (an
  // inverted interval from the file makes no promise).
  for (const auto& [ref, itvs] : (*t)->snapshot()) {
    bool wellFormed =
        std::all_of(itvs.begin(), itvs.end(), [](const Interval& i) { return i.Mint <= i.Maxt; });
    for (size_t i = 1; wellFormed && i < itvs.size(); i++) {
      if (itvs[i - 1].Maxt >= itvs[i].Mint) std::abort();
    }
    if ((*t)->Get(ref) != itvs) std::abort();
  }
  return 0;
}
