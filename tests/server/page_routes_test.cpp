#include "server/page_routes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "local_api_fixture.h"
#include "server/embedded_web.h"
#include "http/guards.h"

namespace corvana::testing {
namespace {

// Stand-in pages carrying the placeholders the real ones carry (the token twice, to see every
// occurrence replaced).
const std::map<std::string, std::string, std::less<>> kPages = {
    {"index.html",
     "<!doctype html><script nonce=\"__CSP_NONCE__\">window.T=\"__CORVANA_TOKEN__\";window.U=\"__CORVANA_TOKEN__\";"
     "</script><script src=\"/app.js\"></script>"},
    {"demo.html",
     "<a href=\"http://127.0.0.1:8776/\">main</a><a href=\"http://127.0.0.1:8776/view\">view</a>"
     "<script nonce=\"__CSP_NONCE__\">go()</script>"},
    {"app.js", "console.log('app');\n"},
    {"styles.css", "body{color:red}\n"},
};

// The returned lookup hands out views into kPages, which is constant and lives as long as the
// process, so a view stays valid after the call. An unknown name gives nullopt and not an empty
// page. The map's transparent comparator lets find() take the string_view without building a
// string first.
server::AssetLookup fixture_pages() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    auto it = kPages.find(name);
    if (it == kPages.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

// Registers just the five routes these tests ask for. Each page handler captures its own copy of
// the lookup, and the index handler also holds the shared state, because it has to write the
// session token into the page.
std::shared_ptr<const server::Router> page_router(std::shared_ptr<app::AppState> state) {
  auto r = std::make_shared<server::Router>();
  auto assets = fixture_pages();
  using server::Body;
  using server::Request;
  r->add(server::http::verb::get, "/", Body::none,
         [state, assets](Request req) { return server::handle_index(state, std::move(req), assets); });
  r->add(server::http::verb::get, "/demo", Body::none,
         [assets](Request req) { return server::handle_demo(std::move(req), assets); });
  r->add(server::http::verb::get, "/styles.css", Body::none,
         [assets](Request req) { return server::handle_styles_css(std::move(req), assets); });
  r->add(server::http::verb::get, "/app.js", Body::none,
         [assets](Request req) { return server::handle_app_js(std::move(req), assets); });
  r->add(server::http::verb::get, "/api/app-info", Body::none,
         [](Request req) { return server::handle_app_info(std::move(req)); });
  return r;
}

// The header names of a reply in the order received.
std::vector<std::string> header_names(const HttpReply& r) {
  std::vector<std::string> names;
  // Starts after the status line and stops at the blank line. With "HTTP/1.1 200 OK\r\nA:
  // 1\r\n\r\n", at begins at 17 and end is 21. The line break of the last header is found at 21
  // too, so at becomes 23 and the loop ends without taking an empty name.
  size_t at = r.raw.find("\r\n") + 2;
  const size_t end = r.raw.find("\r\n\r\n");
  while (at < end) {
    size_t eol = r.raw.find("\r\n", at);
    std::string line = r.raw.substr(at, eol - at);
    std::string name = line.substr(0, line.find(':'));
    // Header names are case-insensitive, so they are lowered before comparison. The cast to
    // unsigned char matters because std::tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
    at = eol + 2;
  }
  return names;
}

// The nonce named by a reply's content-security-policy.
std::string policy_nonce(const HttpReply& r) {
  // The nonce is what stands between the fixed prefix and the next single quote. A policy without
  // that prefix gives an empty string, which the callers' check for 32 characters then catches.
  const std::string csp = r.header("content-security-policy");
  const std::string from = "script-src 'self' 'nonce-";
  auto at = csp.find(from);
  if (at == std::string::npos) return {};
  at += from.size();
  return csp.substr(at, csp.find('\'', at) - at);
}

class PageRoutes : public LocalApiTest {
 protected:
  void SetUp() override {
    LocalApiTest::SetUp();
    serve(page_router(ts_->state));
  }
};

TEST_F(PageRoutes, MainPageGetsTheTokenAndAFreshNonceInBodyAndPolicy) {
  // The same page is fetched twice because a nonce that is fixed at startup would look right in a
  // single reply.
  auto a = get("/", kHostLine);
  auto b = get("/", kHostLine);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  const std::string& token = state().session_token;
  const std::string na = policy_nonce(a), nb = policy_nonce(b);
  EXPECT_EQ(na.size(), 32u);
  EXPECT_NE(na, nb);
  // Comparing the full text proves two things at once: both token placeholders were filled, and
  // the nonce in the script tag is the one the policy header names. A browser refuses to run the
  // inline script when those two differ.
  EXPECT_EQ(a.body, "<!doctype html><script nonce=\"" + na + "\">window.T=\"" + token + "\";window.U=\"" + token +
                        "\";</script><script src=\"/app.js\"></script>");
  EXPECT_EQ(b.body.find("__CORVANA_TOKEN__"), std::string::npos);
  EXPECT_EQ(b.body.find("__CSP_NONCE__"), std::string::npos);
  EXPECT_NE(b.body.find("nonce=\"" + nb + "\""), std::string::npos);
  EXPECT_NE(b.body.find(token), std::string::npos);
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  // The expected headers are built from the nonce read out of the reply, since the policy value
  // changes with each response.
  const auto want_headers = server::security_headers(na);
  for (const auto& [name, value] : want_headers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(a.header(name), value);
    EXPECT_EQ(a.header_count(name), 1u);
  }
  // content-type first, then the seven in their order.
  std::vector<std::string> names = header_names(a);
  std::vector<std::string> want = {"content-type"};
  for (const auto& [name, value] : want_headers) want.emplace_back(name);
  std::vector<std::string> got;
  for (const auto& n : names) {
    // Headers outside the wanted set are dropped, so others that the server adds do not disturb
    // the comparison. A wanted header that is repeated or out of place still makes the lists
    // differ.
    if (std::find(want.begin(), want.end(), n) != want.end()) got.push_back(n);
  }
  EXPECT_EQ(got, want);
}

TEST_F(PageRoutes, DemoPageLinksAreMadeRelativeAndItsScriptGetsTheNonce) {
  auto r = get("/demo", kHostLine);
  ASSERT_EQ(r.status, 200);
  const std::string nonce = policy_nonce(r);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(r.body, "<a href=\"/\">main</a><a href=\"/view\">view</a><script nonce=\"" + nonce + "\">go()</script>");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("x-frame-options"), "SAMEORIGIN");
}

TEST_F(PageRoutes, ScriptAndStyleSheetAreServedUnchangedWithNoStore) {
  auto js = get("/app.js", kHostLine);
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body, kPages.at("app.js"));
  EXPECT_EQ(js.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.header("cache-control"), "no-store");
  // The two static files carry neither the policy nor the other page header checked here; no-store
  // is what they do carry.
  EXPECT_EQ(js.header_count("content-security-policy"), 0u);
  EXPECT_EQ(js.header_count("x-content-type-options"), 0u);

