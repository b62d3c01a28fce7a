// A chunk reader over chunks held in memory, for the query scenarios.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>

#include "quildra/chunk_files.h"

namespace quildra {

class mockChunkReader final : public ChunkReader {
 public:
  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override {
    auto it = m.find(ref);
    if (it == m.end()) return platform::Fail(Error::New("Chunk with ref not found"));
    return it->second;
  }
  Error Close() override { return Error(); }

  // The chunks by reference.
  absl::flat_hash_map<uint64_t, std::shared_ptr<chunks::Chunk>> m;
};

}  // namespace quildra
