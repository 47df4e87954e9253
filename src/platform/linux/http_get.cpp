#include "platform/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/close_on_exec.h"

namespace corvana::platform {
namespace {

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
  return open_socket(address->family, address->socktype, address->protocol);
}

// One transfer: the curl callbacks write into this record on the calling thread.
class Transfer {
 public:
  explicit Transfer(HttpGetReceiver& receiver) : receiver_(receiver) {}

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line({data, size * count});
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_chunk({data, size * count});
  }

  CURL* easy = nullptr;
  uint64_t wire_bytes = 0;             // everything received, head included: the stall test's measure
  bool head_accepted = false;          // the final response head was handed over
  std::optional<std::string> failure;  // a failure of the receiver, or our own; the transfer was aborted for it
  bool failure_from_receiver = false;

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
    head_accepted = true;
    HttpGetHead head;
    head.status = static_cast<unsigned>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<uint64_t>(length);
    }
    return refused(receiver_.on_head(head)) ? 0 : line.size();
  }

  size_t body_chunk(std::string_view chunk) {
    wire_bytes += chunk.size();
    if (!head_accepted) {
      failure = "body before the response head";
      return 0;
    }
    return refused(receiver_.on_body(chunk)) ? 0 : chunk.size();
  }

  bool refused(std::optional<std::string> text) {
    if (!text) return false;
    failure = std::move(text);
    failure_from_receiver = true;
    return true;
  }

  HttpGetReceiver& receiver_;
  bool location_seen_ = false;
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

}  // namespace

boost::system::result<void, HttpGetFailure> http_get(const std::string& url, const std::string& user_agent,
                                                     const HttpGetLimits& given, HttpGetReceiver& receiver) {
  global_init_once();
  CurlEasy easy;
  CurlMulti multi;
  if (easy.h == nullptr || multi.h == nullptr) {
    return HttpGetFailure{HttpGetStage::client, "curl could not be initialised", false};
  }

  Transfer t(receiver);
  t.easy = easy.h;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  // A proxy's answer to CONNECT is not the file's response head.
  curl_easy_setopt(easy.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(given.connect_timeout.count()));
  curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(multi.h, easy.h);

  // Driven by hand rather than by curl's own low-speed limit, whose unit is whole seconds, so that
  // the stall window can be any length.
  HttpGetLimits limits = given;
  limits.stall_window = std::max(limits.stall_window, std::chrono::milliseconds(1));
  const auto window = limits.stall_window;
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
        stalled = stall_text(limits);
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

  const HttpGetStage stage = t.head_accepted ? HttpGetStage::body : HttpGetStage::request;
  if (t.failure) return HttpGetFailure{stage, *t.failure, t.failure_from_receiver};
  if (stalled || result != CURLE_OK) {
    std::string why = stalled ? *stalled : (error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    return HttpGetFailure{stage, std::move(why), false};
  }
  if (!t.head_accepted) return HttpGetFailure{HttpGetStage::request, "no response", false};
  return {};
}

}  // namespace corvana::platform
