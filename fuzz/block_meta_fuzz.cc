// Decodes meta.json text; what decodes must encode and decode again to the same meta.
#include <cstdlib>

#include "fuzz_support.h"
#include "quildra/block_meta.h"

using namespace quildra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<BlockMeta> m = decodeMetaFile(fuzz::AsText(data, size));
  if (!m) return 0;
  Result<BlockMeta> again = decodeMetaFile(encodeMetaFile(*m));
  if (!again || *again != *m) std::abort();
  return 0;
}
