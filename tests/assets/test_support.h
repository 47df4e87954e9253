// Helpers shared by the asset tests: a scratch folder, a local HTTP server with knobs, and
// builders for tar, bzip2, gzip and zip bytes.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/sha256.h"
#include "platform/os_error.h"
#include "support/test_files.h"

// The tests name only the fields of a record they care about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvana::assets::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() : path_(test_files::new_temp_dir("corvana_assets")) {}
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using test_files::read_file;
using test_files::write_file;

// The system's own texts for the failures these tests provoke, as the program passes them on.
#ifdef _WIN32
inline std::string no_such_file_text() { return platform::os_error(2); }    // ERROR_FILE_NOT_FOUND
inline std::string file_on_folder_text() { return platform::os_error(5); }  // ERROR_ACCESS_DENIED
inline std::string folder_on_file_text() { return platform::os_error(267); }  // ERROR_DIRECTORY
// Permission bits of files: Windows has none.
inline constexpr bool kFileModes = false;
#else
inline std::string no_such_file_text() { return "No such file or directory"; }
inline std::string file_on_folder_text() { return "Is a directory"; }
inline std::string folder_on_file_text() { return "Not a directory"; }
inline constexpr bool kFileModes = true;
#endif

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update({bytes.data(), bytes.size()});
  return sha.finish_hex();
}

// Every path below `root`, relative, sorted; folders end with "/", links with " -> target".
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      rel += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs one coroutine to its end on a fresh io_context with two threads and returns its value.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

// ---------------------------------------------------------------------------------------------
// A local HTTP/1.1 server on 127.0.0.1 with a port the system picks. One thread per connection, each
// with blocking socket calls.

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Framing { content_length, chunked, close } framing = Framing::content_length;
  std::optional<uint64_t> stated_length;  // Content-Length to state instead of the body's size
  // Stall: after this many body bytes nothing more is sent until the client goes away.
  std::optional<size_t> stall_after;
  std::chrono::milliseconds delay_head{0};  // wait before the head is sent
  std::chrono::milliseconds piece_delay{0}; // wait before each 16 KiB piece of the body
};

class HttpServer {
 public:
  HttpServer() : acceptor_(io_) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint at(ip::address_v4::loopback(), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(64);
    // Polled, so that the destructor can stop it on every system without waking a blocked accept.
    acceptor_.non_blocking(true);
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    stop_ = true;
    acceptor_thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }

  // Request lines ("GET /x") in arrival order, and the User-Agent of the last request.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string last_user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void accept_loop() {
    while (!stop_) {
      boost::system::error_code ec;
      auto socket = std::make_shared<Socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      socket->non_blocking(false, ec);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  static bool send_all(Socket& s, std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Waits until the client closes its side or the server stops.
  void hold(Socket& s) {
    boost::system::error_code ec;
    s.non_blocking(true, ec);
    char c;
    while (!stop_) {
      s.read_some(boost::asio::buffer(&c, 1), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (ec) {
        return;
      }
    }
  }

  void serve(Socket& s) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec || n == 0) return;
      head.append(buf, n);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line.substr(0, line.rfind(' ')));
      const auto ua = head.find("User-Agent: ");
      if (ua != std::string::npos) user_agent_ = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
      auto it = routes_.find(target);
      if (it == routes_.end()) {
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "no such file";
      } else {
        reply = it->second;
      }
    }
    if (reply.delay_head.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + reply.delay_head;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    using F = Reply::Framing;
    if (reply.framing == F::content_length) {
      out += "Content-Length: " + std::to_string(reply.stated_length.value_or(reply.body.size())) + "\r\n";
    } else if (reply.framing == F::chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!send_all(s, out)) return;
    const std::string_view body = reply.body;
    const size_t sent_before_stall = reply.stall_after ? std::min(*reply.stall_after, body.size()) : body.size();
    // The body goes out in pieces, so the client reads it as a stream.
    constexpr size_t kPiece = 16 * 1024;
    bool ok = true;
    for (size_t at = 0; ok && at < sent_before_stall; at += kPiece) {
      if (reply.piece_delay.count() > 0) std::this_thread::sleep_for(reply.piece_delay);
      const std::string_view piece = body.substr(at, std::min(kPiece, sent_before_stall - at));
      if (reply.framing == F::chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        ok = send_all(s, size_line) && send_all(s, piece) && send_all(s, "\r\n");
      } else {
        ok = send_all(s, piece);
      }
    }
    if (ok && reply.stall_after) {
      hold(s);
    } else if (ok && reply.framing == F::chunked) {
      send_all(s, "0\r\n\r\n");
    }
    boost::system::error_code ec;
    s.shutdown(Socket::shutdown_send, ec);
    hold(s);
  }

