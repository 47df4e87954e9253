/*
 * Exercises rt::AsyncMutex through Boost.Asio coroutines: arrival order, cancellation, races
 * against a timer or a oneshot, loss of the io_context or the mutex under a parked waiter, and
 * exclusion across threads. The usual pattern takes the lock with try_lock, starts coroutines that
 * park in lock(), settles the context to fix their place in the queue, then drops the held guard
 * and checks who got in. Many cases end with a try_lock that must succeed, which shows that no
 * abandoned wait kept the lock. That guard is a temporary, so the check gives the lock back at
 * once.
 */
#include "runtime/async_mutex.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// Locks, records `id`, then holds the lock until the oneshot fires (or at once without one).
asio::awaitable<void> lock_and_record(rt::AsyncMutex* m, std::vector<int>* order, int id) {
  // The guard lives in the coroutine frame, so the lock is given back when the body returns, right
  // after the push.
  auto g = co_await m->lock();
  order->push_back(id);
}

asio::awaitable<void> lock_and_hold(rt::AsyncMutex* m, std::shared_ptr<std::atomic<bool>> probe,
                                    std::shared_ptr<int> got) {
  // Built before the wait, so the probe reports the end of the frame even if the coroutine is
  // destroyed while parked and `got` stays unchanged.
  FrameProbe p(std::move(probe));
  auto g = co_await m->lock();
  ++*got;
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  rt::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    start(io, lock_and_record(&m, &order, i));
    settle(io);  // parks waiter i before waiter i+1 arrives
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock()) << "try_lock must not overtake queued waiters";
  held.reset();
  finish(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GuardUnlocksWhenDestroyedAndMoves) {
  rt::AsyncMutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    // Ownership moves out of the guard inside the optional. Resetting that optional then destroys
    // an empty guard, which must not unlock.
    auto moved = std::move(*g);
    g.reset();
    EXPECT_FALSE(m.try_lock()) << "the moved-to guard still holds the lock";
  }
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, MutexOfValueGivesAccessThroughGuard) {
  asio::io_context io;
  // The arguments reach the vector as (count, value), giving three elements of 7; a braced list
  // {3, 7} would give two elements.
  rt::Mutex<std::vector<int>> m(3, 7);
  run(io, [](rt::Mutex<std::vector<int>>* m) -> asio::awaitable<void> {
    auto g = co_await m->lock();
    EXPECT_EQ(g->size(), 3u);
    (*g)[0] = 1;
  }(&m));
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((**g)[0], 1);
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueueAndTheMutexUsable) {
  asio::io_context io;
  rt::AsyncMutex m;
  auto held = m.try_lock();
  asio::cancellation_signal sig;
  std::vector<int> order;
  auto a = start(io, lock_and_record(&m, &order, 1), sig);
  settle(io);
  auto b = start(io, lock_and_record(&m, &order, 2));
  settle(io);
  // Waiter 1 is at the head of the queue here, with waiter 2 behind it. The later unlock must skip
  // the cancelled entry and reach waiter 2.
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(a->done);
  EXPECT_TRUE(a->aborted());
  held.reset();
  finish(io);
  EXPECT_TRUE(b->done);
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_TRUE(m.try_lock());
}

asio::awaitable<void> lock_or_timeout(rt::AsyncMutex* m, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  // `||` cancels the slower branch and resumes once both have finished. Index 0 means the lock
  // won, 1 the timer. A won guard sits inside `r` and is released when the coroutine ends.
  auto r = co_await (m->lock() || t.async_wait(asio::use_awaitable));
  *winner = static_cast<int>(r.index());
}

TEST(AsyncMutex, LosesARaceAgainstATimerThenLocksAgain) {
  asio::io_context io;
  rt::AsyncMutex m;
  auto held = m.try_lock();
  int winner = -1;
  start(io, lock_or_timeout(&m, &winner));
  finish(io);
  EXPECT_EQ(winner, 1);
  held.reset();
  winner = -1;
  start(io, lock_or_timeout(&m, &winner));
  finish(io);
  EXPECT_EQ(winner, 0);
  EXPECT_TRUE(m.try_lock());
}

// Waits for the lock or the oneshot, whichever completes first.
asio::awaitable<void> lock_or_signal(rt::AsyncMutex* m, rt::OneshotReceiver<int> rx, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (m->lock() || rx.wait());
  *winner = static_cast<int>(r.index());
}

