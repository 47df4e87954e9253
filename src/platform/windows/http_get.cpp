#include "platform/http_get.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/app_paths.h"
#include "platform/windows/proxy.h"
#include "platform/windows/win32.h"

namespace corvana::platform {
namespace {

constexpr DWORD kReadSize = 64 * 1024;

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system's message table.
std::string winhttp_error_text(DWORD code) {
  const std::wstring message = win32::system_message(code, ::GetModuleHandleW(L"winhttp.dll"));
  if (message.empty()) return "WinHTTP error " + std::to_string(code);
  return win32::narrow(message).value_or("WinHTTP error " + std::to_string(code));
}

// What WinHTTP reports from its own threads. The status callback only files events here; the thread
// that runs http_get takes them and does everything else, so the receiver is called on that thread.
// WinHTTP keeps a reference from the moment the request handle carries it until that handle's closing
// is reported, so an answer that arrives after http_get gave up finds the mailbox (and the read
// buffer it may still fill) alive.
struct Mailbox {
  struct Event {
    DWORD status;
    DWORD length;  // bytes read, for a completed read
    DWORD error;   // for a failed request
  };

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Event> events;
  // The bytes received (response heads and body: the stall rule's measure), as a running total with
  // the time each piece came. Kept with their times because the thread that judges them may be held
  // up inside a WinHTTP call: the windows it missed are judged afterwards from these.
  uint64_t wire_bytes = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> arrivals;
  std::vector<char> buffer = std::vector<char>(kReadSize);
  std::atomic<int> refs{1};

  void add_bytes(uint64_t n) {
    std::lock_guard lock(mutex);
    wire_bytes += n;
    arrivals.emplace_back(std::chrono::steady_clock::now(), wire_bytes);
  }

