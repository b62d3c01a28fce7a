#include "quildra/chunks/bstream.h"

#include <algorithm>
#include <cstring>

namespace quildra::chunks {

namespace {
constexpr size_t kMinCapacity = 128;
}  // namespace

bstream::bstream(std::span<const uint8_t> init, size_t reserve)
    : cap_(std::max({init.size() + 1, reserve, size_t{1}})), len_(init.size()), pos_(8 * init.size()) {
  buf_ = std::make_shared<uint8_t[]>(cap_);  // zeroed
  if (!init.empty()) std::memcpy(buf_.get(), init.data(), init.size());
}

bstream::bstream(std::span<const uint8_t> init, std::span<uint8_t> storage, std::weak_ptr<const void> owner)
    : buf_(std::shared_ptr<uint8_t[]>(), storage.data()),
      cap_(storage.size()),
      len_(init.size()),
      pos_(8 * init.size()),
      owner_(std::move(owner)) {
  if (!init.empty()) std::memcpy(storage.data(), init.data(), init.size());
}

bstream bstream::view(std::span<const uint8_t> b) {
  bstream s;
  // Never written: a write would first move the stream to a buffer of its own.
  s.buf_ = std::shared_ptr<uint8_t[]>(std::shared_ptr<uint8_t[]>(), const_cast<uint8_t*>(b.data()));
  s.cap_ = s.len_ = b.size();
  s.pos_ = 8 * b.size();
  return s;
}

void bstream::grow(size_t need) {
  const size_t cap = std::max({need, 2 * cap_, kMinCapacity});
  auto next = std::make_shared<uint8_t[]>(cap);  // zeroed
  // Inside a multi-part write the bits may already reach past len_.
  const size_t used = std::max(len_, static_cast<size_t>((pos_ + 7) / 8));
  if (used > 0) std::memcpy(next.get(), buf_.get(), used);
  buf_ = std::move(next);  // readers of the old buffer keep it alive
  owner_.reset();
  cap_ = cap;
}

void bstream::shrink() {
  // Less room than an allocation's rounding is not worth a move.
  constexpr size_t kWorthMoving = 32;
  if (buf_.use_count() == 0 || cap_ < len_ + kWorthMoving) return;  // lent, a view, or full
  auto next = std::make_shared_for_overwrite<uint8_t[]>(len_);  // every byte is copied
  std::memcpy(next.get(), buf_.get(), len_);
  buf_ = std::move(next);
  cap_ = len_;
}

bool bstreamReader::fill(unsigned n) {
  if (end_ - p_ >= 8) {
    // One big-endian load; only whole bytes count, and the partial byte's bits left below the valid
    // ones are the same bits that loading that byte again will OR in.
    acc_ |= loadBE64(p_) >> nacc_;
    const unsigned k = (64 - nacc_) / 8;
    p_ += k;
    nacc_ += 8 * k;
    return true;  // n <= 56 and nacc_ >= 57 now
  }
  while (nacc_ <= 56) {
    uint64_t b;
    if (p_ < end_) {
      b = *p_++;
    } else if (tail_ >= 0) {
      b = static_cast<uint64_t>(tail_);
      tail_ = -1;
    } else {
      break;
    }
    acc_ |= b << (56 - nacc_);
    nacc_ += 8;
  }
  return nacc_ >= n;
}

bool bstreamReader::readLong(unsigned n, uint64_t* out) {
  if (remaining() < n) return false;
  uint64_t hi = 0, lo = 0;
  readBits(n - 32, &hi);
  readBits(32, &lo);
  *out = hi << 32 | lo;
  return true;
}

}  // namespace quildra::chunks
