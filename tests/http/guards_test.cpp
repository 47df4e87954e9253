/*
 * Checks the request guards and reply helpers by calling them directly, with no server or socket
 * involved. Requests are built in memory from a list of header pairs, passed to api_guard or
 * host_guard, and the optional reply is inspected: an empty optional lets the request through, a
 * filled one is the refusal to send. A table fixes both the refusal texts and the order of the
 * checks, which is host, then origin, then token. The remaining tests pin the exact security
 * headers, the shape of the nonce and the way page_reply puts them together.
 */
#include "http/guards.h"

#include <gtest/gtest.h>

#include <set>

namespace corvana::server {
namespace {

// The token the guard is told to expect. The near misses in the table are built from the same
// letter: one byte short, a different last byte, upper case, and a last byte outside ASCII.
const std::string kToken(48, 'a');

// Headers go in with insert, which keeps an earlier field of the same name, where set would
// replace it. The cases with two Origin or two Host headers depend on this, and on the vector
// keeping their order.
Request make_request(const std::vector<std::pair<std::string, std::string>>& headers) {
  Request r;
  r.msg.method(http::verb::get);
  r.msg.target("/api/ready");
  for (const auto& [name, value] : headers) r.msg.insert(name, value);
  return r;
}

// One request and its expected outcome. The headers are the whole header set of the request, so a
// case leaves a header out simply by not listing it.
struct GuardCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* refusal;  // nullptr: passes
};

// Where a case breaks several rules, the expected text names the check that must run first: a
// wrong host together with a wrong token gives "Invalid host". The cases about a single rule keep
// the other headers valid, so no other check can produce the refusal.
TEST(ApiGuard, RefusesWithTheEarliestFailingCheck) {
  const std::string token47(47, 'a');
  const std::string token_last_differs = std::string(47, 'a') + "b";
  const std::string token_upper(48, 'A');
  const GuardCase cases[] = {
      {"all good", {{"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", kToken}}, nullptr},
      {"good with origin", {{"Host", "127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776"}, {"x-corvana-token", kToken}}, nullptr},
      {"no host", {{"X-Corvana-Token", kToken}}, "Missing host"},
      {"host with high byte", {{"Host", "127.0.0.1:8776\xE9"}, {"X-Corvana-Token", kToken}}, "Missing host"},
      {"empty host", {{"Host", ""}, {"X-Corvana-Token", kToken}}, "Invalid host"},
      {"host by name", {{"Host", "localhost:8776"}, {"X-Corvana-Token", kToken}}, "Invalid host"},
      {"other port", {{"Host", "127.0.0.1:8777"}, {"X-Corvana-Token", kToken}}, "Invalid host"},
      {"wrong host and token", {{"Host", "evil.example"}, {"X-Corvana-Token", "nope"}}, "Invalid host"},
      {"origin with slash", {{"Host", "127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776/"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"origin null", {{"Host", "127.0.0.1:8776"}, {"Origin", "null"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"origin empty", {{"Host", "127.0.0.1:8776"}, {"Origin", ""}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"origin https", {{"Host", "127.0.0.1:8776"}, {"Origin", "https://127.0.0.1:8776"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"origin unreadable", {{"Host", "127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776\x7F"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"origin twice, both local", {{"Host", "127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"local origin, then another", {{"Host", "127.0.0.1:8776"}, {"Origin", "http://127.0.0.1:8776"}, {"origin", "http://evil.example"}, {"X-Corvana-Token", kToken}}, "Invalid origin"},
      {"no token", {{"Host", "127.0.0.1:8776"}}, "Invalid session token"},
      {"short token", {{"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", token47}}, "Invalid session token"},
      {"last byte differs", {{"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", token_last_differs}}, "Invalid session token"},
      {"upper case token", {{"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", token_upper}}, "Invalid session token"},
      {"token with high byte", {{"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", std::string(47, 'a') + "\x80"}}, "Invalid session token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = api_guard(make_request(c.headers), kToken);
    if (!c.refusal) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    // This has to be a fatal assertion, because the lines below dereference the optional.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->result(), http::status::forbidden);
    EXPECT_EQ(refusal->body(), c.refusal);
    EXPECT_EQ((*refusal)[http::field::content_type], "text/plain; charset=utf-8");
    // Beast returns an empty string for a field that is not there, so this expects a refusal to
    // carry no content security policy, unlike a page.
    EXPECT_EQ((*refusal)["content-security-policy"], "");
  }
}

// The server refuses a request with two Host headers before any guard sees it; the guard itself reads the first.
TEST(ApiGuard, OnlyTheFirstHeaderValueCounts) {
  // The two requests hold the same Host values in opposite order. The first passes because its
  // leading value is right; the second is refused although a valid value follows.
  Request r = make_request({{"Host", "127.0.0.1:8776"}, {"Host", "evil"}, {"X-Corvana-Token", kToken}});
  EXPECT_FALSE(api_guard(r, kToken).has_value());
  Request r2 = make_request({{"Host", "evil"}, {"Host", "127.0.0.1:8776"}, {"X-Corvana-Token", kToken}});
  EXPECT_EQ(api_guard(r2, kToken)->body(), "Invalid host");
}

// A foreign origin and a missing token pass here, while the same request would fail api_guard. The
// second request has no headers at all and gets the same text as in the full guard.
TEST(HostGuard, IgnoresOriginAndToken) {
  EXPECT_FALSE(host_guard(make_request({{"Host", "127.0.0.1:8776"}, {"Origin", "http://evil"}})).has_value());
  EXPECT_EQ(host_guard(make_request({}))->body(), "Missing host");
}

// Order is compared by index, so moving a header fails the test even if its value stays the same.
// The nonce argument must reappear in script-src after the "nonce-" prefix.
TEST(SecurityHeaders, SevenInOrderWithTheNonceInThePolicy) {
  auto headers = security_headers("0123456789abcdef0123456789abcdef");
  const char* names[] = {"cache-control", "x-content-type-options", "x-frame-options", "referrer-policy",
                         "cross-origin-opener-policy", "permissions-policy", "content-security-policy"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(headers[i].first, names[i]);
  EXPECT_EQ(headers[0].second, "no-store");
  EXPECT_EQ(headers[1].second, "nosniff");
  EXPECT_EQ(headers[2].second, "SAMEORIGIN");
  EXPECT_EQ(headers[3].second, "no-referrer");
  EXPECT_EQ(headers[4].second, "same-origin");
  EXPECT_EQ(headers[5].second, "camera=(), geolocation=(), payment=()");
  EXPECT_EQ(headers[6].second,
            "default-src 'self'; script-src 'self' 'nonce-0123456789abcdef0123456789abcdef'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws: wss: "
            "https://generativelanguage.googleapis.com; object-src 'none'; base-uri 'none'");
}

// Each nonce is 32 hex digits, which is 128 bits, so a repeat among 64 draws is practically
// impossible. A set drops duplicates, so its final size of 64 proves that all the draws differed.
TEST(CspNonce, FreshLowercaseHexEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string n = csp_nonce();
    ASSERT_EQ(n.size(), 32u);
    for (char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Iterating a Beast message gives the fields in the order they are stored, so names[0] is the
// first one written. Eight is the content type plus the seven security headers; more are allowed.
TEST(PageReply, HtmlTypeFirstThenTheSecurityHeaders) {
  Response res = page_reply("<p>hi</p>", "abc");
  std::vector<std::string> names;
  for (const auto& f : res) names.emplace_back(f.name_string());
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(names[0], "Content-Type");
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res["cache-control"], "no-store");
  EXPECT_NE(std::string(res["content-security-policy"]).find("'nonce-abc'"), std::string::npos);
  EXPECT_EQ(res.body(), "<p>hi</p>");
}

}  // namespace
}  // namespace corvana::server
