/*
 * Exercises a bounded channel through its async, blocking and non-waiting calls, covering order,
 * capacity, the end of the stream, cancellation and the destruction of an io_context under a
 * waiting coroutine. Small coroutines do the sending and receiving and write their outcome through
 * pointers into the test's locals. A test typically starts them, steps the io_context until they
 * wait, and then acts on the channel from outside, so the order of those steps matters. A handle
 * is dropped early by moving it into a local of a nested block.
 */
#include "runtime/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// The sender is taken by value, so a waiting coroutine keeps the channel open by itself. If it is
// ended while waiting, *result keeps its former value.
asio::awaitable<void> send_one(rt::ChannelSender<int> tx, int v, bool* result) {
  *result = co_await tx.send(v);
}

// The loop does not stop at nullopt, so a test can check that the end is reported again on later
// calls.
asio::awaitable<void> receive(rt::ChannelReceiver<int>* rx, int n, std::vector<std::optional<int>>* out) {
  for (int i = 0; i < n; ++i) out->push_back(co_await rx->recv());
}

std::vector<std::optional<int>> receive_now(asio::io_context& io, rt::ChannelReceiver<int>& rx, int n) {
  std::vector<std::optional<int>> out;
  run(io, receive(&rx, n, &out));
  return out;
}

using Vals = std::vector<std::optional<int>>;

TEST(Channel, DeliversInOrderAndEndsOnceEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(4);
  // The copy counts as a second sender: dropping tx alone must not end the channel.
  auto copy = tx;
  EXPECT_EQ(tx.try_send(1), rt::TrySend::ok);
  EXPECT_EQ(copy.try_send(2), rt::TrySend::ok);
  { auto gone = std::move(tx); }
  // Exactly two receives, because a third would wait for as long as the copy is alive.
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{1, 2}));
  { auto gone = std::move(copy); }
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{std::nullopt, std::nullopt}));
}

TEST(Channel, QueuedValuesAreDrainedBeforeTheEnd) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(4);
  tx.try_send(1);
  tx.try_send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{2, std::nullopt}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = rt::make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::ok);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::full);
  // Taking 1 frees the single slot, so 3 fits. That 3 is still queued when the receiver goes, yet
  // the next try_send must answer closed rather than full.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::ok);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(4), rt::TrySend::closed);
  // With no receiver left, a blocking send has to return false at once instead of waiting for
  // room.
  EXPECT_FALSE(tx.blocking_send(5));
}

TEST(Channel, WaitingSendersAreServedInArrivalOrder) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), rt::TrySend::ok);
  bool results[4] = {};
  for (int i = 0; i < 4; ++i) {
    start(io, send_one(tx, i + 1, &results[i]));
    // Settling after each start lets that send join the queue before the next one begins, which
    // fixes the arrival order as 1, 2, 3, 4.
    settle(io);
  }
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(99), rt::TrySend::full) << "try_send must not overtake waiting senders";
  { auto gone = std::move(tx); }
  // The test's own sender is gone, but the waiting coroutines hold copies, so nullopt may come
  // only after their four values.
  EXPECT_EQ(receive_now(io, rx, 5), (Vals{1, 2, 3, 4, std::nullopt}));
  for (bool r : results) EXPECT_TRUE(r);
}

TEST(Channel, BlockingSendFromOsThreadsWaitsForRoom) {
  constexpr int kThreads = 3;
  constexpr int kEach = 500;
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<std::pair<int, int>>(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The init-capture gives each thread its own sender. The receive loop below ends once these
    // copies and the original are gone.
    threads.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.blocking_send({t, i}));
    });
  }
  { auto gone = std::move(tx); }
  int count = 0;
  int disorder = 0;
  // The coroutine lambda captures nothing and gets its state as parameters, because parameters are
  // kept in the coroutine frame while captures stay in the closure object.
  run(io, [](rt::ChannelReceiver<std::pair<int, int>>* rx, int* count, int* disorder) -> asio::awaitable<void> {
    // Starting at -1 makes the first value, 0, pass the "previous plus one" check, which notices
    // both lost and reordered values.
    int last[kThreads] = {-1, -1, -1};
    while (auto v = co_await rx->recv()) {
      if (v->second != last[v->first] + 1) ++*disorder;
      last[v->first] = v->second;
      ++*count;
    }
  }(&rx, &count, &disorder));
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_EQ(disorder, 0);
}

TEST(Channel, DroppingTheReceiverFailsWaitingSenders) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), rt::TrySend::ok);
  // Starts as true, so false at the end proves that the send finished and reported failure.
  bool async_result = true;
  auto o = start(io, send_one(tx, 1, &async_result));
  settle(io);
  // The flag only shows that the thread is about to call blocking_send. The receiver may be
  // dropped before or during that call, and both cases must yield false.
  std::atomic<bool> blocking_started{false};
  std::atomic<int> blocking_result{-1};
  std::thread t([&, tx = tx] {
    blocking_started = true;
    blocking_result = tx.blocking_send(2) ? 1 : 0;
  });
  while (!blocking_started) std::this_thread::yield();
  { auto gone = std::move(rx); }
  t.join();
  finish(io);
  EXPECT_TRUE(o->done);
  EXPECT_FALSE(async_result);
  EXPECT_EQ(blocking_result, 0);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::closed);
}

