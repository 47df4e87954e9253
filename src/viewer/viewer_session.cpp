/*
 * Makes a share's token, PIN and link, and carries out its end. Both generators draw only from the
 * source passed in, so fixed bytes give fixed results. Ending empties the slot, signals the viewer
 * sockets, stops the server and publishes the event last, all while the caller holds the slot's
 * mutex.
 */
#include "viewer/viewer_session.h"

#include <array>
#include <cstdio>

#include "runtime/random.h"

namespace corvana::viewer {

std::string new_viewer_token(const RandomSource& random) {
  std::array<unsigned char, kViewerTokenBytes> bytes{};
  random(bytes);
  return rt::lower_hex(bytes);
}

std::string new_viewer_pin(const RandomSource& random) {
  constexpr std::uint64_t kRange = 9000;
  // 2^32 - (2^32 mod 9000): low halves at or above it would make the first values more likely.
  constexpr std::uint32_t kRejectFrom = 0xFFFFEB50u;
  for (;;) {
    std::array<unsigned char, 4> raw{};
    random(raw);
    const std::uint32_t x = static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
                            static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
    // For x = 0x80000000 the high half is 4500 and the low half 0, so the draw is kept and the PIN
    // is 5500.
    const std::uint64_t m = static_cast<std::uint64_t>(x) * kRange;
    if (static_cast<std::uint32_t>(m) >= kRejectFrom) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(1000 + (m >> 32)));
    return text;
  }
}

std::string viewer_share_url(std::string_view lan_ip, std::uint16_t port, std::string_view token) {
  std::string url = "http://";
  url.append(lan_ip).append(":").append(std::to_string(port)).append("/view?t=").append(token);
  return url;
}

void close_viewer_session(ViewerSession& share) {
  share.closed_tx.send(true);
  if (share.shutdown_tx) {
    // The field is emptied before the send, so a repeated call finds no sender and only sends the
    // closed signal again.
    auto shutdown = std::move(*share.shutdown_tx);
    share.shutdown_tx.reset();
    shutdown.send(std::monostate{});  // a server already gone is fine
  }
}

void end_share_and_announce(std::shared_ptr<ViewerSession>& slot, const rt::BroadcastSender<std::string>& events) {
  if (auto share = std::move(slot)) close_viewer_session(*share);
  slot.reset();
  events.send(std::string(kViewerClosedEvent));  // no page or viewer listening is fine
}

}  // namespace corvana::viewer
