// The index file of a block: label sets to series, series to their chunks.
//
// A block's directory holds one file named "index" (layout in index_format.h). IndexWriter writes it in
// a fixed order of stages; IndexReader answers queries over it (and over the head's memory). Both are
// the interfaces through which blocks are written and read.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "quildra/chunk_files.h"
#include "quildra/labels/labels.h"
#include "quildra/postings.h"

namespace quildra {

using platform::Error;
using platform::Result;

// A set of label names and values.
using StringSet = absl::flat_hash_set<std::string>;

// A list of tuples of strings, all of one width (the number of names of a label index).
class StringTuples {
 public:
  virtual ~StringTuples() = default;
  // Tuple i: as many strings as the width.
  virtual Result<std::vector<std::string>> At(int i) const = 0;
  // The number of tuples.
  virtual int Len() const = 0;
};

// Tuples held in memory: tuple i is s[i*l .. i*l+l-1].
class stringTuples final : public StringTuples {
 public:
  Result<std::vector<std::string>> At(int i) const override;
  int Len() const override { return static_cast<int>(s_.size() / l_); }

  // Element by element, byte-wise; equal tuples are not less.
  bool Less(int i, int j) const;
  void Swap(int i, int j);
  // Sorts the tuples ascending by Less.
  void Sort();

 private:
  friend Result<std::unique_ptr<stringTuples>> newStringTuples(std::vector<std::string> s, int l);
  stringTuples(std::vector<std::string> s, int l) : l_(l), s_(std::move(s)) {}

  int l_;
  std::vector<std::string> s_;
};

// Tuples of width l over s. Fails with errInvalidSize wrapped "string tuple list" when the length of s
// is not a multiple of l, or l is not positive.
Result<std::unique_ptr<stringTuples>> newStringTuples(std::vector<std::string> s, int l);

// No tuples.
class emptyStringTuples final : public StringTuples {
 public:
  Result<std::vector<std::string>> At(int) const override { return std::vector<std::string>{}; }
  int Len() const override { return 0; }
};

// Writes an index file. The calls must come in stage order: all symbols at once, then the series in
// ascending label-set order, then the label indices, then the postings, then Close. Stages may be
// skipped. After a failed call the file is incomplete and the caller gives it up.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;

  // Writes the entry of one series; ref is the caller's reference, which WritePostings translates to
  // the entry's position. Every name and value of l must be among the symbols.
  virtual Error AddSeries(uint64_t ref, const labels::Labels& l, std::span<const ChunkMeta> chunks) = 0;
  // Writes the symbol table: every label name and value that the later stages use.
  virtual Error AddSymbols(const StringSet& sym) = 0;
  // Writes the offset tables and the table of contents, then flushes, syncs and closes the file.
  virtual Error Close() = 0;
  // Writes the label index of the name tuple names; values holds the value tuples flattened, each of
  // names.size() strings, in any order (the entry holds them sorted).
  virtual Error WriteLabelIndex(const std::vector<std::string>& names,
                                const std::vector<std::string>& values) = 0;
  // Writes the postings of the pair (name, value) from the caller's series references in it, which
  // it drains.
  virtual Error WritePostings(std::string_view name, std::string_view value, Postings& it) = 0;
};

// Creates dir/index (truncating an older file) and writes its header.
Result<std::unique_ptr<IndexWriter>> newIndexWriter(const std::string& dir);

// Reads an index: of a persisted block, or of the head's memory.
//
// Ownership: label sets, chunk metas, tuple strings and symbols are copies owned by the caller. The
// postings and string tuples that a reader hands out may view the reader's memory (the mapped file):
// they are valid only while the reader is open, and must not outlive it. A reader may be used by
// several tasks at once; what it hands out belongs to the calling task.
class IndexReader {
 public:
  virtual ~IndexReader() = default;

  // Releases the reader; nothing it handed out that views its memory may be used afterwards.
  virtual Error Close() = 0;
  // The name tuples of all label indices.
  virtual Result<std::vector<std::vector<std::string>>> LabelIndices() const = 0;
  // The value tuples of the label index for names (one or more names).
  virtual Result<std::unique_ptr<StringTuples>> LabelValues(const std::vector<std::string>& names) const = 0;
  // The ascending series references of the pair (name, value); empty postings when there are none.
  virtual Result<std::unique_ptr<quildra::Postings>> Postings(std::string_view name,
                                                              std::string_view value) const = 0;
  // Replaces *lset and *chks (reusing their storage) with the label set and chunk metas of series ref.
  // On failure both are left empty.
  virtual Error Series(uint64_t ref, labels::Labels* lset, std::vector<ChunkMeta>* chks) const = 0;
  // The references of p in the label-set order of their series. Errors travel in the postings.
  virtual std::unique_ptr<quildra::Postings> SortedPostings(std::unique_ptr<quildra::Postings> p) const = 0;
  // Every symbol.
  virtual Result<StringSet> Symbols() const = 0;
};

// Opens dir/index through a read-only memory mapping. The checksums of the table of contents, the
// symbol table and the offset tables are verified here, those of a series entry, label index or
// postings list whenever it is read: a mismatch is an error naming the file, the section and its offset.
Result<std::unique_ptr<IndexReader>> newIndexReader(const std::string& dir);

}  // namespace quildra
