/*
 * Checks a gate that lets one holder through at a time and has two kinds of waiters: those that
 * must run, and those that are asked through a callback whether they are still wanted. The waiter
 * coroutines append their fate to a shared Log and park the permit there, so the gate stays shut
 * until pass_on drops it. Each step is followed by settle, which makes the order of events exact
 * on one thread. The stress test gives up that order and checks exclusion with atomic counters
 * instead.
 */
#include "runtime/priority_gate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// What happened to each waiter, in the order it happened: "M1" a must-do waiter served, "W2" a
// wanted-only waiter served, "w2" one turned away. A served waiter holds the gate until `hold` is
// reset: the test opens it again by hand.
struct Log {
  std::vector<std::string> events;
  std::optional<rt::PriorityGate::Permit> hold;
};

asio::awaitable<void> must_do(rt::PriorityGate* g, Log* log, int id) {
  // A cancelled acquire throws here, so such a waiter leaves no event in the log.
  auto p = co_await g->acquire();
  log->events.push_back("M" + std::to_string(id));
  log->hold.emplace(std::move(p));
}

asio::awaitable<void> wanted_only(rt::PriorityGate* g, Log* log, int id, std::shared_ptr<std::atomic<bool>> wanted) {
  // Captures the flag itself, not its value, so a store made while the waiter is queued shows when
  // the gate asks.
  std::function<bool()> test = [wanted] { return wanted->load(); };
  auto p = co_await g->acquire_if_wanted(std::move(test));
  log->events.push_back((p ? "W" : "w") + std::to_string(id));
  if (p) log->hold.emplace(std::move(*p));
}

std::shared_ptr<std::atomic<bool>> flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

// Opens the gate (drops the held permit) and lets whoever it went to run.
void pass_on(asio::io_context& io, Log& log) {
  log.hold.reset();
  settle(io);
}