TEST(Channel, CancelledSendSendsNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(1);
  tx.try_send(0);
  bool result = false;
  asio::cancellation_signal sig;
  auto o = start(io, send_one(tx, 1, &result), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(o->aborted());
  // Taking 0 frees the slot. The cancelled send must have left the queue, or the room would be
  // owed to it and the next try_send would report full.
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::ok);
  { auto gone = std::move(tx); }
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{2, std::nullopt}));
}

asio::awaitable<void> send_or_signal(rt::ChannelSender<int> tx, int v, rt::OneshotReceiver<int> other,
                                     int* winner) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the losing side and yields a variant, so index 0 means the send won and
  // index 1 means the oneshot did.
  auto r = co_await (tx.send(v) || other.wait());
  *winner = static_cast<int>(r.index());
}

TEST(Channel, SendThatLosesARaceSendsNothingAndPassesTheRoomOn) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(1);
  tx.try_send(0);
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, send_or_signal(tx, 1, std::move(orx), &winner));
  settle(io);
  bool second = false;
  start(io, send_one(tx, 2, &second));
  settle(io);
  // The signal is sent before room appears, so send 1 has lost by the time it is offered the slot.
  // It must hand the slot on to send 2, which is why the receiver later sees 2 and no 1.
  otx.send(1);
  EXPECT_EQ(rx.try_recv(), 0);  // the room goes to the first waiting send, whose race is already lost
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_TRUE(second);
  { auto gone = std::move(tx); }
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{2, std::nullopt}));
}

TEST(Channel, CancelledRecvTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(2);
  std::vector<std::optional<int>> out;
  asio::cancellation_signal sig;
  auto o = start(io, receive(&rx, 1, &out), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(o->aborted());
  // The value arrives after the cancelled wait. It must stay queued for the next receive instead
  // of going to the abandoned one.
  tx.try_send(9);
  EXPECT_EQ(receive_now(io, rx, 1), (Vals{9}));
}

asio::awaitable<void> recv_or_signal(rt::ChannelReceiver<int>* rx, rt::OneshotReceiver<int> other, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx->recv() || other.wait());
  *winner = static_cast<int>(r.index());
}

TEST(Channel, RecvThatLosesARaceLeavesTheValueQueued) {
  asio::io_context io;
  auto [tx, rx] = rt::make_channel<int>(2);
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, recv_or_signal(&rx, std::move(orx), &winner));
  settle(io);
  otx.send(1);
  // Both the signal and the value are present before the coroutine runs again. The signal came
  // first, so it wins and 7 has to remain in the channel.
  tx.try_send(7);
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(rx.try_recv(), 7);
}

// The probe lives in the coroutine frame, so its flag lets a test see that destroying the
// io_context destroyed the frame too.
asio::awaitable<void> send_owned(rt::ChannelSender<int> tx, int v, std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  (void)co_await tx.send(v);
}

asio::awaitable<void> recv_owned(rt::ChannelReceiver<int> rx, std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  (void)co_await rx.recv();
}

TEST(Channel, DestroyedIoContextDestroysAWaitingSender) {
  auto [tx, rx] = rt::make_channel<int>(1);
  tx.try_send(0);
  auto probe = new_flag();
  // Declared outside the block so that the second waiting send outlives the first one's io_context
  // and can receive the room that follows.
  asio::io_context other;
  bool later = false;
  {
    asio::io_context io;
    start(io, send_owned(tx, 1, probe));
    settle(io);
    start(other, send_one(tx, 2, &later));
    settle(other);
  }
  EXPECT_TRUE(*probe);
  EXPECT_EQ(rx.try_recv(), 0);
  finish(other);
  EXPECT_TRUE(later);
  { auto gone = std::move(tx); }
  asio::io_context io;
  EXPECT_EQ(receive_now(io, rx, 2), (Vals{2, std::nullopt}));
}

TEST(Channel, DestroyedIoContextGivesBackRoomAlreadyHandedToASender) {
  auto [tx, rx] = rt::make_channel<int>(1);
  tx.try_send(0);
  {
    asio::io_context io;
    start(io, send_owned(tx, 1, new_flag()));
    settle(io);
    EXPECT_EQ(rx.try_recv(), 0);  // the room goes to the waiter on `io`, which never runs
  }
  // Destroying the io_context must return the slot already promised to its waiter, otherwise this
  // would report full on an empty channel.
  EXPECT_EQ(tx.try_send(5), rt::TrySend::ok);
  EXPECT_EQ(rx.try_recv(), 5);
}

