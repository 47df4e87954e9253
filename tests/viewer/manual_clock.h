// A share clock that moves only when the test moves it, so four hours pass in no time.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.h"
#include "viewer/share_env.h"

namespace corvana::testing {

class ManualClock final : public viewer::ShareClock {
 public:
  ManualClock() : watch_(rt::make_watch<time_point>(time_point{} + std::chrono::hours(1000)).first) {}

  time_point now() const override { return watch_.get(); }

  boost::asio::awaitable<void> sleep_until(time_point at) const override {
    auto seen = watch_.subscribe();
    while (seen.get() < at) {
      if (!co_await seen.changed()) co_return;
    }
  }

  // Moves the clock forward; every sleeper whose instant has come wakes.
  void advance(std::chrono::steady_clock::duration d) { watch_.send(watch_.get() + d); }

 private:
  rt::WatchSender<time_point> watch_;
};

}  // namespace corvana::testing
