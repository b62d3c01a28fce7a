#include "quildra/chunks/chunk.h"

#include <mutex>
#include <vector>

#include "quildra/chunks/xor.h"

namespace quildra::chunks {

const Error ErrChunkFull = Error::New("chunk is full");
const Error ErrCorruptChunk = Error::New("corrupt chunk");
const Error ErrReadOnlyChunk = Error::New("chunk is read-only");

std::string_view Encoding::String() const {
  switch (value) {
    case 0:
      return "none";
    case 1:
      return "XOR";
    default:
      return "<unknown>";
  }
}

namespace {
Error InvalidEncoding(Encoding e) { return platform::Errorf("invalid encoding %q", e.String()); }
}  // namespace

// A free list of XOR chunks.
class pool final : public Pool {
 public:
  Result<std::shared_ptr<Chunk>> Get(Encoding e, std::span<const uint8_t> b) override {
    if (e != EncXOR) return platform::Fail(InvalidEncoding(e));
    std::shared_ptr<XORChunk> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        c = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!c) c = std::make_shared<XORChunk>();
    c->resetView(b);
    return c;
  }

  Error Put(std::shared_ptr<Chunk> c) override {
    if (!c) return Error();
    if (c->Encoding() != EncXOR) return InvalidEncoding(c->Encoding());
    std::shared_ptr<XORChunk> x = std::dynamic_pointer_cast<XORChunk>(std::move(c));
    // Reuse only an object nobody else holds: the only weak reference is the one an open chunk's
    // stream keeps to its own allocation, reached only through the chunk, so a count of one cannot
    // rise behind our back.
    if (!x || x.use_count() != 1) return Error();
    x->resetView({});
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(x));
    return Error();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<XORChunk>> free_;
};

std::unique_ptr<Pool> NewPool() { return std::make_unique<pool>(); }

}  // namespace quildra::chunks
