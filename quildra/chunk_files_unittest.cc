/*
 * Checks the chunk writer and reader against each other and against bytes laid out by hand. Small
 * helpers build chunks and records of known sizes, so that the expected references, file sizes and
 * error texts can be worked out by arithmetic: a chunk of n bytes, n below 128, takes n + 6 bytes
 * on disk, and the first record starts at offset 8. Writer tests fill a temporary directory, close
 * the writer and then read back through the references it set, since buffered records reach the
 * file for certain only at a cut or at Close. Reader tests write damaged segment files directly
 * and compare the messages.
 */
#include "quildra/chunk_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/test_fault_sweep.h"
#include "platform/test_temp_dir.h"
#include "quildra/_test/support/mock_chunk_reader.h"
#include "quildra/chunks/xor.h"
#include "quildra/encoding.h"

namespace quildra {
namespace {

// A chunk with the given bytes, to lay out records of exact sizes.
class rawChunk final : public chunks::Chunk {
 public:
  // The writer asks a chunk for its bytes and encoding alone, so the sample methods are stubs:
  // Appender fails, Iterator is null and NumSamples is 0. Such chunks can be written and compared
  // by bytes, but not iterated.
  explicit rawChunk(std::vector<uint8_t> b, chunks::Encoding e = chunks::EncXOR) : b_(std::move(b)), e_(e) {}
  Result<std::unique_ptr<chunks::Appender>> Appender() override {
    return platform::Fail(Error::New("read-only"));
  }
  std::span<const uint8_t> Bytes() const override { return b_; }
  chunks::Encoding Encoding() const override { return e_; }
  std::unique_ptr<chunks::Iterator> Iterator() const override { return nullptr; }
  int NumSamples() const override { return 0; }

 private:
  std::vector<uint8_t> b_;
  chunks::Encoding e_;
};

// Ref starts at 0 and is filled in by WriteChunks; the times play no part in the layout.
ChunkMeta raw(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  return ChunkMeta{0, std::make_shared<rawChunk>(b), 0, 0};
}

std::string bytesOf(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The length is passed explicitly because the literal holds zero bytes: without it the string
// would end after the version byte, at 5 bytes instead of 8.
std::string header() { return std::string("\x85\xBD\x40\xDD\x01\x00\x00\x00", 8); }

// The record of a chunk of n bytes of fill: length, encoding (XOR unless given), bytes, CRC-32C.
std::string record(size_t n, uint8_t fill, uint8_t encoding = 1) {
  std::string body(1, static_cast<char>(encoding));
  body.append(n, static_cast<char>(fill));
  uint32_t crc = Crc32c(body);
  // One byte holds the varint length only while n is below 128; a larger n would need a second
  // byte and shift everything after it.
  std::string out(1, static_cast<char>(n));
  out += body;
  // Shifts of 24, 16, 8 and 0 put the most significant byte first, as the reader's be32 expects.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(crc >> s));
  return out;
}

std::unique_ptr<ChunkWriter> writer(const std::string& dir, int64_t segmentSize) {
  auto w = newChunkWriter(dir, segmentSize);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return std::move(*w);
}

TEST(ChunkWriterTest, FileLayout) {
  platform::TestTempDir dir;
  std::string cdir = dir.Join("chunks");
  auto w = writer(cdir, 1 << 20);
  std::vector<ChunkMeta> chks{raw(10, 0xAA), raw(20, 0xBB)};
  ASSERT_FALSE(w->WriteChunks(chks));
  EXPECT_EQ(8u, chks[0].Ref);
  // The first record takes 1 + 1 + 10 + 4 = 16 bytes, so the second starts at 8 + 16 = 24 and ends
  // at 24 + 26 = 50.
  EXPECT_EQ(24u, chks[1].Ref);
  // Preallocated to the segment size until finished, then trimmed to what was written.
  EXPECT_EQ(1 << 20, platform::Stat(platform::JoinPath(cdir, "000001")).value().size);
  ASSERT_FALSE(w->Close());

  std::string got = platform::ReadFile(platform::JoinPath(cdir, "000001")).value();
  EXPECT_EQ(header() + record(10, 0xAA) + record(20, 0xBB), got);
  EXPECT_EQ(50u, got.size());
}

TEST(ChunkWriterTest, CutsSegments) {
  platform::TestTempDir dir;
  // A tiny segment size lets a few chunks reach each branch of the cut decision. The estimate of a
  // batch is 5 plus, for each chunk, its bytes and 6.
  auto w = writer(dir.path(), 64);
  std::vector<ChunkMeta> first{raw(10, 1), raw(20, 2)};  // estimate 47: fits 8 + 47 <= 64
  ASSERT_FALSE(w->WriteChunks(first));
  std::vector<ChunkMeta> second{raw(20, 3)};  // estimate 31: 50 + 31 > 64, fits an empty segment
  ASSERT_FALSE(w->WriteChunks(second));
  EXPECT_EQ((uint64_t{1} << 32) | 8, second[0].Ref);
  std::vector<ChunkMeta> big{raw(40, 4), raw(40, 5)};  // estimate 97, larger than a segment: written whole
  ASSERT_FALSE(w->WriteChunks(big));
  // No cut here: the batch would not fit an empty segment either, and the offset 8 + 26 = 34 is
  // not yet past 64. The second chunk follows at 34 + 46 = 80.
  EXPECT_EQ((uint64_t{1} << 32) | 34, big[0].Ref);
  EXPECT_EQ((uint64_t{1} << 32) | 80, big[1].Ref);
  std::vector<ChunkMeta> after{raw(2, 6)};  // the offset is past the segment size: a new segment
  ASSERT_FALSE(w->WriteChunks(after));
  EXPECT_EQ((uint64_t{2} << 32) | 8, after[0].Ref);
  ASSERT_FALSE(w->Close());

  auto entries = platform::ListDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"000001", "000002", "000003"}), names);
  // 80 + 46 = 126: the oversized batch ran past the 64 preallocated bytes, and the final
  // truncation keeps all of it.
  EXPECT_EQ(126, platform::Stat(dir.Join("000002")).value().size);

