/*
 * Exercises rt::RwLock: shared readers, queueing of writers and readers, cancellation, contexts
 * destroyed under a waiter, and exclusion across threads. Most single-threaded cases start takers
 * one by one; a taker logs its entry in the shared `order` vector and keeps the lock until its
 * oneshot is sent. Comparing `order` after each settle shows who was let in and who is still
 * parked. A release takes effect when the taker's context runs again, so a settle or finish has to
 * follow the send.
 */
#include "runtime/async_rwlock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

using Lock = rt::RwLock<std::vector<std::string>>;

// The test's handle on one taker: sending on `release` makes it drop the lock, and `out` tells how
// its coroutine ended.
struct Holder {
  rt::OneshotSender<int> release;
  std::shared_ptr<Outcome> out;
};

// Shared by the whole file, so a test that uses it clears it first.
std::vector<std::string> order;  // access order, written on the test thread only

// Takes the lock, records "r<id>" or "w<id>", and keeps it until `release` fires.
asio::awaitable<void> take_logged(Lock* l, bool write, int id, rt::OneshotReceiver<int> release) {
  if (write) {
    auto g = co_await l->write();
    order.push_back("w" + std::to_string(id));
    (void)co_await release.wait();
  } else {
    auto g = co_await l->read();
    order.push_back("r" + std::to_string(id));
    (void)co_await release.wait();
  }
}

// Settles before returning, so by then the taker has either logged its entry or is parked in the
// queue. The order of calls is therefore the order of arrival. With `sig`, the wait can be
// cancelled from outside.
Holder spawn_taker(asio::io_context& io, Lock& l, bool write, int id,
                   asio::cancellation_signal* sig = nullptr) {
  auto [tx, rx] = rt::make_oneshot<int>();
  auto a = take_logged(&l, write, id, std::move(rx));
  auto out = sig ? start(io, std::move(a), *sig) : start(io, std::move(a));
  settle(io);
  return {std::move(tx), out};
}

// r4 could share with r1 and r2 but arrives after w3 and must queue behind it; otherwise a steady
// flow of readers could starve the writer. Later r4 goes before w5, since it came first.
TEST(RwLock, ReadersShareAndAWaitingWriterBlocksNewReaders) {
  asio::io_context io;
  Lock l;
  order.clear();
  auto r1 = spawn_taker(io, l, false, 1);
  auto r2 = spawn_taker(io, l, false, 2);
  auto w3 = spawn_taker(io, l, true, 3);
  auto r4 = spawn_taker(io, l, false, 4);
  auto w5 = spawn_taker(io, l, true, 5);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));
  r1.release.send(0);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"})) << "the writer still waits for r2";
  r2.release.send(0);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w3"}));
  w3.release.send(0);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w3", "r4"}));
  r4.release.send(0);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w3", "r4", "w5"}));
  w5.release.send(0);
  finish(io);
  for (auto* h : {&r1, &r2, &w3, &r4, &w5}) EXPECT_TRUE(h->out->done);
}

TEST(RwLock, WriterGetsMutableAccessAndReaderSeesIt) {
  asio::io_context io;
  rt::RwLock<std::string> l("a");
  run(io, [](rt::RwLock<std::string>* l) -> asio::awaitable<void> {
    {
      // The inner scope ends the write guard before the read. Without it the coroutine would wait
      // for a lock that it holds itself.
      auto w = co_await l->write();
      *w += "b";
    }
    auto r = co_await l->read();
    EXPECT_EQ(*r, "ab");
    EXPECT_EQ(r->size(), 2u);
  }(&l));
}

TEST(RwLock, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  asio::io_context io;
  Lock l;
  order.clear();
  auto r1 = spawn_taker(io, l, false, 1);
  asio::cancellation_signal sig;
  auto w2 = spawn_taker(io, l, true, 2, &sig);
  auto r3 = spawn_taker(io, l, false, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"r1"}));
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(w2.out->aborted());
  // r1 still holds its read lock here, so r3 got in because the cancelled writer left the queue,
  // not because of a release.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r3"}));
  r1.release.send(0);
  r3.release.send(0);
  finish(io);
  // A writer needs the lock to itself, so its entry shows that both readers have fully let go.
  auto w4 = spawn_taker(io, l, true, 4);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r3", "w4"}));
  w4.release.send(0);
  finish(io);
}

// Sets `winner` to 0 if the write lock came first and to 1 for the signal. A won guard is dropped
// when the coroutine ends.
asio::awaitable<void> write_or_signal(Lock* l, rt::OneshotReceiver<int> rx, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (l->write() || rx.wait());
  *winner = static_cast<int>(r.index());
}

TEST(RwLock, LockHandedToAnAbandonedWaitIsReleased) {
  asio::io_context io;
  Lock l;
  order.clear();
  auto r1 = spawn_taker(io, l, false, 1);
  auto [tx, rx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, write_or_signal(&l, std::move(rx), &winner));
  settle(io);
  // Queues behind the pending write although r1 is just a reader. Its entry later proves that the
  // write neither holds the lock nor blocks the queue.
  auto r2 = spawn_taker(io, l, false, 2);
  tx.send(1);
  r1.release.send(0);  // the write lock goes to the losing branch, which drops it
  settle(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));
  r2.release.send(0);
  finish(io);
}

