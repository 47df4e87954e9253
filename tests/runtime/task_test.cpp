/*
 * Checks the helpers that start, limit and delay coroutines. Spawned tasks are judged by the text
 * they leave on stderr: one line for an escaped exception, nothing for a normal end or a
 * cancellation. Timed operations are judged by the optional they return, by what happens to the
 * abandoned operation, and by the strand it ran on. Many tests use a one-hour timer as a wait that
 * must be ended early, since the loop runs until it is out of work. The stress test has timed and
 * raced lock waits contend for one mutex.
 */
#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;
using namespace std::chrono_literals;

// Awaits once before throwing, so the exception leaves a coroutine that has already been
// suspended, not one in its first step.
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
    // Capturing starts before the spawn and is read after the loop has run dry, so it covers the
    // task's whole life.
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

asio::awaitable<void> wait_on_strand(asio::strand<asio::any_io_executor> strand, asio::steady_timer* t,
                                     bool* began_on_strand, bool* ended) {
  *began_on_strand = strand.running_in_this_thread();
  // The destructor also runs when the wait throws. A plain assignment after the co_await would be
  // skipped on cancellation, and ended would stay false.
  struct MarkEnd {
    bool* ended;
    ~MarkEnd() { *ended = true; }
  } mark{ended};
  co_await t->async_wait(asio::use_awaitable);
}

TEST(SpawnOnStrand, RunsOnThatStrandAndASignalOnItsSlotEndsItsWaitQuietly) {
  asio::io_context io;
  const asio::strand<asio::any_io_executor> strand(io.get_executor());
  asio::steady_timer t(io, 1h);
  asio::cancellation_signal cut;
  bool began_on_strand = false, ended = false;
  testing::internal::CaptureStderr();
  rt::spawn_on_strand(strand, wait_on_strand(strand, &t, &began_on_strand, &ended), "waiter", cut.slot());
  settle(io);
  EXPECT_TRUE(began_on_strand);
  EXPECT_FALSE(ended);
  // The signal is emitted from the strand the task runs on, because emitting must not overlap with
  // the task's own use of its cancellation slot.
  asio::post(strand, [&] { cut.emit(asio::cancellation_type::terminal); });
  finish(io);
  EXPECT_TRUE(ended);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The same strand is used again, this time without a slot, to show that a real failure is still
  // reported.
  testing::internal::CaptureStderr();
  rt::spawn_on_strand(strand, fails_with("device gone"), "capture loop");
  finish(io);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[task] capture loop: device gone\n");
}

asio::awaitable<void> timed(rt::OneshotReceiver<int> rx, std::chrono::steady_clock::duration limit,
                            std::optional<std::optional<int>>* out) {
  *out = co_await rt::with_timeout(rx.wait(), limit);
}

TEST(WithTimeout, ReturnsTheResultWhenTheOperationFinishesFirst) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<int>();
  // The value is there before the wait begins, so the operation wins at once. run returns when io
  // has no work left, so a one-hour timer left pending would hold the test up.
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
  // The outer optional tells whether the coroutine stored a result; the inner one is that result,
  // empty because held keeps the mutex locked past the 1 ms limit.
  std::optional<std::optional<rt::AsyncMutex::Guard>> out;
  run(io, [](rt::AsyncMutex* m, std::optional<std::optional<rt::AsyncMutex::Guard>>* out) -> asio::awaitable<void> {
    *out = co_await rt::with_timeout(m->lock(), 1ms);
  }(&m, &out));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  // Releasing the mutex would hand it to a waiter still in the queue, and the try_lock below would
  // then fail.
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
        // The co_return after the throw makes this lambda a coroutine, so the exception is raised
        // when op is awaited inside with_timeout, not by the call that creates it.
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

asio::awaitable<int> note_strand(asio::strand<asio::io_context::executor_type> s, bool* on_strand) {
  // Suspends first, so the check that follows sees the executor the operation is resumed on.
  co_await rt::sleep_for(0ms);
  *on_strand = s.running_in_this_thread();
  co_return 1;
}

