// The index writer: one pass over the file in stage order, through one buffered writer.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/format.h"
#include "quildra/encoding.h"
#include "quildra/errors.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/index.h"
#include "quildra/index_format.h"
#include "quildra/index_internal.h"

namespace quildra {

namespace {

namespace fmt = index_format;

constexpr size_t kFileBufferSize = 4 << 20;
constexpr size_t kPositionsCapacity = 32768;
constexpr size_t kSymbolsHint = 8192;
constexpr size_t kSeriesHint = 65536;

// Collects small writes into one large buffer in front of a file. The first failure of a write or a
// sync sticks: every later call reports it, so a retried Close cannot report success over lost bytes
// (a second fsync after a failed one may succeed although the pages it failed to write are gone).
class bufferedFile {
 public:
  bufferedFile(platform::File f, size_t size) : f_(std::move(f)) { buf_.reserve(size); }

  // Writes b through the buffer; a write larger than the buffer goes straight to the file.
  Error Write(std::span<const uint8_t> b) {
    if (err_) return err_;
    if (buf_.size() + b.size() > buf_.capacity()) {
      if (Error err = Flush()) return err;
      if (b.size() > buf_.capacity()) return err_ = f_.Write(b);
    }
    buf_.insert(buf_.end(), b.begin(), b.end());
    return {};
  }
  Error Flush() {
    if (err_ || buf_.empty()) return err_;
    err_ = f_.Write(buf_);
    buf_.clear();
    return err_;
  }
  // Flushes the buffer and syncs the file.
  Error Sync() {
    if (Error err = Flush()) return err;
    return err_ = fileutil::Fsync(f_);
  }
  platform::File& file() { return f_; }

 private:
  platform::File f_;
  std::vector<uint8_t> buf_;
  Error err_;
};

// An entry of an offset table: the key parts and the position of the entry they locate.
struct hashEntry {
  std::vector<std::string> keys;
  uint64_t offset;
};

class indexWriter final : public IndexWriter {
 public:
  explicit indexWriter(platform::File f) : fbuf_(std::move(f), kFileBufferSize) {
    uint32s_.reserve(kPositionsCapacity);
    symbols_.reserve(kSymbolsHint);
    seriesOffsets_.reserve(kSeriesHint);
  }

  Error writeMeta();

  Error AddSeries(uint64_t ref, const labels::Labels& l, std::span<const ChunkMeta> chunks) override;
  Error AddSymbols(const StringSet& sym) override;
  Error Close() override;
  Error WriteLabelIndex(const std::vector<std::string>& names,
                        const std::vector<std::string>& values) override;
  Error WritePostings(std::string_view name, std::string_view value, Postings& it) override;

 private:
  // Writes the buffers in order, counting their bytes into pos_.
  template <typename... Bufs>
  Error write(const Bufs&... bufs);
  Error ensureStage(indexWriterStage s);
  Error addPadding(uint64_t align);
  Error writeOffsetTable(const std::vector<hashEntry>& entries);
  Error writeTOC();
  // The reference of symbol s, or the error naming it.
  Result<uint32_t> symbolRef(std::string_view s) const;

  bufferedFile fbuf_;
  uint64_t pos_ = 0;
  bool closed_ = false;
  fmt::TOC toc_;
  indexWriterStage stage_ = indexWriterStage::none;

  encbuf buf1_;
  encbuf buf2_;
  std::vector<uint32_t> uint32s_;
  std::vector<uint32_t> perm_;  // the sorted order of a label index's tuples

  absl::flat_hash_map<std::string, uint32_t> symbols_;
  absl::flat_hash_map<uint64_t, uint64_t> seriesOffsets_;
  std::vector<hashEntry> labelIndexes_;
  std::vector<hashEntry> postings_;