TEST(PriorityGate, MustDoWaitersGoFirstAndTurnQueuedWantedOnlyWaitersAway) {
  asio::io_context io;
  rt::PriorityGate g;
  Log log;
  start(io, must_do(&g, &log, 1));  // takes the open gate
  settle(io);
  start(io, wanted_only(&g, &log, 2, flag(true)));
  start(io, wanted_only(&g, &log, 3, flag(true)));
  settle(io);
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1"})) << "wanted-only waiters wait while the gate is held";
  start(io, must_do(&g, &log, 4));
  settle(io);
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1", "w2", "w3"})) << "a must-do arrival turns them away";
  start(io, wanted_only(&g, &log, 5, flag(true)));
  settle(io);
  EXPECT_EQ(log.events.back(), "w5") << "arriving behind a queued must-do waiter";
  start(io, must_do(&g, &log, 6));
  settle(io);
  // The first opening serves waiter 4 and the second waiter 6, in arrival order. The third, below,
  // finds nobody queued and leaves the gate open.
  pass_on(io, log);
  pass_on(io, log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1", "w2", "w3", "w5", "M4", "M6"}));
  pass_on(io, log);
  EXPECT_TRUE(g.open());
}

TEST(PriorityGate, WantedOnlyWaitersAreAskedWhenTheirTurnComes) {
  asio::io_context io;
  rt::PriorityGate g;
  Log log;
  start(io, must_do(&g, &log, 1));
  settle(io);
  auto second = flag(true);
  auto third = flag(true);
  start(io, wanted_only(&g, &log, 2, second));
  start(io, wanted_only(&g, &log, 3, third));
  settle(io);
  second->store(false);  // out of date while it waited
  // One opening settles two waiters: 2 is asked, says no and is turned away, and the gate goes on
  // to 3 without another release.
  pass_on(io, log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1", "w2", "W3"}));
  pass_on(io, log);
  EXPECT_TRUE(g.open());

  // An open gate still asks: work that is no longer wanted is not started.
  start(io, wanted_only(&g, &log, 4, flag(false)));
  settle(io);
  EXPECT_EQ(log.events.back(), "w4");
  EXPECT_TRUE(g.open());
  start(io, wanted_only(&g, &log, 5, flag(true)));
  settle(io);
  EXPECT_EQ(log.events.back(), "W5");
  EXPECT_FALSE(g.open());
  pass_on(io, log);
  EXPECT_TRUE(g.open());
}

TEST(PriorityGate, CancelledWaitsOfEitherKindLeaveTheGateUsable) {
  asio::io_context io;
  rt::PriorityGate g;
  Log log;
  start(io, must_do(&g, &log, 1));
  settle(io);
  asio::cancellation_signal cancel_must, cancel_wanted;
  auto wanted = start(io, wanted_only(&g, &log, 2, flag(true)), cancel_wanted);
  settle(io);
  cancel_wanted.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(wanted->aborted());
  auto must = start(io, must_do(&g, &log, 3), cancel_must);
  settle(io);
  cancel_must.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(must->aborted());
  // This waiter also proves that cancelled waiter 3 is forgotten: were a must-do waiter still
  // counted as queued, 4 would be turned away and logged as "w4".
  start(io, wanted_only(&g, &log, 4, flag(true)));
  settle(io);
  pass_on(io, log);
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1", "W4"}));
  pass_on(io, log);
  EXPECT_TRUE(g.open());
}

TEST(PriorityGate, DestroyedIoContextGivesBackAPermitAlreadyHandedOver) {
  // The gate, the permit and the log are declared outside the block because destroying io destroys
  // coroutines that still point to them.
  rt::PriorityGate g;
  std::optional<rt::PriorityGate::Permit> held;
  Log log;
  {
    asio::io_context io;
    start(io, must_do(&g, &log, 1));
    settle(io);
    // Takes the permit out of the log so that it can be dropped without pass_on, whose settle
    // would let waiter 2 run.
    held = std::move(log.hold);
    start(io, must_do(&g, &log, 2));
    start(io, wanted_only(&g, &log, 3, flag(true)));
    settle(io);
    held.reset();  // handed to waiter 2 on `io`, whose handler never runs
  }
  // No "M2" appears: waiter 2 was given the permit but its coroutine was not resumed. The open
  // gate below shows that the permit came back.
  EXPECT_EQ(log.events, (std::vector<std::string>{"M1", "w3"}));
  EXPECT_TRUE(g.open());
}

TEST(PriorityGate, StressOnFourThreadsNeverLetsTwoThrough) {
  asio::io_context io;
  rt::PriorityGate g;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  // The coroutines reach the counters and the gate through this lambda's captures, so the lambda
  // must stay alive until run_on_threads returns.
  auto work = [&](bool must) -> asio::awaitable<void> {
    std::optional<rt::PriorityGate::Permit> p;
    if (must) {
      p.emplace(co_await g.acquire());
    } else {
      std::function<bool()> always = [] { return true; };
      p = co_await g.acquire_if_wanted(std::move(always));
    }
    if (!p) co_return;
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now unless another thread has already stored something as high; a failed
    // exchange reloads seen. A second holder would make now 2 and leave most at 2.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Gives up the thread while holding the permit, so that the other coroutines get a chance to
    // break in. The count drops before p is destroyed at the end of the frame, otherwise the next
    // holder could be counted together with this one.
    co_await yield();
    --inside;
    ++served;
  };
  int must_count = 0;
  for (int i = 0; i < 400; ++i) {
    const bool must = i % 3 == 0;
    must_count += must;
    start(asio::make_strand(io), work(must));
  }
  run_on_threads(io, 4);
  EXPECT_EQ(most.load(), 1);
  // Wanted-only waiters may be turned away, so just the must-do ones are sure to be served: 134 of
  // the 400, for i = 0, 3, ... 399.
  EXPECT_GE(served.load(), must_count);
  EXPECT_TRUE(g.open());
}

}  // namespace
}  // namespace corvana
