// The LAN share end to end: the switch, status, history, viewer socket, expiry and the LAN server, run
// in a network namespace of the test's own whose one interface holds 192.0.2.10/24 with the default
// route through it. Phones are played by clients that connect to 192.0.2.10.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "manual_clock.h"
#include "platform/listener.h"
#include "server/local_api_fixture.h"
#include "session/subtitle_row.h"
#include "support/http_test_client.h"
#include "support/lan_namespace.h"
#include "support/slow_header_flood.h"
#include "viewer/lan_address.h"
#include "viewer/viewer_session.h"
#include "viewer/viewer_ws.h"

namespace corvana::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kLanIp(kTestLanAddress);

class LanNamespace : public ::testing::Environment {
 public:
  // A Linux network namespace belongs to a thread and is inherited by the threads it starts, so it
  // is entered once here, before a test starts any. A fatal failure makes googletest skip the
  // tests.
  void SetUp() override {
    const std::string failed = enter_test_lan_namespace();
    ASSERT_EQ(failed, "") << "these tests need root to make their own network namespace";
    // The floods below hold over a thousand connections, each with two ends in this process.
    ASSERT_GE(raise_open_file_limit(), 4096u);
  }
};
// Registered during static initialization, so it is in place before the tests run. googletest
// takes ownership of the object, which is why nothing here deletes it.
const auto* const kLanNamespace = ::testing::AddGlobalTestEnvironment(new LanNamespace);

// A phone's live feed: a blocking WebSocket client.
class ViewerSocket {
 public:
  ViewerSocket(uint16_t port, const std::string& target) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address_v4(kLanIp), port));
    ws_.handshake(kLanIp + ":" + std::to_string(port), target);
  }
  // The next text, or "<closed>" once the server's Close frame has arrived.
  std::string read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // Beast reports the peer's Close frame as this error. Other failures, such as a reset, come
    // back as "<error: ...>", so a test can tell the two apart and no read throws. Both markers
    // begin with "<", which the JSON events do not.
    if (ec == websocket::error::closed) return "<closed>";
    if (ec) return "<error: " + ec.message() + ">";
    return beast::buffers_to_string(buffer.data());
  }
  // Sends one text message; the error when the server cut the connection meanwhile.
  beast::error_code write_text(const std::string& text) {
    ws_.text(true);
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
    return ec;
  }
  // Meaningful once read() has returned "<closed>"; the code is `none` when the Close frame
  // carried no code.
  websocket::close_reason reason() const { return ws_.reason(); }

 private:
  // Must come before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
};


// True once nothing accepts connections on the LAN address at `port`.
bool refuses_connections(uint16_t port) {
  // Only a refusal counts: a successful connect or another error gives false, and
  // wait_until_refused then tries again. The probe's own socket closes on return.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4(kLanIp), port), ec);
  return ec == asio::error::connection_refused;
}

// Tests call this after ending a share, because the LAN server may still be letting go of the port
// when the answer or the notice arrives.
void wait_until_refused(uint16_t port) {
  while (!refuses_connections(port)) std::this_thread::sleep_for(2ms);
}

// The same arguments give the same row, so a test can post a row and build it again to compare the
// JSON. The end is always 900 ms after the start: 1000 gives 1900.
session::SubtitleRow row(uint64_t seq, uint64_t start_ms, std::string raw) {
  session::SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  r.end_ms = start_ms + 900;
  r.source = "Mic";
  r.lang = "vi";
  r.raw = std::move(raw);
  r.status = "source";
  return r;
}

class LanShare : public LocalApiTest {
 protected:
  // Virtual, so LanServerLimits can replace it and serve with other limits; serving happens once
  // per test, before its first request.
  void SetUp() override { serve_with(viewer::lan_server_limits()); }
  // Serves the loopback router whose shares' LAN servers get `lan_limits`.
  void serve_with(const server::ServerLimits& lan_limits) {
    // The manual clock makes a share age only when a test advances it. Tokens and PINs come from
    // the default random source, so tests read them from the answers instead of expecting fixed
    // values.
    serve(server::build_local_router(ts_->state, viewer::ShareEnv{clock_, system_random(), lan_limits, share_, {}}));
  }

  static viewer::RandomSource system_random() { return viewer::default_share_env().random; }