// Both completions are triggered on the test thread while `io` is not running, so the lock can be
// granted to a wait whose race is already decided. The guard from that grant is thrown away, and
// its destructor has to pass the lock on to waiter 2.
TEST(AsyncMutex, LockHandedToAnAbandonedWaitPassesOn) {
  asio::io_context io;
  rt::AsyncMutex m;
  auto held = m.try_lock();
  auto [tx, rx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, lock_or_signal(&m, std::move(rx), &winner));
  settle(io);
  std::vector<int> order;
  auto b = start(io, lock_and_record(&m, &order, 2));
  settle(io);
  // The other branch completes first, then the unlock hands the lock to the losing branch.
  tx.send(1);
  held.reset();
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_TRUE(b->done);
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestroyedIoContextDestroysTheParkedCoroutine) {
  rt::AsyncMutex m;
  auto held = m.try_lock();
  auto probe = new_flag();
  auto got = std::make_shared<int>(0);
  asio::io_context other;
  auto later = start(other, lock_and_hold(&m, new_flag(), got));
  {
    asio::io_context io;
    start(io, lock_and_hold(&m, probe, got));
    settle(io);
    // `later` queues behind the waiter on the doomed context.
    settle(other);
    EXPECT_FALSE(*probe);
  }
  EXPECT_TRUE(*probe);
  // The waiter that stood first in the queue is gone with its context, so this unlock has to reach
  // `later`.
  held.reset();
  finish(other);
  EXPECT_TRUE(later->done);
  EXPECT_EQ(*got, 1);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestroyedIoContextReleasesALockAlreadyHandedOver) {
  rt::AsyncMutex m;
  auto held = m.try_lock();
  auto got = std::make_shared<int>(0);
  asio::io_context other;
  std::shared_ptr<Outcome> later;
  {
    asio::io_context io;
    auto probe = new_flag();
    start(io, lock_and_hold(&m, probe, got));
    settle(io);
    later = start(other, lock_and_hold(&m, new_flag(), got));
    settle(other);
    held.reset();  // the lock goes to the waiter on `io`, whose handler is queued but never runs
  }
  finish(other);
  EXPECT_TRUE(later->done);
  // One increment, from `later`: the first coroutine was granted the lock but its frame was
  // destroyed before it could resume.
  EXPECT_EQ(*got, 1);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, MutexOutlivedByItsIoContextStaysUsable) {
  rt::AsyncMutex m;
  auto held = m.try_lock();
  // Each pass leaves a parked wait behind when its context dies, while `held` keeps the mutex
  // locked. The final unlock must not be spent on one of these dead waits.
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    start(io, lock_and_hold(&m, new_flag(), std::make_shared<int>(0)));
    settle(io);
  }
  held.reset();
  asio::io_context io;
  auto got = std::make_shared<int>(0);
  start(io, lock_and_hold(&m, new_flag(), got));
  finish(io);
  EXPECT_EQ(*got, 1);
}

// Races the unlock against the destruction of the waiter's context. If destruction wins, the wait
// leaves the queue; if the unlock wins, the lock sits in a handler that is destroyed unrun. Both
// ways the mutex must end up free. The checks follow the join because the unlock may still be
// running when io.reset() returns.
TEST(AsyncMutex, IoContextDestroyedWhileAnotherThreadHandsItTheLock) {
  rt::AsyncMutex m;
  for (int round = 0; round < 200; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto io = std::make_unique<asio::io_context>();
    auto probe = new_flag();
    start(*io, lock_and_hold(&m, probe, std::make_shared<int>(0)));
    settle(*io);
    std::thread releaser([&held] { held.reset(); });
    io.reset();
    releaser.join();
    EXPECT_TRUE(*probe);
    ASSERT_TRUE(m.try_lock()) << "round " << round;
  }
}

TEST(AsyncMutex, DestroyingTheMutexAbortsItsWaiters) {
  asio::io_context io;
  auto m = std::make_unique<rt::AsyncMutex>();
  auto held = m->try_lock();
  std::vector<int> order;
  auto waiter = start(io, lock_and_record(m.get(), &order, 1));
  settle(io);
  m.reset();
  finish(io);
  EXPECT_TRUE(waiter->aborted());
  held.reset();  // a guard may outlive its mutex
  EXPECT_TRUE(order.empty());
}

struct Shared {
  rt::AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  long counter = 0;  // guarded by m
  std::atomic<long> timeouts{0};
};

// Rotates through three ways to lock, chosen by i + seed: divisible by 3 races a timer, otherwise
// divisible by 5 uses try_lock, the rest wait plainly. With seed 0, round 3 races a 21 microsecond
// timer, round 5 tries once, and round 15 is timed because the first test wins.
asio::awaitable<void> hammer(Shared* s, int rounds, int seed) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    std::optional<rt::AsyncMutex::Guard> g;
    if ((i + seed) % 3 == 0) {
      asio::steady_timer t(ex, std::chrono::microseconds((i * 7 + seed) % 50));
      auto r = co_await (s->m.lock() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++s->timeouts;
        continue;
      }
      // `r` dies at the end of this block, so the guard must move to `g` to keep the lock for the
      // critical section.
      g.emplace(std::move(std::get<0>(r)));
    } else if ((i + seed) % 5 == 0) {
      g = s->m.try_lock();
      if (!g) continue;
    } else {
      g.emplace(co_await s->m.lock());
    }
    // `inside` is atomic so that a broken lock shows up as a counted violation; `counter` is a
    // plain long that relies on the lock itself.
    if (s->inside.fetch_add(1) != 0) ++s->violations;
    ++s->counter;
    // Suspends with the lock held, so other coroutines get to run into it.
    if (i % 4 == 0) co_await yield();
    // Must come before `g` is destroyed at the end of the round, or the next owner could see a
    // stale 1.
    s->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, StressOnFourThreadsKeepsExclusion) {
  asio::io_context io(4);
  Shared s;
  std::vector<std::shared_ptr<Outcome>> outs;
  // A strand per coroutine keeps its own lock and timer branches from running at the same time,
  // while different coroutines still run in parallel.
  for (int i = 0; i < 16; ++i) outs.push_back(start(asio::make_strand(io), hammer(&s, 400, i)));
  run_on_threads(io, 4);
  for (auto& o : outs) {
    EXPECT_TRUE(o->done);
    EXPECT_FALSE(o->error);
  }
  EXPECT_EQ(s.violations, 0);
  EXPECT_GT(s.counter, 0);
  // An upper bound, since rounds where try_lock fails add to neither number.
  EXPECT_LE(s.counter + s.timeouts, 16 * 400);
  EXPECT_TRUE(s.m.try_lock());
}

}  // namespace
}  // namespace corvana
