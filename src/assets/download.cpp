#include "assets/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "assets/sha256.h"
#include "assets/temp_file_guard.h"
#include "platform/close_on_exec.h"
#include "platform/os_error.h"

namespace corvana::assets {
namespace {

using platform::os_error;

// The standard reason phrase of a status code, as HTTP libraries print it.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl opens its connections inheritable by child processes; ours are close-on-exec like every
// other descriptor of the program.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::open_socket(address->family, address->socktype, address->protocol);
}

// One transfer: the curl callbacks write into this record on the calling thread.
class Transfer {
 public:
  Transfer(const AssetSpec& spec, const std::filesystem::path& temp, TempFileGuard& guard)
      : spec_(spec), temp_(temp), guard_(guard) {}
  ~Transfer() { close_file(); }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line({data, size * count});
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_chunk({data, size * count});
  }

  CURL* easy = nullptr;
  uint64_t wire_bytes = 0;             // everything received, head included: the stall test's measure
  bool head_accepted = false;          // the final response head passed its checks
  std::optional<std::string> failure;  // our own failure text; the transfer was aborted for it
  uint64_t body_bytes = 0;

  // Ends the body: flushes the file to the disk and closes it.
  [[nodiscard]] Status finish_file() {
    // The file exists from the moment the head was accepted, also for an empty body.
    if (::fsync(fd_) != 0) {
      const int e = errno;
      close_file();
      return make_error("sync tmp: " + os_error(e));
    }
    close_file();
    return {};
  }

  std::string digest_hex() { return sha_.finish_hex(); }

 private:
  size_t header_line(std::string_view line) {
    wire_bytes += line.size();
    if (head_accepted) return line.size();  // trailer fields after a chunked body
    if (line.starts_with("HTTP/")) {
      // A new response head starts (after an interim answer or a redirect).
      location_seen_ = false;
      return line.size();
    }
    if (starts_with_nocase(line, "location:")) location_seen_ = true;
    if (line != "\r\n" && line != "\n") return line.size();

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return line.size();  // interim answer; the real head follows
    // The redirects that curl follows: a 3xx other than 304, 305 and 306 with a Location.
    if (code >= 300 && code < 400 && code != 304 && code != 305 && code != 306 && location_seen_) {
      return line.size();
    }
    return accept_head(code) ? line.size() : 0;
  }

  bool accept_head(long code) {
    head_accepted = true;
    if (code < 200 || code > 299) {
      failure = "download " + spec_.file_name + " HTTP " + std::to_string(code) + " " + std::string(reason_phrase(code));
      return false;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<uint64_t>(length) > spec_.max_bytes) {
      failure = "download " + spec_.file_name + " exceeds size limit";
      return false;
    }
    if (auto s = create_file(); !s) {
      failure = s.error().text;
      return false;
    }
    return true;
  }

  Status create_file() {
    guard_.arm(temp_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return make_error("create tmp: " + os_error(errno));
    return {};
  }

  size_t body_chunk(std::string_view chunk) {
    wire_bytes += chunk.size();
    if (fd_ < 0) {
      failure = "download " + spec_.file_name + ": body before the response head";
      return 0;
    }
    body_bytes += chunk.size();
    if (body_bytes > spec_.max_bytes) {
      failure = spec_.file_name + " exceeded max_bytes";
      return 0;
    }
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = "write tmp: " + os_error(errno);
        return 0;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    sha_.update(chunk);
    return chunk.size();
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const AssetSpec& spec_;
  const std::filesystem::path& temp_;
  TempFileGuard& guard_;
  bool location_seen_ = false;
  int fd_ = -1;
  Sha256 sha_;
};

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};
struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h != nullptr) curl_multi_cleanup(h);
  }
};

std::string seconds_text(std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0) return std::to_string(window.count() / 1000) + " seconds";
  return std::to_string(window.count()) + " milliseconds";
}

}  // namespace

Result<uint64_t> download_verified(const AssetSpec& spec, const std::filesystem::path& temp,
                                   const std::filesystem::path& target, const DownloadLimits& limits) {
  global_init_once();
  CurlEasy easy;
  CurlMulti multi;
  if (easy.h == nullptr || multi.h == nullptr) return make_error("http client: curl could not be initialised");

  TempFileGuard guard;  // armed by the transfer just before it creates the temporary
  Transfer t(spec, temp, guard);  // destroyed first: the file is closed before the guard deletes it
  t.easy = easy.h;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.h, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_USERAGENT, "Corvana/3.0");
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  // A proxy's answer to CONNECT is not the file's response head.
  curl_easy_setopt(easy.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.h, easy.h);

  // Driven by hand rather than by curl's own low-speed limit, whose unit is whole seconds, so that
  // the stall window can be any length.
  const auto window = std::max(limits.stall_window, std::chrono::milliseconds(1));
  const int tick_ms = static_cast<int>(std::clamp<int64_t>(window.count() / 4, 1, 250));
  auto anchor_time = std::chrono::steady_clock::now();
  uint64_t anchor_bytes = 0;
  std::optional<std::string> stalled;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.h, &running); mc != CURLM_OK) {
      stalled = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - anchor_time >= window) {
      const uint64_t arrived = t.wire_bytes - anchor_bytes;
      const auto window_ms = static_cast<uint64_t>(window.count());
      if (arrived * 1000 < limits.stall_min_bytes_per_second * window_ms) {
        stalled = "Operation too slow. Less than " + std::to_string(limits.stall_min_bytes_per_second) +
                  " bytes/sec transferred the last " + seconds_text(window);
        break;
      }
      anchor_time = now;
      anchor_bytes = t.wire_bytes;
    }
    int ready = 0;
    curl_multi_poll(multi.h, nullptr, 0, tick_ms, &ready);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.h, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.h, easy.h);

  if (t.failure) return make_error(*t.failure);
  if (stalled || result != CURLE_OK) {
    const std::string why = stalled ? *stalled : (error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    // Before the response head the request failed; after it, the body did.
    return make_error((t.head_accepted ? "stream " : "download ") + spec.file_name + ": " + why);
  }
  if (!t.head_accepted) return make_error("download " + spec.file_name + ": no response");
  if (auto s = t.finish_file(); !s) return s.error();
  const std::string got = t.digest_hex();
  if (!digest_matches(got, spec.sha256)) return make_error("SHA-256 mismatch for " + spec.file_name + ": got " + got);
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) return make_error("rename " + spec.file_name + ": " + ec.message());
  guard.disarm();
  return t.body_bytes;
}

}  // namespace corvana::assets
