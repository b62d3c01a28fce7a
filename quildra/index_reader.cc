// The index reader: queries answered in place over the read-only mapping of the file.
//
// The file is outside input: every position and length read from it is checked against the bytes that
// remain before it is used, and no count read from it sizes an allocation beyond those bytes. Every
// checksum the writer stores is verified before the bytes it covers are decoded: the table of contents,
// the symbol table and the offset tables at open, a series entry, label index or postings list each time
// it is read. A mismatch is an error naming the file, the section and its offset.
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "platform/format.h"
#include "quildra/encoding.h"
#include "quildra/errors.h"
#include "quildra/files.h"
#include "quildra/index.h"
#include "quildra/index_format.h"

namespace quildra {

namespace {

namespace fmt = index_format;

constexpr size_t kOffsetTableHint = 512;

// How many entries of type T to reserve for a count read from the file: no more than the remaining
// bytes can encode at minBytes an entry, and no more memory than those bytes take themselves. A
// crafted count thus allocates nothing ahead of the entries actually decoded; the container grows
// with those.
template <typename T>
size_t reservation(uint64_t count, size_t remaining, size_t minBytes) {
  return static_cast<size_t>(std::min<uint64_t>(count, remaining / std::max(minBytes, sizeof(T))));
}

// A decoding buffer over b from position off on; in the invalid-size state when off lies outside b.
decbuf decodeAt(std::span<const uint8_t> b, uint64_t off) {
  if (off > b.size()) return decbuf().sub(1);  // empty, in the invalid-size state
  return decbuf(b.subspan(static_cast<size_t>(off)));
}

// Appends a meta without chunk data; the times are two's-complement bit patterns.
void appendMeta(std::vector<ChunkMeta>* chks, uint64_t ref, uint64_t mint, uint64_t maxt) {
  ChunkMeta& m = chks->emplace_back();
  m.Ref = ref;
  m.MinTime = static_cast<int64_t>(mint);
  m.MaxTime = static_cast<int64_t>(maxt);
}

// The symbol table, copied out of the file at open so that symbols stay valid after Close: its bytes
// and one bit for each of them that starts a symbol. A reference is valid only where a symbol starts.
// It takes a little more than the table's own size, whatever the table holds.
class symbolTable {
 public:
  // Reads the symbols of the table whose bytes after the length field (count, strings) are b, at
  // file position base.
  Error read(std::span<const uint8_t> b, uint64_t base) {
    base_ = base;
    b_.assign(reinterpret_cast<const char*>(b.data()), b.size());
    starts_.assign((b_.size() + 63) / 64, 0);
    decbuf d{std::string_view(b_)};
    const uint32_t n = d.be32();
    for (uint32_t i = 0; d.err().ok() && d.len() > 0 && i < n; i++) {
      const size_t pos = b_.size() - d.len();
      d.uvarintView();
      if (d.err()) break;
      if (base + pos > fmt::kMaxPosition) return errInvalidSize;
      starts_[pos / 64] |= uint64_t{1} << (pos % 64);
      n_++;
    }
    return d.err();
  }

  Result<std::string_view> lookup(uint32_t o) const {
    const uint64_t pos = uint64_t{o} - base_;
    if (o < base_ || pos >= b_.size() || !(starts_[pos / 64] >> (pos % 64) & 1)) {
      return platform::Fail(platform::Errorf("unknown symbol offset %d", o));
    }
    return at(static_cast<size_t>(pos));
  }

  size_t size() const { return n_; }
  // How many distinct symbols to reserve room for: no more than the table's bytes take.
  size_t reservation() const { return quildra::reservation<std::string>(n_, b_.size(), 1); }