  auto r = newChunkReader(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // WriteChunks set the references in these vectors, so reading through them also checks that each
  // segment number matches its file.
  for (const auto& batch : {first, second, big, after}) {
    for (const ChunkMeta& m : batch) {
      auto c = (*r)->Chunk(m.Ref);
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_EQ(bytesOf(m.Chunk->Bytes()), bytesOf((*c)->Bytes()));
    }
  }
  EXPECT_FALSE((*r)->Close());
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ListDir(dir);
  EXPECT_TRUE(entries.has_value());
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

// A cut that fails after creating its file removes the file: no orphan stays, the next cut takes the
// same name, and every reference names the segment its chunk is in.
TEST(ChunkWriterTest, FailedCutLeavesNoSegmentBehind) {
  // nth picks which call of the kind op fails, counted from the moment the fault is armed. In a
  // second cut, the old segment's flush is write 1 and the new header write 2; likewise its own
  // sync is sync 1 and the directory's sync 2.
  struct {
    const char* name;
    bool firstCut;  // the writer's first cut, else the one after a finished segment
    platform::FaultOp op;
    int64_t nth;
  } cases[] = {
      {"first cut, preallocation", true, platform::kFaultAllocate, 1},
      {"first cut, directory sync", true, platform::kFaultSync, 1},
      {"first cut, header write", true, platform::kFaultWrite, 1},
      // The previous segment's flush and sync come first.
      {"second cut, preallocation", false, platform::kFaultAllocate, 1},
      {"second cut, directory sync", false, platform::kFaultSync, 2},
      {"second cut, header write", false, platform::kFaultWrite, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TestTempDir dir;
    auto w = writer(dir.path(), 64);
    std::vector<ChunkMeta> first{raw(10, 1), raw(20, 2)};
    if (!c.firstCut) {
      ASSERT_FALSE(w->WriteChunks(first));
    }
    // The estimate is 5 + 36 = 41. Behind the first batch, 50 + 41 is more than 64 while 41 alone
    // fits, so a new segment is cut; without a first batch no file is open yet, which forces a cut
    // too.
    std::vector<ChunkMeta> failing{raw(30, 3)};  // does not fit behind the first batch: a cut
    platform::FaultInjection inj({static_cast<unsigned>(c.op), c.nth, EIO, false, false});
    // Armed after the first batch, so that the operations of its own cut are not counted.
    inj.Arm();
    Error err = w->WriteChunks(failing);
    ASSERT_TRUE(inj.Disarm());
    ASSERT_TRUE(err);
    // Closing and removing the new file succeed here, so the cut returns the original error itself
    // and its errno is still EIO.
    EXPECT_EQ(platform::ErrnoOf(err), EIO);
    const std::vector<std::string> before =
        c.firstCut ? std::vector<std::string>{} : std::vector<std::string>{"000001"};
    EXPECT_EQ(namesIn(dir.path()), before);

    // The writer stays usable after the failure. It has no open file now, so this batch cuts
    // again, and the segment count, which the failed cut did not raise, gives the reference the
    // right number.
    std::vector<ChunkMeta> after{raw(30, 4)};
    ASSERT_FALSE(w->WriteChunks(after));
    ASSERT_FALSE(w->Close());
    const uint64_t seg = c.firstCut ? 0 : 1;
    EXPECT_EQ(seg << 32 | 8, after[0].Ref);
    const std::vector<std::string> now = c.firstCut ? std::vector<std::string>{"000001"}
                                                    : std::vector<std::string>{"000001", "000002"};
    EXPECT_EQ(namesIn(dir.path()), now);

    auto r = newChunkReader(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<ChunkMeta> written = after;
    // The first batch was flushed and synced before the failing step, so it must still be
    // readable.
    if (!c.firstCut) written.insert(written.begin(), first.begin(), first.end());
    for (const ChunkMeta& m : written) {
      auto got = (*r)->Chunk(m.Ref);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(bytesOf(m.Chunk->Bytes()), bytesOf((*got)->Bytes()));
    }
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(ChunkWriterTest, RoundTripOfSamples) {
  platform::TestTempDir dir;
  auto w = writer(dir.path(), 4096);
  std::vector<ChunkMeta> metas;
  // Chunk c covers c * 1000 to c * 1000 + 1785. Neighbours overlap in time, which is no concern of
  // the writer: it places chunks by size alone.
  for (int c = 0; c < 50; c++) {
    auto chk = chunks::NewXORChunk();
    auto app = chk->Appender();
    ASSERT_TRUE(app.has_value());
    for (int i = 0; i < 120; i++) ASSERT_FALSE((*app)->Append(c * 1000 + i * 15, c + i * 0.5));
    metas.push_back(ChunkMeta{0, chk, c * 1000, c * 1000 + 119 * 15});
  }
  for (size_t i = 0; i < metas.size(); i += 7) {
    // 50 chunks in steps of 7 leave a last batch of one; the min keeps that subspan inside the
    // vector.
    ASSERT_FALSE(w->WriteChunks(std::span(metas).subspan(i, std::min<size_t>(7, metas.size() - i))));
  }
  ASSERT_FALSE(w->Close());

  auto r = newChunkReader(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const ChunkMeta& m : metas) {
    auto c = (*r)->Chunk(m.Ref);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    auto want = m.Chunk->Iterator();
    auto got = (*c)->Iterator();
    int n = 0;
    while (want->Next()) {
      ASSERT_TRUE(got->Next());
      EXPECT_EQ(want->At(), got->At());
      n++;
    }
    EXPECT_FALSE(got->Next());
    EXPECT_FALSE(got->Err());
    // Guards the loop above, which would also pass if the source iterator ended early.
    EXPECT_EQ(120, n);
  }
  // More than one file shows that references into later segments were read as well.
  EXPECT_GT(platform::ListDir(dir.path()).value().size(), 1u);
  EXPECT_FALSE((*r)->Close());
}

// Queriers read one block's chunks from several tasks at once. Run under TSan.
TEST(ChunkReaderTest, ConcurrentReads) {
  platform::TestTempDir dir;
  auto w = writer(dir.path(), 256);
  std::vector<ChunkMeta> metas;
  for (int i = 0; i < 40; i++) metas.push_back(raw(10 + i, static_cast<uint8_t>(i)));
  ASSERT_FALSE(w->WriteChunks(std::span(metas).first(20)));
  // The first batch ends at 8 + 390 + 120 = 518, past the segment size of 256, so the second
  // starts a new segment and the readers use two mappings.
  ASSERT_FALSE(w->WriteChunks(std::span(metas).subspan(20)));
  ASSERT_FALSE(w->Close());
  auto r = newChunkReader(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // Threads count mismatches here and the main thread makes the assertion once they are done.
  std::atomic<int> bad{0};
  {
    // The enclosing block makes the jthreads join at its end, before bad is read and before the
    // reader, whose mapped bytes they use, is closed.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; t++) {
      readers.emplace_back([&] {
        for (int round = 0; round < 200; round++) {
          for (const ChunkMeta& m : metas) {
            auto c = (*r)->Chunk(m.Ref);
            if (!c || bytesOf((*c)->Bytes()) != bytesOf(m.Chunk->Bytes())) bad++;
          }
        }
      });
    }
  }
  EXPECT_EQ(0, bad.load());
  EXPECT_FALSE((*r)->Close());
}

TEST(ChunkWriterTest, RefusesMisuse) {
  platform::TestTempDir dir;
  auto w = writer(dir.path(), 1 << 16);
  std::vector<ChunkMeta> unloaded{ChunkMeta{}};
  // The missing chunk is found while the batch is being measured, ahead of any cut, so no file is
  // created.
  EXPECT_TRUE(w->WriteChunks(unloaded));
  ASSERT_FALSE(w->Close());
  std::vector<ChunkMeta> chks{raw(4, 1)};
  EXPECT_TRUE(w->WriteChunks(chks));
  // Opening a writer creates the directory but no segment; the first file comes with the first
  // accepted batch.
  EXPECT_TRUE(platform::ListDir(dir.path()).value().empty());
}

// A chunks directory with one segment of the given bytes after the header.
std::string segment(const platform::TestTempDir& dir, const std::string& body) {
  EXPECT_FALSE(platform::WriteFile(dir.Join("000001"), header() + body));
  return dir.path();
}

// Opening checks the magic alone, so all these files open and the fault shows when the chunk is
// read. record(4, 1) is 10 bytes, which makes a whole file 18 bytes and offset 18 the first one
// outside. Cut to 8 bytes, the record has 7 left after its length: less the encoding byte and the
// checksum that is 2, too few for 4. The record with encoding 0 has a valid checksum, so it gets
// as far as the pool, which refuses it.
TEST(ChunkReaderTest, Errors) {
  struct {
    const char* name;
    std::string body;
    uint64_t ref;
    std::string err;
  } cases[] = {
      {"segment out of range", record(4, 1), uint64_t{5} << 32 | 8, "reference sequence 5 out of range"},
      {"offset beyond", record(4, 1), 18, "offset 18 beyond data size 18"},
      {"length cut off", std::string("\x80\x80", 2), 8, "reading chunk length failed"},
      {"length overflows", std::string(10, '\xff') + "\x01", 8, "reading chunk length failed"},
      {"body cut off", record(4, 1).substr(0, 5), 8,
       "chunk of 4 bytes at offset 8 in segment 0 runs past data size 13"},
      {"checksum cut off", record(4, 1).substr(0, 8), 8,
       "chunk of 4 bytes at offset 8 in segment 0 runs past data size 16"},
      {"length past the end", std::string("\xff\xff\xff\xff\x0f\x01", 6) + "abcd", 8,
       "chunk of 4294967295 bytes at offset 8 in segment 0 runs past data size 18"},
      {"no sample count", record(1, 1), 8, "chunk at offset 8 in segment 0 is too short: 1 bytes"},
      {"encoding none", record(2, 0, 0), 8, "invalid encoding \"none\""},
  };
  for (const auto& c : cases) {
    platform::TestTempDir dir;
    auto r = newChunkReader(segment(dir, c.body));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto got = (*r)->Chunk(c.ref);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(c.err, got.error().message()) << c.name;
    EXPECT_FALSE((*r)->Close());
  }
}

// One flipped bit anywhere in a record's encoding byte, bytes or checksum is an error naming the
// directory, the segment and the offset; the undamaged record beside it still reads.
TEST(ChunkReaderTest, DamagedChecksumFails) {
  const std::string good = record(4, 7);
  // Starts at 1 because the checksum does not cover the length byte. Flipping that one would turn
  // 4 into 20 and fail the bounds check with another message.
  for (size_t at = 1; at < good.size(); at++) {
    SCOPED_TRACE(at);
    std::string rec = good;
    rec[at] = static_cast<char>(rec[at] ^ 0x10);
    platform::TestTempDir dir;
    // The intact record lies at offset 8 and the damaged one at 8 + 10 = 18.
    auto r = newChunkReader(segment(dir, good + rec));
    ASSERT_TRUE(r.has_value());
    auto ok = (*r)->Chunk(8);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(std::string(4, '\x07'), bytesOf((*ok)->Bytes()));
    auto c = (*r)->Chunk(8 + good.size());
    ASSERT_FALSE(c.has_value());
    // Only the start is compared, as the stored and computed sums that follow differ with the
    // flipped byte. A damaged encoding byte gives this message too, since the checksum is verified
    // before the pool sees the encoding.
    EXPECT_THAT(c.error().message(),
                ::testing::StartsWith("checksum mismatch of chunk at offset 18 in segment 0 of " + dir.path()));
    EXPECT_FALSE((*r)->Close());
  }
}

TEST(ChunkReaderTest, OpenErrors) {
  {
    platform::TestTempDir dir;
    std::string bad = header();
    bad[0] = '\x84';
    ASSERT_FALSE(platform::WriteFile(dir.Join("000001"), bad));
    auto r = newChunkReader(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("invalid magic number 84bd40dd", r.error().message());
  }
  {
    platform::TestTempDir dir;
    ASSERT_FALSE(platform::WriteFile(dir.Join("000001"), header()));
    // Three bytes are too few for the 4-byte magic. Segments are numbered from 0 in messages, so
    // file 000002 is reported as segment 1.
    ASSERT_FALSE(platform::WriteFile(dir.Join("000002"), "\x85\xBD\x40"));
    auto r = newChunkReader(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("validate magic in segment 1: invalid size", r.error().message());
  }
  {
    platform::TestTempDir dir;
    // A missing directory fails when the segment files are listed, and the errno survives in the
    // returned error.
    auto r = newChunkReader(dir.Join("missing"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ENOENT, platform::ErrnoOf(r.error()));
  }
  {
    platform::TestTempDir dir;  // no segments: every reference is out of range
    auto r = newChunkReader(dir.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ("reference sequence 0 out of range", (*r)->Chunk(8).error().message());
  }
}

// Covers the mock that other tests can use in place of a file reader: it looks references up in a
// map and returns an error for one that is absent.
TEST(MockChunkReaderTest, ChunkByRef) {
  mockChunkReader r;
  auto chk = chunks::NewXORChunk();
  r.m[7] = chk;
  EXPECT_EQ(chk, r.Chunk(7).value());
  EXPECT_EQ("Chunk with ref not found", r.Chunk(8).error().message());
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace quildra
