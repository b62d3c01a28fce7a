// Internals of the index shared by its writer, its reader and their tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quildra {

// The stages of an index writer, in the only order they may come.
enum class indexWriterStage : uint8_t {
  none = 0,
  symbols = 1,
  series = 2,
  labelIndex = 3,
  postings = 4,
  done = 5,
};

// "none", "symbols", "series", "label index", "postings", "done"; "<unknown>" for any other value.
std::string_view indexWriterStageString(indexWriterStage s);

// Sets *perm to the tuple numbers of s (tuples of width w, flattened) in ascending tuple order:
// element by element, byte-wise. Reuses the storage of *perm.
void sortTuples(std::span<const std::string> s, size_t w, std::vector<uint32_t>* perm);

}  // namespace quildra
