// What a LAN share takes from its surroundings: the clock its expiry runs on, the random source of its
// token and PIN, what its LAN server allows a client, and the slot the one share lives in. The program uses the steady clock, the
// system's generator and lan_server_limits(); tests put in a clock they move by hand, fixed bytes and
// shorter deadlines, so four hours pass in no time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/embedded_files.h"
#include "http/http_server.h"
#include "runtime/async_mutex.h"

namespace corvana::viewer {

struct ViewerSession;

// The one LAN share of the program, null while none exists (see viewer_session.h for who may change
// what under its lock). Every route and task of the share holds the same slot.
using ShareSlot = rt::Mutex<std::shared_ptr<ViewerSession>>;

class ShareClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ShareClock() = default;

  // Monotonic now. Thread-safe.
  [[nodiscard]] virtual time_point now() const = 0;
  // Completes once now() has reached `at` (at once when it has). Supports per-operation cancellation
  // (throws operation_aborted), so it can lose a `||` race. Any coroutine, any thread.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(time_point at) const = 0;
};

// The steady clock with Asio timers.
[[nodiscard]] std::shared_ptr<const ShareClock> steady_share_clock();

// Fills the span with cryptographically strong random bytes. Must be callable from any thread.
using RandomSource = std::function<void(std::span<unsigned char>)>;

// The LAN server's limits. Any device on the network can reach it, and its real clients (phones showing
// one page and one socket) send short requests at once, so its deadlines are shorter and its header
// limit smaller than the loopback server's: idle, header and body 10 s, each reply 30 s (also the
// time a viewer socket's frame may take), 512 connections and 8 from one address (so no one device
// can fill the table), an 8 KiB header, 64 KiB read of an unwanted body.
[[nodiscard]] server::ServerLimits lan_server_limits();

struct ShareEnv {
  std::shared_ptr<const ShareClock> clock;
  RandomSource random;
  server::ServerLimits lan_limits = lan_server_limits();
  std::shared_ptr<ShareSlot> slot = std::make_shared<ShareSlot>();
  server::AssetLookup assets;  // the viewer page and the style sheet; the loopback router fills it in
};

// The steady clock, the system's generator, lan_server_limits() and an empty slot; no page files.
[[nodiscard]] ShareEnv default_share_env();

}  // namespace corvana::viewer