  // No Host header is sent here, which the script and the pages would answer with 403.
  auto css = get("/styles.css", "");
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.body, kPages.at("styles.css"));
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("cache-control"), "no-store");
  EXPECT_EQ(css.header_count("content-security-policy"), 0u);
}

TEST_F(PageRoutes, HostCheckedPagesRefuseAForeignHostWhileTheStyleSheetIsServed) {
  struct Case {
    const char* target;
    const char* headers;
    int status;
    const char* body;  // nullptr: not compared
  };
  // A Host value with a byte outside ASCII is answered as a missing host, not as an invalid one.
  // The style sheet and the app information accept foreign hosts, so their rows expect 200 and
  // leave the body uncompared.
  const Case cases[] = {
      {"/", "Host: localhost:8776\r\n", 403, "Invalid host"},
      {"/", "", 403, "Missing host"},
      {"/", "Host: 127.0.0.1:8776\xE9\r\n", 403, "Missing host"},
      {"/demo", "Host: localhost:8776\r\n", 403, "Invalid host"},
      {"/app.js", "Host: localhost:8776\r\n", 403, "Invalid host"},
      {"/app.js", "", 403, "Missing host"},
      {"/styles.css", "Host: localhost:8776\r\n", 200, nullptr},
      {"/styles.css", "Host: 192.168.1.20:8777\r\n", 200, nullptr},
      {"/api/app-info", "Host: evil.example\r\n", 200, nullptr},
      // The origin is not part of the page checks.
      {"/", "Host: 127.0.0.1:8776\r\nOrigin: http://evil.example\r\n", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.headers);
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body) continue;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header_count("content-security-policy"), 0u);
  }
}

