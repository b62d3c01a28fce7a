#include "quildra/wal_format.h"

#include <algorithm>
#include <bit>

namespace quildra {

std::array<uint8_t, kSegmentHeaderSize> segmentHeader() {
  return {static_cast<uint8_t>(kWALMagic >> 24),
          static_cast<uint8_t>(kWALMagic >> 16),
          static_cast<uint8_t>(kWALMagic >> 8),
          static_cast<uint8_t>(kWALMagic),
          kWALFormatDefault,
          0,
          0,
          0};
}

void frameEntry(walByteBuffer* b, WALEntryType type, uint8_t flag) {
  const uint32_t n = static_cast<uint32_t>(b->payload.len());
  b->header = {type, flag, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
  b->crc32.Reset();
  b->crc32.Write(std::span<const uint8_t>(b->header));
  b->crc32.Write(b->payload.get());
  b->sum = b->crc32.Sum();
}

std::vector<uint8_t> walByteBuffer::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(size());
  for (const auto& p : parts()) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void encodeSeries(walByteBuffer* b, std::span<const RefSeries> series) {
  encbuf& e = b->payload;
  e.reset();
  for (const RefSeries& s : series) {
    e.putBE64(s.Ref);
    e.putUvarint64(s.Labels.size());
    for (const labels::Label& l : s.Labels) {
      e.putUvarintStr(l.Name);
      e.putUvarintStr(l.Value);
    }
  }
  frameEntry(b, WALEntrySeries, kEntryFlag);
}

namespace {

// The zig-zag varint of the 64-bit pattern d at p; gives the end. Deltas within one commit are
// mostly small: one and two bytes go first.
inline uint8_t* putDelta(uint8_t* p, uint64_t d) {
  uint64_t x = (d << 1) ^ (0 - (d >> 63));
  if (x < 0x80) {
    *p = static_cast<uint8_t>(x);
    return p + 1;
  }
  if (x < 0x4000) {
    p[0] = static_cast<uint8_t>(x) | 0x80;
    p[1] = static_cast<uint8_t>(x >> 7);
    return p + 2;
  }
  for (; x >= 0x80; x >>= 7) *p++ = static_cast<uint8_t>(x) | 0x80;
  *p = static_cast<uint8_t>(x);
  return p + 1;
}

}  // namespace

void encodeSamples(walByteBuffer* b, std::span<const RefSample> samples) {
  encbuf& e = b->payload;
  e.reset();
  if (!samples.empty()) {
    const RefSample& first = samples.front();
    e.putBE64(first.Ref);
    e.putBE64int64(first.T);
    // Deltas wrap in unsigned arithmetic: every pair of int64 times has an exact 64-bit difference
    // that the decoder's wrapping addition turns back into the time.
    const uint64_t baseRef = first.Ref;
    const uint64_t baseT = static_cast<uint64_t>(first.T);
    int64_t maxTime = b->maxTime;
    // A sample takes at most 10 + 10 + 8 bytes. Room is taken a block at a time, so that the
    // buffer grows about as far as the record, not as far as its worst case.
    constexpr size_t kMaxSample = 28, kBlock = 128;
    for (size_t from = 0; from < samples.size(); from += kBlock) {
      const size_t to = std::min(samples.size(), from + kBlock);
      uint8_t* const start = e.reserve((to - from) * kMaxSample);
      uint8_t* p = start;
      for (size_t i = from; i < to; i++) {
        const RefSample& s = samples[i];
        p = putDelta(p, s.Ref - baseRef);
        p = putDelta(p, static_cast<uint64_t>(s.T) - baseT);
        storeBE64(p, std::bit_cast<uint64_t>(s.V));
        p += 8;
        maxTime = std::max(maxTime, s.T);
      }
      e.advance(static_cast<size_t>(p - start));
    }
    b->maxTime = maxTime;
  }
  frameEntry(b, WALEntrySamples, kEntryFlag);
}

void encodeDeletes(walByteBuffer* b, std::span<const Stone> stones) {
  encbuf& e = b->payload;
  e.reset();
  for (const Stone& s : stones) {
    for (const Interval& iv : s.intervals) {
      e.putBE64(s.ref);
      e.putVarint64(iv.Mint);
      e.putVarint64(iv.Maxt);
      b->maxTime = std::max(b->maxTime, iv.Maxt);
    }
  }
  frameEntry(b, WALEntryDeletes, kEntryFlag);
}

Error decodeSeries(std::span<const uint8_t> payload, uint8_t /*flag*/, std::vector<RefSeries>& out) {
  decbuf d(payload);
  while (d.len() > 0 && !d.err()) {
    RefSeries s;
    s.Ref = d.be64();
    const uint64_t n = d.uvarint64();
    // Each label takes at least two bytes: a count beyond that is damage, not a reason to allocate.
    if (n > d.len() / 2) return errInvalidSize;
    s.Labels.reserve(n);
    for (uint64_t i = 0; i < n && !d.err(); i++) {
      labels::Label l;
      l.Name = d.uvarintStr();
      l.Value = d.uvarintStr();
      s.Labels.push_back(std::move(l));
    }
    if (d.err()) break;
    // Stable: labels of one name keep their logged order, which is part of the series' identity.
    const auto byName = [](const labels::Label& a, const labels::Label& b) { return a.Name < b.Name; };
    if (!std::is_sorted(s.Labels.begin(), s.Labels.end(), byName))
      std::stable_sort(s.Labels.begin(), s.Labels.end(), byName);
    out.push_back(std::move(s));
  }
  return d.err();
}

Error decodeSamples(std::span<const uint8_t> payload, uint8_t /*flag*/, std::vector<RefSample>& out) {
  if (payload.empty()) return {};
  decbuf d(payload);
  const uint64_t baseRef = d.be64();
  const uint64_t baseT = d.be64();
  size_t decoded = 0;
  while (d.len() > 0 && !d.err()) {
    decoded++;
    const int64_t dref = d.varint64();
    const int64_t dt = d.varint64();
    const uint64_t v = d.be64();
    if (d.err()) break;
    out.push_back(RefSample{baseRef + static_cast<uint64_t>(dref),
                            static_cast<int64_t>(baseT + static_cast<uint64_t>(dt)), std::bit_cast<double>(v),
                            nullptr});
  }
  if (d.err()) return platform::Wrapf(d.err(), "decode error after %d samples", decoded);
  return {};
}

Error decodeDeletes(std::span<const uint8_t> payload, uint8_t /*flag*/, std::vector<Stone>& out) {
  decbuf d(payload);
  while (d.len() > 0 && !d.err()) {
    const uint64_t ref = d.be64();
    const int64_t mint = d.varint64();
    const int64_t maxt = d.varint64();
    if (d.err()) break;
    out.push_back(Stone{ref, Intervals{Interval{mint, maxt}}});
  }
  return d.err();
}

}  // namespace quildra
