/*
 * Turns a compressed file into plain bytes that the caller pulls block by block. open_compressed
 * opens the file and moves it into a bzip2 or gzip decoder, which owns it from then on. Both
 * decoders run the same loop: decompress into the caller's span, return as soon as something came
 * out, and otherwise refill the input through FileInput. The decoder's input pointer points into
 * FileInput's buffer, so a refill may happen only once that input is used up.
 */
#include "assets/byte_source.h"

#include <bzlib.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/file.h"

namespace corvana::assets {
namespace {

class FileInput {
 public:
  explicit FileInput(platform::File file) : file_(std::move(file)), buffer_(64 * 1024) {}

  // Refills the buffer; an empty span at the end of the file.
  Result<std::span<char>> fill() {
    auto n = file_.read(buffer_);
    if (!n) return make_error(n.error().message());
    return std::span<char>(buffer_.data(), *n);
  }

 private:
  platform::File file_;
  std::vector<char> buffer_;
};

std::string bz2_error(int code) {
  switch (code) {
    case BZ_DATA_ERROR: return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_MEM_ERROR: return "bzip2 out of memory";
    case BZ_PARAM_ERROR: return "bzip2 parameter error";
    default: return "bzip2 error " + std::to_string(code);
  }
}

class Bzip2Source final : public ByteSource {
 public:
  explicit Bzip2Source(platform::File file) : in_(std::move(file)) {
    // A constructor cannot return an error, so the result is kept: read() reports it, and the
    // destructor ends the stream only if it was started.
    init_ = BZ2_bzDecompressInit(&strm_, 0, 0);
  }
  ~Bzip2Source() override {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&strm_);
  }

  Result<size_t> read(std::span<char> out) override {
    if (init_ != BZ_OK) return make_error(bz2_error(init_));
    if (ended_ || out.empty()) return size_t{0};
    strm_.next_out = out.data();
    // The library counts in 32 bits, so the span is capped at 1 GiB; uncapped, a 4 GiB span would
    // convert to 0 and leave no room for output.
    strm_.avail_out = static_cast<unsigned>(std::min<size_t>(out.size(), 1u << 30));
    const unsigned wanted = strm_.avail_out;
    // Decompress first and read more input only when nothing came out: the decompressor may
    // still hold output after the whole file has been read.
    for (;;) {
      const int rc = BZ2_bzDecompress(&strm_);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != BZ_OK) return make_error(bz2_error(rc));
      // A short read is normal and not the end: with 65536 wanted and 65000 still free, 536 bytes
      // are returned.
      if (strm_.avail_out < wanted) break;
      if (strm_.avail_in == 0) {
        auto chunk = in_.fill();
        if (!chunk) return chunk.error();
        // The file ran out before the decoder saw its end mark, so a cut-off archive gives an
        // error, not the 0 that means a proper end.
        if (chunk->empty()) return make_error("unexpected end of bzip2 stream");
        strm_.next_in = chunk->data();
        strm_.avail_in = static_cast<unsigned>(chunk->size());
      }
    }
    return static_cast<size_t>(wanted - strm_.avail_out);
  }

 private:
  FileInput in_;
  bz_stream strm_{};
  int init_ = BZ_OK;
  bool ended_ = false;
};

class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(platform::File file) : in_(std::move(file)) {
    init_ = inflateInit2(&strm_, 16 + MAX_WBITS);  // gzip wrapper only
  }
  ~GzipSource() override {
    if (init_ == Z_OK) inflateEnd(&strm_);
  }

  Result<size_t> read(std::span<char> out) override {
    if (init_ != Z_OK) return make_error("zlib initialisation failed");
    if (ended_ || out.empty()) return size_t{0};
    strm_.next_out = reinterpret_cast<Bytef*>(out.data());
    strm_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
    const uInt wanted = strm_.avail_out;
    for (;;) {
      const int rc = inflate(&strm_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible, as on the first call, when there is
      // no input yet; the refill below resolves it.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return make_error(strm_.msg != nullptr ? std::string("gzip: ") + strm_.msg : "gzip data error");
      }
      if (strm_.avail_out < wanted) break;
      if (strm_.avail_in == 0) {
        auto chunk = in_.fill();
        if (!chunk) return chunk.error();
        if (chunk->empty()) return make_error("unexpected end of gzip stream");
        strm_.next_in = reinterpret_cast<Bytef*>(chunk->data());
        strm_.avail_in = static_cast<uInt>(chunk->size());
      }
    }
    return static_cast<size_t>(wanted - strm_.avail_out);
  }

 private:
  FileInput in_;
  z_stream strm_{};
  int init_ = Z_OK;
  bool ended_ = false;
};

}  // namespace

// Returns an error only when the file cannot be opened; a decoder that did not start, or data of
// the wrong format, shows up at the first read().
Result<std::unique_ptr<ByteSource>> open_compressed(const std::filesystem::path& archive, Compression kind) {
  auto file = platform::File::open_read(archive);
  if (!file) return make_error(file.error().message());
  std::unique_ptr<ByteSource> source;
  if (kind == Compression::bzip2) {
    source = std::make_unique<Bzip2Source>(std::move(*file));
  } else {
    source = std::make_unique<GzipSource>(std::move(*file));
  }
  return Result<std::unique_ptr<ByteSource>>(boost::system::in_place_value, std::move(source));
}

}  // namespace corvana::assets