  // Polls `cond` every 2 ms for up to 10 s; false when it never held.
  static bool eventually(const std::function<bool()>& cond) {
    // Real time, not clock_: what is waited for happens on other threads, and the manual clock
    // would not move by itself.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits until no receiver is left on the bus, sending a text meanwhile: a socket's sender notices a
  // gone phone at its next send.
  bool bus_receivers_leave(const std::string& text) {
    // The count is looked at before each send, so no text goes out once the last receiver has
    // left.
    return eventually([&] {
      if (state().events_tx.receiver_count() == 0) return true;
      state().events_tx.send(text);
      return false;
    });
  }

  // Returns the parsed body: the whole share record when switched on, just {"enabled":false} when
  // switched off.
  Json toggle(bool on) {
    auto r = post_json("/api/viewer/toggle", on ? R"({"enable":true})" : R"({"enable":false})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    return Json::parse(r.body);
  }
  Json status() {
    auto r = get("/api/viewer/status", auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // Takes everything behind "?t=", three characters long, and so relies on the token being the
  // last part of the link: "/view?t=ab12" gives "ab12". The PIN is not in the link and is read
  // from its own field.
  static std::string token_of(const Json& st) {
    const std::string url = st["url"];
    return url.substr(url.find("?t=") + 3);
  }
  // `headers` is spliced in as raw text, so each line in it must bring its own "\r\n". Connection:
  // close lets the exchange end when the server closes.
  HttpReply lan_get(uint16_t lan_port, const std::string& target, const std::string& headers = {}) {
    return http_exchange(kLanIp, lan_port,
                         "GET " + target + " HTTP/1.1\r\nHost: " + kLanIp + ":" + std::to_string(lan_port) + "\r\n" +
                             headers + "Connection: close\r\n\r\n");
  }
  HttpReply history(uint16_t lan_port, const std::string& token, const std::string& pin) {
    return lan_get(lan_port, "/api/viewer/history?t=" + token + "&pin=" + pin);
  }
  // Gives 0 when no share is stored, so a missing share and one without wrong guesses look alike;
  // share_stored() tells them apart.
  uint32_t wrong_pins() {
    auto slot = await_now(share_slot().lock());
    return *slot ? (*slot)->failed_pin_attempts.load() : 0;
  }
  bool share_stored() {
    auto slot = await_now(share_slot().lock());
    return *slot != nullptr;
  }
  // Waits for the next bus text this receiver has not read.
  static std::string next_event(rt::BroadcastReceiver<std::string>& rx) {
    // Any other result of recv() becomes a marker that equals no expected event, so the caller's
    // comparison fails and shows it.
    auto got = await_now(rx.recv());
    auto* text = std::get_if<std::string>(&got);
    return text ? *text : "<not a text>";
  }
  void post_row(const session::SubtitleRow& r) {
    auto res = post_json("/api/session/row", session::row_to_json_line(r));
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // Shared with the share environment given to the router. The leaving-phone test reads its use
  // count to see whether a socket's watch has ended.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(LanShare, TheProbeFindsTheInterfaceOfTheDefaultRouteAndTheStatusShowsItBeforeSharing) {
  EXPECT_EQ(viewer::probe_lan_ip(), kLanIp);
  auto r = get("/api/viewer/status", auth());
  EXPECT_EQ(r.status, 200);
  // The comparison is on the exact text: it fixes the order of the keys and shows that zeros and
  // empty strings are sent, not left out.
  EXPECT_EQ(r.body, R"({"enabled":false,"lan_ip":"192.0.2.10","port":0,"url":"","pin":"","expires_in_sec":0,)"
                    R"("qr_svg":"","firewall_hint":""})");
  // host_and("") gives no session token, so the same route refuses here.
  EXPECT_EQ(get("/api/viewer/status", host_and("")).body, "Invalid session token");
}

TEST_F(LanShare, OnOffAndOnAgainGivesPort8777BackAtOnce) {
  // Subscribed before the first toggle. The first text read from it further down is the closing
  // notice, which also shows that switching on sends nothing on the bus.
  auto events = state().events_tx.subscribe();
  const Json on = toggle(true);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["lan_ip"], kLanIp);
  EXPECT_EQ(on["port"], 8777);
  const std::string token = token_of(on);
  // 32 hexadecimal digits make 128 bits.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(on["url"], "http://192.0.2.10:8777/view?t=" + token);
  const std::string pin = on["pin"];
  ASSERT_EQ(pin.size(), 4u);
  // With four digits and at least 1000 the PIN has no leading zero, so reading it as a number
  // loses nothing.
  EXPECT_GE(std::stoi(pin), 1000);
  // Four hours. The value is exact because the manual clock has not moved since the share began.
  EXPECT_EQ(on["expires_in_sec"], 14400);
  EXPECT_TRUE(on["qr_svg"].get<std::string>().starts_with("<?xml"));
  EXPECT_NE(on["firewall_hint"].get<std::string>().find("cổng 8777"), std::string::npos);
  // The keys come in the record's order.
  auto raw = post_json("/api/viewer/toggle", R"([true])").body;
  // The array [true] was accepted as the positional form of {"enable":true}. Parsed JSON does not
  // show the order of keys, hence the check on the raw text.
  EXPECT_TRUE(raw.starts_with(R"({"enabled":true,"lan_ip":"192.0.2.10","port":8777,"url":")")) << raw;
  EXPECT_EQ(Json::parse(raw), on) << "a running share is kept as it is";
  EXPECT_EQ(status(), on);

  EXPECT_EQ(lan_get(8777, "/view").status, 200);
  EXPECT_EQ(history(8777, token, pin).status, 200);

  EXPECT_EQ(toggle(false), Json::parse(R"({"enabled":false})"));
  EXPECT_EQ(next_event(events), R"({"type":"viewer_closed"})");
  EXPECT_FALSE(share_stored());
  wait_until_refused(8777);
  EXPECT_EQ(status()["port"], 0);

  const Json again = toggle(true);
  // Connections of the first share may still linger in the kernel; the new listener must get this
  // port all the same and not move to another.
  EXPECT_EQ(again["port"], 8777);
  EXPECT_NE(token_of(again), token);
  EXPECT_EQ(lan_get(8777, "/view").status, 200);
  // The old token and the old PIN are tried together, on the port where the new share now answers.
  EXPECT_EQ(history(8777, token, pin).status, 403) << "the old link is dead";
}

TEST_F(LanShare, SwitchingOffWithoutAShareStillAnnouncesItAndAnswers) {
  auto events = state().events_tx.subscribe();
  // The unknown member "other" is ignored, not refused.
  auto r = post_json("/api/viewer/toggle", R"({"enable":false,"other":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"enabled":false})");
  EXPECT_EQ(next_event(events), R"({"type":"viewer_closed"})");
}

TEST_F(LanShare, BodiesTheReaderRefusesComeBeforeTheGuardAndTouchNothing) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  // The cases built with host_and carry no session token. Three of them still get the body's own
  // error, and only the well-formed body gets 403, which shows the order of the checks. Columns
  // count to the end of the offending part: {"enable": takes 10 characters and "yes" 5, hence
  // column 15; the second "enable" ends at 10 + 4 + 1 + 8 = 23.
  const Case cases[] = {
      {"enable as a string", auth() + "Content-Type: application/json\r\n", R"({"enable":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: enable: invalid type: string \"yes\", expected a "
       "boolean at line 1 column 15"},
      {"no enable", host_and("Content-Type: application/json\r\n"), R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `enable` at line 1 column 2"},
      {"enable twice", host_and("Content-Type: application/json\r\n"), R"({"enable":true,"enable":true})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `enable` at line 1 column 23"},
      {"not JSON", host_and("Content-Type: application/json\r\n"), "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"no content type", auth(), R"({"enable":true})", 415, "Expected request with `Content-Type: application/json`"},
      {"no session token", host_and("Content-Type: application/json\r\n"), R"({"enable":true})", 403,
       "Invalid session token"},
      {"foreign origin", auth() + "Origin: http://192.0.2.10:8777\r\nContent-Type: application/json\r\n",
       R"({"enable":true})", 403, "Invalid origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/viewer/toggle", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    // Checked after each case, so that a case which did start a share is named by its trace.
    EXPECT_FALSE(share_stored());
  }
}

TEST_F(LanShare, WithPort8777TakenTheShareComesUpOnAnotherPortAndTheLinkSaysSo) {
  asio::io_context io;
  // Listening on the wildcard address blocks the port for every local address, so it does not
  // matter which one the share tries to bind.
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::any(), 8777));
  const Json on = toggle(true);
  const int port = on["port"];
  EXPECT_NE(port, 8777);
  EXPECT_GT(port, 0);
  EXPECT_EQ(on["url"], "http://192.0.2.10:" + std::to_string(port) + "/view?t=" + token_of(on));
  // The space after the number keeps a longer port from matching: a search for 4000 would
  // otherwise be satisfied by 40001.
  EXPECT_NE(on["firewall_hint"].get<std::string>().find("cổng " + std::to_string(port) + " "), std::string::npos);
  EXPECT_EQ(lan_get(static_cast<uint16_t>(port), "/view").status, 200);
}

TEST_F(LanShare, WhenNoPortCanBeBoundTheAnswerSaysWhyAndNoShareIsLeft) {
  // The request's own connection is made first: while the system has no free port left for "any
  // port", no new connection could be made either.
  asio::io_context io;
  // Connected while ports are still free and used for the one request made under the narrowed
  // range. Connecting later would need a local port from that range and fail for the wrong reason.
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
  // The system's range of ports for "any port" narrowed to two adjacent ports this test listens on.
  // They are searched for: an earlier connection of this process may hold any one port. The range is
  // put back however the test ends, so a failure here cannot fail the tests after it.
  struct PortRange {
    // On Linux this setting belongs to the network namespace, so the change stays within the
    // test's own.
    static void set(const std::string& range) {
      std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
      out << range;
    }
    std::string saved;
    // Lets restore() run twice, once by hand and once from the destructor, while writing the old
    // range back only once, and not at all when the search found no ports.
    bool narrowed = false;
    void narrow(uint16_t first) {
      // Set before the write, so that restore() puts the old range back even if the write went
      // wrong.
      narrowed = true;
      set(std::to_string(first) + " " + std::to_string(first + 1));
    }
    void restore() {
      if (narrowed) set(saved);
      narrowed = false;
    }
    ~PortRange() { restore(); }
  } range;
  {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // Read before anything is narrowed; this exact text is what restore() writes back.
    range.saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Gives null when the port is taken, which the search below treats as a reason to go on. The
  // acceptor holds the port for as long as the pointer lives.
  auto listen_on = [&io](uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const auto ec = platform::listen_on(*acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
    return ec ? nullptr : std::move(acceptor);
  };
  std::unique_ptr<tcp::acceptor> b, c;
  // Tries 40000 with 40001, then 40002 with 40003, up to 40998 with 40999. Assigning b anew
  // releases a first port whose neighbour was taken. The range is narrowed only when both are
  // held, and c ends the loop.
  for (uint16_t first = 40000; first < 41000 && !c; first += 2) {
    b = listen_on(first);
    c = b ? listen_on(static_cast<uint16_t>(first + 1)) : nullptr;
    if (c) range.narrow(first);
  }
  ASSERT_TRUE(c) << "no two adjacent free ports between 40000 and 41000";
  // The last way out is closed: the usual port is held here, and b and c hold the only two that
  // "any port" may give.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::any(), 8777));
  const std::string body = R"({"enable":true})";
  asio::write(client, asio::buffer("POST /api/viewer/toggle HTTP/1.1\r\n" + auth() +
                                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes, as the request asked. The error is then end of file, so the
  // test judges the text and not `ec`.
  asio::read(client, asio::dynamic_buffer(reply), ec);
  range.restore();  // the checks below make new connections
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
  // Matching the blank line together with the body shows that nothing else is in the body.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" R"({"error":"Không mở được cổng LAN: Address already in use"})")) << reply;
  EXPECT_FALSE(share_stored());
  EXPECT_EQ(status()["enabled"], false);
}

TEST_F(LanShare, TheShareEndsAtItsInstantAndItsViewersAreTold) {
  auto events = state().events_tx.subscribe();
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  ViewerSocket phone(8777, "/ws/viewer?t=" + token + "&pin=" + pin);

  // One second short of the four hours, 14400 s.
  clock_->advance(14399s);
  EXPECT_EQ(status()["expires_in_sec"], 1);
  EXPECT_EQ(status()["enabled"], true);
  // One millisecond is left now. Whole seconds are rounded down, so the status says 0 and the
  // share counts as off, although it still admits.
  clock_->advance(999ms);
  Json last = status();
  EXPECT_EQ(last["expires_in_sec"], 0);
  EXPECT_EQ(last["enabled"], false) << "less than a second left";
  EXPECT_EQ(history(8777, token, pin).status, 200) << "still admitted until the instant itself";
  // A text of the test's own shows that the bus was quiet: if it is the first one read, nothing
  // was sent before it. Other tests here use the same means.
  state().events_tx.send("marker");
  EXPECT_EQ(next_event(events), "marker") << "nothing ended yet";

  clock_->advance(1ms);
  EXPECT_EQ(next_event(events), R"({"type":"viewer_closed"})");
  EXPECT_FALSE(share_stored());
  wait_until_refused(8777);
  // The phone hears the notice (from the bus, from its own closing, or both), then the Close frame.
  std::vector<std::string> got;
  while (got.empty() || got.back() != "<closed>") got.push_back(phone.read());
  // The last entry is the Close marker, so two entries mean one notice and three mean two.
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 3u);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], R"({"type":"viewer_closed"})");
}

TEST_F(LanShare, AViewerSocketChecksTheExpiryByItselfWhenNoTimerEndsTheShare) {
  const Json on = toggle(true);
  ViewerSocket phone(8777, "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>());
  {
    // The expiry task finds another share in the slot: only the socket's own check can end this viewer.
    auto slot = await_now(share_slot().lock());
    (*slot)->token = "another";
  }
  clock_->advance(viewer::kViewerShareTtl + 1s);
  EXPECT_EQ(phone.read(), R"({"type":"viewer_closed"})");
  EXPECT_EQ(phone.read(), "<closed>");
  // The server closes without giving a code.
  EXPECT_EQ(phone.reason().code, websocket::close_code::none);
  // The slot still holds the share whose token was changed, so nothing but the socket itself ended
  // this viewer.
  EXPECT_TRUE(share_stored());
}

// The first share runs from 0 h and would end at 4 h; it is switched off at 1 h, when the second
// begins, which ends at 5 h. The checks stand at 4 h, where a leftover timer of the first would
// strike, and at 5 h.
TEST_F(LanShare, AnOldSharesTimerNeverEndsANewerShare) {
  const Json first = toggle(true);
  clock_->advance(1h);
  toggle(false);
  wait_until_refused(8777);
  const Json second = toggle(true);
  EXPECT_NE(token_of(second), token_of(first));
  clock_->advance(3h);  // the first share's four hours are over
  auto events = state().events_tx.subscribe();
  state().events_tx.send("marker");
  EXPECT_EQ(next_event(events), "marker");
  EXPECT_TRUE(share_stored());
  EXPECT_EQ(status()["enabled"], true);
  // At 4 h the second share has one hour left, 3600 s.
  EXPECT_EQ(status()["expires_in_sec"], 3600);
  clock_->advance(1h);
  EXPECT_EQ(next_event(events), R"({"type":"viewer_closed"})");
  EXPECT_FALSE(share_stored());
}

// Both cases leave a share in the slot that reports itself as off. Switching on must then replace
// it, whereas a share that is still on is kept as it is.
TEST_F(LanShare, SwitchingOnOverAShareThatCanNoLongerAdmitMakesANewOneAndTellsTheOldViewersOnly) {
  struct Case {
    const char* name;
    bool lock_by_pins;  // else: into its last second
  };
  for (const Case c : {Case{"locked by wrong PINs", true}, Case{"in its last second", false}}) {
    SCOPED_TRACE(c.name);
    const Json old = toggle(true);
    const std::string token = token_of(old), pin = old["pin"];
    ViewerSocket phone(8777, "/ws/viewer?t=" + token + "&pin=" + pin);
    if (c.lock_by_pins) {
      // "1000" is a well-formed PIN and is swapped for "1001" only if it happens to be the right
      // one. Ten wrong guesses reach the lock-out.
      for (int i = 0; i < 10; ++i) EXPECT_EQ(history(8777, token, pin == "1000" ? "1001" : "1000").status, 403);
    } else {
      // Half a second is left, which rounds down to 0 seconds and so reads as off, though the
      // expiry has not come.
      clock_->advance(viewer::kViewerShareTtl - 500ms);
    }
    EXPECT_EQ(status()["enabled"], false);
    // Subscribed only now, so the marker below covers exactly what the second switch-on sends.
    auto events = state().events_tx.subscribe();
    const Json fresh = toggle(true);
    EXPECT_EQ(fresh["enabled"], true);
    EXPECT_EQ(fresh["port"], 8777) << "the old server let go of the port within the wait";
    EXPECT_NE(token_of(fresh), token);
    // Exactly one notice here, from the socket's own closing, since nothing came over the bus.
    EXPECT_EQ(phone.read(), R"({"type":"viewer_closed"})");
    EXPECT_EQ(phone.read(), "<closed>");
    state().events_tx.send("marker");
    EXPECT_EQ(next_event(events), "marker") << "no bus event on this road";
    // The next case expects the usual port again, so this one must give it back first.
    toggle(false);
    wait_until_refused(8777);
  }
}

TEST_F(LanShare, WrongPinsCountOverTheWholeShareUpToTheLockOutAndWrongTokensNever) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  const std::string wrong = pin == "1000" ? "1001" : "1000";
  // Twice the lock-out's ten tries, each with the right PIN: if a wrong token counted, the share
  // would be locked before the real test begins.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(history(8777, std::string(32, 'f'), pin).status, 403);
  EXPECT_EQ(history(8777, "", "").status, 403);
  EXPECT_EQ(wrong_pins(), 0u) << "a wrong token never counts";

  // Nine leaves the share one guess short of the lock-out, so the right PIN can still be tried in
  // between.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(history(8777, token, wrong).status, 403);
  EXPECT_EQ(wrong_pins(), 9u);
  EXPECT_EQ(history(8777, token, pin).status, 200);
  EXPECT_EQ(wrong_pins(), 9u) << "a right PIN does not reset the count";
  // The tenth wrong guess. Its answer is the same kind of refusal as before and does not tell that
  // the share is now locked.
  auto denied = history(8777, token, wrong);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.header("content-type"), "application/json");
  EXPECT_EQ(denied.body, R"({"error":"Mã PIN không đúng hoặc phiên chia sẻ đã hết hạn"})");
  EXPECT_EQ(wrong_pins(), 10u);
  EXPECT_EQ(history(8777, token, pin).status, 403) << "locked: the right PIN too";
  EXPECT_EQ(get("/api/viewer/history?t=" + token + "&pin=" + pin, "").status, 403) << "on the loopback port as well";
  // Tries against a locked share are refused without being counted.
  EXPECT_EQ(wrong_pins(), 10u);
  const Json st = status();
  EXPECT_EQ(st["enabled"], false);
  EXPECT_EQ(st["pin"], pin) << "the locked share is still reported";
  // The share is off because of the lock alone: its time has not run at all.
  EXPECT_EQ(st["expires_in_sec"], 14400);
}

// If reading the count and raising it were two separate steps, guesses arriving together could
// pass the limit between them. All fifty must be refused, yet the count has to stop at ten.
TEST_F(LanShare, FiftyWrongPinsAtOnceStopExactlyAtTheLimit) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  const std::string wrong = pin == "1000" ? "1001" : "1000";
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 50; ++i) {
    guessers.emplace_back([&] {
      if (history(8777, token, wrong).status == 403) ++refused;
    });
  }
  // The threads use this test's locals by reference, so they must end before those are read and go
  // out of scope.
  for (auto& t : guessers) t.join();
  EXPECT_EQ(refused.load(), 50);
  EXPECT_EQ(wrong_pins(), 10u);
}

TEST_F(LanShare, HistoryGivesEveryRowInOrderToTheRightCredentialsFromHeadersOrQuery) {
  // Posted before the share exists and out of order. Rows 2 and 3 share the start 5000, so the
  // expected order 1, 2, 3 also covers a tie.
  post_row(row(2, 5000, "hai"));
  post_row(row(1, 1000, "<b>một</b>"));
  post_row(row(3, 5000, "ba"));
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  const std::string wrong = pin == "1000" ? "1001" : "1000";
  auto by_query = history(8777, token, pin);
  ASSERT_EQ(by_query.status, 200);
  EXPECT_EQ(by_query.header("content-type"), "application/json");
  // Built from the same serializer as the stored rows. The markup in row 1 comes back as it was
  // posted, with no HTML escaping on the way.
  EXPECT_EQ(by_query.body, "[" + session::row_to_json_line(row(1, 1000, "<b>một</b>")) + "," +
                               session::row_to_json_line(row(2, 5000, "hai")) + "," +
                               session::row_to_json_line(row(3, 5000, "ba")) + "]");

  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
  };
  // The unreadable PIN header is written as two literals because "\xe94" would be read as one
  // hexadecimal escape. In the percent-encoded case a PIN of 4321 is sent as "%34321": digits are
  // 0x30 to 0x39, so "%3" and the first digit encode that digit.
  const Case cases[] = {
      {"headers only", "/api/viewer/history", "X-Viewer-Token: " + token + "\r\nX-Viewer-Pin: " + pin + "\r\n", 200},
      {"headers decide over the query", "/api/viewer/history?t=x&pin=" + wrong,
       "x-viewer-token: " + token + "\r\nx-viewer-pin: " + pin + "\r\n", 200},
      {"an unreadable header gives way to the query", "/api/viewer/history?t=" + token + "&pin=" + pin,
       "X-Viewer-Pin: 12\xe9" "4\r\n", 200},
      {"an empty header wins over the query", "/api/viewer/history?t=" + token + "&pin=" + pin,
       "X-Viewer-Token: \r\n", 403},
      {"percent-encoded query", "/api/viewer/history?t=" + token + "&pin=%3" + pin.substr(0, 1) + pin.substr(1), "",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lan_get(8777, c.target, c.headers).status, c.status);
  }
  // Not even the wrong PIN in the second case's query was counted, since the header took its
  // place.
  EXPECT_EQ(wrong_pins(), 0u);

  auto twice = lan_get(8777, "/api/viewer/history?t=" + token + "&pin=" + wrong + "&pin=" + wrong);
  // A repeated field is an error of the request, found before the credentials are looked at.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `pin`");
  EXPECT_EQ(wrong_pins(), 0u) << "a refused query counts nothing";

  // The loopback port answers exactly as the LAN port does, with no local guard.
  auto local = get("/api/viewer/history?t=" + token + "&pin=" + pin, "Host: example.org\r\n");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, by_query.body);
}

TEST_F(LanShare, AViewerSocketGetsLiveRowsPartialsAndClearsButNothingElse) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  ViewerSocket phone(8777, "/ws/viewer?t=" + token + "&pin=" + pin);
  const std::vector<std::string> hidden = {R"({"mic":0.2,"partner":0,"type":"signal"})",
                                           R"({"running":true,"type":"status"})",
                                           R"({"message":"x","type":"audio_error"})"};
  const std::string partial =
      R"({"end_ms":1,"lang":"vi","model":"m","ms":1,"source":"Mic","start_ms":0,"text":"đang","type":"partial","utterance_id":1})";
  // Sent ahead of the partial: if one of them were forwarded, it would be the phone's first text
  // and the next read would show it.
  for (const auto& t : hidden) state().events_tx.send(t);
  state().events_tx.send(partial);
  post_row(row(7, 100, "<img src=x onerror=alert(1)>"));
  EXPECT_EQ(phone.read(), partial);
  // The row reaches the phone as the same event text that row_event_text builds, markup included;
  // escaping is not done on this path.
  EXPECT_EQ(phone.read(), session::row_event_text(row(7, 100, "<img src=x onerror=alert(1)>")));
  ASSERT_EQ(post("/api/session/clear", auth()).status, 200);
  EXPECT_EQ(phone.read(), R"({"type":"session_cleared"})");

