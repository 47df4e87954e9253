/*
 * Exercises rt::make_broadcast, whose channel keeps a limited number of recent values and gives
 * every receiver its own read position. A receive yields a value, a Lagged report with the number
 * of values missed, or Closed once the senders are gone and the rest was read. The cases send
 * first and then drain with receive_now or read_now, so the expected lists follow from capacity
 * and send order. Others track the lifetime of sent values through weak pointers, cancel or race a
 * parked receive, destroy its context, or send from OS threads.
 */
#include "runtime/broadcast.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/oneshot.h"
#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

using Got = rt::BroadcastRecv<int>;

// Receives `n` items into `out`.
asio::awaitable<void> receive(rt::BroadcastReceiver<int>* rx, int n, std::vector<Got>* out) {
  // A lag report and a close each use up one of the `n` receives, just as a value does.
  for (int i = 0; i < n; ++i) out->push_back(co_await rx->recv());
}

// Nothing is sent during the call, so `n` must not exceed the results that are ready; a further
// receive would park.
std::vector<Got> receive_now(asio::io_context& io, rt::BroadcastReceiver<int>& rx, int n) {
  std::vector<Got> out;
  run(io, receive(&rx, n, &out));
  return out;
}

TEST(Broadcast, ReceiverFarBehindIsToldHowManyItMissed) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(4);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);
  // Capacity 4 keeps 6 to 9 of the ten values, so 0 to 5 are missed. The report comes first, then
  // reading resumes at the oldest value kept.
  EXPECT_EQ(receive_now(io, rx, 5), (std::vector<Got>{rt::Lagged{6}, 6, 7, 8, 9}));
  tx.send(10);
  EXPECT_EQ(receive_now(io, rx, 1), (std::vector<Got>{10}));
}

TEST(Broadcast, LagIsCountedAgainForAReceiverThatFallsBehindAgain) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(2);
  for (int i = 0; i < 3; ++i) tx.send(i);
  // Capacity 2 lost value 0. Value 2 is deliberately left unread and counts towards the next lag.
  EXPECT_EQ(receive_now(io, rx, 2), (std::vector<Got>{rt::Lagged{1}, 1}));
  for (int i = 3; i < 8; ++i) tx.send(i);
  // Unread: 2..7; kept: 6, 7.
  EXPECT_EQ(receive_now(io, rx, 3), (std::vector<Got>{rt::Lagged{4}, 6, 7}));
}

using Held = std::shared_ptr<int>;

// Receives `n` items and lets go of them at once.
asio::awaitable<void> read_and_drop(rt::BroadcastReceiver<Held>* rx, int n, std::vector<rt::BroadcastRecv<Held>>* out) {
  for (int i = 0; i < n; ++i) {
    auto got = co_await rx->recv();
    // The fresh copy replaces the received pointer, so `out` does not keep the sent object alive
    // and the weak pointers reflect the channel's own hold on it.
    if (auto* v = std::get_if<Held>(&got)) got = std::make_shared<int>(**v);  // a copy, not the sent value
    out->push_back(std::move(got));
  }
}

std::vector<int> read_now(asio::io_context& io, rt::BroadcastReceiver<Held>& rx, int n) {
  std::vector<rt::BroadcastRecv<Held>> got;
  run(io, read_and_drop(&rx, n, &got));
  // Values as they are, a lag report as minus the number missed.
  std::vector<int> values;
  // The sign keeps the two apart because the tests send values from 0 up and a lag is at least 1:
  // missing three and then reading 3 and 4 gives -3, 3, 4.
  for (const auto& g : got) {
    if (auto* v = std::get_if<Held>(&g)) {
      values.push_back(**v);
    } else if (auto* lag = std::get_if<rt::Lagged>(&g)) {
      values.push_back(-static_cast<int>(lag->missed));
    } else {
      ADD_FAILURE() << "closed";
    }
  }
  return values;
}

// One flag per sent value, in send order; false means that the last shared pointer to it is gone.
std::vector<bool> alive(const std::vector<std::weak_ptr<int>>& sent) {
  std::vector<bool> out;
  for (const auto& w : sent) out.push_back(!w.expired());
  return out;
}

