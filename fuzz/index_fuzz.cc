// Opens an index file of arbitrary bytes and asks it everything: symbols, label indices and their
// values, the postings of every value, and the series those postings name.
//
// Property: opening the file, and every call, allocates no more than a small multiple of the input's
// size and of what the call hands back, whatever the counts in the file claim.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "quildra/_test/support/handle.h"
#include "quildra/index.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inputSize = size;
  std::string dir = fuzz::FreshDir("index");
  fuzz::MustWriteFile(dir + "/index", fuzz::AsText(data, size));
  allocBudget open("newIndexReader");
  platform::Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir);
  open.check();
  if (!r) return 0;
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
  for (uint64_t ref : {uint64_t{0}, uint64_t{5}, uint64_t{size}, uint64_t{size} + 1, uint64_t{1} << 40}) {
    readSeries(ir, ref);
  }
  if ((*r)->Close()) std::abort();
  return 0;
}