TEST_F(PageRoutes, AppInfoNamesTheAppAndVersionWithoutAnyToken) {
  auto r = get("/api/app-info", "");
  ASSERT_EQ(r.status, 200);
  // Compared as raw text, so key order and spacing are part of what is fixed here. A version
  // change has to be made in this string as well.
  EXPECT_EQ(r.body, R"({"app":"CorvanaV3","version":"3.2.0"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(ReplaceAll, ReplacesEveryOccurrenceLeftToRightWithoutRescanning) {
  struct Case {
    std::string_view text, from, to, want;
  };
  // In the second case the match at offset 0 becomes "__X" and the search goes on at the remaining
  // "X__", which holds no match, giving "__XX__". In the last case two adjacent prefixes each
  // become a slash, hence "//view".
  const Case cases[] = {
      {"a__X__b__X__", "__X__", "1", "a1b1"},
      {"__X__X__", "__X__", "__X", "__XX__"},
      {"none", "__X__", "y", "none"},
      {"", "__X__", "y", ""},
      {"http://127.0.0.1:8776/http://127.0.0.1:8776/view", "http://127.0.0.1:8776/", "/", "//view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server::replace_all(c.text, c.from, c.to), c.want);
  }
}

// The real router serves what web/ holds, with the token and a nonce put in.
class EmbeddedPages : public LocalApiTest {};

TEST_F(EmbeddedPages, TheLoopbackRouterServesTheEmbeddedFiles) {
  serve();
  auto index = get("/", kHostLine);
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body.find("__CORVANA_TOKEN__"), std::string::npos);
  EXPECT_EQ(index.body.find("__CSP_NONCE__"), std::string::npos);
  auto page = server::embedded_assets()("index.html");
  ASSERT_TRUE(page.has_value());
  // The token can be demanded in the reply only if the embedded page has a place for it.
  if (page->find("__CORVANA_TOKEN__") != std::string_view::npos) {
    EXPECT_NE(index.body.find(state().session_token), std::string::npos);
  }
  for (const char* name : {"app.js", "styles.css", "demo.html"}) {
    if (!server::embedded_assets()(name)) continue;  // the page files arrive with their own change
    const std::string target = std::string(name) == "demo.html" ? "/demo" : "/" + std::string(name);
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target, kHostLine).status, 200);
  }
}

TEST_F(EmbeddedPages, RoutesAreListedInTheTableOrder) {
  // This is the permitted order, not a list of what must be present. The second list below names
  // the paths that have to be registered.
  const std::vector<std::string> table = {
      "/",           "/demo",           "/view",        "/styles.css",       "/app.js",
      "/ws",         "/ws/viewer",      "/api/app-info", "/api/ready",       "/api/devices",
      "/api/audio-check", "/api/start", "/api/stop",    "/api/language",     "/api/preferences",
      "/api/translate", "/api/session", "/api/session/row", "/api/session/edit", "/api/session/clear",
      "/api/export", "/api/validate-facts", "/api/viewer/status", "/api/viewer/toggle",
      "/api/viewer/history", "/api/create-shortcut", "/api/quit"};
  auto router = server::build_local_router(ts_->state);
  std::vector<std::string> listed;
  for (const auto& route : router->routes()) listed.push_back(route.path);
  size_t at = 0;
  for (const auto& path : listed) {
    // Each search begins just after the previous match. If "/demo" (index 1) were listed before
    // "/", the search for "/" would start at index 2 and fail. A path registered twice fails in
    // the same way.
    auto it = std::find(table.begin() + static_cast<long>(at), table.end(), path);
    ASSERT_NE(it, table.end()) << path << " is out of order or unknown";
    at = static_cast<size_t>(it - table.begin()) + 1;
  }
  for (const char* mine : {"/", "/demo", "/styles.css", "/app.js", "/ws", "/api/app-info", "/api/ready",
                           "/api/language", "/api/preferences", "/api/translate", "/api/validate-facts",
                           "/api/create-shortcut", "/api/quit"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), mine), listed.end()) << mine;
  }
}

TEST_F(EmbeddedPages, AWrongMethodOrAnUnknownPathIsTheServersOwnAnswer) {
  serve();
  // A valid token is sent, so the 405 cannot be confused with a guard refusal.
  EXPECT_EQ(get("/api/quit", auth()).status, 405);
  EXPECT_EQ(post("/", kHostLine).status, 405);
  EXPECT_EQ(get("/nothing-here", auth()).status, 404);
}

}  // namespace
}  // namespace corvana::testing
