// Queriers: the read interface over one time range of one block or of several.
//
// Lifetime: a querier owns the readers it was made with and releases them in Close (or when it is
// destroyed unclosed). The series sets it hands out read through those readers, and chunks of a
// persisted block point into the block's memory-mapped files: a set, its series and their iterators
// may be used only while the querier is open, and must be dropped before it is destroyed. A querier
// is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "quildra/chunk_files.h"
#include "quildra/index.h"
#include "quildra/labels/labels.h"
#include "quildra/series_set.h"
#include "quildra/tombstones.h"

namespace quildra {

using platform::Error;
using platform::Result;

// Label matchers of one selection: a series is selected when every matcher accepts it.
using Matchers = std::vector<std::shared_ptr<labels::Matcher>>;

class Querier {
 public:
  virtual ~Querier() = default;

  // Releases the readers; reports every failure (a MultiError when there are several).
  virtual Error Close() = 0;
  // The values of the label name, ascending.
  virtual Result<std::vector<std::string>> LabelValues(const std::string& name) = 0;
  // Not provided: always fails with "not implemented".
  virtual Result<std::vector<std::string>> LabelValuesFor(const std::string& name,
                                                          const labels::Label& l) = 0;
  // The series that every matcher accepts, in label-set order. An equality matcher with an empty
  // value only asks for the label to be missing or empty; matchers of that kind alone select
  // nothing. Errors surface through Err of the set.
  virtual std::unique_ptr<SeriesSet> Select(const Matchers& ms) = 0;
};

// The readers of a block (a persisted block, the head or a range of it). Each reader handed out is
// released by its Close; a persisted block waits for all of them before it unmaps its files.
class BlockReader {
 public:
  virtual ~BlockReader() = default;

  virtual Result<std::unique_ptr<ChunkReader>> Chunks() = 0;
  virtual Result<std::unique_ptr<IndexReader>> Index() = 0;
  virtual Result<std::unique_ptr<TombstoneReader>> Tombstones() = 0;
};

// A querier of b over the inclusive range [mint, maxt] (milliseconds). Obtains the index, chunk and
// tombstone readers in that order; when one fails ("open index reader", "open chunk reader", "open
// tombstone reader") the readers already obtained are closed again.
Result<std::unique_ptr<Querier>> NewBlockQuerier(BlockReader& b, int64_t mint, int64_t maxt);

}  // namespace quildra
