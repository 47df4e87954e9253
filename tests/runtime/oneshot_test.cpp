/*
 * Checks a channel that carries a single value from a sender to a receiver through a coroutine
 * wait. Most tests park a wait on an io_context with start and settle, then act from outside by
 * sending, dropping an end, cancelling or destroying the context, and look at what the wait
 * stored. Results travel through pointers to locals of the test, so those locals must outlive the
 * coroutine. The last test chains two channels per pair into a question and an answer and runs
 * them on four threads.
 */
#include "runtime/oneshot.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt_test_support.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// Writes *out after the wait has returned; a wait that throws, as a cancelled one does, leaves
// *out as it was.
asio::awaitable<void> wait_into(rt::OneshotReceiver<std::string>* rx, std::optional<std::string>* out) {
  *out = co_await rx->wait();
}

std::optional<std::string> wait_now(asio::io_context& io, rt::OneshotReceiver<std::string>& rx) {
  std::optional<std::string> out;
  run(io, wait_into(&rx, &out));
  return out;
}

TEST(Oneshot, DeliversTheValueOnce) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  EXPECT_TRUE(tx.send("hello"));
  EXPECT_FALSE(tx.send("again")) << "a oneshot sends once";
  EXPECT_EQ(wait_now(io, rx), "hello");
  EXPECT_EQ(wait_now(io, rx), std::nullopt) << "the value was taken";
}

TEST(Oneshot, WaitingReceiverWakesOnSend) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  std::optional<std::string> out;
  auto o = start(io, wait_into(&rx, &out));
  settle(io);
  EXPECT_FALSE(o->done);
  // The join comes before finish, so the send has happened by the time the loop runs again and the
  // parked wait can be resumed.
  std::thread t([tx = std::move(tx)]() mutable { tx.send("from a thread"); });
  t.join();
  finish(io);
  EXPECT_TRUE(o->done);
  EXPECT_EQ(out, "from a thread");
}

TEST(Oneshot, SenderDroppedUnsentGivesNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  // Starts with a value, so the nullopt at the end can only come from the wait returning empty.
  std::optional<std::string> out = "untouched";
  auto o = start(io, wait_into(&rx, &out));
  settle(io);
  { auto gone = std::move(tx); }
  finish(io);
  EXPECT_TRUE(o->done);
  EXPECT_EQ(out, std::nullopt);
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::make_oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("nobody"));
}

TEST(Oneshot, CancelledWaitTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  std::optional<std::string> out;
  asio::cancellation_signal sig;
  auto o = start(io, wait_into(&rx, &out), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(o->aborted());
  EXPECT_TRUE(tx.send("kept"));
  EXPECT_EQ(wait_now(io, rx), "kept");
}

asio::awaitable<void> wait_or_signal(rt::OneshotReceiver<std::string>* rx, rt::OneshotReceiver<int> other,
                                     int* winner) {
  using namespace asio::experimental::awaitable_operators;
  // The index of the result names the winner: 0 for rx, 1 for other.
  auto r = co_await (rx->wait() || other.wait());
  *winner = static_cast<int>(r.index());
}

TEST(Oneshot, WaitThatLosesARaceLeavesTheValue) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, wait_or_signal(&rx, std::move(orx), &winner));
  settle(io);
  // Both channels are filled before any handler runs, the int one first. The string wait is then
  // cancelled with its value already sent, and that value must stay readable.
  otx.send(1);
  tx.send("still here");
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(wait_now(io, rx), "still here");
}

// Owns the receiver in its frame, so destroying the frame destroys the receiver too.
asio::awaitable<void> wait_owned(rt::OneshotReceiver<std::string> rx, std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  (void)co_await rx.wait();
}

TEST(Oneshot, DestroyedIoContextDestroysTheWaitingReceiver) {
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto probe = new_flag();
  {
    asio::io_context io;
    start(io, wait_owned(std::move(rx), probe));
    settle(io);
  }
  EXPECT_TRUE(*probe);
  EXPECT_FALSE(tx.send("too late")) << "the receiver went with its coroutine";
}

asio::awaitable<void> answer(rt::OneshotReceiver<int> rx, rt::OneshotSender<int> reply) {
  auto v = co_await rx.wait();
  // An empty wait answers -1, which no asker expects, since v starts at 0 and the right reply is v
  // + 1.
  reply.send(v ? *v + 1 : -1);
}

asio::awaitable<void> ask(rt::OneshotSender<int> tx, rt::OneshotReceiver<int> reply, int v,
                          std::atomic<int>* wrong) {
  tx.send(v);
  auto r = co_await reply.wait();
  // r is an optional, so a missing reply also differs from v + 1 and counts as wrong. For v = 5
  // the reply must be 6.
  if (r != v + 1) ++*wrong;
}

TEST(Oneshot, StressOnFourThreads) {
  constexpr int kPairs = 2000;
  asio::io_context io(4);
  std::atomic<int> wrong{0};
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = rt::make_oneshot<int>();
    auto [rtx, rrx] = rt::make_oneshot<int>();
    // On four threads either side may get there first.
    start(io, answer(std::move(rx), std::move(rtx)));
    start(io, ask(std::move(tx), std::move(rrx), i, &wrong));
  }
  run_on_threads(io, 4);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace corvana