  void post(Event e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(e);
    }
    arrived.notify_one();
  }
  void release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
  auto* box = reinterpret_cast<Mailbox*>(context);
  if (box == nullptr) return;  // the session and connection handles carry no mailbox
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info != nullptr && info_length >= sizeof(DWORD)) box->add_bytes(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      box->post({status, 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      box->add_bytes(info_length);
      box->post({status, info_length, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      box->post({status, 0, static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError});
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      box->release();
      break;
    default:
      break;
  }
}

class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() { close(); }
  HINTERNET get() const { return h_; }
  void close() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  void reset(HINTERNET h) {
    close();
    h_ = h;
  }

 private:
  HINTERNET h_;
};

// A header of the final response as text; nullopt when it is absent.
std::optional<std::wstring> header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

HttpGetHead head_of(HINTERNET request) {
  HttpGetHead head;
  DWORD code = 0;
  DWORD size = sizeof code;
  if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    head.status = code;
  }
  // A length stands only for a body that is not sent in chunks, and only as plain decimal digits.
  if (header(request, WINHTTP_QUERY_TRANSFER_ENCODING)) return head;
  const auto length = header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length || length->empty() || length->size() > 19) return head;
  uint64_t value = 0;
  for (wchar_t c : *length) {
    if (c < L'0' || c > L'9') return head;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  head.content_length = value;
  return head;
}

}  // namespace

boost::system::result<void, HttpGetFailure> http_get(const std::string& url, const std::string& user_agent,
                                                     const HttpGetLimits& given, HttpGetReceiver& receiver) {
  const auto request_failure = [](std::string text) {
    return HttpGetFailure{HttpGetStage::request, std::move(text), false};
  };

  // The address first: anything but http and https is refused like a failed request.
  std::wstring wide_url = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return request_failure(winhttp_error_text(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return request_failure(winhttp_error_text(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The proxy: the one the environment names for the address's scheme (HTTPS_PROXY, HTTP_PROXY), as
  // the Linux build's client takes it, kept for the redirects that follow; else the system's proxy
  // settings as the user made them, automatic configuration included. (WinHTTP's default would be
  // its own machine-wide setting, which users seldom make.)
  const char* variable = parts.nScheme == INTERNET_SCHEME_HTTPS ? "HTTPS_PROXY" : "HTTP_PROXY";
  auto proxy = win32::parse_proxy(variable, env_text(variable).value_or(""));
  if (!proxy) return HttpGetFailure{HttpGetStage::client, proxy.error(), false};
  const std::wstring agent = win32::widen(user_agent);
  Internet session(*proxy ? ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, (*proxy)->host_port.c_str(),
                                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                          : ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (session.get() == nullptr && !*proxy) {
    // Windows before 8.1 knows no automatic type: its default proxy setting then.
    session.reset(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (session.get() == nullptr) return HttpGetFailure{HttpGetStage::client, winhttp_error_text(::GetLastError()), false};
  HttpGetLimits limits = given;
  limits.stall_window = std::max(limits.stall_window, std::chrono::milliseconds(1));
  const auto window = limits.stall_window;
  const auto tick = std::chrono::milliseconds(std::clamp<int64_t>(window.count() / 4, 1, 250));

  // The name lookup and the connection share the connection's time limit, as they do for curl. The
  // stall rule below watches the transfer; each wait for the network is also bounded, by a span
  // within which the rule has always fired already (it holds a whole window without a byte), so
  // that no WinHTTP call can stay blocked on a silent peer after the transfer was given up.
  const int connect_ms = static_cast<int>(std::clamp<int64_t>(given.connect_timeout.count(), 1, INT32_MAX));
  const int wait_ms = limits.stall_min_bytes_per_second == 0
                          ? 0
                          : static_cast<int>(std::clamp<int64_t>(2 * window.count() + tick.count() + 1000, 1, INT32_MAX));
  ::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, wait_ms, wait_ms);
  // Redirects between http and https both ways, at most 10, as on every system.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD max_redirects = 10;
  ::WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
  if (::WinHttpSetStatusCallback(session.get(), &on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return HttpGetFailure{HttpGetStage::client, winhttp_error_text(::GetLastError()), false};
  }

  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (connection.get() == nullptr) return request_failure(winhttp_error_text(::GetLastError()));
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  if (request.get() == nullptr) return request_failure(winhttp_error_text(::GetLastError()));
  if (*proxy && !(*proxy)->user.empty()) {
    const std::wstring& user = (*proxy)->user;
    const std::wstring& password = (*proxy)->password;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size()));
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       static_cast<DWORD>(password.size()));
  }

  auto* box = new Mailbox;
  // From here on the request handle holds a reference, given back when WinHTTP reports its closing.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(box);
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD e = ::GetLastError();
    box->release();
    return request_failure(winhttp_error_text(e));
  }
  box->refs += 1;
  struct Release {
    Mailbox* box;
    ~Release() { box->release(); }
  } own{box};

  bool head_accepted = false;
  std::optional<HttpGetFailure> failure;
  bool done = false;

  // A call may also fail at once. Its error joins the queue like one reported later: a call can take
  // its time before failing (Wine runs some reads on the calling thread, up to the wait limit), and
  // the stall rule gets to judge that time first.
  const auto fail_in_turn = [&] { box->post({WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, 0, ::GetLastError()}); };
  const auto read_next = [&] {
    if (!::WinHttpReadData(request.get(), box->buffer.data(), kReadSize, nullptr)) fail_in_turn();
  };

  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    fail_in_turn();
  }

  // The same rule as on every system: too few bytes during a whole window end the transfer. Windows
  // follow one another from the start; every window that has ended is judged, also those that ended
  // while this thread was held up.
  auto anchor_time = std::chrono::steady_clock::now();
  uint64_t anchor_bytes = 0;
  const uint64_t floor = limits.stall_min_bytes_per_second * static_cast<uint64_t>(window.count());
  const auto stalled = [&] {
    std::lock_guard lock(box->mutex);
    const auto now = std::chrono::steady_clock::now();
    while (now - anchor_time >= window) {
      const auto end = anchor_time + window;
      uint64_t at_end = anchor_bytes;
      while (!box->arrivals.empty() && box->arrivals.front().first < end) {
        at_end = box->arrivals.front().second;
        box->arrivals.pop_front();
      }
      if ((at_end - anchor_bytes) * 1000 < floor) return true;
      anchor_time = end;
      anchor_bytes = at_end;
    }
    return false;
  };
  while (!failure && !done) {
    std::optional<Mailbox::Event> event;
    {
      std::unique_lock lock(box->mutex);
      box->arrived.wait_for(lock, tick, [&] { return !box->events.empty(); });
      if (!box->events.empty()) {
        event = box->events.front();
        box->events.pop_front();
      }
    }
    // Judged before the event is taken, so a wait that WinHTTP gave up on after the rule fired is
    // reported as the stall it is; the end of the body, as on Linux, wins over the rule.
    const bool body_ended = event && event->status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE && event->length == 0;
    if (!body_ended && stalled()) {
      failure = HttpGetFailure{head_accepted ? HttpGetStage::body : HttpGetStage::request, stall_text(limits), false};
      break;
    }
    if (event) {
      switch (event->status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
          if (!::WinHttpReceiveResponse(request.get(), nullptr)) fail_in_turn();
          break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
          head_accepted = true;
          if (auto refused = receiver.on_head(head_of(request.get()))) {
            failure = HttpGetFailure{HttpGetStage::body, std::move(*refused), true};
          } else {
            read_next();
          }
          break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
          if (event->length == 0) {
            done = true;
          } else if (auto refused = receiver.on_body({box->buffer.data(), event->length})) {
            failure = HttpGetFailure{HttpGetStage::body, std::move(*refused), true};
          } else {
            read_next();
          }
          break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
          failure = HttpGetFailure{head_accepted ? HttpGetStage::body : HttpGetStage::request,
                                   winhttp_error_text(event->error), false};
          break;
        default:
          break;
      }
    }
  }
  // Closing the request cancels whatever is still under way; WinHTTP gives its reference back when done.
  request.close();
  if (failure) return *failure;
  return {};
}

}  // namespace corvana::platform