// Unlike send_or_signal, this takes a pointer, so the coroutine does not keep a sender alive and
// the test can destroy the last one during the send.
asio::awaitable<void> send_through_or_signal(rt::ChannelSender<int>* tx, int v, rt::OneshotReceiver<int> other,
                                             int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (tx->send(v) || other.wait());
  *winner = static_cast<int>(r.index());
}

// The room handed to a waiting send comes back unused after the last sender is gone: with nothing
// left that could fill it, the waiting receiver must learn that the channel has ended.
TEST(Channel, ReceiverSeesTheEndWhenRoomOfAnAbandonedSendComesBackAfterTheLastSender) {
  // Two contexts let the test run the receiver while the abandoned send is held still with the
  // slot promised to it.
  asio::io_context senders_io;
  asio::io_context receiver_io;
  auto [tx, rx] = rt::make_channel<int>(1);
  std::optional<rt::ChannelSender<int>> last(std::move(tx));
  ASSERT_EQ(last->try_send(0), rt::TrySend::ok);
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(senders_io, send_through_or_signal(&*last, 1, std::move(orx), &winner));
  settle(senders_io);
  otx.send(1);                  // the race is decided: the send will be abandoned...
  EXPECT_EQ(rx.try_recv(), 0);  // ...but it gets the room before it learns that
  last.reset();
  std::vector<std::optional<int>> out;
  auto r = start(receiver_io, receive(&rx, 1, &out));
  settle(receiver_io);
  EXPECT_FALSE(r->done) << "room is still promised to a send";
  settle(senders_io);
  EXPECT_EQ(winner, 1);
  settle(receiver_io);
  EXPECT_TRUE(r->done) << "the receiver was never told that the channel ended";
  EXPECT_EQ(out, (Vals{std::nullopt}));
}

TEST(Channel, DestroyedIoContextDestroysAWaitingReceiver) {
  auto [tx, rx] = rt::make_channel<int>(1);
  auto probe = new_flag();
  {
    asio::io_context io;
    // The frame owns the receiver, so destroying the frame must also close the channel for
    // senders.
    start(io, recv_owned(std::move(rx), probe));
    settle(io);
  }
  EXPECT_TRUE(*probe);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::closed);
}

struct Tally {
  std::atomic<long> sent{0};
  std::atomic<long> received{0};
  std::atomic<int> disorder{0};
};

asio::awaitable<void> produce(rt::ChannelSender<std::pair<int, int>> tx, int id, int rounds, Tally* t) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    if (i % 4 == 0) {
      // The timeout varies from 0 to 29 microseconds so that either side may win: with i = 4 and
      // id = 3 it is 31 % 30 = 1.
      asio::steady_timer timer(ex, std::chrono::microseconds((i * 7 + id) % 30));
      auto r = co_await (tx.send({id, i}) || timer.async_wait(asio::use_awaitable));
      // Counts a raced send only if it won and also reported success; the timer winning means the
      // value must not arrive.
      if (r.index() == 0 && std::get<0>(r)) ++t->sent;
    } else if (co_await tx.send({id, i})) {
      ++t->sent;
    }
  }
}

asio::awaitable<void> consume(rt::ChannelReceiver<std::pair<int, int>> rx, int producers, Tally* t) {
  std::vector<int> last(producers, -1);
  while (auto v = co_await rx.recv()) {
    // Gaps are allowed because a raced send may be dropped, so only a repeated or smaller number
    // counts as disorder.
    if (v->second <= last[v->first]) ++t->disorder;
    last[v->first] = v->second;
    ++t->received;
  }
}

TEST(Channel, StressOnFourThreadsLosesNothingAndKeepsEachSendersOrder) {
  constexpr int kAsync = 8;
  constexpr int kBlocking = 2;
  constexpr int kRounds = 500;
  asio::io_context io(4);
  Tally tally;
  std::vector<std::thread> threads;
  {
    // The inner block destroys the original sender before the run; while it lived, the consumer's
    // loop could not end.
    auto [tx, rx] = rt::make_channel<std::pair<int, int>>(4);
    start(asio::make_strand(io), consume(std::move(rx), kAsync + kBlocking, &tally));
    // Four threads run the io_context, so a strand per coroutine keeps the two sides of its `||`
    // from running at the same time.
    for (int p = 0; p < kAsync; ++p) start(asio::make_strand(io), produce(tx, p, kRounds, &tally));
    for (int b = 0; b < kBlocking; ++b) {
      threads.emplace_back([id = kAsync + b, tx = tx, &tally] {
        for (int i = 0; i < kRounds; ++i)
          if (tx.blocking_send({id, i})) ++tally.sent;
      });
    }
  }
  run_on_threads(io, 4);
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally.disorder, 0);
  EXPECT_EQ(tally.received, tally.sent);
  // The bound is what the blocking senders alone contribute, 2 * 500 = 1000, since the number of
  // raced sends that succeed depends on timing.
  EXPECT_GE(tally.sent, kBlocking * kRounds);
}

}  // namespace
}  // namespace corvana
