#include "server/ws_route.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "local_api_fixture.h"
#include "support/resident_memory.h"
#include "support/ws_test_client.h"

namespace corvana::testing {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class WsRoute : public LocalApiTest {
 protected:
  void SetUp() override { serve(); }

  std::string ws_target() const { return "/ws?token=" + ts_->state->session_token; }

  // Waits (without a time limit of its own; CTest's time-out ends a hang) until the bus has `n` receivers.
  void wait_for_receivers(size_t n) {
    while (state().events_tx.receiver_count() != n) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(WsRoute, RefusesBeforeTheUpgradeWithPlainText) {
  const std::string token = state().session_token;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", websocket_upgrade_request("/ws", host_and("")), 403, "Invalid WS token"},
      {"empty token", websocket_upgrade_request("/ws?token=", host_and("")), 403, "Invalid WS token"},
      {"wrong token", websocket_upgrade_request("/ws?token=" + std::string(48, '0'), host_and("")), 403, "Invalid WS token"},
      {"token in upper case", websocket_upgrade_request("/ws?token=" + std::string(48, 'A'), host_and("")), 403,
       "Invalid WS token"},
      {"token in a header only", websocket_upgrade_request("/ws", host_and("X-Corvana-Token: " + token + "\r\n")), 403,
       "Invalid WS token"},
      {"token twice", websocket_upgrade_request("/ws?token=" + token + "&token=" + token, host_and("")), 400,
       "Failed to deserialize query string: duplicate field `token`"},
      {"token twice, no host", websocket_upgrade_request("/ws?token=a&token=b", ""), 400,
       "Failed to deserialize query string: duplicate field `token`"},
      {"other origin", websocket_upgrade_request(ws_target(), host_and("Origin: http://127.0.0.1:8777\r\n")), 403,
       "Invalid WS origin"},
      {"null origin", websocket_upgrade_request(ws_target(), host_and("Origin: null\r\n")), 403, "Invalid WS origin"},
      {"empty origin", websocket_upgrade_request(ws_target(), host_and("Origin: \r\n")), 403, "Invalid WS origin"},
      {"local origin, then another",
       websocket_upgrade_request(ws_target(), host_and("Origin: http://127.0.0.1:8776\r\nOrigin: http://evil.example\r\n")), 403,
       "Invalid WS origin"},
      {"host twice", websocket_upgrade_request(ws_target(), host_and("Host: evil.example\r\n")), 400, "More than one Host header"},
      {"wrong host first", websocket_upgrade_request(ws_target(), "Host: localhost:8776\r\nOrigin: null\r\n"), 403,
       "Invalid host"},
      {"no host", websocket_upgrade_request(ws_target(), ""), 403, "Missing host"},
      {"no upgrade at all", "GET /ws HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
       "Connection header did not include 'upgrade'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(state().events_tx.receiver_count(), 0u);
}

TEST_F(WsRoute, AcceptsWithoutOriginOrWithTheLocalOriginAndForwardsEveryTextToEverySocket) {
  EXPECT_EQ(state().events_tx.send("nobody listens"), 0u);  // dropped without a fault
  WsTestClient plain(port(), ws_target());
  WsTestClient with_origin(port(), "/ws?other=1&token=" + state().session_token, "http://127.0.0.1:8776");
  EXPECT_EQ(state().events_tx.receiver_count(), 2u);
  const std::vector<std::string> texts = {R"({"type":"row","row":{}})", R"({"type":"viewer_closed"})",
                                          R"({"type":"status","x":"ü"})"};
  for (const auto& t : texts) EXPECT_EQ(state().events_tx.send(t), 2u);
  for (auto* c : {&plain, &with_origin}) {
    for (const auto& t : texts) {
      EXPECT_EQ(c->read(), t);
      EXPECT_TRUE(c->got_text());
    }
  }
}

TEST_F(WsRoute, AClientSeesOnlyWhatIsPublishedAfterItConnected) {
  WsTestClient early(port(), ws_target());
  state().events_tx.send("first");
  WsTestClient late(port(), ws_target());
  state().events_tx.send("second");
  EXPECT_EQ(early.read(), "first");
  EXPECT_EQ(early.read(), "second");
  EXPECT_EQ(late.read(), "second");
}

TEST_F(WsRoute, ClientFramesAreReadAndTheSocketStaysOpen) {
  WsTestClient c(port(), ws_target());
  c.write_binary(std::string(4096, '\x01'));  // tab audio: its level comes back as a meter event
  c.write_text("hello");
  EXPECT_EQ(c.read().substr(0, 8), R"({"mic":0)");
  state().events_tx.send("still here");
  EXPECT_EQ(c.read(), "still here");
}

// `bytes` bytes of 16-bit little-endian PCM: a 1 kHz tone at half scale (an odd count ends in half a sample).
std::string tab_tone(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const double t = static_cast<double>(i / 2) / 16000.0;
    const auto v = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * 3.141592653589793 * 1000.0 * t)));
    out[i] = static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    out[i + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return out;
}

// The partner level of a meter event from a tab frame; -1 for any other text.
double tab_level(const std::string& event) {
  const std::string head = R"({"mic":0.0,"partner":)";
  const std::string tail = R"(,"type":"signal"})";
  if (event.rfind(head, 0) != 0 || event.size() < head.size() + tail.size() ||
      event.compare(event.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  return std::stod(event.substr(head.size(), event.size() - head.size() - tail.size()));
}

TEST_F(WsRoute, TabAudioFramesAreMeteredOneEventPerFrame) {
  WsTestClient c(port(), ws_target());
  // A frame of exactly 65,536 bytes is taken.
  c.write_binary(tab_tone(65536));
  const double loud = tab_level(c.read());
  EXPECT_GT(loud, 0.3);
  EXPECT_LT(loud, 0.4);
  // One byte more is dropped without an event, and so are text frames: the next event is the
  // empty frame's, with level 0.
  c.write_binary(tab_tone(65537));
  c.write_text(std::string(4096, 'a'));
  c.write_binary("");
  EXPECT_EQ(c.read(), R"({"mic":0.0,"partner":0.0,"type":"signal"})");
  // An odd frame of 4,097 bytes is read as 2,048 samples.
  c.write_binary(tab_tone(4097));
  EXPECT_GT(tab_level(c.read()), 0.0);
  // No run is needed: the reader never looks at the live state.
  EXPECT_FALSE(await_now(state().live.lock())->running);
}

TEST_F(WsRoute, EachConnectionMetersOnlyItsOwnFramesButEveryPageSeesTheEvents) {
  WsTestClient a(port(), ws_target());
  WsTestClient b(port(), ws_target());
  a.write_binary(tab_tone(4096));
  EXPECT_GT(tab_level(a.read()), 0.3);
  EXPECT_GT(tab_level(b.read()), 0.3);
  b.write_binary("");
  EXPECT_EQ(tab_level(a.read()), 0.0);
  EXPECT_EQ(tab_level(b.read()), 0.0);
}

TEST_F(WsRoute, AMessageOverTheTabFrameLimitDoesNotKeepItsMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its quarantine";
#endif
  WsTestClient c(port(), ws_target());
  const size_t before = resident_bytes();
  {
    const std::string huge(63 * kMiB, '\x01');
    c.write_binary(huge);  // dropped: over the tab frame limit
  }
  // Read in order: once the small frame's meter event is here, the huge message is done with.
  c.write_binary("");
  EXPECT_EQ(c.read(), R"({"mic":0.0,"partner":0.0,"type":"signal"})");
  EXPECT_LT(resident_bytes(), before + 16 * kMiB) << "held " << (resident_bytes() - before) / kMiB << " MiB";
  state().events_tx.send("still open");
  EXPECT_EQ(c.read(), "still open");
}

TEST_F(WsRoute, ClosingASocketTakesItsReceiverOffTheBus) {
  WsTestClient a(port(), ws_target());
  WsTestClient b(port(), ws_target());
  EXPECT_EQ(state().events_tx.receiver_count(), 2u);
  a.close();
  wait_for_receivers(1);
  state().events_tx.send("for b");
  EXPECT_EQ(b.read(), "for b");
  b.close();
  wait_for_receivers(0);
}

TEST_F(WsRoute, AClientThatStopsReadingSkipsWhatItMissedWhileTheOtherGetsEverything) {
  WsTestClient reader(port(), ws_target());
  WsTestClient sleeper(port(), ws_target());  // reads nothing until the end
  // Large texts fill the socket buffers quickly, so the sleeper's forwarder falls behind the ring.
  constexpr int kTexts = 1000;
  auto text_of = [](int i) {
    std::string t = std::to_string(i) + "|";
    t.resize(64 * 1024, 'x');
    return t;
  };
  auto seq_of = [](const std::string& t) { return std::stoi(t.substr(0, t.find('|'))); };
  for (int i = 0; i < kTexts; ++i) {
    state().events_tx.send(text_of(i));
    ASSERT_EQ(seq_of(reader.read()), i);  // the reader keeps up and loses nothing
  }
  std::vector<int> got;
  while (got.empty() || got.back() != kTexts - 1) got.push_back(seq_of(sleeper.read()));
  EXPECT_LT(got.size(), static_cast<size_t>(kTexts));  // some were lost
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);  // in bus order
  // The ring holds the last 512: every one of them arrives.
  ASSERT_GE(got.size(), 512u);
  for (int k = 0; k < 512; ++k) EXPECT_EQ(got[got.size() - 512 + static_cast<size_t>(k)], kTexts - 512 + k);

  // Both connections stay open.
  state().events_tx.send("after");
  EXPECT_EQ(reader.read(), "after");
  EXPECT_EQ(sleeper.read(), "after");
}

TEST_F(WsRoute, OneTextGoesOutAsOneFrame) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
  asio::write(s, asio::buffer(websocket_upgrade_request(ws_target(), host_and(""))));
  std::string head;
  asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ASSERT_EQ(head.size(), head.find("\r\n\r\n") + 4);  // nothing was sent after the upgrade
  wait_for_receivers(1);
  const std::string text(300'000, 'a');
  state().events_tx.send(text);
  unsigned char hdr[10];
  asio::read(s, asio::buffer(hdr));
  EXPECT_EQ(hdr[0], 0x81);  // final frame, text
  EXPECT_EQ(hdr[1], 127);   // unmasked, 64-bit length follows
  uint64_t len = 0;
  for (int i = 2; i < 10; ++i) len = (len << 8) | hdr[i];
  EXPECT_EQ(len, text.size());
}

}  // namespace
}  // namespace corvana::testing
