// The generated series data files (testdata/, written by the build) parse completely and hold what the
// scenarios and benchmarks rely on. Run with the build directory as the working directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

#include "pkg/textparse/parse.h"

namespace pkg::textparse {
namespace {

struct FileCase {
  std::string path;
  // Lower bound for the number of different label sets in the file; repeated sets count once.
  size_t min_distinct;
  bool under_tsan;  // worth the time under the thread sanitizer (the parser has no threads)
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// GoogleTest finds this overload by argument-dependent lookup and prints the path as the parameter
// instead of the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.path; }

class SeriesFileTest : public ::testing::TestWithParam<FileCase> {};

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// emptiness. Binary mode keeps the bytes as they are on disk.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A 64-bit digest of a set; distinct digests prove distinct sets, so counting digests never overcounts.
uint64_t Digest(const labels::Labels& ls) {
  std::string key;
  // The byte 0xff cannot occur in valid UTF-8, so it marks where each name and value ends: the
  // pairs ab, c and a, bc give different keys.
  for (const labels::Label& l : ls) key.append(l.Name).append(1, '\xff').append(l.Value).append(1, '\xff');
  return std::hash<std::string>{}(key);
}

bool HasAny(std::string_view v, std::string_view bytes) {
  return v.find_first_of(bytes) != std::string_view::npos;
}

TEST_P(SeriesFileTest, ParsesCompletelyAndLooksLikeRealData) {
  const FileCase& fc = GetParam();
  if (kThreadSanitizer && !fc.under_tsan) {
    GTEST_SKIP() << fc.path << " is byte-identical in every build tree and checked in the others";
  }
  const std::string data = ReadAll(fc.path);
  ASSERT_FALSE(data.empty()) << fc.path << " is missing or empty; the build writes it (target testdata)";
  EXPECT_EQ(data.back(), '\n');

  std::unordered_set<uint64_t> digests;
  digests.reserve(fc.min_distinct * 2);
  size_t lines = 0, long_sets = 0, nans = 0, infs = 0, timestamps = 0, utf8 = 0, escaped = 0, inf_buckets = 0,
         quantiles = 0;
  size_t min_labels = SIZE_MAX, max_labels = 0;
  Parser p(data);
  labels::Labels ls;
  while (p.Next()) {
    lines++;
    // The same Labels is reused for every line, and Metric appends, so without this the sets would
    // grow from line to line.
    ls.clear();
    p.Metric(&ls);
    const Sample s = p.At();
    min_labels = std::min(min_labels, ls.size());
    max_labels = std::max(max_labels, ls.size());
    size_t bytes = 0;
    for (size_t i = 0; i < ls.size(); i++) {
      const labels::Label& l = ls[i];
      // The 2 matches the two separators Digest adds per label, so bytes equals the length of the
      // key it hashes.
      bytes += l.Name.size() + l.Value.size() + 2;
      ASSERT_FALSE(l.Value.empty()) << ls.String();
      if (i > 0) {
        ASSERT_TRUE(l.Name[0] >= 'a' && l.Name[0] <= 'z') << ls.String();
        // Comparing neighbours is enough to find duplicates, because Metric sorts the labels after
        // __name__ and equal names end up side by side.
        ASSERT_NE(l.Name, ls[i - 1].Name) << "duplicate name in " << ls.String();
      }
      // Counts values, not lines. The cast is needed because char may be signed, in which case no
      // char would compare as 0x80 or more.
      if (std::any_of(l.Value.begin(), l.Value.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        utf8++;
      }
      if (HasAny(l.Value, "\"\\\n\t")) escaped++;
      if (l.Name == "le" && l.Value == "+Inf") inf_buckets++;
      if (l.Name == "quantile") quantiles++;
    }
    ASSERT_EQ(ls[0].Name, "__name__");
    ASSERT_TRUE(ls[0].Name[0] == '_' && ls[0].Value[0] >= 'a' && ls[0].Value[0] <= 'z') << ls.String();
    if (bytes > 1024) long_sets++;
    // Only the exact bit pattern counts; a NaN with other bits is not included.
    if (std::bit_cast<uint64_t>(s.v) == kNormalNaNBits) nans++;
    if (std::isinf(s.v)) infs++;
    if (s.t) timestamps++;
    digests.insert(Digest(ls));
  }
  // Next also returns false on an error, so without this check a file that fails halfway would
  // pass for a shorter one.
  ASSERT_EQ(p.Err().message(), "");
  EXPECT_GE(digests.size(), fc.min_distinct);
  EXPECT_LT(digests.size(), lines) << "some sets are written twice";
  // The count includes __name__, so a set needs at least one further label.
  EXPECT_GE(min_labels, 2u);
  EXPECT_LE(max_labels, 12u);
  EXPECT_GE(long_sets, 2u) << "a few sets exceed 1024 bytes";
  EXPECT_GT(nans, 0u);
  EXPECT_GT(infs, 0u);
  EXPECT_GT(timestamps, 0u);
  EXPECT_GT(utf8, 0u);
  EXPECT_GT(escaped, 0u);
  EXPECT_GT(inf_buckets, 0u);
  EXPECT_GT(quantiles, 0u);
  size_t helps = 0;
  // The leading newline ties the match to the start of a line, so a # HELP on the very first line
  // is not counted.
  for (size_t at = data.find("\n# HELP "); at != std::string::npos; at = data.find("\n# HELP ", at + 1))
    helps++;
  EXPECT_GT(helps, 50u) << "families come with # HELP and # TYPE";
}

INSTANTIATE_TEST_SUITE_P(Generated, SeriesFileTest,
                         ::testing::Values(FileCase{"testdata/20k.series", 20001, true},
                                           FileCase{"testdata/1m.series", 100001, true},
                                           FileCase{"testdata/all.series", 2000000, false}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // directory and the extension are cut off: testdata/20k.series has b =
                           // 9 and its dot at 12, which gives f20k.
                           const std::string& p = info.param.path;
                           const size_t b = p.find('/') + 1;
                           return "f" + p.substr(b, p.find('.') - b);
                         });

}  // namespace
}  // namespace pkg::textparse
