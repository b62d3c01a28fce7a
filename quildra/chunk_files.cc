#include "quildra/chunk_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "quildra/errors.h"
#include "quildra/files.h"
#include "quildra/fileutil/fileutil.h"
#include "quildra/multi_error.h"

namespace quildra {

namespace {

constexpr size_t kWriteBufferSize = 8 * 1024 * 1024;
constexpr size_t kChunkCRCSize = 4;
constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();

const Error errWriterClosed = Error::New("chunk writer is closed");

class chunkWriter final : public ChunkWriter {
 public:
  chunkWriter(std::string dir, platform::File dirFile, int64_t segmentSize)
      : dir_(std::move(dir)), dirFile_(std::move(dirFile)), segmentSize_(segmentSize) {}

  Error WriteChunks(std::span<ChunkMeta> chks) override {
    if (closed_) return errWriterClosed;
    // The framing is estimated at 6 bytes a chunk; a segment may therefore end a little past its size.
    int64_t maxLen = 5;
    for (const ChunkMeta& c : chks) {
      if (c.Chunk == nullptr) return platform::Errorf("chunk meta with MinTime %d has no chunk", c.MinTime);
      maxLen += static_cast<int64_t>(c.Chunk->Bytes().size()) + 6;
    }
    bool fits = n_ + maxLen <= segmentSize_;
    if (!cur_.is_open() || n_ > segmentSize_ || (!fits && maxLen <= segmentSize_)) {
      if (Error err = cut()) return err;
    }
    for (ChunkMeta& c : chks) {
      if (static_cast<uint64_t>(n_) > kMaxOffset) {
        return platform::Errorf("chunk offset %d in segment %d does not fit in 32 bits", n_, segments_);
      }
      c.Ref = static_cast<uint64_t>(segments_ - 1) << 32 | static_cast<uint64_t>(n_);
      std::span<const uint8_t> bytes = c.Chunk->Bytes();
      hdr_.reset();
      hdr_.putUvarint64(bytes.size());
      hdr_.putByte(c.Chunk->Encoding().value);
      crc_.Reset();
      c.writeHash(crc_);
      std::array<uint8_t, kChunkCRCSize> sum = crc_.Sum();
      for (std::span<const uint8_t> part : {hdr_.get(), bytes, std::span<const uint8_t>(sum)}) {
        if (Error err = write(part)) return err;
      }
    }
    return Error();
  }

  Error Close() override {
    if (closed_) return errWriterClosed;
    closed_ = true;
    Error err = finish();
    Error cerr = dirFile_.Close();
    return err ? err : cerr;
  }

 private:
  // Buffers data for the current segment; what does not fit the buffer's room is written through.
  Error write(std::span<const uint8_t> data) {
    if (data.size() > wbuf_.capacity() - wbuf_.size()) {
      if (Error err = flush()) return err;
    }
    if (data.size() >= wbuf_.capacity()) {
      if (Error err = cur_.Write(data)) return err;
    } else {
      wbuf_.insert(wbuf_.end(), data.begin(), data.end());
    }
    n_ += static_cast<int64_t>(data.size());
    return Error();
  }

  Error flush() {
    if (wbuf_.empty()) return Error();
    Error err = cur_.Write(wbuf_);
    wbuf_.clear();
    return err;
  }

  // Flushes the current segment, cuts off its preallocated rest, syncs and closes it.
  Error finish() {
    if (!cur_.is_open()) return Error();
    Error err = flush();
    if (!err) {
      Result<int64_t> pos = cur_.Seek(0, SEEK_CUR);
      err = pos ? cur_.Truncate(*pos) : pos.error();
    }
    // Truncated before the sync, so that the synced length is the final one.
    if (!err) err = fileutil::Fsync(cur_);
    Error cerr = cur_.Close();
    return err ? err : cerr;
  }

  Error cut() {
    if (Error err = finish()) return err;
    Result<platform::File> f = createSequenceFile(dir_, O_WRONLY);
    if (!f) return f.error();
    if (Error err = startSegment(*f)) {
      // The file is removed again, so that no orphan (possibly preallocated) stays behind and the
      // next cut takes its name: the segments on disk stay the ones the references count.
      Error cerr = f->Close();
      Error rerr = platform::Remove(f->name());
      if (!cerr && !rerr) return err;
      MultiError merr;
      for (const Error& e : {err, cerr, rerr}) merr.Add(e);
      return merr.Err();
    }
    cur_ = std::move(*f);
    segments_++;
    if (wbuf_.capacity() == 0) wbuf_.reserve(kWriteBufferSize);
    n_ = kChunkHeaderSize;
    return Error();
  }

