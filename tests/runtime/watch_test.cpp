/*
 * Exercises a watch: one sender, several receivers, and a changed() coroutine that completes when
 * a newer value arrives or the watch closes. Most tests wrap changed() in a small coroutine that
 * stores its result, then either run it where an answer is ready or start it, let it settle, and
 * send or drop the sender. The state under test is the seen mark that each receiver keeps for
 * itself: changed() and borrow_and_mark() move it, get() does not. Later tests cancel the wait,
 * destroy its io_context, and run eight receivers on four threads.
 */
#include "runtime/watch.h"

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

// The optional keeps three outcomes apart: empty while the wait is pending, true for a new value,
// false for a closed watch. Both pointers are held across the suspension, so their targets must
// outlive the wait.
asio::awaitable<void> changed_into(rt::WatchReceiver<int>* rx, std::optional<bool>* out) {
  *out = co_await rx->changed();
}

// For use where changed() has its answer ready, since nothing here sends or closes while it runs.
std::optional<bool> changed_now(asio::io_context& io, rt::WatchReceiver<int>& rx) {
  std::optional<bool> out;
  run(io, changed_into(&rx, &out));
  return out;
}

TEST(Watch, InitialValueCountsAsSeen) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(1);
  EXPECT_EQ(rx.get(), 1);
  EXPECT_EQ(tx.get(), 1);
  std::optional<bool> out;
  auto o = start(io, changed_into(&rx, &out));
  settle(io);
  EXPECT_FALSE(o->done) << "nothing newer than the initial value yet";
  tx.send(2);
  finish(io);
  EXPECT_EQ(out, true);
  EXPECT_EQ(rx.get(), 2);
}

// A moved-from sender only reads: it sends nothing and its end closes nothing. A moved-from
// receiver is still a receiver of the same watch.
TEST(Watch, MovedFromEndsStayUsable) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(1);
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  tx2.send(2);
  EXPECT_EQ(tx.get(), 2);
  tx.send(5);
  EXPECT_EQ(rx2.get(), 2);
  EXPECT_EQ(rx.get(), 2);
  // Moves the mark of rx to 2 and leaves that of rx2 at the initial value, although rx2 was moved
  // from rx.
  EXPECT_EQ(changed_now(io, rx), true);
  EXPECT_EQ(rx.borrow_and_mark(), 2);
  { auto gone = std::move(tx); }
  tx2.send(3);
  EXPECT_EQ(changed_now(io, rx), true) << "only the sender that was moved into can close the watch";
  EXPECT_EQ(rx.get(), 3);
  { auto gone = std::move(tx2); }
  // rx has already marked 3, so it gets false at once. rx2 has marked nothing, so it first reports
  // one change for both 2 and 3, and then the close.
  EXPECT_EQ(changed_now(io, rx), false);
  EXPECT_EQ(changed_now(io, rx2), true);
  EXPECT_EQ(rx2.get(), 3);
  EXPECT_EQ(changed_now(io, rx2), false);
}

TEST(Watch, ChangedReturnsAtOnceForAnUnseenValueAndMarksIt) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(changed_now(io, rx), true);
  EXPECT_EQ(rx.get(), 2);
  tx.send(3);
  EXPECT_EQ(rx.borrow_and_mark(), 3);
  std::optional<bool> out;
  auto o = start(io, changed_into(&rx, &out));
  settle(io);
  EXPECT_FALSE(o->done) << "borrow_and_mark marked 3 as seen";
  tx.send(4);
  finish(io);
  EXPECT_EQ(out, true);
}

TEST(Watch, CopiesKeepTheirOwnSeenVersion) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  tx.send(1);
  // The copy starts with the mark of rx, still at the initial 0, and goes its own way from here.
  auto copy = rx;
  EXPECT_EQ(changed_now(io, rx), true);
  EXPECT_EQ(changed_now(io, copy), true) << "the copy has not seen 1 yet";
}

TEST(Watch, SubscribedReceiverCountsTheCurrentValueAsSeenWhateverWasSentBefore) {
  asio::io_context io;
  auto [tx, first] = rt::make_watch<int>(0);
  tx.send(1);
  tx.send(2);
  auto late = tx.subscribe();
  EXPECT_EQ(late.get(), 2);
  std::optional<bool> out;
  auto o = start(io, changed_into(&late, &out));
  settle(io);
  EXPECT_FALSE(o->done) << "a receiver subscribed after 2 was sent waits for something newer";
  // The wait of late is still pending in io, so first is driven on a context of its own.
  asio::io_context other;
  EXPECT_EQ(changed_now(other, first), true) << "the first receiver has its own version";
  tx.send(3);
  finish(io);
  EXPECT_EQ(out, true);
  EXPECT_EQ(late.get(), 3);
}

