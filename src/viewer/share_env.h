// What a LAN share takes from its surroundings: the clock its expiry runs on and the random source of
// its token and PIN. The program uses the steady clock and the system's generator; tests put in a clock
// they move by hand and fixed bytes, so four hours pass in no time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace corvana::viewer {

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

struct ShareEnv {
  std::shared_ptr<const ShareClock> clock;
  RandomSource random;
};

// The steady clock and the system's generator.
[[nodiscard]] ShareEnv default_share_env();

}  // namespace corvana::viewer