TEST(Broadcast, FreesAValueOnceEveryReceiverThatCouldReadItHasReadItOrGone) {
  asio::io_context io;
  auto [tx, fast] = rt::make_broadcast<Held>(8);
  auto slow = tx.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 3; ++i) {
    auto v = std::make_shared<int>(i);
    // The weak pointer is taken before the move, which then leaves the channel as the owner of the
    // value.
    sent.push_back(v);
    EXPECT_EQ(tx.send(std::move(v)), 2u);
  }
  auto late = tx.subscribe();  // sees none of the three, so it keeps none of them alive
  EXPECT_EQ(read_now(io, fast, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(alive(sent), (std::vector<bool>{true, true, true})) << "the slow receiver has not read them";
  EXPECT_EQ(read_now(io, slow, 2), (std::vector<int>{0, 1}));
  // Both receivers that could see 0 and 1 have now read them. Value 2 stays because `slow` has yet
  // to read it.
  EXPECT_EQ(alive(sent), (std::vector<bool>{false, false, true}));
  { auto gone = std::move(slow); }
  EXPECT_EQ(alive(sent), (std::vector<bool>{false, false, false})) << "nobody is left to read the last one";
  // `fast` and `late` remain. The moved-from `slow` is still in scope but must not count.
  EXPECT_EQ(tx.receiver_count(), 2u);
}

// Capacity 4 with six sends drops 0 and 1 on overwrite. The other four go with the last receiver,
// although the sender is still there.
TEST(Broadcast, EveryValueIsFreedWhenTheLastReceiverGoes) {
  auto [tx, rx] = rt::make_broadcast<Held>(4);
  std::vector<std::weak_ptr<int>> sent;
  for (int i = 0; i < 6; ++i) {  // two of them overwritten unread
    auto v = std::make_shared<int>(i);
    sent.push_back(v);
    tx.send(std::move(v));
  }
  EXPECT_EQ(alive(sent), (std::vector<bool>{false, false, true, true, true, true}));
  { auto gone = std::move(rx); }
  EXPECT_EQ(alive(sent), (std::vector<bool>(6, false)));
}

// Fast receivers free what they read; the slow one is still told exactly what it missed.
TEST(Broadcast, LagReportsStayTheSameWhileOthersFreeWhatTheyRead) {
  asio::io_context io;
  auto [tx, fast] = rt::make_broadcast<Held>(2);
  auto slow = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(std::make_shared<int>(i));
    EXPECT_EQ(read_now(io, fast, 1), (std::vector<int>{i}));
  }
  // Five sends into two slots leave 3 and 4, so `slow` missed three. What `fast` already read must
  // not shorten that count or free a value `slow` can still get.
  EXPECT_EQ(read_now(io, slow, 3), (std::vector<int>{-3, 3, 4}));
  // Subscribes when 0 to 4 are already sent, so its first result has to be 5, with no lag report.
  auto again = tx.subscribe();
  { auto gone = std::move(slow); }
  tx.send(std::make_shared<int>(5));
  EXPECT_EQ(read_now(io, again, 1), (std::vector<int>{5}));
  EXPECT_EQ(read_now(io, fast, 1), (std::vector<int>{5}));
}

TEST(Broadcast, SubscriberSeesOnlyValuesSentAfterSubscribing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  // The return value is the number of receivers at the time of the send, here `rx` and `late`.
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(receive_now(io, late, 1), (std::vector<Got>{2}));
  EXPECT_EQ(receive_now(io, rx, 2), (std::vector<Got>{1, 2}));
}

TEST(Broadcast, SendWithoutReceiversDropsTheValue) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With nobody subscribed the value is not stored, so the later subscriber starts with 2.
  EXPECT_EQ(tx.send(1), 0u);
  auto sub = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(receive_now(io, sub, 1), (std::vector<Got>{2}));
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAndEverythingWasRead) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  {
    auto copy = tx;
    copy.send(1);
    // Both senders end with this block. The moved-from `tx` lives on outside it but must not hold
    // the channel open.
    auto gone = std::move(tx);
  }
  // Closed is a lasting state: a further receive reports it again instead of waiting.
  EXPECT_EQ(receive_now(io, rx, 3), (std::vector<Got>{1, rt::Closed{}, rt::Closed{}}));
}

TEST(Broadcast, ClosedChannelStillReportsLagFirst) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(2);
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  // Closing discards nothing: of five values in two slots, three are reported missed, 3 and 4 are
  // still delivered, and then comes Closed.
  EXPECT_EQ(receive_now(io, rx, 4), (std::vector<Got>{rt::Lagged{3}, 3, 4, rt::Closed{}}));
}

TEST(Broadcast, WaitingReceiverWakesWhenAnOsThreadSends) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  std::vector<Got> out;
  auto o = start(io, receive(&rx, 3, &out));
  settle(io);
  // The thread sends through its own copy while the loop runs, so wake-ups can arrive from outside
  // the context's thread.
  std::thread t([tx = tx] {
    for (int i = 0; i < 3; ++i) tx.send(i);
  });
  finish(io);
  t.join();
  EXPECT_TRUE(o->done);
  EXPECT_EQ(out, (std::vector<Got>{0, 1, 2}));
}

