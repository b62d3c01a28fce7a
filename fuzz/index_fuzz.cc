// Opens an index file of arbitrary bytes and asks it everything: symbols, label indices and their
// values, the postings of every value, and the series those postings name.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "quildra/index.h"

using namespace quildra;

namespace {

constexpr int kMaxItems = 256;

void readSeries(const IndexReader& r, uint64_t ref) {
  labels::Labels lset;
  std::vector<ChunkMeta> chks;
  (void)r.Series(ref, &lset, &chks);
}

void readPostings(const IndexReader& r, std::string_view name, std::string_view value) {
  platform::Result<std::unique_ptr<Postings>> p = r.Postings(name, value);
  if (!p) return;
  std::unique_ptr<Postings> sorted = r.SortedPostings(std::move(*p));
  for (int n = 0; n < kMaxItems && sorted->Next(); n++) readSeries(r, sorted->At());
  (void)sorted->Err();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = fuzz::FreshDir("index");
  fuzz::MustWriteFile(dir + "/index", fuzz::AsText(data, size));
  platform::Result<std::unique_ptr<IndexReader>> r = newIndexReader(dir);
  if (!r) return 0;
  const IndexReader& ir = **r;

  (void)ir.Symbols();
  if (auto names = ir.LabelIndices()) {
    names->resize(std::min<size_t>(names->size(), 16));
    for (const std::vector<std::string>& n : *names) {
      platform::Result<std::unique_ptr<StringTuples>> tuples = ir.LabelValues(n);
      if (!tuples) continue;
      for (int i = 0; i < std::min((*tuples)->Len(), kMaxItems); i++) {
        platform::Result<std::vector<std::string>> t = (*tuples)->At(i);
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