TEST(RwLock, DestroyedIoContextDestroysTheParkedCoroutine) {
  Lock l;
  order.clear();
  asio::io_context other;
  auto r1 = spawn_taker(other, l, false, 1);
  auto probe = new_flag();
  {
    asio::io_context io;
    // The lambda takes its inputs as parameters because these are copied into the coroutine frame.
    // Captures would stay in the closure, a temporary that is gone before the coroutine first
    // resumes.
    start(io, [](Lock* l, std::shared_ptr<std::atomic<bool>> probe) -> asio::awaitable<void> {
      FrameProbe p(std::move(probe));
      auto w = co_await l->write();
      order.push_back("doomed");
    }(&l, probe));
    settle(io);
  }
  EXPECT_TRUE(*probe);
  // r1 is still reading, so r2 can enter at once only if no writer is left waiting.
  auto r2 = spawn_taker(other, l, false, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"})) << "the departed writer no longer blocks readers";
  r1.release.send(0);
  r2.release.send(0);
  finish(other);
  auto w3 = spawn_taker(other, l, true, 3);
  EXPECT_EQ(order.back(), "w3");
  w3.release.send(0);
  finish(other);
}

TEST(RwLock, DestroyedIoContextReleasesALockAlreadyHandedOver) {
  Lock l;
  order.clear();
  asio::io_context other;
  auto r1 = spawn_taker(other, l, false, 1);
  {
    asio::io_context io;
    auto doomed = spawn_taker(io, l, true, 9);
    r1.release.send(0);
    settle(other);  // r1 lets go: the write lock goes to the waiter on `io`, which never runs
  }
  auto w2 = spawn_taker(other, l, true, 2);
  // "w9" is absent: the doomed writer was given the lock but did not resume, and its grant was
  // returned when `io` was destroyed.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "w2"}));
  w2.release.send(0);
  finish(other);
}

// `readers` and `writers` count who is inside, apart from the lock's own bookkeeping. `writes` is
// atomic and serves as the reference for the plain long kept under the lock.
struct Shared {
  rt::RwLock<long> lock{0L};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<long> writes{0};
};

// Two independent choices per round: i + seed divisible by 4 writes, otherwise reads; divisible by
// 5 adds a timer. With seed 0, round 4 is a plain write, round 5 a read against 15 microseconds,
// and round 20 a write against 20.
asio::awaitable<void> mixed(Shared* s, int rounds, int seed) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    const bool write = (i + seed) % 4 == 0;
    const bool timed = (i + seed) % 5 == 0;
    if (write) {
      std::optional<rt::RwLock<long>::WriteGuard> g;
      if (timed) {
        asio::steady_timer t(ex, std::chrono::microseconds((i * 11 + seed) % 40));
        auto r = co_await (s->lock.write() || t.async_wait(asio::use_awaitable));
        // The timer won, so there is no guard and the round must not touch the counters or the
        // value.
        if (r.index() == 1) continue;
        g.emplace(std::move(std::get<0>(r)));
      } else {
        g.emplace(co_await s->lock.write());
      }
      if (s->writers.fetch_add(1) != 0 || s->readers.load() != 0) ++s->violations;
      // The first star opens the optional, the second the guard, so this increments the protected
      // long.
      ++**g;
      ++s->writes;
      if (i % 3 == 0) co_await yield();
      s->writers.fetch_sub(1);
    } else {
      std::optional<rt::RwLock<long>::ReadGuard> g;
      if (timed) {
        asio::steady_timer t(ex, std::chrono::microseconds((i * 11 + seed) % 40));
        auto r = co_await (s->lock.read() || t.async_wait(asio::use_awaitable));
        if (r.index() == 1) continue;
        g.emplace(std::move(std::get<0>(r)));
      } else {
        g.emplace(co_await s->lock.read());
      }
      // Readers and writers both announce themselves before looking for the other side. Checking
      // first would let two that enter together miss each other.
      s->readers.fetch_add(1);
      if (s->writers.load() != 0) ++s->violations;
      if (i % 3 == 0) co_await yield();
      // Lowered while the guard is still held, so that a writer entering next does not count this
      // reader as a violation.
      s->readers.fetch_sub(1);
    }
  }
}

TEST(RwLock, StressOnFourThreadsKeepsWritersExclusive) {
  asio::io_context io(4);
  Shared s;
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int i = 0; i < 16; ++i) outs.push_back(start(asio::make_strand(io), mixed(&s, 400, i)));
  run_on_threads(io, 4);
  for (auto& o : outs) {
    EXPECT_TRUE(o->done);
    EXPECT_FALSE(o->error);
  }
  EXPECT_EQ(s.violations, 0);
  // Starts at -1, which the write count cannot equal, so a final coroutine that does not get the
  // lock fails the comparison.
  long value = -1;
  run(io, [](Shared* s, long* value) -> asio::awaitable<void> {
    auto w = co_await s->lock.write();
    *value = *w;
  }(&s, &value));
  // Overlapping writers could lose increments of the plain long, which would leave it below the
  // atomic count.
  EXPECT_EQ(value, s.writes.load());
}

}  // namespace
}  // namespace corvana
