// Scenarios of the index file: an empty index, postings leading back to their series, and an index of
// twenty thousand series read back against the reference index.
#include "quildra/index.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "quildra/_test/scenarios.h"
#include "quildra/_test/support/mock_index.h"
#include "quildra/_test/support/rand.h"
#include "quildra/_test/support/require.h"
#include "quildra/_test/support/series_file.h"
#include "quildra/chunk_files.h"
#include "quildra/chunks/xor.h"
#include "quildra/postings.h"

namespace quildra {

namespace {
// Reduces a Result of whatever type to the plain Error that the require checks take, so one form
// of check serves writers, readers, files and postings alike; a default Error stands for success.
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}
}  // namespace

void TestIndexRW_Create_Open(runner::T* t) {
  std::string dir = t->TempDir("test_index_create");

  auto iw = newIndexWriter(dir);
  require::NoError(t, errOf(iw), "create index writer");
  require::NoError(t, (*iw)->Close(), "close index writer");

  auto ir = newIndexReader(dir);
  require::NoError(t, errOf(ir), "open index reader");
  require::NoError(t, (*ir)->Close(), "close index reader");

  // Destroy the magic number.
  auto f = platform::File::Open(dir + "/index", O_WRONLY, 0666);
  require::NoError(t, errOf(f));
  const uint8_t zeros[2] = {0, 0};
  // The file is opened without O_TRUNC and only its first two bytes are overwritten, so what
  // follows stays as the writer left it and the reader can only stumble over the header.
  require::NoError(t, f->WriteAt(zeros, 0));
  require::NoError(t, f->Close());

  auto broken = newIndexReader(dir);
  require::Error(t, errOf(broken));
}

void TestIndexRW_Postings(runner::T* t) {
  std::string dir = t->TempDir("test_index_postings");

  auto iw = newIndexWriter(dir);
  require::NoError(t, errOf(iw), "create index writer");

  const std::vector<labels::Labels> series = {
      labels::FromStrings("a", "1", "b", "1"),
      labels::FromStrings("a", "1", "b", "2"),
      labels::FromStrings("a", "1", "b", "3"),
      labels::FromStrings("a", "1", "b", "4"),
  };

  // The symbols come first and must cover each name and value used below, because a series or
  // label index naming an unknown symbol is refused.
  require::NoError(t, (*iw)->AddSymbols(StringSet{"a", "b", "1", "2", "3", "4"}));
  // Postings lists are only written if a series with the respective reference was added before.
  for (size_t i = 0; i < series.size(); i++) require::NoError(t, (*iw)->AddSeries(i + 1, series[i], {}));
  std::vector<uint64_t> refs = {1, 2, 3, 4};
  require::NoError(t, (*iw)->WritePostings("a", "1", *newListPostings(refs)));
  require::NoError(t, (*iw)->Close());

  auto ir = newIndexReader(dir);
  require::NoError(t, errOf(ir), "open index reader");

  auto p = (*ir)->Postings("a", "1");
  require::NoError(t, errOf(p));

  labels::Labels l;
  std::vector<ChunkMeta> c;
  for (int i = 0; (*p)->Next(); i++) {
    // At() yields the position of a series entry in the file, not the reference 1 to 4 handed to
    // AddSeries, so series are matched by their place in the list: positions ascend in the order
    // in which the series were added.
    require::NoError(t, (*ir)->Series((*p)->At(), &l, &c));
    require::Equal(t, size_t{0}, c.size());
    require::Equal(t, series[i], l);
  }
  require::NoError(t, (*p)->Err());
  require::NoError(t, (*ir)->Close());
}

