#include "viewer/share_env.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/random.h"

namespace corvana::viewer {
namespace {

class SteadyShareClock final : public ShareClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  boost::asio::awaitable<void> sleep_until(time_point at) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const ShareClock> steady_share_clock() {
  static const auto clock = std::make_shared<const SteadyShareClock>();
  return clock;
}

server::ServerLimits lan_server_limits() {
  using namespace std::chrono_literals;
  server::ServerLimits limits;
  limits.idle_timeout = 10s;
  limits.header_timeout = 10s;
  limits.body_timeout = 10s;
  limits.write_timeout = 30s;
  limits.max_connections = 512;
  // A phone holds two or three (the page, its requests, the viewer socket); a reload or a second tab
  // may briefly hold as many again.
  limits.max_connections_per_peer = 8;
  limits.header_limit = 8 * 1024;
  limits.drain_limit = 64 * 1024;
  return limits;
}

ShareEnv default_share_env() {
  return ShareEnv{steady_share_clock(), [](std::span<unsigned char> out) { rt::random_bytes(out); },
                  lan_server_limits(), std::make_shared<ShareSlot>(), {}};
}

}  // namespace corvana::viewer
