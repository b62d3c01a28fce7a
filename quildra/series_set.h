// What a query returns: a set of series in ascending label-set order, each with its label set and an
// iterator over its samples in time order.
//
// Ownership: a series set hands out its series as std::shared_ptr, so a caller (or a merged set) may
// keep a series after the set has moved on. A series hands out iterators as std::shared_ptr too; most
// series make a fresh, independent iterator on every call. Series read from a block point into the
// block's memory-mapped chunk files: they and their iterators may be used only while the querier that
// made them is open. Sets and iterators move forward only and are used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/error.h"
#include "quildra/labels/labels.h"

namespace quildra {

using platform::Error;

// Samples of one series in ascending time. Once Next or Seek has answered false the iterator is done.
class SeriesIterator {
 public:
  virtual ~SeriesIterator() = default;

  // The current sample (time in milliseconds, value); only after a Next or Seek that answered true.
  virtual std::pair<int64_t, double> At() const = 0;
  // The error that ended the iteration, or none.
  virtual Error Err() const = 0;
  // Advances to the next sample.
  virtual bool Next() = 0;
  // Advances to the first sample whose time is not less than t.
  virtual bool Seek(int64_t t) = 0;
};

class Series {
 public:
  virtual ~Series() = default;

  // An iterator over the series' samples.
  virtual std::shared_ptr<SeriesIterator> Iterator() const = 0;
  // The series' label set; the reference is valid while the series lives and until the next call.
  virtual const labels::Labels& Labels() const = 0;
};

// Series in ascending label-set order (labels::Compare).
class SeriesSet {
 public:
  virtual ~SeriesSet() = default;

  // The current series (null before the first Next that answered true). The reference is valid until
  // the next Next; copy the pointer to keep the series.
  virtual const std::shared_ptr<Series>& At() const = 0;
  // The error that ended the set, or none.
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
};

}  // namespace quildra
