/*
 * Checks that a counting semaphore hands out permits in arrival order and gets each one back,
 * however the wait for it ends. The tests take the permit with try_acquire, park coroutines in
 * acquire, then release it with held.reset() and see where it went. Waits are ended by
 * cancellation, by losing a race, or by destroying their io_context, and available() at the end
 * shows whether a permit leaked. The stress test mixes plain and timed acquires on four threads
 * and records the highest number of holders.
 */
#include "runtime/semaphore.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// The permit lives in the frame, so it goes back when the coroutine ends and can pass to the next
// waiter.
asio::awaitable<void> acquire_and_record(rt::Semaphore* s, std::vector<int>* order, int id) {
  auto p = co_await s->acquire();
  order->push_back(id);
}

// Moves the permit out to kept, so it outlives the coroutine; the probe reports when the frame is
// destroyed.
asio::awaitable<void> acquire_and_keep(rt::Semaphore* s, std::vector<rt::Semaphore::Permit>* kept,
                                       std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  kept->push_back(co_await s->acquire());
}

TEST(Semaphore, CountsPermitsAndGivesThemBack) {
  rt::Semaphore s(2);
  EXPECT_EQ(s.available(), 2u);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.available(), 0u);
  EXPECT_FALSE(s.try_acquire());
  auto moved = std::move(*a);
  // Destroys the moved-from permit. The count must stay at 0 here and rise to 1 when moved's
  // permit is dropped.
  a.reset();
  EXPECT_EQ(s.available(), 0u) << "a moved-from permit gives nothing back";
  { auto gone = std::move(moved); }
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  rt::Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    start(io, acquire_and_record(&s, &order, i));
    // Settling after each start parks waiter i before waiter i + 1 exists, which fixes the arrival
    // order.
    settle(io);
  }
  EXPECT_FALSE(s.try_acquire()) << "try_acquire must not overtake queued waiters";
  // A single release serves all five: each coroutine records its id, ends and passes the same
  // permit on.
  held.reset();
  finish(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, CancelledWaitLeavesTheQueueAndTheSemaphoreUsable) {
  asio::io_context io;
  rt::Semaphore s(1);
  auto held = s.try_acquire();
  asio::cancellation_signal sig;
  std::vector<int> order;
  auto a = start(io, acquire_and_record(&s, &order, 1), sig);
  settle(io);
  auto b = start(io, acquire_and_record(&s, &order, 2));
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(a->aborted());
  held.reset();
  finish(io);
  EXPECT_TRUE(b->done);
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_EQ(s.available(), 1u);
}

asio::awaitable<void> acquire_or_signal(rt::Semaphore* s, rt::OneshotReceiver<int> rx, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (s->acquire() || rx.wait());
  *winner = static_cast<int>(r.index());
}

TEST(Semaphore, PermitHandedToAnAbandonedWaitGoesBack) {
  asio::io_context io;
  rt::Semaphore s(1);
  auto held = s.try_acquire();
  auto [tx, rx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, acquire_or_signal(&s, std::move(rx), &winner));
  settle(io);
  // The signal is sent before the permit is released and no handler runs in between, so both
  // branches have their result on the way when finish starts, with the signal first.
  tx.send(1);
  held.reset();  // handed to the waiter whose other branch has already won
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, DestroyedIoContextDestroysTheParkedCoroutine) {
  rt::Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<rt::Semaphore::Permit> kept;
  auto probe = new_flag();
  asio::io_context other;
  {
    asio::io_context io;
    start(io, acquire_and_keep(&s, &kept, probe));
    settle(io);
  }
  EXPECT_TRUE(*probe);
  // Queues on a second context behind the destroyed waiter. If that waiter were still in the
  // queue, the release below could go to it and later would not finish.
  auto later = start(other, acquire_and_keep(&s, &kept, new_flag()));
  settle(other);
  held.reset();
  finish(other);
  EXPECT_TRUE(later->done);
  EXPECT_EQ(kept.size(), 1u);
  kept.clear();
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, DestroyedIoContextGivesBackAPermitAlreadyHandedOver) {
  rt::Semaphore s(1);
  auto held = s.try_acquire();
  std::vector<rt::Semaphore::Permit> kept;
  {
    asio::io_context io;
    start(io, acquire_and_keep(&s, &kept, new_flag()));
    settle(io);
    held.reset();  // handed to the waiter on `io`, whose handler never runs
  }
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(s.available(), 1u);
}

// State shared by the stress workers: inside counts current holders, most the highest count seen,
// done the rounds that got a permit.
struct Shared {
  explicit Shared(std::size_t n) : sem(n) {}
  rt::Semaphore sem;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<long> done{0};
};

asio::awaitable<void> worker(Shared* s, int rounds, int seed) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    // Declared inside the loop, so the permit goes back at the end of each round.
    std::optional<rt::Semaphore::Permit> p;
    if ((i + seed) % 3 == 0) {
      // Every third round races the acquire against a timer of 0 to 39 microseconds, short enough
      // for either side to win. For i = 4 and seed = 2 the limit is (52 + 2) % 40 = 14.
      asio::steady_timer t(ex, std::chrono::microseconds((i * 13 + seed) % 40));
      auto r = co_await (s->sem.acquire() || t.async_wait(asio::use_awaitable));
      // The timer won, so there is no permit and the round is not counted.
      if (r.index() == 1) continue;
      p.emplace(std::move(std::get<0>(r)));
    } else {
      p.emplace(co_await s->sem.acquire());
    }
    const int now = s->inside.fetch_add(1) + 1;
    int most = s->most.load();
    while (now > most && !s->most.compare_exchange_weak(most, now)) {
    }
    // Some rounds hold the permit across a suspension, so holders overlap even when threads are
    // few.
    if (i % 3 == 0) co_await yield();
    s->inside.fetch_sub(1);
    ++s->done;
  }
}

TEST(Semaphore, StressOnFourThreadsNeverExceedsThePermits) {
  asio::io_context io(4);
  Shared s(3);
  std::vector<std::shared_ptr<Outcome>> outs;
  // Each worker gets its own strand because it races with `||`, whose cancellation signals are not
  // thread-safe.
  for (int i = 0; i < 16; ++i) outs.push_back(start(asio::make_strand(io), worker(&s, 400, i)));
  run_on_threads(io, 4);
  for (auto& o : outs) {
    EXPECT_TRUE(o->done);
    EXPECT_FALSE(o->error);
  }
  EXPECT_LE(s.most, 3);
  EXPECT_GT(s.done, 0);
  EXPECT_EQ(s.sem.available(), 3u);
}

}  // namespace
}  // namespace corvana
