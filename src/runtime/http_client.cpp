/*
 * Runs one HTTP exchange per call over a fresh loopback connection: connect, write the request,
 * read the head, then read the body. Failures before the head is in become HttpStage::send errors
 * with status 0; later ones, and a declared length over the cap, become HttpStage::body errors
 * with the received status. Both reads share one parser and one buffer. The health check reduces
 * the outcome to a bool.
 */
#include "runtime/http_client.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvana::rt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A short description of why the exchange stopped, in the words a log reader expects.
std::string cause_of(const boost::system::error_code& ec) {
  // Beast reports an expired stream deadline with its own code; the Asio one comes from the
  // system.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "operation timed out";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message)
    return "connection closed before message completed";
  if (ec == http::error::body_limit) return "body exceeds the size limit";
  return ec.message();
}

}  // namespace

// The view points into this response, so it must not outlive it or a change to its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string_view http_reason(unsigned status) {
  // Beast also names three unregistered codes (444, 499, 599) that carry no standard phrase.
  if (status > 999 || status == 444 || status == 499 || status == 599) return "<unknown status code>";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "<unknown status code>";
  return {reason.data(), reason.size()};
}

asio::awaitable<boost::system::result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // An awaitable runs nothing until awaited, so the client must still exist then; the copy lets it
  // go away during later suspensions.
  const HttpClientOptions options = options_;  // nothing of *this is used after this line
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const std::string url = "http://127.0.0.1:" + std::to_string(request.port) + request.target;
  auto send_failure = [&](const boost::system::error_code& ec) {
    return HttpError{HttpStage::send, 0, "error sending request for url (" + url + "): " + cause_of(ec)};
  };
  // Operations return their error code instead of throwing, so each step can turn it into an
  // HttpError.
  const auto tok = asio::as_tuple(asio::use_awaitable);

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange: it stays armed across every operation below.
  stream.expires_at(deadline);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), request.port);
  if (auto [ec] = co_await stream.async_connect(endpoint, tok); ec) co_return send_failure(ec);

  http::request<http::string_body> msg;
  // Beast's method() rejects verb::unknown, so an unlisted method goes out as its original text.
  auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    msg.method_string(request.method);
  else
    msg.method(verb);
  msg.target(request.target);
  msg.version(11);
  msg.set(http::field::host, "127.0.0.1:" + std::to_string(request.port));
  // insert() adds without replacing, so repeated header names are all sent.
  for (const auto& h : request.headers) msg.insert(h.name, h.value);
  msg.body() = std::move(request.body);
  // An empty GET carries no Content-Length, while an empty POST sends Content-Length: 0.
  bool bodiless = (verb == http::verb::get || verb == http::verb::head) && msg.body().empty();
  if (!bodiless) msg.content_length(msg.body().size());
  msg.keep_alive(false);

  if (auto [ec, n] = co_await http::async_write(stream, msg, tok); ec) co_return send_failure(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  parser.header_limit(64 * 1024);
  // A HEAD reply may declare a length but has no body; without this the parser would wait for one.
  if (verb == http::verb::head) parser.skip(true);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tok); ec) {
    // A declared length over the cap is refused while the head is read; the status line is in.
    if (ec == http::error::body_limit)
      co_return HttpError{HttpStage::body, parser.get().result_int(), "error reading response body: " + cause_of(ec)};
    co_return send_failure(ec);
  }

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& f : parser.get())
    response.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  // The buffer may already hold body bytes read along with the head, so it must be the same one. A
  // chunked body, which declares no length, meets the cap here.
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, tok); ec) {
    co_return HttpError{HttpStage::body, response.status, "error reading response body: " + cause_of(ec)};
  }
  response.body = std::move(parser.get().body());
  boost::system::error_code ignored;
  // The reply is complete, so a failed shutdown must not spoil it.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return response;
}

asio::awaitable<bool> answers_2xx(const HttpClient& client, std::uint16_t port, std::string target,
                                  std::vector<HttpHeader> headers) {
  HttpRequest req;
  req.port = port;
  req.target = std::move(target);
  req.headers = std::move(headers);
  auto res = co_await client.send(std::move(req));
  // The status is read only when a reply exists: 204 gives true, 304 or an HttpError false.
  co_return res && res->status >= 200 && res->status <= 299;
}

}  // namespace corvana::rt
