// Opens an index file of arbitrary bytes and asks it everything: symbols, label indices and their
// values, the postings of every value, and the series those postings name. Each input is read twice:
// as it is, and resealed (every checksum the reader would meet made to match again), since a mutation
// almost never keeps a checksum valid and the decoding behind it would otherwise go unexercised.
//
// Property: opening the file, and every call, allocates no more than a small multiple of the input's
// size and of what the call hands back, whatever the counts in the file claim.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quildra/_test/support/handle.h"
#include "quildra/encoding.h"
#include "quildra/index.h"
#include "quildra/index_format.h"

using namespace quildra;

namespace {

constexpr int kMaxItems = 256;
constexpr uint64_t kAllocFactor = 4;
constexpr uint64_t kAllocSlack = 64 << 10;  // the reader's fixed presizing

size_t inputSize = 0;

// Counts the bytes allocated from construction to check(result bytes).
class allocBudget {
 public:
  explicit allocBudget(const char* what) : what_(what), before_(runner::AllocBytes()) {}
  void check(uint64_t result = 0) const {
    const uint64_t used = runner::AllocBytes() - before_;
    if (used > kAllocFactor * (inputSize + result) + kAllocSlack) {
      std::fprintf(stderr, "%s allocated %llu bytes for an input of %zu bytes and a result of %llu\n", what_,
                   static_cast<unsigned long long>(used), inputSize, static_cast<unsigned long long>(result));
      std::abort();
    }
  }

 private:
  const char* what_;
  uint64_t before_;
};

// The bytes a result takes: its elements and the strings they hold.
uint64_t bytesOf(const std::string& s) { return sizeof(s) + s.size(); }
uint64_t bytesOf(const labels::Label& l) { return sizeof(l) + l.Name.size() + l.Value.size(); }
uint64_t bytesOf(const ChunkMeta& m) { return sizeof(m); }
template <typename C>
uint64_t bytesOf(const C& c) {
  uint64_t n = sizeof(c);
  for (const auto& x : c) n += bytesOf(x);
  return n;
}

void readSeries(const IndexReader& r, uint64_t ref) {
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  allocBudget b("Series");
  (void)r.Series(ref, &lset, &chks);
  b.check(bytesOf(lset) + bytesOf(chks));
}

void readPostings(const IndexReader& r, std::string_view name, std::string_view value) {
  allocBudget b("Postings");
  platform::Result<std::unique_ptr<Postings>> p = r.Postings(name, value);
  b.check();
  if (!p) return;
  std::unique_ptr<Postings> sorted = r.SortedPostings(std::move(*p));
  for (int n = 0; n < kMaxItems && sorted->Next(); n++) readSeries(r, sorted->At());
  (void)sorted->Err();
}

namespace fmt = index_format;

// b with the checksum of every section and entry that the reader reaches from the table of contents
// made to match the bytes it covers, over the lengths that b holds: the table of contents, the symbol
// table, both offset tables, the label indices and postings lists they locate, and the series entries
// those lists name. A checksum that would run past the end stays as it is.
std::string resealed(std::string b) {
  if (b.size() < fmt::kHeaderSize + fmt::kTOCSize) return b;
  auto seal = [&](uint64_t from, uint64_t n) {
    if (from > b.size() || n > b.size() - from || b.size() - from - n < fmt::kChecksumSize) return false;
    const uint32_t sum = Crc32c(std::string_view(b).substr(from, n));
    for (int i = 0; i < 4; i++) b[from + n + i] = static_cast<char>(sum >> (24 - 8 * i));
    return true;
  };
  // The section at off (a 4-byte length, the bytes, their checksum): its bytes once sealed.
  auto section = [&](uint64_t off) -> std::optional<std::string_view> {
    if (off > b.size()) return std::nullopt;
    decbuf d(std::string_view(b).substr(off));
    const uint32_t l = d.be32();
    if (d.err() || !seal(off + 4, l)) return std::nullopt;
    return std::string_view(b).substr(off + 4, l);
  };
  // The positions that the offset table at off locates.
  auto targets = [&](uint64_t off) {
    std::vector<uint64_t> res;
    std::optional<std::string_view> t = section(off);
    if (!t) return res;
    decbuf d(*t);
    const uint32_t n = d.be32();
    for (uint32_t i = 0; i < n && i < kMaxItems && d.err().ok(); i++) {
      const uint64_t k = d.uvarint64();
      for (uint64_t j = 0; j < k && d.err().ok(); j++) d.uvarintView();
      const uint64_t pos = d.uvarint64();
      if (d.err().ok()) res.push_back(pos);
    }
    return res;
  };
  decbuf toc(std::string_view(b).substr(b.size() - fmt::kTOCSize));
  const uint64_t symbols = toc.be64();
  toc.be64();
  toc.be64();
  const uint64_t labelIndicesTable = toc.be64();
  toc.be64();
  const uint64_t postingsTable = toc.be64();
  if (symbols != 0) section(symbols);
  for (uint64_t pos : targets(labelIndicesTable)) section(pos);
  for (uint64_t pos : targets(postingsTable)) {
    std::optional<std::string_view> list = section(pos);
    if (!list) continue;
    decbuf d(*list);
    d.be32();
    for (int i = 0; i < kMaxItems && d.len() >= 4; i++) {
      const uint64_t ref = d.be32();
      if (ref >= b.size()) continue;
      decbuf entry(std::string_view(b).substr(ref));
      const uint64_t l = entry.uvarint64();
      if (entry.err().ok()) seal(ref + (b.size() - ref - entry.len()), l);
    }
  }
  seal(b.size() - fmt::kTOCSize, fmt::kTOCSize - fmt::kChecksumSize);
  return b;
}

// Opens the index bytes b and asks it everything.
void readAll(std::string_view b) {
  inputSize = b.size();
  std::string dir = fuzz::FreshDir("index");
  fuzz::MustWriteFile(dir + "/index", b);
  allocBudget open("newIndexReader");
  platform::Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir);
  open.check();
  if (!r) return;
  const IndexReader& ir = **r;

  {
    allocBudget b("Symbols");
    platform::Result<StringSet> syms = ir.Symbols();
    b.check(syms ? bytesOf(*syms) : 0);
  }
  allocBudget li("LabelIndices");
  auto names = ir.LabelIndices();
  li.check(names ? bytesOf(*names) : 0);
  if (names) {
    names->resize(std::min<size_t>(names->size(), 16));
    for (const std::vector<std::string>& n : *names) {
      allocBudget lv("LabelValues");
      platform::Result<std::unique_ptr<StringTuples>> tuples = ir.LabelValues(n);
      lv.check();
      if (!tuples) continue;
      for (int i = 0; i < std::min((*tuples)->Len(), kMaxItems); i++) {
        allocBudget at("At");
        platform::Result<std::vector<std::string>> t = (*tuples)->At(i);
        at.check(t ? bytesOf(*t) : 0);
        if (!t) continue;
        if (n.size() == 1 && t->size() == 1) readPostings(ir, n[0], (*t)[0]);
      }
      (void)(*tuples)->At(-1);
      (void)(*tuples)->At((*tuples)->Len());
    }
  }
  (void)ir.LabelValues({});
  readPostings(ir, "", "");
  // Series references the postings may not hold: the start, the end, beyond the end.
  for (uint64_t ref : {uint64_t{0}, uint64_t{5}, uint64_t{b.size()}, uint64_t{b.size()} + 1, uint64_t{1} << 40}) {
    readSeries(ir, ref);
  }
  if ((*r)->Close()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  readAll(input);
  if (std::string sealed = resealed(std::string(input)); sealed != input) readAll(sealed);
  return 0;
}
