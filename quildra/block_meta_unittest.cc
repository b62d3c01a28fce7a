/*
 * Pins down the JSON text of a block's meta file and the way it is written, read back and refused.
 * encodeMetaFile is compared byte for byte with the expected text, and decodeMetaFile is run over
 * a table of inputs that either decode or fail with a known message. The remaining tests go
 * through a temporary directory, where writeMetaFile and readMetaFile work on meta.json. They
 * check that a written meta comes back equal and that a decode error gains the path of the file it
 * came from.
 */
#include "quildra/block_meta.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace quildra {
namespace {

// The parse result is dereferenced without a check, so s must be a valid ULID literal.
ULID MustParse(const char* s) { return *platform::ParseULID(s); }

// The comparison covers whitespace, key order and the final newline, so a change of layout fails
// here even if the JSON means the same. With no statistics set, the stats object stays as an empty
// {} and only its zero counts are left out; compaction likewise shows level but no sources.
TEST(MetaFile, EncodesKeysInOrderWithTabsAndOmitsZeroFields) {
  BlockMeta m;
  m.ulid = MustParse("01BX6V6TY06G5MFQ0GPH7EMXRH");
  m.MinTime = -5;
  m.MaxTime = 7200000;
  m.Compaction.Level = 1;
  EXPECT_EQ(encodeMetaFile(m),
            "{\n"
            "\t\"version\": 1,\n"
            "\t\"ulid\": \"01BX6V6TY06G5MFQ0GPH7EMXRH\",\n"
            "\t\"minTime\": -5,\n"
            "\t\"maxTime\": 7200000,\n"
            "\t\"stats\": {},\n"
            "\t\"compaction\": {\n"
            "\t\t\"level\": 1\n"
            "\t}\n"
            "}\n");

  // The same meta is extended, so the lines before stats must come out as above. All four counts
  // are non-zero, which makes each of their keys appear.
  m.Stats = {.NumSamples = 10, .NumSeries = 2, .NumChunks = 3, .NumTombstones = 1};
  // Sources are written one to a line, in the order of the vector.
  m.Compaction.Sources = {MustParse("01BX6V6TY06G5MFQ0GPH7EMXRH"), MustParse("01BX6V6TY06G5MFQ0GPH7EMXRJ")};
  EXPECT_EQ(encodeMetaFile(m),
            "{\n"
            "\t\"version\": 1,\n"
            "\t\"ulid\": \"01BX6V6TY06G5MFQ0GPH7EMXRH\",\n"
            "\t\"minTime\": -5,\n"
            "\t\"maxTime\": 7200000,\n"
            "\t\"stats\": {\n"
            "\t\t\"numSamples\": 10,\n"
            "\t\t\"numSeries\": 2,\n"
            "\t\t\"numChunks\": 3,\n"
            "\t\t\"numTombstones\": 1\n"
            "\t},\n"
            "\t\"compaction\": {\n"
            "\t\t\"level\": 1,\n"
            "\t\t\"sources\": [\n"
            "\t\t\t\"01BX6V6TY06G5MFQ0GPH7EMXRH\",\n"
            "\t\t\t\"01BX6V6TY06G5MFQ0GPH7EMXRJ\"\n"
            "\t\t]\n"
            "\t}\n"
            "}\n");
}

TEST(MetaFile, WriteThenReadGivesTheSameMeta) {
  platform::TestTempDir dir;
  BlockMeta m;
  m.ulid = ULID::Now();
  // The extremes show that no number passes through a narrower or floating type on the way.
  // UINT64_MAX, for one, is neither an int64_t nor exactly a double: it would round to 2^64 and
  // the final comparison would fail.
  m.MinTime = INT64_MIN;
  m.MaxTime = INT64_MAX;
  m.Stats.NumSamples = UINT64_MAX;
  m.Compaction = {.Level = 3, .Sources = {ULID::Now()}};
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(writeMetaFile(dir.path(), m));
  // After a successful write the temporary name must be gone, leaving meta.json as the result.
  EXPECT_FALSE(*platform::Exists(dir.Join("meta.json.tmp")));
  auto got = readMetaFile(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, m);
}

TEST(MetaFile, DecodeErrors) {
  struct Case {
    const char* text;
    // Compared as a prefix of the message, so an entry may stop before details it does not want to
    // fix.
    const char* error;  // empty: decodes
  };
  // Several inputs have more than one defect and so fix the order of the checks: version comes
  // first, then ulid, minTime and maxTime. {"version": 2} lacks a ulid too, yet the version is
  // reported. 4294967297 is 2^32 + 1, which would pass as version 1 if cut to 32 bits, and
  // 9223372036854775808 is one above INT64_MAX. A null ulid counts as missing, and unknown keys
  // are ignored, so "maxTi-e" leads to a missing maxTime.
  const Case cases[] = {
      {R"({"version": 2})", "unexpected meta file version 2"},
      // The block's identity and range are required.
      {R"({"version": 1})", "meta file: ulid missing"},
      {R"({})", "meta file: version missing"},
      {R"({"ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1})", "meta file: version missing"},
      {R"({"version": 1, "minTime": 0, "maxTime": 1})", "meta file: ulid missing"},
      {R"({"version": 1, "ulid": null, "minTime": 0, "maxTime": 1})", "meta file: ulid missing"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "maxTime": 1})", "meta file: minTime missing"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0})", "meta file: maxTime missing"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTi-e": 1})",
       "meta file: maxTime missing"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1})", ""},
      {R"({"version": 1, "ulid": "not a ulid"})", "meta file: ulid"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": "5"})",
       "meta file: minTime is not an integer"},
      {R"({"version": 4294967297})", "meta file: version is not an integer in range"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 9223372036854775808})",
       "meta file: maxTime is not an integer in range"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": -9223372036854775808,
           "maxTime": 9223372036854775807})",
       ""},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "compaction": {"level": 2.5}})",
       "meta file: level is not an integer"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "stats": {"numSeries": -1}})",
       "meta file: numSeries is not an unsigned number"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "compaction": {"sources": 5}})",
       "meta file: sources is not a list"},
      // A key given twice leaves its value in doubt, at any level.
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1, "maxTime": 500})",
       "meta file: duplicate key maxTime"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRJ"})",
       "meta file: duplicate key ulid"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "compaction": {"level": 1, "level": 2}})",
       "meta file: duplicate key level"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "x": [{"a": 1, "a": 2}]})",
       "meta file: duplicate key a"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1, "": 1, "": 2})",
       "meta file: duplicate key "},
      // The same key in two objects is no repetition.
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1,
           "stats": {"level": 1}, "compaction": {"level": 1}})",
       ""},
      // A range that ends before it starts; an empty one is a block's range.
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 1000, "maxTime": 0})",
       "meta file: minTime 1000 is above maxTime 0"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 7, "maxTime": 7})", ""},
      // The statistics and the compaction keys may be left out, not given as another type.
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1, "stats": 5})",
       "meta file: stats is not an object"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1, "compaction": [1]})",
       "meta file: compaction is not an object"},
      {R"({"version": 1, "ulid": "01BX6V6TY06G5MFQ0GPH7EMXRH", "minTime": 0, "maxTime": 1, "stats": null,
           "compaction": null})",
       ""},
      {R"({"version": 1,)", "meta file: invalid JSON object"},
      {R"([1])", "meta file: invalid JSON object"},
      {"", "meta file: invalid JSON object"},
  };
  // The checks in the loop are EXPECTs, so one failing case does not hide the results of those
  // after it.
  for (const Case& c : cases) {
    auto got = decodeMetaFile(c.text);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
      // error() may be read only when there is no value; the line above has already recorded the
      // failure.
      if (got.has_value()) continue;
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with c.error.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.text << " -> " << got.error().message();
    }
  }
}

TEST(MetaFile, ReadErrorsNameTheFile) {
  platform::TestTempDir dir;
  // The text is valid JSON with an accepted version, so the failure comes from decoding and not
  // from opening the file.
  ASSERT_FALSE(platform::WriteFile(dir.Join("meta.json"), R"({"version":1})"));
  Result<BlockMeta> got = readMetaFile(dir.path());
  ASSERT_FALSE(got.has_value());
  // The whole message is compared: the path, a colon and a space, then the text that
  // decodeMetaFile gives for the same input.
  EXPECT_EQ(got.error().message(), dir.Join("meta.json") + ": meta file: ulid missing");
}

TEST(MetaFile, ReadOfMissingFileFails) {
  platform::TestTempDir dir;
  // The directory is new and empty. An absent file has to be an error, not a default BlockMeta.
  EXPECT_FALSE(readMetaFile(dir.path()).has_value());
}

}  // namespace
}  // namespace quildra
