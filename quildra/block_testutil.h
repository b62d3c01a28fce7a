// For tests and benchmarks: a block reader over series held in memory, and block directories made
// from one.
#pragma once

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "quildra/chunks/xor.h"
#include "quildra/compact.h"
#include "quildra/errors.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"
#include "quildra/querier.h"
#include "quildra/tombstones.h"

namespace quildra::testutil {

// Lines of /proc/self/maps that hold text (a directory, a block's ULID): what the process still has
// mapped of the files named so.
inline int MappingsOf(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(text) != std::string::npos;
  return n;
}

using Samples = std::vector<std::pair<int64_t, double>>;

// One series: its label set and its chunks, each a list of samples in time order.
struct Series {
  labels::Labels lset;
  std::vector<Samples> chunks;
};

// A chunk holding samples.
inline std::shared_ptr<chunks::Chunk> ChunkOf(const Samples& samples) {
  std::shared_ptr<chunks::XORChunk> c = chunks::NewXORChunk();
  std::unique_ptr<chunks::Appender> app = *c->Appender();
  for (const auto& [t, v] : samples) (void)app->Append(t, v);
  return c;
}

// The samples of a chunk.
inline Samples SamplesOf(const chunks::Chunk& c) {
  Samples out;
  std::unique_ptr<chunks::Iterator> it = c.Iterator();
  while (it->Next()) out.push_back(it->At());
  return out;
}

// A block reader over series in memory. Series reference i+1 is the i-th series in label-set
// order; chunk reference (i+1) << 16 | j its j-th chunk. Counts the readers it has handed out that
// are not closed yet.
class MemBlock final : public BlockReader {
 public:
  explicit MemBlock(std::vector<Series> series, memTombstones::map stones = {})
      : state_(std::make_shared<state>()) {
    std::sort(series.begin(), series.end(),
              [](const Series& a, const Series& b) { return labels::Compare(a.lset, b.lset) < 0; });
    state_->postings = newMemPostings();
    for (size_t i = 0; i < series.size(); i++) {
      entry e{series[i].lset, {}};
      for (size_t j = 0; j < series[i].chunks.size(); j++) {
        const Samples& s = series[i].chunks[j];
        ChunkMeta m;
        m.Ref = (i + 1) << 16 | j;
        m.Chunk = ChunkOf(s);
        m.MinTime = s.empty() ? 0 : s.front().first;
        m.MaxTime = s.empty() ? 0 : s.back().first;
        e.chunks.push_back(std::move(m));
      }
      for (const labels::Label& l : e.lset) {
        state_->symbols.insert(l.Name);
        state_->symbols.insert(l.Value);
      }
      state_->postings->add(i + 1, e.lset);
      state_->series.push_back(std::move(e));
    }
    state_->tombstones = std::make_shared<memTombstones>(std::move(stones));
  }

  // Makes Chunk fail for ref.
  void FailChunk(uint64_t ref) { state_->failChunk = ref; }
  // Readers handed out and not closed.
  int OpenReaders() const { return state_->open.load(); }

  Result<std::unique_ptr<ChunkReader>> Chunks() override { return std::make_unique<chunkReader>(state_); }
  Result<std::unique_ptr<IndexReader>> Index() override { return std::make_unique<indexReader>(state_); }
  Result<std::unique_ptr<TombstoneReader>> Tombstones() override {
    return std::make_unique<tombstoneReader>(state_);
  }

 private:
  struct entry {
    labels::Labels lset;
    std::vector<ChunkMeta> chunks;
  };
  struct state {
    std::vector<entry> series;
    StringSet symbols;
    std::unique_ptr<memPostings> postings;
    std::shared_ptr<memTombstones> tombstones;
    uint64_t failChunk = ~uint64_t{0};
    std::atomic<int> open{0};
  };

  // Counts itself among the open readers until closed or destroyed.
  class reader {
   public:
    explicit reader(std::shared_ptr<state> s) : s_(std::move(s)) { s_->open++; }
    ~reader() { release(); }
    void release() {
      if (!closed_) s_->open--;
      closed_ = true;
    }

   protected:
    std::shared_ptr<state> s_;
    bool closed_ = false;
  };