TEST(Watch, ClosedWatchEndsTheWait) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  std::optional<bool> out;
  auto o = start(io, changed_into(&rx, &out));
  settle(io);
  { auto gone = std::move(tx); }
  finish(io);
  EXPECT_EQ(out, false);
  EXPECT_EQ(changed_now(io, rx), false) << "never waits once closed";
  EXPECT_EQ(rx.get(), 0);
}

TEST(Watch, ValueSentBeforeClosingIsStillReportedFirst) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_EQ(changed_now(io, rx), true);
  EXPECT_EQ(rx.get(), 5);
  EXPECT_EQ(changed_now(io, rx), false);
}

TEST(Watch, CancelledChangedMarksNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  std::optional<bool> out;
  asio::cancellation_signal sig;
  auto o = start(io, changed_into(&rx, &out), sig);
  settle(io);
  sig.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(o->aborted());
  // Sent after the abort: a leftover waiter that still marked this value would leave the next
  // changed() with nothing to report.
  tx.send(1);
  EXPECT_EQ(changed_now(io, rx), true);
}

asio::awaitable<void> changed_or_signal(rt::WatchReceiver<int>* rx, rt::OneshotReceiver<int> other, int* winner) {
  using namespace asio::experimental::awaitable_operators;
  // The operator cancels the side that loses. Index 0 stands for changed(), 1 for the oneshot.
  auto r = co_await (rx->changed() || other.wait());
  *winner = static_cast<int>(r.index());
}

TEST(Watch, ChangedThatLosesARaceLeavesTheValueUnseen) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  auto [otx, orx] = rt::make_oneshot<int>();
  int winner = -1;
  start(io, changed_or_signal(&rx, std::move(orx), &winner));
  settle(io);
  // Both sends happen before io runs again, the oneshot first, so 7 arrives while the losing
  // changed() is still in place.
  otx.send(1);
  tx.send(7);
  finish(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(changed_now(io, rx), true);
  EXPECT_EQ(rx.get(), 7);
}

asio::awaitable<void> changed_owned(rt::WatchReceiver<int> rx, std::shared_ptr<std::atomic<bool>> probe) {
  FrameProbe p(std::move(probe));
  (void)co_await rx.changed();
}

TEST(Watch, DestroyedIoContextDestroysTheWaitingReceiver) {
  auto [tx, rx] = rt::make_watch<int>(0);
  auto probe = new_flag();
  {
    asio::io_context io;
    start(io, changed_owned(rx, probe));
    settle(io);
  }
  EXPECT_TRUE(*probe);
  tx.send(1);
  asio::io_context io;
  EXPECT_EQ(changed_now(io, rx), true);
}

// Follows the watch until it closes; values must never go backwards and the last one must be seen.
asio::awaitable<void> follow(rt::WatchReceiver<int> rx, std::atomic<int>* backwards, std::atomic<int>* finals,
                             int last_value) {
  int last = rx.borrow_and_mark();
  while (co_await rx.changed()) {
    // get() may already return a value newer than the one changed() marked. If 42 arrives between
    // the two calls, it is read now and reported again next time, so an equal value is no step
    // backwards.
    const int v = rx.get();
    if (v < last) ++*backwards;
    last = v;
  }
  // Comparing last as well proves that the loop itself met the final value before changed()
  // returned false.
  if (rx.get() == last_value && last == last_value) ++*finals;
}

TEST(Watch, StressWithAnOsThreadSenderAndFourReceiverThreads) {
  constexpr int kValues = 5000;
  constexpr int kReceivers = 8;
  asio::io_context io(4);
  std::atomic<int> backwards{0};
  std::atomic<int> finals{0};
  auto [tx, rx] = rt::make_watch<int>(0);
  // A strand per receiver keeps two threads from running the same coroutine at once.
  for (int i = 0; i < kReceivers; ++i) start(asio::make_strand(io), follow(rx, &backwards, &finals, kValues));
  { auto gone = std::move(rx); }
  // The thread owns the sender, so its end closes the watch, which ends the loops in follow().
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kValues; ++i) tx.send(i);
  });
  run_on_threads(io, 4);
  sender.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(finals, kReceivers);
}

}  // namespace
}  // namespace corvana