  // Preallocates a new segment file, syncs the directory that names it and writes its header.
  Error startSegment(platform::File& f) {
    if (Error err = fileutil::Preallocate(f, segmentSize_, true)) return err;
    if (Error err = fileutil::Fsync(dirFile_)) return err;
    encbuf h;
    h.putBE32(kMagicChunks);
    h.putByte(kChunksFormatV1);
    h.putString(std::string_view("\0\0\0", 3));
    return f.Write(h.get());
  }

  std::string dir_;
  platform::File dirFile_;
  platform::File cur_;  // the segment being written; closed before the first cut
  int64_t segments_ = 0;
  std::vector<uint8_t> wbuf_;
  int64_t n_ = 0;  // offset in cur_, buffered bytes included
  encbuf hdr_;
  CRC32 crc_;
  int64_t segmentSize_;
  bool closed_ = false;
};

class chunkReader final : public ChunkReader {
 public:
  chunkReader(std::string dir, std::vector<mmapFile> files, std::shared_ptr<chunks::Pool> pool)
      : dir_(std::move(dir)), files_(std::move(files)), pool_(std::move(pool)) {}

  Result<std::shared_ptr<chunks::Chunk>> Chunk(uint64_t ref) override {
    uint64_t seq = ref >> 32, off = ref & kMaxOffset;
    if (seq >= files_.size())
      return platform::Fail(platform::Errorf("reference sequence %d out of range", seq));
    std::span<const uint8_t> b = files_[seq].bytes();
    if (off >= b.size())
      return platform::Fail(platform::Errorf("offset %d beyond data size %d", off, b.size()));

    decbuf d(b.subspan(off));
    uint64_t l = d.uvarint64();
    if (d.err()) return platform::Fail(Error::New("reading chunk length failed"));
    // The encoding byte, the chunk's bytes and the checksum must all lie inside the file.
    std::span<const uint8_t> rest = d.get();
    if (rest.size() < 1 + kChunkCRCSize || l > rest.size() - 1 - kChunkCRCSize) {
      return platform::Fail(platform::Errorf(
          "chunk of %d bytes at offset %d in segment %d runs past data size %d", l, off, seq, b.size()));
    }
    if (l < 2) {
      return platform::Fail(
          platform::Errorf("chunk at offset %d in segment %d is too short: %d bytes", off, seq, l));
    }
    // The checksum covers the encoding byte and the chunk's bytes; damaged bytes never reach a query
    // as samples.
    decbuf sum(rest.subspan(1 + l, kChunkCRCSize));
    const uint32_t want = sum.be32();
    if (const uint32_t got = Crc32c(rest.first(1 + l)); got != want) {
      return platform::Fail(platform::Errorf(
          "checksum mismatch of chunk at offset %d in segment %d of %s: stored %x, computed %x", off, seq,
          dir_, want, got));
    }
    return pool_->Get(chunks::Encoding{rest[0]}, rest.subspan(1, l));
  }

  Error Close() override { return closeAll(files_); }

 private:
  std::string dir_;  // for messages: it names the block
  std::vector<mmapFile> files_;
  std::shared_ptr<chunks::Pool> pool_;
};

}  // namespace

void ChunkMeta::writeHash(CRC32& h) const {
  uint8_t enc = Chunk->Encoding().value;
  h.Write(std::span<const uint8_t>(&enc, 1));
  h.Write(Chunk->Bytes());
}

Result<std::unique_ptr<ChunkWriter>> newChunkWriter(const std::string& dir, int64_t segmentSize) {
  if (Error err = platform::MkdirAll(dir, 0777)) return platform::Fail(err);
  Result<platform::File> d = fileutil::OpenDir(dir);
  if (!d) return platform::Fail(d.error());
  return std::make_unique<chunkWriter>(dir, std::move(*d), segmentSize);
}

Result<std::unique_ptr<ChunkReader>> newChunkReader(const std::string& dir,
                                                    std::shared_ptr<chunks::Pool> pool) {
  Result<std::vector<std::string>> paths = sequenceFiles(dir);
  if (!paths) return platform::Fail(paths.error());
  if (pool == nullptr) pool = chunks::NewPool();

  // On a failure the files mapped so far are unmapped and closed as they go out of scope.
  std::vector<mmapFile> files;
  files.reserve(paths->size());
  for (const std::string& p : *paths) {
    Result<mmapFile> f = openMmapFile(p);
    if (!f) return platform::Fail(platform::Wrap(f.error(), "mmap files"));
    files.push_back(std::move(*f));
  }
  for (size_t i = 0; i < files.size(); i++) {
    decbuf d(files[i].bytes());
    uint32_t magic = d.be32();
    if (d.err()) return platform::Fail(platform::Wrapf(d.err(), "validate magic in segment %d", i));
    if (magic != kMagicChunks) return platform::Fail(platform::Errorf("invalid magic number %x", magic));
  }
  return std::make_unique<chunkReader>(dir, std::move(files), std::move(pool));
}

}  // namespace quildra
