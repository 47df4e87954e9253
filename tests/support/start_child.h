// Starting a child process from test code that is not a coroutine.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace corvana::testing {

// spawn_child run to its end on the calling thread (which the child's death signal then follows).
inline boost::system::result<platform::ChildProcess, platform::SpawnError> start_child(platform::SpawnOptions options) {
  boost::asio::io_context io;
  std::optional<boost::system::result<platform::ChildProcess, platform::SpawnError>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await platform::spawn_child(std::move(options))); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Polls the child without the runtime until it has ended; every poll must be answered.
inline platform::ExitStatus wait_blocking(const platform::ChildProcess& child) {
  for (;;) {
    auto r = child.try_wait();
    EXPECT_TRUE(r.has_value());
    if (r && *r) return **r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvana::testing
