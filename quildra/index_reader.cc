// The index reader: queries answered in place over the read-only mapping of the file.
//
// The file is outside input: every position and length read from it is checked against the bytes that
// remain before it is used, and no count read from it sizes an allocation beyond those bytes.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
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

// Big-endian 32-bit number at p.
uint32_t be32At(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The key of a postings list: its label pair, looked up by views without building strings.
using pairView = std::pair<std::string_view, std::string_view>;
struct pairHash {
  using is_transparent = void;
  size_t operator()(const pairView& p) const { return absl::Hash<pairView>{}(p); }
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return (*this)(pairView(p.first, p.second));
  }
};
struct pairEq {
  using is_transparent = void;
  static pairView view(const pairView& p) { return p; }
  static pairView view(const std::pair<std::string, std::string>& p) { return {p.first, p.second}; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

constexpr size_t kOffsetTableHint = 512;

// Appends a meta without chunk data; the times are two's-complement bit patterns.
void appendMeta(std::vector<ChunkMeta>* chks, uint64_t ref, uint64_t mint, uint64_t maxt) {
  ChunkMeta& m = chks->emplace_back();
  m.Ref = ref;
  m.MinTime = static_cast<int64_t>(mint);
  m.MaxTime = static_cast<int64_t>(maxt);
}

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
  explicit indexReader(mmapFile f) : f_(std::move(f)), b_(f_.bytes()) {}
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
  Result<std::string_view> lookupSymbol(uint32_t o) const;

 private:
  // A decoding buffer over the file from position off on; in the invalid-size state when off lies
  // outside the file.
  decbuf at(uint64_t off) const;
  // The section at off: a 4-byte length l and the l bytes after it.
  decbuf section(uint64_t off) const;
  Error readSymbols(uint64_t off);
  // Series without the clean-up of a failure.
  Error readSeries(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const;
  // Calls add(keys, position) for every entry of the offset table at off.
  template <typename Add>
  Error readOffsetTable(uint64_t off, Add add);

  mmapFile f_;
  std::span<const uint8_t> b_;
  bool closed_ = false;
  fmt::TOC toc_;

  absl::flat_hash_map<std::vector<std::string>, uint32_t> labels_;
  absl::flat_hash_map<std::pair<std::string, std::string>, uint32_t, pairHash, pairEq> postings_;
  absl::flat_hash_map<uint32_t, std::string> symbols_;
};

Result<std::vector<std::string>> serializedStringTuples::At(int i) const {
  if (i < 0 || i >= Len()) return platform::Fail(errInvalidSize);
  std::vector<std::string> out;
  out.reserve(l_);
  const uint8_t* p = b_.data() + static_cast<size_t>(i) * l_ * 4;
  for (uint32_t j = 0; j < l_; j++, p += 4) {
    Result<std::string_view> s = r_->lookupSymbol(be32At(p));
    if (!s) return platform::Fail(platform::Wrap(s.error(), "symbol lookup"));
    out.emplace_back(*s);
  }
  return out;
}

decbuf indexReader::at(uint64_t off) const {
  if (off > b_.size()) return decbuf().sub(1);  // empty, in the invalid-size state
  return decbuf(b_.subspan(static_cast<size_t>(off)));
}

decbuf indexReader::section(uint64_t off) const {
  decbuf d = at(off);
  const uint32_t l = d.be32();
  return d.sub(l);
}

Error indexReader::init() {
  if (b_.size() < 4) return platform::Wrap(errInvalidSize, "index header");
  if (uint32_t m = be32At(b_.data()); m != fmt::kMagic) return platform::Errorf("invalid magic number %x", m);

  if (b_.size() >= fmt::kTOCSize) {
    decbuf d(b_.subspan(b_.size() - fmt::kTOCSize));
    toc_.symbols = d.be64();
    toc_.series = d.be64();
    toc_.labelIndices = d.be64();
    toc_.labelIndicesTable = d.be64();
    toc_.postings = d.be64();
    toc_.postingsTable = d.be64();
  }

  if (Error err = readSymbols(toc_.symbols)) return platform::Wrap(err, "read symbols");

  labels_.reserve(kOffsetTableHint);
  Error err = readOffsetTable(toc_.labelIndicesTable, [&](std::vector<std::string>&& keys, uint32_t o) {
    labels_.insert_or_assign(std::move(keys), o);
    return true;
  });
  if (err) return platform::Wrap(err, "read label index table");

  postings_.reserve(kOffsetTableHint);
  err = readOffsetTable(toc_.postingsTable, [&](std::vector<std::string>&& keys, uint32_t o) {
    if (keys.size() != 2) return false;
    // A pair written twice keeps its later entry.
    postings_.insert_or_assign(std::pair(std::move(keys[0]), std::move(keys[1])), o);
    return true;
  });
  return platform::Wrap(err, "read postings table");
}

Error indexReader::readSymbols(uint64_t off) {
  if (off == 0) return {};
  decbuf d = section(off);
  const size_t l = d.len();
  const uint32_t n = d.be32();
  // Each symbol takes at least one byte.
  symbols_.reserve(std::min<size_t>(n, d.len()));
  // A reference is the string's position: the section's, its 4-byte length, the offset within.
  const uint64_t base = off + 4;
  for (uint32_t i = 0; d.err().ok() && d.len() > 0 && i < n; i++) {
    const uint64_t ref = base + (l - d.len());
    std::string s = d.uvarintStr();
    if (d.err()) break;
    if (ref > fmt::kMaxPosition) return errInvalidSize;
    symbols_.emplace(static_cast<uint32_t>(ref), std::move(s));
  }
  return d.err();
}

template <typename Add>
Error indexReader::readOffsetTable(uint64_t off, Add add) {
  decbuf d = section(off);
  const uint32_t n = d.be32();
  std::vector<std::string> keys;
  for (uint32_t i = 0; d.err().ok() && d.len() > 0 && i < n; i++) {
    const uint64_t k = d.uvarint64();
    // Each key takes at least one byte.
    if (k > d.len()) return errInvalidSize;
    keys.clear();
    keys.reserve(k);
    for (uint64_t j = 0; j < k; j++) keys.push_back(d.uvarintStr());
    const uint64_t o = d.uvarint64();
    if (d.err()) break;
    // Positions are 32-bit; a wider one is cut to its low 32 bits as the format has it.
    if (!add(std::move(keys), static_cast<uint32_t>(o))) return errInvalidSize;
  }
  return d.err();
}

Result<std::string_view> indexReader::lookupSymbol(uint32_t o) const {
  auto it = symbols_.find(o);
  if (it == symbols_.end()) return platform::Fail(platform::Errorf("unknown symbol offset %d", o));
  return std::string_view(it->second);
}

Error indexReader::Close() {
  if (closed_) return {};
  closed_ = true;
  return f_.Close();
}

Result<StringSet> indexReader::Symbols() const {
  StringSet res;
  res.reserve(symbols_.size());
  for (const auto& [_, s] : symbols_) res.insert(s);
  return res;
}

Result<std::vector<std::vector<std::string>>> indexReader::LabelIndices() const {
  std::vector<std::vector<std::string>> res;
  res.reserve(labels_.size());
  for (const auto& [key, _] : labels_) res.push_back(key);
  return res;
}

Result<std::unique_ptr<StringTuples>> indexReader::LabelValues(const std::vector<std::string>& names) const {
  auto it = labels_.find(names);
  if (it == labels_.end()) return std::unique_ptr<StringTuples>(std::make_unique<emptyStringTuples>());
  decbuf d = section(it->second);
  const uint32_t w = d.be32();
  d.be32();  // the number of tuples follows from the length
  if (Error err = d.err()) return platform::Fail(platform::Wrap(err, "read label value index"));
  return std::unique_ptr<StringTuples>(std::make_unique<serializedStringTuples>(w, d.get(), this));
}

Result<std::unique_ptr<quildra::Postings>> indexReader::Postings(std::string_view name,
                                                                 std::string_view value) const {
  auto it = postings_.find(pairView(name, value));
  if (it == postings_.end()) return EmptyPostings();
  decbuf d = section(it->second);
  d.be32();  // the count follows from the length
  if (Error err = d.err()) return platform::Fail(platform::Wrap(err, "get postings bytes"));
  return newBigEndianPostings(d.get());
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
  if (entry.err() || l > entry.len()) return platform::Wrapf(errInvalidSize, "read series %d", ref);
  decbuf d = entry.sub(l);

  // The caller's labels are overwritten in place, so their strings keep their storage.
  chks->clear();
  size_t n = 0;
  const uint64_t k = d.uvarint64();
  if (Error err = d.err()) return platform::Wrap(err, "read series label offsets");
  // Each label takes at least two bytes.
  lset->reserve(std::min<uint64_t>(k, d.len() / 2));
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
  chks->reserve(std::min<uint64_t>(c, d.len() / 3));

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
  auto r = std::make_unique<indexReader>(std::move(*f));
  if (Error err = r->init()) return platform::Fail(err);
  return std::unique_ptr<IndexReader>(std::move(r));
}

}  // namespace quildra
