/*
 * Checks that a request comes from the local page and builds the HTML replies that page is served
 * in. Each guard returns nullopt to let the request go on, or the finished 403 to send instead.
 * The API check runs the host and origin checks first and the token comparison last, so the first
 * failure picks the message. A page reply takes its nonce from the caller, because the same value
 * has to appear in the HTML.
 */
#include "http/guards.h"

#include "runtime/random.h"

namespace corvana::server {

bool header_readable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

Response forbidden(std::string_view message) { return text_reply(http::status::forbidden, std::string(message)); }

std::optional<Response> host_guard(const Request& req) {
  auto host = req.header("host");
  // A Host with an unreadable byte is reported as missing, not as invalid.
  if (!host || !header_readable(*host)) return forbidden("Missing host");
  // The match is on exact text, port included, so "localhost:8776" is refused.
  if (*host != kLocalAddr) return forbidden("Invalid host");
  return std::nullopt;
}

std::optional<Response> origin_guard(const Request& req, std::string_view message) {
  auto origin = req.header("origin");
  // Browsers leave Origin out of some requests, such as plain same-origin GETs, so its absence is
  // no refusal.
  if (!origin) return std::nullopt;
  // A second Origin could name another site behind a first that passes.
  if (req.msg.count(http::field::origin) > 1) return forbidden(message);
  if (!header_readable(*origin) || *origin != kLocalOrigin) return forbidden(message);
  return std::nullopt;
}

bool token_equals(std::string_view given, std::string_view expected) {
  // Equal lengths also keep expected[i] in range below.
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    // Differing bits accumulate and are never cleared: "ab" against "ac" ends with 0x62 ^ 0x63 =
    // 1.
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char result = diff;
  return result == 0;
}

std::optional<Response> api_guard(const Request& req, std::string_view session_token) {
  if (auto refusal = host_guard(req)) return refusal;
  if (auto refusal = origin_guard(req, "Invalid origin")) return refusal;
  std::string_view token;
  if (auto t = req.header("x-corvana-token"); t && header_readable(*t)) token = *t;
  if (!token_equals(token, session_token)) return forbidden("Invalid session token");
  return std::nullopt;
}

std::string csp_nonce() { return rt::random_hex(16); }

std::array<std::pair<std::string_view, std::string>, 7> security_headers(std::string_view nonce) {
  std::string policy = "default-src 'self'; script-src 'self' 'nonce-";
  // The nonce goes between the quotes unescaped, so it must hold no quote, space or semicolon; hex
  // digits fit.
  policy.append(nonce);
  policy.append("'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws: wss: ");
  policy.append(kCloudApiOrigin);
  policy.append("; object-src 'none'; base-uri 'none'");
  return {{
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "SAMEORIGIN"},
      {"referrer-policy", "no-referrer"},
      {"cross-origin-opener-policy", "same-origin"},
      {"permissions-policy", "camera=(), geolocation=(), payment=()"},
      {"content-security-policy", std::move(policy)},
  }};
}

Response page_reply(std::string html, std::string_view nonce) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // The nonce must be the one on the page's inline script tags, or the browser will not run them.
  for (auto& [name, value] : security_headers(nonce)) res.set(name, value);
  res.body() = std::move(html);
  res.prepare_payload();
  return res;
}

}  // namespace corvana::server