  boost::asio::io_context io_;  // only for the sockets' sake: every call here is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::string user_agent_;
};

// ---------------------------------------------------------------------------------------------
// Archive bytes.

inline std::string bzip2(std::string_view data) {
  std::string out(data.size() + data.size() / 100 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9, 0, 0);
  out.resize(len);
  return out;
}

inline std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes tar archives entry by entry, in the ustar layout with GNU and pax extras on request.
class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, std::string_view content, unsigned mode = 0644) {
    return entry(name, '0', content, "", mode);
  }
  TarBuilder& dir(const std::string& name) { return entry(name, '5', "", "", 0755); }
  TarBuilder& symlink(const std::string& name, const std::string& target) { return entry(name, '2', "", target, 0777); }
  TarBuilder& hardlink(const std::string& name, const std::string& target) { return entry(name, '1', "", target, 0644); }
  TarBuilder& fifo(const std::string& name) { return entry(name, '6', "", "", 0644); }
  // A GNU long-name record ('L') followed by a regular file whose header holds a truncated name.
  TarBuilder& gnu_long_file(const std::string& name, std::string_view content) {
    std::string data = name;
    data.push_back('\0');
    entry("././@LongLink", 'L', data, "", 0644);
    return entry(name.substr(0, 99), '0', content, "", 0644);
  }
  // A per-file pax header ('x') naming the path of the file that follows.
  TarBuilder& pax_file(const std::string& name, std::string_view content, const std::string& header_name = "short") {
    entry("PaxHeaders/" + header_name, 'x', pax_record("path", name), "", 0644);
    return entry(header_name, '0', content, "", 0644);
  }
  TarBuilder& pax_global(const std::string& comment) {
    return entry("pax_global_header", 'g', pax_record("comment", comment), "", 0644);
  }
  TarBuilder& raw_type(const std::string& name, char type) { return entry(name, type, "", "", 0644); }

  // The archive with its two zero blocks.
  std::string bytes() const { return data_ + std::string(1024, '\0'); }

  static std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
  }

 private:
  TarBuilder& entry(const std::string& name, char type, std::string_view content, const std::string& link, unsigned mode) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    data_.append(h, 512);
    data_.append(content);
    data_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }

  std::string data_;
};

// Writes zip archives; entries are stored or deflated, and a CRC-32 can be spoilt on purpose.
class ZipBuilder {
 public:
  ZipBuilder& add(const std::string& name, std::string_view content, bool deflate = true, bool bad_crc = false) {
    const std::string packed = deflate ? raw_deflate(content) : std::string(content);
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    if (bad_crc) crc ^= 0x5A5A5A5A;
    Central c{name, static_cast<uint32_t>(data_.size()), crc, static_cast<uint32_t>(packed.size()),
              static_cast<uint32_t>(content.size()), static_cast<uint16_t>(deflate ? 8 : 0)};
    put32(data_, 0x04034b50);
    put16(data_, 20);
    put16(data_, 0);
    put16(data_, c.method);
    put16(data_, 0);
    put16(data_, 0);
    put32(data_, c.crc);
    put32(data_, c.csize);
    put32(data_, c.size);
    put16(data_, static_cast<uint16_t>(name.size()));
    put16(data_, 0);
    data_ += name;
    data_ += packed;
    central_.push_back(c);
    return *this;
  }
  ZipBuilder& dir(const std::string& name) { return add(name, "", false); }

  std::string bytes() const {
    std::string out = data_;
    const uint32_t dir_offset = static_cast<uint32_t>(out.size());
    for (const Central& c : central_) {
      put32(out, 0x02014b50);
      put16(out, 20);
      put16(out, 20);
      put16(out, 0);
      put16(out, c.method);
      put16(out, 0);
      put16(out, 0);
      put32(out, c.crc);
      put32(out, c.csize);
      put32(out, c.size);
      put16(out, static_cast<uint16_t>(c.name.size()));
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put32(out, 0);
      put32(out, c.offset);
      out += c.name;
    }
    const uint32_t dir_size = static_cast<uint32_t>(out.size()) - dir_offset;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(central_.size()));
    put16(out, static_cast<uint16_t>(central_.size()));
    put32(out, dir_size);
    put32(out, dir_offset);
    put16(out, 0);
    return out;
  }

 private:
  struct Central {
    std::string name;
    uint32_t offset, crc, csize, size;
    uint16_t method;
  };
  static void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
  }
  std::string data_;
  std::vector<Central> central_;
};

}  // namespace corvana::assets::testing
