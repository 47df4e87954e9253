// The LAN share record held in the share slot (share_env.h) while a share exists, its constants and the bus text
// that announces its end.
//
// At most one share exists. It is made whole by the share switch and stored only then, so every reader
// of the slot sees either no share or a complete one. After it is stored nothing of it changes except
// `failed_pin_attempts` (only while the slot's mutex is held) and the taking of `shutdown_tx` when
// the share ends. A share is ended in one way on every road: while the slot's mutex is held it is
// taken out of the slot and close_viewer_session() is called on it; then it is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "viewer/share_env.h"

namespace corvana::viewer {

inline constexpr std::uint16_t kViewerPort = 8777;
// Wait after closing an old share before its replacement binds, so the old listener has let go.
inline constexpr std::chrono::milliseconds kPortReleaseWait{80};
inline constexpr std::chrono::seconds kViewerShareTtl{14'400};
// Counted wrong PINs at which a share refuses everyone (viewers get in while the count is at most 9).
inline constexpr std::uint32_t kMaxPinFailures = 10;
inline constexpr std::size_t kViewerTokenBytes = 16;

// The event-bus text of a share's end; viewers forward it to their phones, the main page ignores it.
inline constexpr std::string_view kViewerClosedEvent = R"({"type":"viewer_closed"})";

using ShutdownSender = rt::OneshotSender<std::monostate>;

struct ViewerSession {
  ViewerSession(std::optional<ShutdownSender> shutdown, rt::WatchSender<bool> closed)
      : shutdown_tx(std::move(shutdown)), closed_tx(std::move(closed)) {}

  // Firing (or dropping) it stops the share's LAN server; taken when the share ends.
  std::optional<ShutdownSender> shutdown_tx;
  std::string token;  // 32 lowercase hex characters: the share's identity, carried in the link
  std::string pin;    // four digits, 1000 to 9999
  std::string lan_ip;
  std::string url;            // "http://{lan_ip}:{port}/view?t={token}"
  std::string qr_svg;         // the code of url + "&pin=" + pin; empty when none could be made
  std::string firewall_hint;
  std::chrono::steady_clock::time_point expires_at{};
  // false while the share lives; true tells every open viewer socket of the share to close.
  rt::WatchSender<bool> closed_tx;
  // Wrong PINs presented with the right token over the share's whole life.
  std::atomic<std::uint32_t> failed_pin_attempts{0};
  std::uint16_t port = 0;  // where the LAN server actually listens
};

// 16 bytes of `random` as 32 lowercase hexadecimal characters.
[[nodiscard]] std::string new_viewer_token(const RandomSource& random);

// A PIN from 1000 to 9999, every value equally likely: a 32-bit draw x is scaled by 9000 with a
// 64-bit product, draws whose low half falls in the last 2^32 mod 9000 values are drawn again, and the
// high half plus 1000 is the PIN, written with four digits.
[[nodiscard]] std::string new_viewer_pin(const RandomSource& random);

// The link phones open: "http://{lan_ip}:{port}/view?t={token}".
[[nodiscard]] std::string viewer_share_url(std::string_view lan_ip, std::uint16_t port, std::string_view token);

// Tells the share's viewer sockets to close and stops its LAN server (each step works without
// listeners). The caller holds the slot's mutex and drops the record afterwards. Not thread-safe on
// its own: one caller per record, which the mutex gives.
void close_viewer_session(ViewerSession& share);

// Ends the share in `slot` (when there is one) and drops it, then publishes kViewerClosedEvent on the
// bus whether or not there was a share (nobody listening is fine). The switch-off and the expiry
// use it; the caller holds the slot's mutex.
void end_share_and_announce(std::shared_ptr<ViewerSession>& slot, const rt::BroadcastSender<std::string>& events);

}  // namespace corvana::viewer
