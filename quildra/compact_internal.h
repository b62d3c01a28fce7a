// The merge behind compaction: series of one or more blocks with their loaded chunks and deleted
// intervals, in label-set order, and the chunk writer that counts the chunks of level-1 blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quildra/chunk_files.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"
#include "quildra/tombstones.h"
#include "velmora/histogram.h"

namespace quildra {

// The current series of a compactionSet. Valid until the set's next Next; the caller may move the
// chunks out (the set refills its list on Next).
struct compactionSeries {
  const labels::Labels& l;
  std::vector<ChunkMeta>& chks;
  const Intervals& intervals;
};

// Series for compaction, in label-set order, each with its chunks loaded and its deleted intervals.
class compactionSet {
 public:
  virtual ~compactionSet() = default;

  // Only after a Next that answered true.
  virtual compactionSeries At() = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
};

// The series of one block. A chunk that lies wholly inside one deleted interval is left out; each
// chunk holds what its meta describes, also from a reader whose chunks may grow. The readers are not
// owned and must outlive the set; the loaded chunks view the chunk reader's memory.
class compactionSeriesSet final : public compactionSet {
 public:
  compactionSeriesSet(const IndexReader& index, ChunkReader& chunks, const TombstoneReader& tombstones,
                      std::unique_ptr<Postings> p)
      : p_(std::move(p)),
        index_(index),
        chunks_(chunks),
        growing_(dynamic_cast<growingChunkReader*>(&chunks)),
        tombstones_(tombstones) {}

  compactionSeries At() override { return {l_, c_, intervals_}; }
  // The series' error, else the postings'.
  Error Err() const override { return err_ ? err_ : p_->Err(); }
  bool Next() override;

 private:
  std::unique_ptr<Postings> p_;
  const IndexReader& index_;
  ChunkReader& chunks_;
  growingChunkReader* growing_;  // chunks_, when its chunks may grow; else null
  const TombstoneReader& tombstones_;

  labels::Labels l_;
  std::vector<ChunkMeta> c_;
  Intervals intervals_;
  Error err_;
};

// The union of two sets in label-set order. A label set in both gives one series: a's chunks followed
// by b's, with the intervals of both merged.
class compactionMerger final : public compactionSet {
 public:
  compactionSeries At() override { return {l_, c_, intervals_}; }
  // a's error, else b's.
  Error Err() const override;
  bool Next() override;

 private:
  friend Result<std::unique_ptr<compactionMerger>> newCompactionMerger(std::unique_ptr<compactionSet> a,
                                                                       std::unique_ptr<compactionSet> b);
  compactionMerger(std::unique_ptr<compactionSet> a, std::unique_ptr<compactionSet> b)
      : a_(std::move(a)), b_(std::move(b)) {}

  // Makes s's series the current one (its chunks appended to the current list) and advances s.
  void take(compactionSet& s, bool& ok);

  std::unique_ptr<compactionSet> a_;
  std::unique_ptr<compactionSet> b_;
  bool aok_ = false;
  bool bok_ = false;

  labels::Labels l_;
  std::vector<ChunkMeta> c_;
  Intervals intervals_;
};

// Advances a and b once each; fails with the first error of a, then of b.
Result<std::unique_ptr<compactionMerger>> newCompactionMerger(std::unique_ptr<compactionSet> a,
                                                              std::unique_ptr<compactionSet> b);

// A chunk writer that observes each chunk's byte size, sample count and time span before handing the
// chunks on.
class instrumentedChunkWriter final : public ChunkWriter {
 public:
  instrumentedChunkWriter(std::unique_ptr<ChunkWriter> w, std::shared_ptr<velmora::Histogram> size,
                          std::shared_ptr<velmora::Histogram> samples,
                          std::shared_ptr<velmora::Histogram> trange)
      : w_(std::move(w)), size_(std::move(size)), samples_(std::move(samples)), trange_(std::move(trange)) {}

  Error Close() override { return w_->Close(); }
  Error WriteChunks(std::span<ChunkMeta> chunks) override;

 private:
  std::unique_ptr<ChunkWriter> w_;
  std::shared_ptr<velmora::Histogram> size_;
  std::shared_ptr<velmora::Histogram> samples_;
  std::shared_ptr<velmora::Histogram> trange_;
};

}  // namespace quildra
