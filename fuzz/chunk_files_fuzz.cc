// Reads chunk segment files: the input is the files one after another, each beginning at a copy of the
// segment header. Walks every chunk record of every segment and iterates each chunk.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/format.h"
#include "quildra/chunk_files.h"
#include "quildra/encoding.h"

using namespace quildra;

namespace {

std::string segmentHeader() {
  encbuf h;
  h.putBE32(kMagicChunks);
  h.putByte(kChunksFormatV1);
  h.putString(std::string_view("\0\0\0", 3));
  return std::string(reinterpret_cast<const char*>(h.get().data()), h.len());
}

size_t uvarintLen(uint64_t x) {
  size_t n = 1;
  for (; x >= 0x80; x >>= 7) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = segmentHeader();
  std::string dir = fuzz::FreshDir("chunks");
  std::vector<std::string_view> files = fuzz::SplitAtHeaders(fuzz::AsText(data, size), header, 4);
  for (size_t i = 0; i < files.size(); i++) {
    fuzz::MustWriteFile(platform::JoinPath(dir, platform::Format("%0.6d", i + 1)), files[i]);
  }

  platform::Result<std::unique_ptr<ChunkReader>> r = newChunkReader(dir);
  if (!r) return 0;
  for (uint64_t seq = 0; seq <= files.size(); seq++) {
    uint64_t off = kChunkHeaderSize;
    for (int k = 0; k < 4096; k++) {
      platform::Result<std::shared_ptr<chunks::Chunk>> c = (*r)->Chunk(seq << 32 | off);
      if (!c) break;
      std::unique_ptr<chunks::Iterator> it = (*c)->Iterator();
      for (int n = 0; it->Next() && n <= chunks::kMaxSamples; n++) (void)it->At();
      const uint64_t l = (*c)->Bytes().size();
      off += uvarintLen(l) + 1 + l + 4;
      if (off > 0xFFFFFFFFull) break;
    }
  }
  // References the writer never made.
  for (uint64_t ref : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32 | 8, ~uint64_t{0}}) {
    (void)(*r)->Chunk(ref);
  }
  if ((*r)->Close()) std::abort();
  return 0;
}