  labels::Labels lastSeries_;
  bool seriesAdded_ = false;  // lastSeries_ is a series written, not the initial empty set
  CRC32 crc32_;
};

template <typename... Bufs>
Error indexWriter::write(const Bufs&... bufs) {
  Error err;
  auto one = [&](const encbuf& b) {
    if (err) return;
    // A failed write ends the writer, so the bytes of a partial write need no counting.
    if ((err = fbuf_.Write(b.get()))) return;
    pos_ += b.len();
    if (pos_ > fmt::kMaxPosition) err = Error::New("exceeding max size of 4GiB");
  };
  (one(bufs), ...);
  return err;
}

Error indexWriter::writeMeta() {
  buf1_.reset();
  buf1_.putBE32(fmt::kMagic);
  buf1_.putByte(fmt::kVersion);
  return write(buf1_);
}

Error indexWriter::ensureStage(indexWriterStage s) {
  if (s == stage_) return {};
  if (s < stage_) {
    return platform::Errorf("invalid stage %q, currently at %q", indexWriterStageString(s),
                            indexWriterStageString(stage_));
  }
  switch (s) {
    case indexWriterStage::symbols:
      toc_.symbols = pos_;
      break;
    case indexWriterStage::series:
      toc_.series = pos_;
      break;
    case indexWriterStage::labelIndex:
      toc_.labelIndices = pos_;
      break;
    case indexWriterStage::postings:
      toc_.postings = pos_;
      break;
    case indexWriterStage::done:
      toc_.labelIndicesTable = pos_;
      if (Error err = writeOffsetTable(labelIndexes_)) return err;
      toc_.postingsTable = pos_;
      if (Error err = writeOffsetTable(postings_)) return err;
      if (Error err = writeTOC()) return err;
      break;
    case indexWriterStage::none:
      break;
  }
  stage_ = s;
  return {};
}

Error indexWriter::addPadding(uint64_t align) {
  uint64_t p = pos_ % align;
  if (p == 0) return {};
  buf1_.reset();
  for (uint64_t i = p; i < align; i++) buf1_.putByte(0);
  return platform::Wrap(write(buf1_), "add padding");
}

Result<uint32_t> indexWriter::symbolRef(std::string_view s) const {
  auto it = symbols_.find(absl::string_view(s.data(), s.size()));
  if (it == symbols_.end()) return platform::Fail(platform::Errorf("symbol entry for %q does not exist", s));
  return it->second;
}

Error indexWriter::AddSymbols(const StringSet& sym) {
  if (Error err = ensureStage(indexWriterStage::symbols)) return err;

  std::vector<std::string_view> sorted(sym.begin(), sym.end());
  std::sort(sorted.begin(), sorted.end());

  buf2_.reset();
  buf2_.putBE32int(static_cast<int64_t>(sorted.size()));
  symbols_.clear();
  symbols_.reserve(sorted.size());
  // The section's length field precedes buf2.
  const uint64_t base = pos_ + 4;
  for (std::string_view s : sorted) {
    symbols_.emplace(std::string(s), static_cast<uint32_t>(base + buf2_.len()));
    buf2_.putUvarintStr(s);
  }

  buf1_.reset();
  buf1_.putBE32int(static_cast<int64_t>(buf2_.len()));
  buf2_.putHash(crc32_);
  return platform::Wrap(write(buf1_, buf2_), "write symbols");
}

Error indexWriter::AddSeries(uint64_t ref, const labels::Labels& l, std::span<const ChunkMeta> chunks) {
  if (Error err = ensureStage(indexWriterStage::series)) return err;
  // The empty label set sorts before every other, so it can only come first. The database takes
  // samples for it, and a head range holding it must be writable like any other.
  if ((seriesAdded_ || !l.empty()) && labels::Compare(l, lastSeries_) <= 0) {
    return platform::Errorf("out-of-order series added with label set %q", l.String());
  }
  auto [slot, added] = seriesOffsets_.try_emplace(ref, pos_);
  if (!added) return platform::Errorf("series with reference %d already added", ref);

  buf2_.reset();
  buf2_.putUvarint(l.size());
  for (const labels::Label& lbl : l) {
    Result<uint32_t> name = symbolRef(lbl.Name);
    if (!name) return name.error();
    Result<uint32_t> value = symbolRef(lbl.Value);
    if (!value) return value.error();
    buf2_.putUvarint32(*name);
    buf2_.putUvarint32(*value);
  }

  buf2_.putUvarint(chunks.size());
  if (!chunks.empty()) {
    // Deltas in 64-bit unsigned arithmetic: they wrap, and the reader adds them back with wrap-around.
    const ChunkMeta& first = chunks[0];
    uint64_t lastMax = static_cast<uint64_t>(first.MaxTime);
    uint64_t lastRef = first.Ref;
    buf2_.putVarint64(first.MinTime);
    buf2_.putUvarint64(lastMax - static_cast<uint64_t>(first.MinTime));
    buf2_.putUvarint64(lastRef);
    for (const ChunkMeta& c : chunks.subspan(1)) {
      const uint64_t mint = static_cast<uint64_t>(c.MinTime);
      const uint64_t maxt = static_cast<uint64_t>(c.MaxTime);
      buf2_.putUvarint64(mint - lastMax);
      buf2_.putUvarint64(maxt - mint);
      buf2_.putVarint64(static_cast<int64_t>(c.Ref - lastRef));
      lastMax = maxt;
      lastRef = c.Ref;
    }
  }

  buf1_.reset();
  buf1_.putUvarint(buf2_.len());
  buf2_.putHash(crc32_);
  if (Error err = platform::Wrap(write(buf1_, buf2_), "write series data")) return err;

  lastSeries_ = l;  // copy-assignment reuses the storage of the previous set
  seriesAdded_ = true;
  return {};
}

Error indexWriter::WriteLabelIndex(const std::vector<std::string>& names,
                                   const std::vector<std::string>& values) {
  if (names.empty() || values.size() % names.size() != 0) {
    return platform::Errorf("invalid value list length %d for %d names", values.size(), names.size());
  }
  if (Error err = ensureStage(indexWriterStage::labelIndex)) return platform::Wrap(err, "ensure stage");

  const size_t w = names.size();
  sortTuples(values, w, &perm_);

  buf2_.reset();
  buf2_.putBE32int(static_cast<int64_t>(w));
  buf2_.putBE32int(static_cast<int64_t>(perm_.size()));
  for (uint32_t t : perm_) {
    for (size_t j = 0; j < w; j++) {
      Result<uint32_t> ref = symbolRef(values[t * w + j]);
      if (!ref) return ref.error();
      buf2_.putBE32(*ref);
    }
  }

  // The entry is recorded only once its body is complete, so a failed call leaves no table entry
  // pointing at bytes that were never written.
  if (Error err = addPadding(fmt::kEntryAlignment)) return err;
  labelIndexes_.push_back(hashEntry{names, pos_});

  buf1_.reset();
  buf1_.putBE32int(static_cast<int64_t>(buf2_.len()));
  buf2_.putHash(crc32_);
  return platform::Wrap(write(buf1_, buf2_), "write label index");
}

Error indexWriter::WritePostings(std::string_view name, std::string_view value, Postings& it) {
  if (Error err = ensureStage(indexWriterStage::postings)) return platform::Wrap(err, "ensure stage");

  uint32s_.clear();
  while (it.Next()) {
    auto off = seriesOffsets_.find(it.At());
    if (off == seriesOffsets_.end()) {
      return platform::Errorf("0x%x series for reference %d not found", reinterpret_cast<uintptr_t>(this),
                              it.At());
    }
    if (off->second > fmt::kMaxPosition) {
      return platform::Errorf("series offset %d exceeds 4 bytes", off->second);
    }
    uint32s_.push_back(static_cast<uint32_t>(off->second));
  }
  if (Error err = it.Err()) return err;
  // Ascending already when the caller numbered its series in label-set order.
  if (!std::is_sorted(uint32s_.begin(), uint32s_.end())) std::sort(uint32s_.begin(), uint32s_.end());

  buf2_.reset();
  buf2_.putBE32int(static_cast<int64_t>(uint32s_.size()));
  for (uint32_t p : uint32s_) buf2_.putBE32(p);

  if (Error err = addPadding(fmt::kEntryAlignment)) return err;
  postings_.push_back(hashEntry{{std::string(name), std::string(value)}, pos_});

  buf1_.reset();
  buf1_.putBE32int(static_cast<int64_t>(buf2_.len()));
  buf2_.putHash(crc32_);
  return platform::Wrap(write(buf1_, buf2_), "write postings");
}

Error indexWriter::writeOffsetTable(const std::vector<hashEntry>& entries) {
  buf2_.reset();
  buf2_.putBE32int(static_cast<int64_t>(entries.size()));
  for (const hashEntry& e : entries) {
    buf2_.putUvarint(e.keys.size());
    for (const std::string& k : e.keys) buf2_.putUvarintStr(k);
    buf2_.putUvarint64(e.offset);
  }
  buf1_.reset();
  buf1_.putBE32int(static_cast<int64_t>(buf2_.len()));
  buf2_.putHash(crc32_);
  return write(buf1_, buf2_);
}

Error indexWriter::writeTOC() {
  buf1_.reset();
  buf1_.putBE64(toc_.symbols);
  buf1_.putBE64(toc_.series);
  buf1_.putBE64(toc_.labelIndices);
  buf1_.putBE64(toc_.labelIndicesTable);
  buf1_.putBE64(toc_.postings);
  buf1_.putBE64(toc_.postingsTable);
  buf1_.putHash(crc32_);
  return write(buf1_);
}

Error indexWriter::Close() {
  if (closed_) return {};
  if (Error err = ensureStage(indexWriterStage::done)) return err;
  if (Error err = fbuf_.Sync()) return err;
  closed_ = true;
  return fbuf_.file().Close();
}

}  // namespace

std::string_view indexWriterStageString(indexWriterStage s) {
  switch (s) {
    case indexWriterStage::none:
      return "none";
    case indexWriterStage::symbols:
      return "symbols";
    case indexWriterStage::series:
      return "series";
    case indexWriterStage::labelIndex:
      return "label index";
    case indexWriterStage::postings:
      return "postings";
    case indexWriterStage::done:
      return "done";
  }
  return "<unknown>";
}

Result<std::unique_ptr<IndexWriter>> newIndexWriter(const std::string& dir) {
  Result<platform::File> df = fileutil::OpenDir(dir);
  if (!df) return platform::Fail(df.error());
  // Truncated: a stale tail of an older, longer file would be taken for the table of contents.
  Result<platform::File> f = platform::File::Open(dir + "/index", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f) return platform::Fail(f.error());
  if (Error err = fileutil::Fsync(*df)) return platform::Fail(platform::Wrap(err, "sync dir"));
  if (Error err = df->Close()) return platform::Fail(err);

  auto w = std::make_unique<indexWriter>(std::move(*f));
  if (Error err = w->writeMeta()) return platform::Fail(err);
  return std::unique_ptr<IndexWriter>(std::move(w));
}

}  // namespace quildra