void TestPersistence_index_e2e(runner::T* t) {
  std::string dir = t->TempDir("test_persistence_e2e");

  auto [lbls, lerr] = readVelmoraLabels("testdata/20k.series", 20000);
  require::NoError(t, lerr);
  labels::Slice sets(lbls.begin(), lbls.end());
  // The writer demands strictly ascending label sets and refuses a series that does not sort after
  // the one before it.
  std::sort(sets.begin(), sets.end(),
            [](const labels::Labels& a, const labels::Labels& b) { return labels::Compare(a, b) < 0; });

  // Sorted label sets, each with its chunk metas.
  struct series {
    labels::Labels labels;
    std::vector<ChunkMeta> chunks;
  };
  StringSet symbols;
  std::vector<series> input;
  input.reserve(sets.size());
  for (size_t i = 0; i < sets.size(); i++) {
    for (const labels::Label& l : sets[i]) {
      symbols.insert(l.Name);
      symbols.insert(l.Value);
    }
    series s{sets[i], {}};
    // Series i gets i % 20 + 1 chunks: series 0 has one, series 19 has twenty and series 20 has
    // one again. Chunk j spans j * 10000 to (j + 1) * 10000, so each chunk starts where the one
    // before it ends, while the random references jump up and down.
    for (int j = 0; j <= static_cast<int>(i % 20); j++) {
      s.chunks.push_back(ChunkMeta{
          .Ref = runner::rnd::Uint64(),
          .Chunk = chunks::NewXORChunk(),
          .MinTime = int64_t{j} * 10000,
          .MaxTime = (int64_t{j} + 1) * 10000,
      });
    }
    input.push_back(std::move(s));
  }

  auto iw = newIndexWriter(dir);
  require::NoError(t, errOf(iw));
  require::NoError(t, (*iw)->AddSymbols(symbols));

  // The postings and label values of the input, collected on the way.
  std::unique_ptr<memPostings> postings = newMemPostings();
  postings->ensureOrder();
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> values;
  mockIndex mi = newMockIndex();

  for (size_t i = 0; i < input.size(); i++) {
    const series& s = input[i];
    // The position in the sorted input serves as reference for the writer, the mock and the
    // in-memory postings at once; this shared numbering is what lets the lists be compared further
    // down.
    require::NoError(t, (*iw)->AddSeries(i, s.labels, s.chunks));
    (void)mi.AddSeries(i, s.labels, s.chunks);
    for (const labels::Label& l : s.labels) values[l.Name].insert(l.Value);
    postings->add(i, s.labels);
  }

  for (const auto& [name, vset] : values) {
    std::vector<std::string> vals(vset.begin(), vset.end());
    std::sort(vals.begin(), vals.end());
    require::NoError(t, (*iw)->WriteLabelIndex({name}, vals));
    require::NoError(t, mi.WriteLabelIndex({name}, vals));
  }

  std::vector<uint64_t> all(input.size());
  for (size_t i = 0; i < all.size(); i++) all[i] = i;
  require::NoError(t, (*iw)->WritePostings("", "", *newListPostings(all)));
  (void)mi.WritePostings("", "", *newListPostings(all));

  // The table holds the all-series key too: the writer takes the pair ("", "") a second time.
  for (const labels::Label& l : postings->keys()) {
    // Where the writer lets the later list for a pair replace the earlier one, the mock refuses
    // the second and keeps the first, hence its ignored result. Both lists for ("", "") name every
    // series, so the two still agree.
    require::NoError(t, (*iw)->WritePostings(l.Name, l.Value, *postings->get(l.Name, l.Value)));
    (void)mi.WritePostings(l.Name, l.Value, *postings->get(l.Name, l.Value));
  }

  require::NoError(t, (*iw)->Close());

  auto ir = newIndexReader(dir);
  require::NoError(t, errOf(ir));

  for (const labels::Label& p : mi.postingsTable().keys()) {
    auto gotp = (*ir)->Postings(p.Name, p.Value);
    require::NoError(t, errOf(gotp));
    std::unique_ptr<Postings> expp = mi.postingsTable().get(p.Name, p.Value);

    labels::Labels lset;
    std::vector<ChunkMeta> chks;
    // The two lists advance in step. One yields file positions and the other the references given
    // to AddSeries, so the numbers themselves cannot be compared, only the series they lead to. A
    // surplus entry in the file fails inside the loop, a missing one at the check that expp is
    // used up.
    while ((*gotp)->Next()) {
      require::True(t, expp->Next());
      require::NoError(t, (*ir)->Series((*gotp)->At(), &lset, &chks));

      const mockIndex::stored* exp = mi.storedSeries(expp->At());
      require::NotNil(t, exp);
      require::Equal(t, exp->l, lset);
      require::Equal(t, exp->chunks, chks);
    }
    require::False(t, expp->Next());
    // Next() returns false at the end of the list and on a failure alike; Err() tells them apart.
    require::NoError(t, (*gotp)->Err());
  }

  for (const auto& [name, vals] : mi.labelIndex()) {
    auto expt = newStringTuples(vals, 1);
    require::NoError(t, errOf(expt));

    auto tplsr = (*ir)->LabelValues({name});
    require::NoError(t, errOf(tplsr));
    const StringTuples& tpls = **tplsr;

    require::Equal(t, (*expt)->Len(), tpls.Len());
    for (int i = 0; i < (*expt)->Len(); i++) {
      auto want = (*expt)->At(i);
      require::NoError(t, errOf(want));
      auto got = tpls.At(i);
      require::NoError(t, errOf(got));
      require::Equal(t, *want, *got);
    }
  }

  require::NoError(t, (*ir)->Close());
}

}  // namespace quildra