  // What the phone sends is read and dropped; it changes nothing.
  EXPECT_FALSE(phone.write_text(R"({"type":"row","row":{"seq":99}})"));
  state().events_tx.send(R"({"type":"viewer_closed"})");
  EXPECT_EQ(phone.read(), R"({"type":"viewer_closed"})") << "forwarded like any notice";
  // Empty because the session was cleared and because the row the phone sent was not stored.
  EXPECT_EQ(lan_get(8777, "/api/viewer/history?t=" + token + "&pin=" + pin).body, "[]");
}

TEST_F(LanShare, SwitchingOffSendsTheNoticeThenACloseFrameToEveryViewer) {
  const Json on = toggle(true);
  const std::string target = "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>();
  ViewerSocket a(8777, target);
  // One pair of credentials admits several phones at the same time.
  ViewerSocket b(8777, target);
  toggle(false);
  for (auto* phone : {&a, &b}) {
    std::vector<std::string> got;
    while (got.empty() || got.back() != "<closed>") got.push_back(phone->read());
    ASSERT_GE(got.size(), 2u);
    ASSERT_LE(got.size(), 3u) << "at most twice: from the bus and from its own closing";
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], R"({"type":"viewer_closed"})");
  }
}

TEST_F(LanShare, QuitClosesTheShareItsViewersAndItsPortWithoutABusEvent) {
  const Json on = toggle(true);
  ViewerSocket phone(8777, "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>());
  // Subscribed before the quit, so a notice sent on the bus would come ahead of the marker below.
  auto events = state().events_tx.subscribe();
  EXPECT_EQ(post("/api/quit", auth()).status, 200);
  EXPECT_EQ(phone.read(), R"({"type":"viewer_closed"})");
  // The Close frame follows one notice directly; a notice from the bus as well would have been
  // read here.
  EXPECT_EQ(phone.read(), "<closed>");
  wait_until_refused(8777);
  state().events_tx.send("marker");
  EXPECT_EQ(next_event(events), "marker");
}

// All cases run against one share. Only one of them adds a wrong PIN, so the lock-out at ten is
// far off and each refusal has the cause its case names.
TEST_F(LanShare, TheViewerSocketChecksOriginAgainstHostThenTheCredentials) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  const std::string wrong = pin == "1000" ? "1001" : "1000";
  const std::string ok = "/ws/viewer?t=" + token + "&pin=" + pin;
  const std::string host = "Host: 192.0.2.10:8777\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    uint32_t counted;
  };
  // A foreign Origin with a wrong PIN counts 0, which shows that the Origin is judged before the
  // credentials. Unlike the history route, the socket takes token and PIN from the query only, so
  // headers alone are refused.
  const Case cases[] = {
      {"no Origin", websocket_upgrade_request(ok, host), 101, "", 0},
      {"http Origin of the Host", websocket_upgrade_request(ok, host + "Origin: http://192.0.2.10:8777\r\n"), 101, "", 0},
      {"https Origin of the Host", websocket_upgrade_request(ok, host + "Origin: https://192.0.2.10:8777\r\n"), 101, "", 0},
      // Without a Host the Origin rule is skipped and the credentials decide.
      {"Origin without a Host", websocket_upgrade_request("/ws/viewer?t=x&pin=" + pin, "Origin: http://evil.example\r\n"), 403,
       "Invalid viewer credentials", 0},
      {"unreadable Origin counts as absent", websocket_upgrade_request(ok, host + "Origin: http://\xe9vil\r\n"), 101, "", 0},
      {"another Origin", websocket_upgrade_request(ok, host + "Origin: http://evil.example\r\n"), 403, "Invalid viewer origin", 0},
      {"Origin of another port", websocket_upgrade_request(ok, host + "Origin: http://192.0.2.10:8776\r\n"), 403,
       "Invalid viewer origin", 0},
      {"Origin with a trailing slash", websocket_upgrade_request(ok, host + "Origin: http://192.0.2.10:8777/\r\n"), 403,
       "Invalid viewer origin", 0},
      {"null Origin", websocket_upgrade_request(ok, host + "Origin: null\r\n"), 403, "Invalid viewer origin", 0},
      // A second Origin could name another site behind a first that passes.
      {"two Origins, the first of the Host",
       websocket_upgrade_request(ok, host + "Origin: http://192.0.2.10:8777\r\nOrigin: http://evil.example\r\n"), 403,
       "Invalid viewer origin", 0},
      {"the same Origin twice",
       websocket_upgrade_request(ok, host + "Origin: http://192.0.2.10:8777\r\nOrigin: http://192.0.2.10:8777\r\n"),
       403, "Invalid viewer origin", 0},
      {"two Origins without a Host",
       websocket_upgrade_request(ok, "Origin: http://192.0.2.10:8777\r\nOrigin: http://evil.example\r\n"), 403,
       "Invalid viewer origin", 0},
      {"foreign Origin with a wrong PIN counts nothing",
       websocket_upgrade_request("/ws/viewer?t=" + token + "&pin=" + wrong, host + "Origin: http://evil.example\r\n"), 403,
       "Invalid viewer origin", 0},
      {"credentials only in headers",
       websocket_upgrade_request("/ws/viewer", host + "X-Viewer-Token: " + token + "\r\nX-Viewer-Pin: " + pin + "\r\n"), 403,
       "Invalid viewer credentials", 0},
      {"wrong PIN", websocket_upgrade_request("/ws/viewer?t=" + token + "&pin=" + wrong, host), 403,
       "Invalid viewer credentials", 1},
      {"wrong token", websocket_upgrade_request("/ws/viewer?t=" + std::string(32, '0') + "&pin=" + pin, host), 403,
       "Invalid viewer credentials", 0},
      {"pin twice", websocket_upgrade_request(ok + "&pin=" + pin, host), 400,
       "Failed to deserialize query string: duplicate field `pin`", 0},
      {"not an upgrade", "GET " + ok + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400,
       "Connection header did not include 'upgrade'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count runs on over the whole share, so each case is measured by the difference it makes.
    const uint32_t before = wrong_pins();
    auto r = http_exchange(kLanIp, 8777, c.request);
    EXPECT_EQ(r.status, c.status);
    // After a 101 the connection is a WebSocket and there is no body to compare.
    if (c.status != 101) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(wrong_pins(), before + c.counted);
  }
}

