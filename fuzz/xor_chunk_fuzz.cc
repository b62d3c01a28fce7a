// Iterates an XOR chunk over arbitrary bytes, as a reader does over a chunk segment file.
#include <cstdlib>
#include <memory>
#include <span>

#include "quildra/chunks/chunk.h"

using namespace quildra::chunks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Pool> pool = NewPool();
  platform::Result<std::shared_ptr<Chunk>> c = pool->Get(EncXOR, std::span<const uint8_t>(data, size));
  if (!c) std::abort();  // every byte string is an XOR chunk's bytes
  std::unique_ptr<Iterator> it = (*c)->Iterator();
  int n = 0;
  while (it->Next()) {
    (void)it->At();
    // The sample count bounds the samples.
    if (++n > (*c)->NumSamples()) std::abort();
  }
  // The iteration stays over.
  if (it->Next()) std::abort();
  // A chunk that ends before its counted samples is an error, not a shorter chunk.
  if (!it->Err() && n != (*c)->NumSamples()) std::abort();
  if (Error err = pool->Put(std::move(*c))) std::abort();
  return 0;
}
