#include "assets/byte_source.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace corvana::assets {
namespace {

using platform::os_error;

class FileInput {
 public:
  explicit FileInput(int fd) : fd_(fd), buffer_(64 * 1024) {}
  ~FileInput() { ::close(fd_); }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  // Refills the buffer; an empty span at the end of the file.
  Result<std::span<char>> fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) return std::span<char>(buffer_.data(), static_cast<size_t>(n));
      if (errno != EINTR) return make_error(os_error(errno));
    }
  }

 private:
  int fd_;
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
  explicit Bzip2Source(int fd) : in_(fd) {
    init_ = BZ2_bzDecompressInit(&strm_, 0, 0);
  }
  ~Bzip2Source() override {
    if (init_ == BZ_OK) BZ2_bzDecompressEnd(&strm_);
  }

  Result<size_t> read(std::span<char> out) override {
    if (init_ != BZ_OK) return make_error(bz2_error(init_));
    if (ended_ || out.empty()) return size_t{0};
    strm_.next_out = out.data();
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
      if (strm_.avail_out < wanted) break;
      if (strm_.avail_in == 0) {
        auto chunk = in_.fill();
        if (!chunk) return chunk.error();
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
  explicit GzipSource(int fd) : in_(fd) {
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

Result<std::unique_ptr<ByteSource>> open_compressed(const std::filesystem::path& archive, Compression kind) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  std::unique_ptr<ByteSource> source;
  if (kind == Compression::bzip2) {
    source = std::make_unique<Bzip2Source>(fd);
  } else {
    source = std::make_unique<GzipSource>(fd);
  }
  return Result<std::unique_ptr<ByteSource>>(boost::system::in_place_value, std::move(source));
}

}  // namespace corvana::assets
