#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace corvana::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parse_reply(const std::string& raw, HttpReply& out, bool complete_on_close) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = raw.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) return false;
  out.status = std::atoi(status_line.c_str() + sp + 1);
  out.headers.clear();
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      out.headers.emplace(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  std::string body = raw.substr(head_end + 4);
  auto cl = out.headers.find("content-length");
  if (cl != out.headers.end()) {
    size_t n = std::stoul(cl->second);
    if (body.size() < n) return false;
    out.body = body.substr(0, n);
    out.raw = raw.substr(0, head_end + 4 + n);
    return true;
  }
  if (out.status == 101 || out.status == 100 || out.status == 204 || out.status == 304) {
    out.body.clear();
    out.raw = raw.substr(0, head_end + 4);
    return true;
  }
  if (!complete_on_close) return false;
  out.body = body;
  out.raw = raw;
  return true;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

size_t HttpReply::header_count(std::string_view name) const { return headers.count(std::string(name)); }

HttpReply http_exchange(uint16_t port, std::string_view raw_request) {
  return http_exchange("127.0.0.1", port, raw_request);
}

HttpReply http_exchange(std::string_view ipv4, uint16_t port, std::string_view raw_request) {
  RawClient client(ipv4, port);
  if (!client.connected()) return HttpReply{};
  client.send(raw_request);  // the server may answer and close before reading everything
  return client.read_reply();
}

HttpReply http_request(uint16_t port, std::string_view method, std::string_view target, std::string_view headers,
                       std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append(headers);
  if (!body.empty() || method == "POST") req.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  req.append("Connection: close\r\n\r\n");
  req.append(body);
  return http_exchange(port, req);
}

std::string websocket_upgrade_request(std::string_view target, std::string_view headers) {
  std::string req = "GET ";
  req.append(target).append(" HTTP/1.1\r\n").append(headers);
  req.append("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  return req;
}

std::string token_from_page(const std::string& html) {
  for (size_t at = html.find('"'); at != std::string::npos; at = html.find('"', at + 1)) {
    if (at + 49 >= html.size() || html[at + 49] != '"') continue;
    bool hex = true;
    for (size_t i = at + 1; i <= at + 48 && hex; ++i) {
      hex = std::isdigit(static_cast<unsigned char>(html[i])) || (html[i] >= 'a' && html[i] <= 'f');
    }
    if (hex) return html.substr(at + 1, 48);
  }
  return {};
}

RawClient::RawClient(uint16_t port) : RawClient("127.0.0.1", port) {}

RawClient::RawClient(std::string_view ipv4, uint16_t port) : RawClient(ipv4, port, {}) {}

RawClient::RawClient(std::string_view ipv4, uint16_t port, std::string_view from_ipv4) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &addr.sin_addr) != 1) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (!from_ipv4.empty() && ::inet_pton(AF_INET, std::string(from_ipv4).c_str(), &from.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const bool bound = from_ipv4.empty() || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  if (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
  if (fd_ < 0 || eof_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      eof_ = true;
      return true;
    }
    if (n > 0) received_.append(buf, static_cast<size_t>(n));
  }
}

HttpReply RawClient::read_reply(std::chrono::milliseconds limit) {
  HttpReply reply;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (parse_reply(received_, reply, eof_)) {
      received_.erase(0, reply.raw.size());
      return reply;
    }
    if (fd_ < 0 || eof_) return HttpReply{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()))) <= 0) {
      return HttpReply{};
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
    if (n > 0) received_.append(buf, static_cast<size_t>(n));
  }
}

void RawClient::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace corvana::testing