TEST(Broadcast, CancelledRecvTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  std::vector<Got> out;
  asio::cancellation_signal sig;
  auto o = start(io, receive(&rx, 1, &out), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(o->aborted());
  tx.send(5);
  // The same receiver is used again: the cancelled receive must neither have moved its position
  // nor left it waiting.
  EXPECT_EQ(receive_now(io, rx, 1), (std::vector<Got>{5}));
}

asio::awaitable<void> recv_or_signal(rt::BroadcastReceiver<int>* rx, rt::OneshotReceiver<int> other,
                                     int* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx->recv() || other.wait());
  // `||` flattens the variant of recv(): indexes 0-2 are recv's, 3 is the other branch.
  *winner = static_cast<int>(r.index());
}

TEST(Broadcast, RecvThatLosesARaceLeavesTheValueForTheNextRecv) {
  asio::io_context io;
  auto [tx, rx] = rt::make_broadcast<int>(8);
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, recv_or_signal(&rx, std::move(orx), &winner));
  settle(io);
  otx.send(1);
  tx.send(7);  // wakes the receive after the other branch already won
  finish(io);
  EXPECT_EQ(winner, 3);
  // A receive that was woken but lost must not have advanced the position, or 7 would be lost
  // without a lag report.
  EXPECT_EQ(receive_now(io, rx, 1), (std::vector<Got>{7}));
}

// Takes the receiver by value, so it belongs to the coroutine frame and unsubscribes when the
// frame is destroyed.
asio::awaitable<void> receive_owned(rt::BroadcastReceiver<int> rx, std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  (void)co_await rx.recv();
}

TEST(Broadcast, DestroyedIoContextDestroysTheWaitingReceiver) {
  auto [tx, rx] = rt::make_broadcast<int>(8);
  auto probe = new_flag();
  {
    asio::io_context io;
    start(io, receive_owned(tx.subscribe(), probe));
    settle(io);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_TRUE(*probe);
  // Back to one: destroying the context destroyed the frame and with it the subscribed receiver,
  // so the next send counts just `rx`.
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(3), 1u);
  asio::io_context io;
  EXPECT_EQ(receive_now(io, rx, 1), (std::vector<Got>{3}));
}

// Checks that each sender's values arrive in order and counts values plus reported gaps.
asio::awaitable<void> drain(rt::BroadcastReceiver<std::pair<int, int>> rx, std::atomic<long>* accounted,
                            std::atomic<int>* disorder, std::atomic<int>* closed) {
  // Last number seen from each of the two senders. Starting at -1 lets the first value, 0, pass as
  // an increase.
  int last[2] = {-1, -1};
  for (;;) {
    auto got = co_await rx.recv();
    if (auto* v = std::get_if<std::pair<int, int>>(&got)) {
      // Numbers from one sender may jump after a lag but must strictly increase; a repeat or a
      // step back counts as disorder.
      if (v->second <= last[v->first]) ++*disorder;
      last[v->first] = v->second;
      ++*accounted;
    } else if (auto* lag = std::get_if<rt::Lagged>(&got)) {
      *accounted += static_cast<long>(lag->missed);
    } else {
      ++*closed;
      co_return;
    }
  }
}

TEST(Broadcast, StressWithOsThreadSendersAndFourReceiverThreads) {
  constexpr int kPerSender = 3000;
  constexpr int kReceivers = 4;
  asio::io_context io(4);
  std::optional<rt::BroadcastSender<std::pair<int, int>>> tx;
  std::atomic<long> accounted{0};
  std::atomic<int> disorder{0};
  std::atomic<int> closed{0};
  {
    // All four receivers subscribe before the first sender thread starts, so each of them is
    // answerable for every value sent.
    auto [t, rx] = rt::make_broadcast<std::pair<int, int>>(16);
    tx.emplace(std::move(t));
    start(asio::make_strand(io), drain(std::move(rx), &accounted, &disorder, &closed));
    for (int i = 1; i < kReceivers; ++i)
      start(asio::make_strand(io), drain(tx->subscribe(), &accounted, &disorder, &closed));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([s, tx = *tx] {
      for (int i = 0; i < kPerSender; ++i) tx.send({s, i});
    });
  }
  // Drops the test's own sender, leaving the copies in the threads. While it existed the channel
  // could not close and the drains would not end.
  tx.reset();
  run_on_threads(io, 4);
  for (auto& t : senders) t.join();
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(closed, kReceivers);
  // Each receiver accounts for 2 x 3000 values, read or reported as missed, so four of them reach
  // 24000 however the total splits. A lost value or a wrong lag count changes the sum.
  EXPECT_EQ(accounted, 2L * kPerSender * kReceivers);
}

}  // namespace
}  // namespace corvana
