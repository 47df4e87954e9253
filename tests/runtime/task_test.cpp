#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;
using namespace std::chrono_literals;

asio::awaitable<void> fails_with(std::string text) {
  co_await rt::sleep_for(0ms);
  throw std::runtime_error(text);
}

asio::awaitable<void> ends_quietly() { co_return; }

struct SpawnCase {
  const char* name;
  bool fails;
  std::string want;  // stderr, byte for byte
};

TEST(Spawn, EscapingExceptionBecomesOneErrorLine) {
  const SpawnCase cases[] = {
      {"failure", true, "[task] capture loop: device gone\n"},
      {"success", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::internal::CaptureStderr();
    rt::spawn(io.get_executor(), c.fails ? fails_with("device gone") : ends_quietly(), "capture loop");
    io.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
  }
}

asio::awaitable<void> wait_on(asio::steady_timer* t) { co_await t->async_wait(asio::use_awaitable); }

TEST(Spawn, CancelledTaskExitsQuietly) {
  asio::io_context io;
  asio::steady_timer t(io, 1h);
  testing::internal::CaptureStderr();
  rt::spawn(io.get_executor(), wait_on(&t), "waiter");
  settle(io);
  t.cancel();  // the wait ends with operation_aborted
  finish(io);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

asio::awaitable<void> timed(rt::OneshotReceiver<int> rx, std::chrono::steady_clock::duration limit,
                            std::optional<std::optional<int>>* out) {
  *out = co_await rt::with_timeout(rx.wait(), limit);
}

TEST(WithTimeout, ReturnsTheResultWhenTheOperationFinishesFirst) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<int>();
  tx.send(4);
  std::optional<std::optional<int>> out;
  run(io, timed(std::move(rx), 1h, &out));
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, 4);
}

TEST(WithTimeout, GivesNothingWhenTheTimeRunsOutAndCancelsTheOperation) {
  asio::io_context io;
  rt::AsyncMutex m;
  auto held = m.try_lock();
  std::optional<std::optional<rt::AsyncMutex::Guard>> out;
  run(io, [](rt::AsyncMutex* m, std::optional<std::optional<rt::AsyncMutex::Guard>>* out) -> asio::awaitable<void> {
    *out = co_await rt::with_timeout(m->lock(), 1ms);
  }(&m, &out));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  held.reset();
  EXPECT_TRUE(m.try_lock()) << "the abandoned lock wait left the queue";
}

TEST(WithTimeout, FailureOfTheOperationPassesThroughAtOnce) {
  asio::io_context io;
  std::string caught;
  run(io, [](std::string* caught) -> asio::awaitable<void> {
    try {
      // A one-hour limit: waiting it out would hang the test.
      auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("engine down");
        co_return 0;
      };
      auto op = failing();
      (void)co_await rt::with_timeout(std::move(op), 1h);
    } catch (const std::runtime_error& e) {
      *caught = e.what();
    }
  }(&caught));
  EXPECT_EQ(caught, "engine down");
}

TEST(SleepFor, CanBeCancelled) {
  asio::io_context io;
  asio::cancellation_signal sig;
  auto o = start(io, rt::sleep_for(1h), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  finish(io);
  EXPECT_TRUE(o->aborted());
}

}  // namespace
}  // namespace corvana