TEST_F(LanShare, APhoneThatLeavesEndsItsTasksWithoutAWord) {
  const Json on = toggle(true);
  // The socket's watch of the share holds the share's clock while it runs.
  const long clock_holders = clock_.use_count();
  ::testing::internal::CaptureStderr();
  {
    ViewerSocket phone(8777, "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>());
    // The server side has subscribed by the time the handshake is over. Without this check the
    // wait below could succeed with no viewer ever having been there.
    ASSERT_EQ(state().events_tx.receiver_count(), 1u);
  }  // gone without a Close frame, as a phone that walks out of the room
  EXPECT_TRUE(bus_receivers_leave(R"({"type":"partial","text":"x"})"));
  // The count returns to the one taken before the phone came, or below it if another holder has
  // gone too.
  EXPECT_TRUE(eventually([&] { return clock_.use_count() <= clock_holders; }));
  EXPECT_EQ(lan_get(8777, "/view").status, 200);
  // A phone that leaves is ordinary, so nothing may be logged on standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LanShare, ALockedShareKeepsItsOpenViewersButAdmitsNoNewOne) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  ViewerSocket phone(8777, "/ws/viewer?t=" + token + "&pin=" + pin);
  const std::string wrong = pin == "1000" ? "1001" : "1000";
  // Ten wrong guesses lock the share while the phone's socket is open.
  for (int i = 0; i < 10; ++i) history(8777, token, wrong);
  post_row(row(1, 0, "vẫn nhận"));
  EXPECT_EQ(phone.read(), session::row_event_text(row(1, 0, "vẫn nhận")));
  // The same credentials that opened the first socket are refused now, which sets admission apart
  // from staying connected.
  auto r = http_exchange(kLanIp, 8777, websocket_upgrade_request("/ws/viewer?t=" + token + "&pin=" + pin, ""));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Invalid viewer credentials");
}

TEST_F(LanShare, AViewerThatSendsMoreThanASmallMessageIsCut) {
  const Json on = toggle(true);
  ViewerSocket phone(8777, "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>());
  EXPECT_FALSE(phone.write_text(std::string(viewer::kViewerMessageLimit, 'x')));  // at the limit: dropped, still open
  state().events_tx.send(R"({"type":"partial","text":"a"})");
  // The text arrives, so the message at the limit did not end the connection.
  EXPECT_EQ(phone.read(), R"({"type":"partial","text":"a"})");
  // The server may cut the connection before the whole message is out: the write then fails.
  const beast::error_code cut = phone.write_text(std::string(64 * 1024, 'x'));
  EXPECT_TRUE(!cut || cut == asio::error::broken_pipe || cut == asio::error::connection_reset) << cut.message();
  // The server fails the connection (Close 1009, then it lets go of the socket, which may reach the
  // phone as a reset before the Close frame is read): either way no more texts arrive.
  const std::string after = phone.read();
  EXPECT_TRUE(after.starts_with("<")) << after;
  if (after == "<closed>") {
    EXPECT_EQ(phone.reason().code, websocket::close_code::too_big);
  }
  // Whichever way the phone saw the cut, the server's side of the socket must give up its place on
  // the bus.
  EXPECT_TRUE(bus_receivers_leave(R"({"type":"partial","text":"c"})"));
}

TEST_F(LanShare, TheLanPortServesOnlyTheFourViewerRoutes) {
  const Json on = toggle(true);
  EXPECT_EQ(lan_get(8777, "/view").status, 200);
  // The query is not part of the path that is matched, so the version suffix does no harm.
  auto css = lan_get(8777, "/styles.css?v=1");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  for (const char* path :
       {"/", "/demo", "/app.js", "/ws", "/api/app-info", "/api/ready", "/api/devices", "/api/audio-check", "/api/start",
        "/api/stop", "/api/language", "/api/preferences", "/api/translate", "/api/session", "/api/session/row",
        "/api/session/edit", "/api/session/clear", "/api/export", "/api/validate-facts", "/api/viewer/status",
        "/api/viewer/toggle", "/api/create-shortcut", "/api/quit",
        // Path tricks: the table matches exact paths only.
        "/view/", "//view", "/VIEW", "/%76iew", "/view/../api/ready", "/./view", "/api/viewer/../viewer/status",
        "/styles.css/", "/api/viewer/history/", "http://192.0.2.10:8777/view", "*"}) {
    SCOPED_TRACE(path);
    auto r = lan_get(8777, path);
    // An unlisted path gets an empty 404, the same for a route of the loopback server as for a
    // path that exists nowhere. "/%76iew" is "/view" with its "v" encoded: paths are compared
    // without decoding.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  auto post_view = http_exchange(kLanIp, 8777, "POST /view HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The path is known and the method is not, hence 405 where an unlisted path gives 404.
  EXPECT_EQ(post_view.status, 405);
  // The request carries the loopback Host and the real session token, so a refusal can only come
  // from the route being absent.
  auto quit = http_exchange(kLanIp, 8777,
                            "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:8776\r\nX-Corvana-Token: " +
                                state().session_token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(quit.status, 404) << "even with the session token the LAN port has no quit";
  EXPECT_TRUE(share_stored());
}

// The LAN server's own limits, shortened where a test would otherwise wait for them.
class LanServerLimits : public LanShare {
 protected:
  void SetUp() override {}  // each test serves with the limits it needs

  // Starts from the LAN server's real limits and changes the four times only; the cap on
  // connections and the header size stay as they are.
  static server::ServerLimits short_limits() {
    auto limits = viewer::lan_server_limits();
    limits.idle_timeout = 300ms;
    limits.header_timeout = 300ms;
    limits.body_timeout = 300ms;
    limits.write_timeout = 400ms;
    return limits;
  }
  static std::string viewer_target(const Json& on) {
    return "/ws/viewer?t=" + token_of(on) + "&pin=" + on["pin"].get<std::string>();
  }
};

TEST_F(LanServerLimits, AnIdleConnectionAndATrickledHeaderAreCutWhileViewerSocketsStay) {
  serve_with(short_limits());
  const Json on = toggle(true);
  ViewerSocket phone(8777, viewer_target(on));

  RawClient idle(kLanIp, 8777);
  ASSERT_TRUE(idle.connected());
  // The wait is far longer than the 300 ms limit, so a slow machine does not fail the test.
  EXPECT_TRUE(idle.wait_closed(10s)) << "a connection that never sends a request was kept";
  EXPECT_EQ(idle.received(), "");

  // At this pace the header would take about three seconds; its deadline is 300 ms.
  const std::string header = "GET /view HTTP/1.1\r\nHost: " + kLanIp +
                             ":8777\r\nUser-Agent: a-client-that-sends-one-byte-at-a-time/1.0\r\n\r\n";
  RawClient slow(kLanIp, 8777);
  size_t sent = 0;
  for (; sent < header.size(); ++sent) {
    // A send can still succeed after the other side has closed, so the closing is looked for as
    // well.
    if (!slow.send(header.substr(sent, 1)) || slow.closed_now()) break;
    // Each byte comes well within 300 ms of the one before. Only a deadline over the whole header,
    // not one restarted by every byte, can cut this client.
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_LT(sent, header.size()) << "the whole header went in: the trickle was never cut";
  EXPECT_TRUE(slow.wait_closed(10s));
  // The connection is dropped without any answer, not even an error status.
  EXPECT_EQ(slow.received(), "");

  // The phone's socket, quiet far longer than the idle limit meanwhile, still gets the live feed.
  state().events_tx.send(R"({"type":"partial","text":"still here"})");
  EXPECT_EQ(phone.read(), R"({"type":"partial","text":"still here"})");
  EXPECT_EQ(lan_get(8777, "/view").status, 200);
}

TEST_F(LanServerLimits, AHeaderOverEightKibibytesIsRefusedOnTheLanPortOnly) {
  serve_with(viewer::lan_server_limits());
  toggle(true);
  struct Case {
    size_t padding;
    int lan_status;
  };
  // 7 KiB is 7168 bytes, which with the other lines stays below 8192; 9 KiB is over. 60 KiB shows
  // that the loopback server's limit is higher still.
  for (const Case& c : {Case{7 * 1024, 200}, Case{9 * 1024, 400}, Case{60 * 1024, 400}}) {
    SCOPED_TRACE(c.padding);
    const std::string pad = "X-Padding: " + std::string(c.padding, 'p') + "\r\n";
    EXPECT_EQ(lan_get(8777, "/view", pad).status, c.lan_status);
    // The loopback server serves the same page with its own, larger limit.
    auto local = http_exchange(port(), "GET /view HTTP/1.1\r\n" + std::string(kHostLine) + pad + "Connection: close\r\n\r\n");
    EXPECT_EQ(local.status, 200);
  }
}

TEST_F(LanServerLimits, BeyondTheCapViewKeepsAnsweringAndViewersKeepTheirSockets) {
  auto limits = viewer::lan_server_limits();
  limits.max_connections = 8;
  serve_with(limits);
  const Json on = toggle(true);
  ViewerSocket a(8777, viewer_target(on));
  ViewerSocket b(8777, viewer_target(on));
  // Twice the cap of connections that send nothing: each new one takes the place of the longest waiting.
  std::vector<std::unique_ptr<RawClient>> idle;
  // They are opened in order, so front() has waited longest and back() is the newest.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(kLanIp, 8777));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_TRUE(idle.front()->wait_closed(10s)) << "the longest-waiting connection kept its place";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Each request needs a place of its own while the waiting connections fill the table.
    EXPECT_EQ(lan_get(8777, "/view").status, 200);
  }
  // One request needs one place, and the oldest goes first, so five requests do not reach the
  // newest.
  EXPECT_FALSE(idle.back()->closed_now()) << "a newer waiting connection went before older ones";
  state().events_tx.send(R"({"type":"partial","text":"x"})");
  EXPECT_EQ(a.read(), R"({"type":"partial","text":"x"})");
  EXPECT_EQ(b.read(), R"({"type":"partial","text":"x"})");
}

TEST_F(LanServerLimits, AViewerThatStopsReadingIsCutAfterTheWriteDeadlineWhileOthersReadOn) {
  serve_with(short_limits());
  const Json on = toggle(true);
  ViewerSocket stalled(8777, viewer_target(on));
  ViewerSocket reading(8777, viewer_target(on));
  // Both sockets are on the bus before the flood of texts begins; the wait below looks for the
  // count to fall from two to one.
  ASSERT_EQ(state().events_tx.receiver_count(), 2u);
  std::atomic<int> read_count{0};
  // Reads on a thread of its own, so this phone keeps taking texts while the main thread sends.
  // The loop ends at the first text that is not a partial, which is the closing notice.
  std::thread reader([&] {
    while (reading.read().starts_with(R"({"type":"partial")")) ++read_count;
  });
  // 64 KiB texts until the stalled phone's socket buffers are full and its sender sits in a write.
  const std::string big = R"({"type":"partial","text":")" + std::string(64 * 1024, 'x') + R"("})";
  // A single text would fit into the kernel's buffers, so sending goes on until a write blocks and
  // its 400 ms deadline passes.
  const bool cut = eventually([&] {
    state().events_tx.send(big);
    return state().events_tx.receiver_count() == 1;
  });
  EXPECT_TRUE(cut) << "a phone that took nothing kept its socket";
  // Taken after the cut, so a higher count means texts still arrive once the stalled phone is
  // gone.
  const int before = read_count.load();
  state().events_tx.send(big);
  EXPECT_TRUE(eventually([&] { return read_count.load() > before; })) << "the reading phone stopped getting texts";
  toggle(false);  // ends the reading phone's feed
  // The thread uses `reading` and `read_count`, so it must have ended before they are destroyed.
  reader.join();
}

// Runs `step` on an io_context of its own for at most `limit`: its answer, or false when it took longer.
bool done_within(std::chrono::milliseconds limit, asio::awaitable<bool> step) {
  asio::io_context io;
  std::optional<bool> answer;
  // An exception from the step counts as a failure like any other, so the caller gets a plain yes
  // or no.
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr failed, bool ok) { answer = !failed && ok; });
  // Returns early when the step has finished. Otherwise `answer` stays empty, which reads as
  // false, and the unfinished step goes with the io_context.
  io.run_for(limit);
  return answer.value_or(false);
}

// Errors come back as the first element of a tuple instead of being thrown, so the steps below can
// turn each failure into false.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One GET on a fresh connection to `ip`:`port` with `Connection: close`; true on a 200. `headers` are
// the request's header lines before that one, by default only the Host line.
asio::awaitable<bool> fresh_get(std::string ip, uint16_t port, std::string target,
                                std::optional<std::string> headers = std::nullopt) {
  // Runs on the caller's io_context, so the limit in done_within covers the connecting, the
  // sending and the reading together.
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address_v4(ip), port), kTuple);
  if (cec) co_return false;
  const std::string request = "GET " + target + " HTTP/1.1\r\n" +
                              headers.value_or("Host: " + ip + ":" + std::to_string(port) + "\r\n") +
                              "Connection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (wec) co_return false;
  std::string reply;
  // The server ends the connection after its reply, so reading to the end normally finishes with
  // end of file, which the return below accepts.
  auto [rec, rn] = co_await asio::async_read(stream, asio::dynamic_buffer(reply), kTuple);
  (void)wn, (void)rn;
  co_return (!rec || rec == asio::error::eof) && reply.starts_with("HTTP/1.1 200 ");
}