TEST(WithTimeout, OperationOfACallerOnAStrandStaysOnThatStrand) {
  asio::io_context io;
  auto s = asio::make_strand(io);
  bool on_strand = false;
  // The strand and the pointer are passed as parameters, which are copied into the frame. Captures
  // would dangle: the lambda is a temporary that dies at the end of this statement, before finish
  // runs the coroutine.
  auto o = start(s, [](asio::strand<asio::io_context::executor_type> s, bool* on_strand) -> asio::awaitable<void> {
    auto op = note_strand(s, on_strand);
    auto r = co_await rt::with_timeout(std::move(op), 1h);
    EXPECT_TRUE(r.has_value());
  }(s, &on_strand));
  finish(io);
  EXPECT_TRUE(o->done);
  EXPECT_FALSE(o->error);
  EXPECT_TRUE(on_strand);
}

// One mutex and the counters around it. With exclusion kept, inside moves between 0 and 1 and
// violations stays at 0.
struct Contended {
  rt::AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> finished{0};
};

// Started on the io_context itself, not on a strand: with_timeout must still be safe.
asio::awaitable<void> lock_with_timeouts(Contended* c, int rounds, int seed) {
  for (int i = 0; i < rounds; ++i) {
    // The limit runs from 0 to 39 microseconds, so some waits time out while others get the lock.
    // For i = 3 and seed = 4 it is 21 + 4 = 25.
    auto g = co_await rt::with_timeout(c->m.lock(), std::chrono::microseconds((i * 7 + seed) % 40));
    if (!g) continue;
    // fetch_add returns the count before this holder, so anything but 0 means that somebody else
    // is inside.
    if (c->inside.fetch_add(1) != 0) ++c->violations;
    co_await yield();
    // Leaves the count before g is destroyed at the end of the round; the other way round, the
    // next holder could be taken for a violation.
    c->inside.fetch_sub(1);
  }
  ++c->finished;
}

// Races with `||` directly: rt::spawn puts the task on a strand, which makes that safe.
asio::awaitable<void> lock_with_races(Contended* c, int rounds, int seed) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    asio::steady_timer t(ex, std::chrono::microseconds((i * 5 + seed) % 40));
    auto r = co_await (c->m.lock() || t.async_wait(asio::use_awaitable));
    // The timer won and r holds no guard. Otherwise the guard stays inside r and keeps the mutex
    // locked until the round ends.
    if (r.index() == 1) continue;
    if (c->inside.fetch_add(1) != 0) ++c->violations;
    co_await yield();
    c->inside.fetch_sub(1);
  }
  ++c->finished;
}

TEST(WithTimeout, StressOnFourThreadsWithoutStrands) {
  asio::io_context io(4);
  Contended c;
  for (int i = 0; i < 8; ++i) start(io, lock_with_timeouts(&c, 200, i));
  for (int i = 0; i < 8; ++i) rt::spawn(io.get_executor(), lock_with_races(&c, 200, i), "race");
  run_on_threads(io, 4);
  // A coroutine counts itself after its last round, so 8 + 8 = 16 also shows that none hung or
  // ended early with an exception.
  EXPECT_EQ(c.finished, 16);
  EXPECT_EQ(c.violations, 0);
  // The mutex must be free once all waits are over; a guard lost in a timeout or a race would keep
  // it locked.
  EXPECT_TRUE(c.m.try_lock());
}

TEST(SleepFor, CanBeCancelled) {
  asio::io_context io;
  asio::cancellation_signal sig;
  // Spawns the sleep itself, so its operation_aborted error reaches the Outcome directly. Without
  // the signal, finish would run for an hour.
  auto o = start(io, rt::sleep_for(1h), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  finish(io);
  EXPECT_TRUE(o->aborted());
}

}  // namespace
}  // namespace corvana
