#include "quildra/tombstones.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "platform/file.h"
#include "platform/fs.h"
#include "quildra/encoding.h"
#include "quildra/errors.h"
#include "quildra/files.h"

namespace quildra {

namespace {

// Tombstones file: magic, format byte, records, then the CRC-32C of the records.
constexpr uint32_t kMagicTombstone = 0x0130BA30;
constexpr uint8_t kTombstoneFormatV1 = 1;
constexpr size_t kTombstoneHeaderSize = 5;
constexpr size_t kTombstoneCRCSize = 4;

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// n starts inside r or right after it (n.Mint - 1 in r, without wrapping at the minimum).
bool startsInOrAfter(const Interval& n, const Interval& r) {
  return r.inBounds(n.Mint) || (n.Mint != kMinTime && r.inBounds(n.Mint - 1));
}

// n ends inside r or right before it (n.Maxt + 1 in r, without wrapping at the maximum).
bool endsInOrBefore(const Interval& n, const Interval& r) {
  return r.inBounds(n.Maxt) || (n.Maxt != kMaxTime && r.inBounds(n.Maxt + 1));
}

}  // namespace

bool Interval::isSubrange(const Intervals& list) const {
  return std::any_of(list.begin(), list.end(),
                     [&](const Interval& r) { return r.inBounds(Mint) && r.inBounds(Maxt); });
}

Intervals& Intervals::add(Interval n) {
  // Grows r (at i) to reach n.Maxt and swallows the intervals after it that start at or before n.Maxt.
  auto absorbFollowing = [&](size_t i) {
    Interval& r = (*this)[i];
    r.Maxt = std::max(r.Maxt, n.Maxt);
    size_t j = i + 1;
    while (j < size() && (*this)[j].Mint <= n.Maxt) j++;
    if (j > i + 1) {
      r.Maxt = std::max(r.Maxt, (*this)[j - 1].Maxt);
      erase(begin() + static_cast<ptrdiff_t>(i + 1), begin() + static_cast<ptrdiff_t>(j));
    }
  };
  for (size_t i = 0; i < size(); i++) {
    Interval& r = (*this)[i];
    if (startsInOrAfter(n, r)) {
      absorbFollowing(i);
      return *this;
    }
    if (endsInOrBefore(n, r)) {
      r.Mint = std::min(r.Mint, n.Mint);
      return *this;
    }
    if (n.Mint < r.Mint) {
      if (n.Maxt < r.Mint) {
        insert(begin() + static_cast<ptrdiff_t>(i), n);
      } else {
        r = n;  // n covers r
        absorbFollowing(i);
      }
      return *this;
    }
  }
  push_back(n);
  return *this;
}

Intervals memTombstones::Get(uint64_t ref) const {
  std::shared_lock lock(mtx_);
  auto it = m_.find(ref);
  return it == m_.end() ? Intervals() : it->second;
}

void memTombstones::add(uint64_t ref, Interval itv) {
  std::unique_lock lock(mtx_);
  m_[ref].add(itv);
}

void memTombstones::deleteRefs(const absl::flat_hash_set<uint64_t>& refs) {
  if (refs.empty()) return;
  std::unique_lock lock(mtx_);
  for (uint64_t ref : refs) m_.erase(ref);
}

memTombstones::map memTombstones::snapshot() const {
  std::shared_lock lock(mtx_);
  return m_;
}

size_t memTombstones::size() const {
  std::shared_lock lock(mtx_);
  return m_.size();
}

std::unique_ptr<memTombstones> newEmptyTombstoneReader() { return std::make_unique<memTombstones>(); }

Error writeTombstoneFile(const std::string& dir, const memTombstones& tr) {
  std::string path = platform::JoinPath(dir, kTombstonesFilename);
  std::string tmp = path + ".tmp";

  // The series in reference order, so that equal maps give equal files.
  memTombstones::map m = tr.snapshot();
  std::vector<uint64_t> refs;
  refs.reserve(m.size());
  for (const auto& [ref, itvs] : m) refs.push_back(ref);
  std::sort(refs.begin(), refs.end());

  encbuf buf;
  buf.putBE32(kMagicTombstone);
  buf.putByte(kTombstoneFormatV1);
  for (uint64_t ref : refs) {
    for (const Interval& itv : m[ref]) {
      buf.putUvarint64(ref);
      buf.putVarint64(itv.Mint);
      buf.putVarint64(itv.Maxt);
    }
  }
  std::array<uint8_t, 4> sum = [&] {
    CRC32 crc = newCRC32();
    crc.Write(buf.get().subspan(kTombstoneHeaderSize));
    return crc.Sum();
  }();
  buf.putBytes(sum);

  Result<platform::File> f = platform::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) return f.error();
  Error err = f->Write(buf.get());
  // Synced before the rename, so that a crash never leaves the new name on unwritten data.
  if (!err) err = f->Sync();
  Error cerr = f->Close();
  if (!err) err = cerr;
  if (!err) err = renameFile(tmp, path);
  if (err) platform::Remove(tmp);  // best effort: the old file, if any, stays in place
  return err;
}

Result<std::unique_ptr<memTombstones>> readTombstones(const std::string& dir) {
  Result<std::string> data = platform::ReadFile(platform::JoinPath(dir, kTombstonesFilename));
  if (!data) return platform::Fail(data.error());
  decbuf d(*data);

  if (d.len() < kTombstoneHeaderSize)
    return platform::Fail(platform::Wrap(errInvalidSize, "tombstones header"));
  if (uint32_t magic = d.be32(); magic != kMagicTombstone) {
    return platform::Fail(platform::Errorf("invalid magic number %x", magic));
  }
  if (uint8_t format = d.byte(); format != kTombstoneFormatV1) {
    return platform::Fail(platform::Errorf("invalid tombstone format %x", format));
  }
  if (d.len() < kTombstoneCRCSize)
    return platform::Fail(platform::Wrap(errInvalidSize, "tombstones checksum"));

  std::span<const uint8_t> rest = d.get();
  std::span<const uint8_t> records = rest.first(rest.size() - kTombstoneCRCSize);
  decbuf sum(rest.last(kTombstoneCRCSize));
  if (Crc32c(records) != sum.be32()) return platform::Fail(platform::Error::New("checksum did not match"));

  memTombstones::map m;
  decbuf r(records);
  while (r.len() > 0) {
    uint64_t ref = r.uvarint64();
    int64_t mint = r.varint64();
    int64_t maxt = r.varint64();
    if (r.err()) return platform::Fail(r.err());
    m[ref].add(Interval{mint, maxt});
  }
  return std::make_unique<memTombstones>(std::move(m));
}

bool deletedIterator::Next() {
  while (it_->Next()) {
    int64_t t = it_->At().first;
    // Drop for good the intervals that end before t; they cannot hold later samples either.
    while (next_ < intervals_.size() && t > intervals_[next_].Maxt) next_++;
    if (next_ == intervals_.size() || t < intervals_[next_].Mint) return true;
  }
  return false;
}

}  // namespace quildra
