// Helpers shared by the tests of the async primitives.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

namespace corvana::rt_test {

namespace asio = boost::asio;

// How a spawned coroutine ended.
struct Outcome {
  bool done = false;
  std::exception_ptr error;

  // True when it ended with operation_aborted.
  [[nodiscard]] bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Spawns `a` on `ex` (an io_context or an executor); the outcome is recorded in the returned object.
// Coroutines that race operations with `||` on a multi-threaded io_context need a strand:
// cancellation signals are not thread-safe.
template <class ExecutionContextOrExecutor>
std::shared_ptr<Outcome> start(ExecutionContextOrExecutor&& ex, asio::awaitable<void> a) {
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(ex, std::move(a), [out](std::exception_ptr e) {
    out->done = true;
    out->error = e;
  });
  return out;
}

// Spawns `a` on `io` with its cancellation slot bound to `sig`.
inline std::shared_ptr<Outcome> start(asio::io_context& io, asio::awaitable<void> a,
                                      asio::cancellation_signal& sig) {
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(a), asio::bind_cancellation_slot(sig.slot(), [out](std::exception_ptr e) {
                   out->done = true;
                   out->error = e;
                 }));
  return out;
}

// Runs `a` on `io` until `io` runs out of work; rethrows what escaped the coroutine.
inline void run(asio::io_context& io, asio::awaitable<void> a) {
  io.restart();
  auto out = start(io, std::move(a));
  io.run();
  ASSERT_TRUE(out->done);
  if (out->error) std::rethrow_exception(out->error);
}

// Runs `io` until it runs out of work (also after an earlier run or poll stopped it).
inline void finish(asio::io_context& io) {
  io.restart();
  io.run();
}

// Runs ready handlers until nothing is left to run right now (single-threaded steps).
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` on `threads` threads until it runs out of work.
inline void run_on_threads(asio::io_context& io, int threads) {
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
}

// Sets a flag when destroyed: tells whether a coroutine frame was destroyed.
struct FrameProbe {
  explicit FrameProbe(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  FrameProbe(const FrameProbe&) = delete;
  ~FrameProbe() { *flag_ = true; }
  std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::shared_ptr<std::atomic<bool>> new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Lets other handlers on the executor run.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace corvana::rt_test