  class indexReader final : public IndexReader, reader {
   public:
    using reader::reader;
    Error Close() override {
      release();
      return Error();
    }
    Result<std::vector<std::vector<std::string>>> LabelIndices() const override {
      return platform::Fail(Error::New("not supported"));
    }
    Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>&) const override {
      return platform::Fail(Error::New("not supported"));
    }
    Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                        std::string_view value) const override {
      return s_->postings->get(name, value);
    }
    Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const override {
      if (ref == 0 || ref > s_->series.size()) return ErrNotFound;
      const entry& e = s_->series[ref - 1];
      *lset = e.lset;
      chks->clear();
      for (const ChunkMeta& c : e.chunks) chks->push_back(ChunkMeta{c.Ref, nullptr, c.MinTime, c.MaxTime});
      return Error();
    }
    std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const override {
      return p;  // references ascend in label-set order
    }
    Result<StringSet> Symbols() const override { return s_->symbols; }
  };

  class chunkReader final : public ChunkReader, reader {
   public:
    using reader::reader;
    Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override {
      if (ref == s_->failChunk) return platform::Fail(Error::New("injected chunk failure"));
      const uint64_t i = ref >> 16, j = ref & 0xffff;
      if (i == 0 || i > s_->series.size() || j >= s_->series[i - 1].chunks.size())
        return platform::Fail(ErrNotFound);
      return s_->series[i - 1].chunks[j].Chunk;
    }
    Error Close() override {
      release();
      return Error();
    }
  };

  class tombstoneReader final : public TombstoneReader, reader {
   public:
    using reader::reader;
    Error Close() override {
      release();
      return Error();
    }
    Intervals Get(uint64_t ref) const override { return s_->tombstones->Get(ref); }
  };

  std::shared_ptr<state> state_;
};

// n series {name="<prefix><i>", ...extra} with samples every step from mint, cut into chunks of
// perChunk samples; value of sample k is k.
inline std::vector<Series> MakeSeries(int n, int samples, int perChunk, int64_t mint, int64_t step,
                                      const std::string& prefix = "s") {
  std::vector<Series> out;
  out.reserve(n);
  for (int i = 0; i < n; i++) {
    Series s;
    s.lset = labels::FromStrings("__name__", "metric", "instance", platform::Format("%s%d", prefix, i), "job",
                                 platform::Format("job%d", i % 10));
    for (int k = 0; k < samples; k++) {
      if (k % perChunk == 0) s.chunks.emplace_back();
      s.chunks.back().emplace_back(mint + k * step, static_cast<double>(k));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// What a block holds, read back through its readers.
struct ReadChunk {
  int64_t mint = 0;
  int64_t maxt = 0;
  Samples samples;
  friend bool operator==(const ReadChunk&, const ReadChunk&) = default;
};
struct ReadSeries {
  labels::Labels lset;
  std::vector<ReadChunk> chunks;
  friend bool operator==(const ReadSeries&, const ReadSeries&) = default;
};

// Every series of b in label-set order with its chunks decoded; the readers are closed again.
inline Result<std::vector<ReadSeries>> ReadAll(BlockReader& b) {
  Result<std::unique_ptr<IndexReader>> ir = b.Index();
  if (!ir) return platform::Fail(ir.error());
  Result<std::unique_ptr<ChunkReader>> cr = b.Chunks();
  if (!cr) return platform::Fail(cr.error());
  std::vector<ReadSeries> out;
  Error err = [&]() -> Error {
    Result<std::unique_ptr<Postings>> all = (*ir)->Postings(allPostingsKey.Name, allPostingsKey.Value);
    if (!all) return all.error();
    std::unique_ptr<Postings> p = (*ir)->SortedPostings(std::move(*all));
    while (p->Next()) {
      ReadSeries s;
      std::vector<ChunkMeta> chks;
      if (Error e = (*ir)->Series(p->At(), &s.lset, &chks)) return e;
      for (const ChunkMeta& m : chks) {
        Result<std::shared_ptr<chunks::Chunk>> c = (*cr)->Chunk(m.Ref);
        if (!c) return c.error();
        s.chunks.push_back(ReadChunk{m.MinTime, m.MaxTime, SamplesOf(**c)});
      }
      out.push_back(std::move(s));
    }
    return p->Err();
  }();
  Error cerr = (*cr)->Close();
  Error ierr = (*ir)->Close();
  if (!err) err = cerr ? cerr : ierr;
  if (err) return platform::Fail(err);
  return out;
}

// Writes b as a block of meta's range, level and sources (a new ULID; sources {that ULID} when
// empty) under dir through c, and returns the block's directory.
inline Result<std::string> WriteBlock(LeveledCompactor& c, const std::string& dir, BlockReader& b,
                                      BlockMeta meta) {
  meta.ulid = ULID::Now();
  if (meta.Compaction.Sources.empty()) meta.Compaction.Sources = {meta.ulid};
  if (Error err = c.write(dir, &meta, {&b})) return platform::Fail(err);
  return platform::JoinPath(dir, meta.ulid.String());
}

// The same for series in memory, over [mint, maxt], level 1.
inline Result<std::string> WriteBlock(LeveledCompactor& c, const std::string& dir, std::vector<Series> series,
                                      int64_t mint, int64_t maxt, memTombstones::map stones = {}) {
  MemBlock b(std::move(series), std::move(stones));
  BlockMeta meta;
  meta.MinTime = mint;
  meta.MaxTime = maxt;
  meta.Compaction.Level = 1;
  return WriteBlock(c, dir, b, std::move(meta));
}

}  // namespace quildra::testutil