  // Calls f with every symbol, in table order.
  template <typename F>
  void forEach(F f) const {
    for (size_t w = 0; w < starts_.size(); w++) {
      for (uint64_t bits = starts_[w]; bits != 0; bits &= bits - 1) {
        f(at(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
  }

 private:
  // The symbol at pos, which read found complete.
  std::string_view at(size_t pos) const {
    decbuf d{std::string_view(b_).substr(pos)};
    return d.uvarintView();
  }

  uint64_t base_ = 0;
  std::string b_;
  std::vector<uint64_t> starts_;
  size_t n_ = 0;
};

// The entries of an offset table, held as their positions in the file and looked up by their keys,
// which are decoded from the file when compared: a slot costs 4 bytes whatever the keys hold.
class offsetTable {
 public:
  // The bytes of the file stay where they are while the table is in use.
  explicit offsetTable(const std::span<const uint8_t>* file)
      : set_(kOffsetTableHint, entryHash{file}, entryEq{file}) {}

  // Adds the entry at position e (read whole before); an entry with the same keys gives way to it.
  void add(uint32_t e) {
    auto [it, inserted] = set_.insert(e);
    if (!inserted) {
      set_.erase(it);
      set_.insert(e);
    }
  }

  // The position that the entry with these keys locates.
  std::optional<uint32_t> find(std::span<const std::string_view> keys) const {
    auto it = set_.find(probe{keys});
    if (it == set_.end()) return std::nullopt;
    return target(*set_.hash_function().file, *it);
  }

  // Calls f(keys) with the key parts of every entry, in no particular order.
  template <typename F>
  void forEach(F f) const {
    std::vector<std::string> keys;
    for (uint32_t e : set_) {
      keys.clear();
      target(*set_.hash_function().file, e, [&](std::string_view k) { keys.emplace_back(k); });
      f(keys);
    }
  }

  // Reads the entry at d: the keys and the position it locates. Calls key(k) for each key part.
  template <typename Key>
  static uint64_t decode(decbuf& d, Key key) {
    const uint64_t k = d.uvarint64();
    for (uint64_t i = 0; i < k && d.err().ok(); i++) key(d.uvarintView());
    return d.uvarint64();
  }

 private:
  struct probe {
    std::span<const std::string_view> keys;
  };

  // The position the entry at e locates, cut to 32 bits as the format has it.
  template <typename Key>
  static uint32_t target(std::span<const uint8_t> file, uint32_t e, Key key) {
    decbuf d = decodeAt(file, e);
    return static_cast<uint32_t>(decode(d, key));
  }
  static uint32_t target(std::span<const uint8_t> file, uint32_t e) {
    return target(file, e, [](std::string_view) {});
  }

  struct entryHash {
    using is_transparent = void;
    const std::span<const uint8_t>* file;
    size_t operator()(uint32_t e) const {
      size_t h = 0, n = 0;
      target(*file, e, [&](std::string_view k) { h = absl::HashOf(h, k), n++; });
      return absl::HashOf(h, n);
    }
    size_t operator()(const probe& p) const {
      size_t h = 0;
      for (std::string_view k : p.keys) h = absl::HashOf(h, k);
      return absl::HashOf(h, p.keys.size());
    }
  };
  struct entryEq {
    using is_transparent = void;
    const std::span<const uint8_t>* file;
    // The keys of a and b, decoded side by side.
    bool operator()(uint32_t a, uint32_t b) const {
      decbuf da = decodeAt(*file, a);
      const uint64_t n = da.uvarint64();
      uint64_t i = 0;
      bool same = true;
      target(*file, b, [&](std::string_view k) {
        same = same && i < n && da.uvarintView() == k;
        i++;
      });
      return same && i == n;
    }
    bool operator()(const probe& p, uint32_t e) const {
      size_t i = 0;
      bool same = true;
      target(*file, e, [&](std::string_view k) {
        same = same && i < p.keys.size() && p.keys[i] == k;
        i++;
      });
      return same && i == p.keys.size();
    }
    bool operator()(uint32_t e, const probe& p) const { return (*this)(p, e); }
  };

  absl::flat_hash_set<uint32_t, entryHash, entryEq> set_;
};

class indexReader;

// Tuples read in place: l 4-byte symbol references per tuple, resolved through the reader.
class serializedStringTuples final : public StringTuples {
 public:
  serializedStringTuples(uint32_t l, std::span<const uint8_t> b, const indexReader* r)
      : l_(l), b_(b), r_(r) {}

  // No tuples for a width of 0.
  int Len() const override { return l_ == 0 ? 0 : static_cast<int>(b_.size() / 4 / l_); }
  Result<std::vector<std::string>> At(int i) const override;

 private:
  uint32_t l_;
  std::span<const uint8_t> b_;
  const indexReader* r_;
};

class indexReader final : public IndexReader {
 public:
  indexReader(mmapFile f, std::string path) : f_(std::move(f)), b_(f_.bytes()), path_(std::move(path)) {}
  indexReader(const indexReader&) = delete;
  indexReader& operator=(const indexReader&) = delete;
  ~indexReader() override { Close(); }

  // Reads the header, the table of contents, the symbols and the offset tables.
  Error init();

  Error Close() override;
  Result<std::vector<std::vector<std::string>>> LabelIndices() const override;
  Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const override;
  Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                      std::string_view value) const override;
  Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override;
  std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override;
  Result<StringSet> Symbols() const override;

  // The symbol whose reference is o.
  Result<std::string_view> lookupSymbol(uint32_t o) const { return symbols_.lookup(o); }

 private:
  decbuf at(uint64_t off) const { return decodeAt(b_, off); }
  // The section at off: a 4-byte length l and the l bytes after it, once the checksum in the 4 bytes
  // that follow them matches; what names the section in a mismatch. errInvalidSize when the section
  // or its checksum runs past the file.
  Result<decbuf> section(uint64_t off, const char* what) const;
  // Compares the CRC-32C of covered with the 4 bytes stored after it (sum); what and off name the place.
  Error verify(std::span<const uint8_t> covered, std::span<const uint8_t> sum, const char* what,
               uint64_t off) const;
  Error readSymbols(uint64_t off);
  // Reads the offset table at off into t; every entry must have keys key parts when keys is not 0.
  Error readOffsetTable(uint64_t off, offsetTable* t, uint64_t keys);
  // Series without the clean-up of a failure.
  Error readSeries(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const;

  mmapFile f_;
  // The mapped bytes; empty once closed, so that nothing reads the unmapped memory.
  std::span<const uint8_t> b_;
  const std::string path_;  // for messages: it names the block
  bool closed_ = false;
  fmt::TOC toc_;

  symbolTable symbols_;
  offsetTable labels_{&b_};    // keyed by the names of each label index
  offsetTable postings_{&b_};  // keyed by (name, value)
};

Result<std::vector<std::string>> serializedStringTuples::At(int i) const {
  if (i < 0 || i >= Len()) return platform::Fail(errInvalidSize);
  std::vector<std::string> out;
  out.reserve(reservation<std::string>(l_, size_t{l_} * 4, 4));
  decbuf d(b_.subspan(static_cast<size_t>(i) * l_ * 4, size_t{l_} * 4));
  for (uint32_t j = 0; j < l_; j++) {
    Result<std::string_view> s = r_->lookupSymbol(d.be32());
    if (!s) return platform::Fail(platform::Wrap(s.error(), "symbol lookup"));
    out.emplace_back(*s);
  }
  return out;
}

Error indexReader::verify(std::span<const uint8_t> covered, std::span<const uint8_t> sum, const char* what,
                          uint64_t off) const {
  const uint32_t want = decbuf(sum).be32();
  if (const uint32_t got = Crc32c(covered); got != want) {
    return platform::Errorf("checksum mismatch of %s at offset %d of %s: stored %x, computed %x", what, off,
                            path_, want, got);
  }
  return {};
}

Result<decbuf> indexReader::section(uint64_t off, const char* what) const {
  decbuf d = at(off);
  const uint32_t l = d.be32();
  if (Error err = d.err()) return platform::Fail(err);
  if (d.len() < uint64_t{l} + fmt::kChecksumSize) return platform::Fail(errInvalidSize);
  std::span<const uint8_t> body = d.get().first(l);
  if (Error err = verify(body, d.get().subspan(l, fmt::kChecksumSize), what, off)) return platform::Fail(err);
  return decbuf(body);
}

Error indexReader::init() {
  if (b_.size() < 4) return platform::Wrap(errInvalidSize, "index header");
  if (uint32_t m = decbuf(b_).be32(); m != fmt::kMagic) return platform::Errorf("invalid magic number %x", m);

  if (b_.size() >= fmt::kTOCSize) {
    const size_t off = b_.size() - fmt::kTOCSize;
    std::span<const uint8_t> toc = b_.subspan(off, fmt::kTOCSize - fmt::kChecksumSize);
    if (Error err = verify(toc, b_.subspan(off + toc.size()), "table of contents", off)) {
      return platform::Wrap(err, "read TOC");
    }
    decbuf d(toc);
    toc_.symbols = d.be64();
    toc_.series = d.be64();
    toc_.labelIndices = d.be64();
    toc_.labelIndicesTable = d.be64();
    toc_.postings = d.be64();
    toc_.postingsTable = d.be64();
  }

  if (Error err = readSymbols(toc_.symbols)) return platform::Wrap(err, "read symbols");
  if (Error err = readOffsetTable(toc_.labelIndicesTable, &labels_, 0)) {
    return platform::Wrap(err, "read label index table");
  }
  return platform::Wrap(readOffsetTable(toc_.postingsTable, &postings_, 2), "read postings table");
}

Error indexReader::readSymbols(uint64_t off) {
  if (off == 0) return {};
  Result<decbuf> d = section(off, "symbol table");
  if (!d) return d.error();
  // A reference is the string's position: the section's, its 4-byte length, the offset within.
  return symbols_.read(d->get(), off + 4);
}

Error indexReader::readOffsetTable(uint64_t off, offsetTable* t, uint64_t keys) {
  Result<decbuf> table = section(off, keys == 0 ? "label index table" : "postings table");
  if (!table) return table.error();
  decbuf& d = *table;
  const uint32_t n = d.be32();
  for (uint32_t i = 0; d.err().ok() && d.len() > 0 && i < n; i++) {
    const uint64_t e = static_cast<uint64_t>(d.get().data() - b_.data());
    if (e > fmt::kMaxPosition) return errInvalidSize;
    uint64_t k = 0;
    offsetTable::decode(d, [&](std::string_view) { k++; });
    if (d.err()) break;
    // A pair written twice keeps its later entry.
    if (keys != 0 && k != keys) return errInvalidSize;
    t->add(static_cast<uint32_t>(e));
  }
  return d.err();
}

Error indexReader::Close() {
  if (closed_) return {};
  closed_ = true;
  b_ = {};
  return f_.Close();
}

Result<StringSet> indexReader::Symbols() const {
  StringSet res;
  // Symbols are distinct in a sound file; a damaged one may repeat one symbol throughout.
  res.reserve(symbols_.reservation());
  symbols_.forEach([&](std::string_view s) { res.emplace(s); });
  return res;
}

Result<std::vector<std::vector<std::string>>> indexReader::LabelIndices() const {
  std::vector<std::vector<std::string>> res;
  labels_.forEach([&](const std::vector<std::string>& keys) { res.push_back(keys); });
  return res;
}

Result<std::unique_ptr<StringTuples>> indexReader::LabelValues(const std::vector<std::string>& names) const {
  absl::InlinedVector<std::string_view, 4> keys(names.begin(), names.end());
  std::optional<uint32_t> pos = labels_.find(keys);
  if (!pos) return std::unique_ptr<StringTuples>(std::make_unique<emptyStringTuples>());
  Result<decbuf> d = section(*pos, "label index");
  if (!d) return platform::Fail(platform::Wrap(d.error(), "read label value index"));
  const uint32_t w = d->be32();
  d->be32();  // the number of tuples follows from the length
  if (Error err = d->err()) return platform::Fail(platform::Wrap(err, "read label value index"));
  return std::unique_ptr<StringTuples>(std::make_unique<serializedStringTuples>(w, d->get(), this));
}

Result<std::unique_ptr<quildra::Postings>> indexReader::Postings(std::string_view name,
                                                                 std::string_view value) const {
  const std::string_view keys[] = {name, value};
  std::optional<uint32_t> pos = postings_.find(keys);
  if (!pos) return EmptyPostings();
  Result<decbuf> d = section(*pos, "postings");
  if (!d) return platform::Fail(platform::Wrap(d.error(), "get postings bytes"));
  d->be32();  // the count follows from the length
  if (Error err = d->err()) return platform::Fail(platform::Wrap(err, "get postings bytes"));
  return newBigEndianPostings(d->get());
}

std::unique_ptr<quildra::Postings> indexReader::SortedPostings(std::unique_ptr<quildra::Postings> p) const {
  // Series references are entry positions, which ascend in label-set order.
  return p;
}

Error indexReader::Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const {
  Error err = readSeries(ref, lset, chks);
  // A failed read leaves nothing behind: neither part of this series nor the caller's previous one.
  if (err) {
    lset->clear();
    chks->clear();
  }
  return err;
}

Error indexReader::readSeries(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const {
  // A reference outside the file, or an entry that runs past its end, names no series.
  decbuf entry = at(ref);
  const uint64_t l = entry.uvarint64();
  if (entry.err() || l > entry.len() || entry.len() - l < fmt::kChecksumSize) {
    return platform::Wrapf(errInvalidSize, "read series %d", ref);
  }
  // The checksum follows the payload; the length before it is not covered.
  std::span<const uint8_t> payload = entry.get().first(static_cast<size_t>(l));
  if (Error err = verify(payload, entry.get().subspan(payload.size(), fmt::kChecksumSize), "series", ref)) {
    return err;
  }
  decbuf d(payload);

  // The caller's labels are overwritten in place, so their strings keep their storage.
  chks->clear();
  size_t n = 0;
  const uint64_t k = d.uvarint64();
  if (Error err = d.err()) return platform::Wrap(err, "read series label offsets");
  // Each label takes at least two bytes.
  lset->reserve(reservation<labels::Label>(k, d.len(), 2));
  for (uint64_t i = 0; i < k; i++) {
    const uint32_t lno = static_cast<uint32_t>(d.uvarint64());
    const uint32_t lvo = static_cast<uint32_t>(d.uvarint64());
    if (Error err = d.err()) return platform::Wrap(err, "read series label offsets");
    Result<std::string_view> ln = lookupSymbol(lno);
    if (!ln) return platform::Wrap(ln.error(), "lookup label name");
    Result<std::string_view> lv = lookupSymbol(lvo);
    if (!lv) return platform::Wrap(lv.error(), "lookup label value");
    if (n == lset->size()) lset->emplace_back();
    (*lset)[n].Name.assign(*ln);
    (*lset)[n].Value.assign(*lv);
    n++;
  }
  lset->resize(n);

  // Chunk metas: the first absolute, the others as deltas added back with 64-bit wrap-around.
  const uint64_t c = d.uvarint64();
  if (Error err = d.err()) return platform::Wrap(err, "read meta for chunk 0");
  if (c == 0) return {};
  // Each chunk meta takes at least three bytes.
  chks->reserve(reservation<ChunkMeta>(c, d.len(), 3));

  const int64_t t0 = d.varint64();
  const uint64_t maxt = static_cast<uint64_t>(t0) + d.uvarint64();
  uint64_t cref = d.uvarint64();
  if (Error err = d.err()) return platform::Wrap(err, "read meta for chunk 0");
  appendMeta(chks, cref, static_cast<uint64_t>(t0), maxt);

  uint64_t lastMax = maxt;
  for (uint64_t j = 1; j < c; j++) {
    const uint64_t mint = lastMax + d.uvarint64();
    const uint64_t maxt = mint + d.uvarint64();
    cref += static_cast<uint64_t>(d.varint64());
    if (Error err = d.err()) return platform::Wrapf(err, "read meta for chunk %d", j);
    appendMeta(chks, cref, mint, maxt);
    lastMax = maxt;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<IndexReader>> newIndexReader(const std::string& dir) {
  Result<mmapFile> f = openMmapFile(dir + "/index");
  if (!f) return platform::Fail(f.error());
  auto r = std::make_unique<indexReader>(std::move(*f), dir + "/index");
  if (Error err = r->init()) return platform::Fail(err);
  return std::unique_ptr<IndexReader>(std::move(r));
}

}  // namespace quildra