// A viewer socket on a fresh connection that, once open, hears `text` sent on the bus.
asio::awaitable<bool> fresh_viewer_socket(uint16_t port, std::string target, app::AppState& state, std::string text) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address_v4(kLanIp), port), kTuple);
  if (cec) co_return false;
  auto [hec] = co_await ws.async_handshake(kLanIp + ":" + std::to_string(port), target, kTuple);
  if (hec) co_return false;
  // Sent only after the handshake, because a text sent before the socket is on the bus would not
  // be heard.
  state.events_tx.send(text);
  beast::flat_buffer buffer;
  auto [rec, n] = co_await ws.async_read(buffer, kTuple);
  (void)n;
  // The first text must be this very one; any other text, or a Close frame, makes the step fail.
  co_return !rec && beast::buffers_to_string(buffer.data()) == text;
}

// Devices on the meeting's network that hold connections with headers that never end, reopening each
// one the server cuts, must not keep a phone out: one that joins afterwards gets the page, the history
// and its live socket, each within the two seconds a person waits before tapping again, every time.
TEST_F(LanShare, SlowHeaderFloodsFromTwoDevicesNeverKeepAFreshPhoneOut) {
  const Json on = toggle(true);
  const std::string token = token_of(on), pin = on["pin"];
  // Together more than the LAN server's whole table.
  SlowHeaderFlood a(kLanIp, 8777, std::string(kTestLanPeers[0]), 300);
  SlowHeaderFlood b(kLanIp, 8777, std::string(kTestLanPeers[1]), 300);
  // The rounds start only once each client has been connected, so the phones meet the flood at its
  // full size.
  ASSERT_TRUE(a.wait_connected(20s));
  ASSERT_TRUE(b.wait_connected(20s));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(done_within(2s, fresh_get(kLanIp, 8777, "/view")));
    EXPECT_TRUE(done_within(2s, fresh_get(kLanIp, 8777, "/api/viewer/history?t=" + token + "&pin=" + pin)));
    // The round's number makes each text different, so one from an earlier round cannot pass for
    // this one. Round 3 sends {"type":"partial","text":"round 3"}.
    const std::string text = R"({"type":"partial","text":"round )" + std::to_string(round) + "\"}";
    EXPECT_TRUE(done_within(2s, fresh_viewer_socket(8777, "/ws/viewer?t=" + token + "&pin=" + pin, state(), text)));
  }
  // The phones gave the right PIN and the flood's headers never reached a credential check.
  EXPECT_EQ(wrong_pins(), 0u);
}

TEST_F(LanShare, ASlowHeaderFloodOnTheLoopbackPortLeavesTheReadyRouteAnswering) {
  // More than the loopback server's whole table, all from the one loopback address.
  SlowHeaderFlood flood("127.0.0.1", port(), "127.0.0.1", 300);
  ASSERT_TRUE(flood.wait_connected(20s));
  // Every place of the table held by a header still coming in. Newcomers keep taking places, so there
  // may be no moment when all are: a few seconds of trying are enough to be past the flood's start.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  // Running out of time here is not a failure; the rounds below decide.
  while (server_->connections().reading_header < server::ServerLimits{}.max_connections &&
         std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(2ms);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // auth() stands for all the header lines, in place of the Host line that fresh_get would
    // otherwise write.
    EXPECT_TRUE(done_within(2s, fresh_get("127.0.0.1", port(), "/api/ready", auth())));
  }
}

}  // namespace
}  // namespace corvana::testing
