// The pieces of a share that need no network: token and PIN, link, firewall hint, status, the access
// rule and the viewer event filter.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/random.h"
#include "viewer/firewall_hint.h"
#include "viewer/viewer_access.h"
#include "viewer/viewer_session.h"
#include "viewer/viewer_status.h"
#include "viewer/viewer_ws.h"

namespace corvana::viewer {
namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::steady_clock::time_point;

// Hands out the given 32-bit values (as the little-endian bytes a draw reads) and counts the draws.
struct Draws {
  std::deque<uint32_t> values;
  int drawn = 0;
  RandomSource source() {
    return [this](std::span<unsigned char> out) {
      ASSERT_EQ(out.size(), 4u);
      ASSERT_FALSE(values.empty()) << "more draws than the test planned";
      uint32_t v = values.front();
      values.pop_front();
      ++drawn;
      for (size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
    };
  }
};

TEST(ViewerToken, IsSixteenBytesAsLowercaseHexHighHalfFirst) {
  RandomSource bytes = [](std::span<unsigned char> out) {
    ASSERT_EQ(out.size(), 16u);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17 + 10);
  };
  EXPECT_EQ(new_viewer_token(bytes), "0a1b2c3d4e5f708192a3b4c5d6e7f809");
  const std::string real = new_viewer_token([](std::span<unsigned char> out) { rt::random_bytes(out); });
  EXPECT_EQ(real.size(), 32u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ViewerPin, ScalesA32BitDrawAndDrawsAgainInTheUnevenTail) {
  struct Case {
    std::vector<uint32_t> draws;
    const char* pin;
    int drawn;
  };
  const Case cases[] = {
      {{0}, "1000", 1},
      {{477217}, "1000", 1},               // 477217 * 9000 < 2^32: still the first value
      {{477219}, "1001", 1},               // the first draw whose product passes 2^32
      {{0x80000000u}, "5500", 1},
      {{0xFFFFEB4Fu}, "9999", 1},
      {{0xFFFFFFFFu}, "9999", 1},          // low half 2^32 - 9000: below the tail
      {{477218, 477219}, "1001", 2},       // low half exactly 0xFFFFEB50: drawn again
      {{477218, 477218, 0}, "1000", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    Draws d{{c.draws.begin(), c.draws.end()}};
    EXPECT_EQ(new_viewer_pin(d.source()), c.pin);
    EXPECT_EQ(d.drawn, c.drawn);
  }
}

TEST(ViewerPin, EveryFourDigitValueIsEquallyLikely) {
  // 900,000 PINs from the system's generator: each of the 9,000 values expects 100. A chi-square with
  // 8,999 degrees of freedom has mean 8,999 and deviation about 134; 9,800 is six deviations out.
  std::vector<int> seen(10000, 0);
  RandomSource system = [](std::span<unsigned char> out) { rt::random_bytes(out); };
  constexpr int kDraws = 900'000;
  for (int i = 0; i < kDraws; ++i) {
    const std::string pin = new_viewer_pin(system);
    ASSERT_EQ(pin.size(), 4u);
    ++seen[std::stoi(pin)];
  }
  double chi2 = 0;
  for (int v = 1000; v <= 9999; ++v) chi2 += (seen[v] - 100.0) * (seen[v] - 100.0) / 100.0;
  for (int v = 0; v < 1000; ++v) EXPECT_EQ(seen[v], 0);
  EXPECT_LT(chi2, 9800.0);
  EXPECT_GT(chi2, 8200.0) << "suspiciously even";
}

TEST(ViewerShareUrl, NamesAddressPortAndToken) {
  EXPECT_EQ(viewer_share_url("192.0.2.10", 8777, "ab12"), "http://192.0.2.10:8777/view?t=ab12");
  EXPECT_EQ(viewer_share_url("127.0.0.1", 40123, ""), "http://127.0.0.1:40123/view?t=");
}

TEST(FirewallHint, PublicOrZeroWarnsAnyOtherAnswerGivesTheGeneralHint) {
  struct Case {
    const char* answer;
    bool warns;
  };
  const Case cases[] = {
      {"Public", true},       {"Public\r\n", true}, {"PUBLIC", true},      {"pUbLiC", true},
      {"0", true},            {"  0\n", true},      {"Private", false},    {"DomainAuthenticated", false},
      {"", false},            {"Public network", false}, {"1", false},     {"00", false},
      {"\xff" "Public", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(firewall_hint_for(std::string(c.answer), 8777),
              c.warns ? std::string(kFirewallPublicWarning) : std::string(kFirewallGeneralHint));
  }
  EXPECT_EQ(kFirewallPublicWarning.size(), 256u);
}

TEST(FirewallHint, WithoutANetworkCategoryNamesTheMachinesFirewallAndThePort) {
  EXPECT_EQ(firewall_hint_for(std::nullopt, 8777),
            "Nếu điện thoại cùng Wi-Fi không mở được trang, hãy kiểm tra: (1) tường lửa của máy đã cho phép cổng "
            "8777 ở mạng Private, (2) Wi-Fi công ty không bật AP Isolation (cách ly thiết bị).");
  EXPECT_NE(firewall_hint_for(std::nullopt, 40123).find("cổng 40123 ở mạng Private"), std::string::npos);
  // This system keeps no network category, so the hint is the port one.
  boost::asio::io_context io;
  std::optional<std::optional<std::string>> asked;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { asked = co_await ask_network_category(); }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(firewall_hint_for(*asked, 8777), firewall_port_hint(8777));
}

// A share as the switch stores it, at a fixed instant.
struct ShareFixture {
  const time_point t0 = time_point{} + 1000h;
  std::shared_ptr<ViewerSession> share = [&] {
    auto s = std::make_shared<ViewerSession>(rt::make_oneshot<std::monostate>().first,
                                             rt::make_watch<bool>(false).first);
    s->token = "0123456789abcdef0123456789abcdef";
    s->pin = "4821";
    s->lan_ip = "192.0.2.10";
    s->port = 8777;
    s->url = "http://192.0.2.10:8777/view?t=0123456789abcdef0123456789abcdef";
    s->qr_svg = R"(<svg a="b"/>)";
    s->firewall_hint = "hint";
    s->expires_at = t0 + kViewerShareTtl;
    return s;
  }();
};

TEST(ViewerStatus, CountsDownWholeSecondsAndIsEnabledOnlyWithASecondLeftAndFewerThanTenWrongPins) {
  ShareFixture f;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration after;
    uint32_t wrong_pins;
    uint64_t left;
    bool enabled;
  };
  const Case cases[] = {
      {"fresh", 0s, 0, 14400, true},
      {"a moment later", 1ms, 0, 14399, true},
      {"one second left", 14399s, 0, 1, true},
      {"less than a second left", 14399s + 1ms, 0, 0, false},
      {"at the instant", 14400s, 0, 0, false},
      {"past it", 20000s, 0, 0, false},
      {"nine wrong PINs", 10s, 9, 14390, true},
      {"ten wrong PINs", 10s, 10, 14390, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.share->failed_pin_attempts = c.wrong_pins;
    auto st = build_viewer_status(*f.share, f.t0 + c.after);
    EXPECT_EQ(st.expires_in_sec, c.left);
    EXPECT_EQ(st.enabled, c.enabled);
    EXPECT_EQ(st.url, f.share->url);
    EXPECT_EQ(st.pin, "4821");
    EXPECT_EQ(st.port, 8777);
  }
}

TEST(ViewerStatus, JsonKeepsTheDeclaredKeyOrderAndEscapesTheSvg) {
  ShareFixture f;
  EXPECT_EQ(viewer_status_json(build_viewer_status(*f.share, f.t0)),
            R"({"enabled":true,"lan_ip":"192.0.2.10","port":8777,"url":"http://192.0.2.10:8777/view?t=)"
            R"(0123456789abcdef0123456789abcdef","pin":"4821","expires_in_sec":14400,"qr_svg":"<svg a=\"b\"/>",)"
            R"("firewall_hint":"hint"})");
  EXPECT_EQ(viewer_status_json(no_share_status("192.0.2.10")),
            R"({"enabled":false,"lan_ip":"192.0.2.10","port":0,"url":"","pin":"","expires_in_sec":0,"qr_svg":"",)"
            R"("firewall_hint":""})");
  auto res = viewer_status_response(no_share_status("x"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[server::http::field::content_type], "application/json");
}

TEST(ViewerAccess, DeniesInOrderAndCountsOnlyAWrongPinWithTheRightToken) {
  ShareFixture f;
  const std::string token = f.share->token;
  struct Case {
    const char* name;
    std::string token;
    std::string pin;
    std::chrono::steady_clock::duration at;
    bool allowed;
    uint32_t counted;  // added to the count
  };
  const Case cases[] = {
      {"right token and PIN", token, "4821", 0s, true, 0},
      {"wrong PIN", token, "4822", 0s, false, 1},
      {"no PIN", token, "", 0s, false, 1},
      {"three-digit PIN", token, "482", 0s, false, 1},
      {"five-digit PIN", token, "48210", 0s, false, 1},
      {"wrong token, right PIN", std::string(32, 'f'), "4821", 0s, false, 0},
      {"wrong token, wrong PIN", std::string(32, 'f'), "0000", 0s, false, 0},
      {"token one character short", token.substr(1), "4821", 0s, false, 0},
      {"token in upper case", "0123456789ABCDEF0123456789ABCDEF", "4821", 0s, false, 0},
      {"no token", "", "4821", 0s, false, 0},
      {"last instant", token, "4821", kViewerShareTtl - 1ns, true, 0},
      {"at expiry, right credentials", token, "4821", kViewerShareTtl, false, 0},
      {"at expiry, wrong PIN", token, "1111", kViewerShareTtl, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.share->failed_pin_attempts = 3;
    EXPECT_EQ(check_viewer_access(f.share, c.token, c.pin, f.t0 + c.at), c.allowed);
    EXPECT_EQ(f.share->failed_pin_attempts.load(), 3 + c.counted);
  }
  EXPECT_FALSE(check_viewer_access(nullptr, token, "4821", f.t0));
}

TEST(ViewerAccess, ARightPinNeverLowersTheCountSoTenWrongPinsOverTheShareLockIt) {
  ShareFixture f;
  const std::string token = f.share->token;
  // A guesser who has the link, with the rightful viewers joining between the guesses: nine wrong
  // PINs, a right one, then the tenth wrong one locks the share.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(check_viewer_access(f.share, token, "0000", f.t0));
  EXPECT_TRUE(check_viewer_access(f.share, token, "4821", f.t0));
  EXPECT_EQ(f.share->failed_pin_attempts.load(), 9u) << "a right PIN leaves the count as it was";
  EXPECT_FALSE(check_viewer_access(f.share, token, "0001", f.t0));
  EXPECT_EQ(f.share->failed_pin_attempts.load(), 10u);
  EXPECT_FALSE(check_viewer_access(f.share, token, "4821", f.t0)) << "locked: the right PIN is refused too";
  EXPECT_FALSE(check_viewer_access(f.share, token, "0002", f.t0));
  EXPECT_EQ(f.share->failed_pin_attempts.load(), 10u) << "a locked share counts nothing more";
  EXPECT_FALSE(build_viewer_status(*f.share, f.t0).enabled);
}

TEST(ViewerEvents, OnlyRowsPartialsTheClosingNoticeAndClearsReachViewers) {
  struct Case {
    const char* text;
    bool forwarded;
  };
  const Case cases[] = {
      {R"({"row":{"seq":1},"type":"row"})", true},
      {R"({"end_ms":1,"lang":"vi","type":"partial","utterance_id":3})", true},
      {R"({"type":"viewer_closed"})", true},
      {R"({"type":"session_cleared"})", true},
      {R"({"mic":0.1,"partner":0,"type":"signal"})", false},
      {R"({"running":true,"type":"status"})", false},
      {R"({"message":"x","type":"audio_error"})", false},
      {R"({"type": "row"})", false},           // not the compact pair
      {R"({"type":"rows"})", false},
      {R"({"row":{"raw":"\"type\":\"row\""},"type":"x"})", false},  // escaped quotes are not the pair
      {R"({"row":{"raw":"say \"type\":\"row\" here"},"type":"status"})", false},
      {R"(["type","row"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(viewer_forwards(c.text), c.forwarded);
  }
}

}  // namespace
}  // namespace corvana::viewer
