// Races between the waits of every primitive: `a || b` must take from one side only.
#include "runtime/waiter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt_test_support.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rwlock.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/priority_gate.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

namespace corvana {
namespace {

namespace asio = boost::asio;
using namespace rt_test;

// One primitive whose wait can complete at once, as one side of a race.
class Side {
 public:
  virtual ~Side() = default;
  // The wait; records that it returned (took its value, lock or room).
  virtual asio::awaitable<void> wait() = 0;
  // Looked at after the race, from the outside: whether the primitive shows the wait's effect
  // (its value gone, its lock held, its value sent).
  virtual asio::awaitable<bool> effect_seen() = 0;
  bool took = false;
};

class BroadcastRecv final : public Side {
 public:
  BroadcastRecv() { tx_->send(1); }
  asio::awaitable<void> wait() override {
    auto got = co_await rx_.recv();
    EXPECT_TRUE(std::holds_alternative<int>(got));
    took = true;
  }
  asio::awaitable<bool> effect_seen() override {
    tx_.reset();  // closes the bus: a receiver with nothing left to read sees Closed at once
    auto got = co_await rx_.recv();
    co_return std::holds_alternative<rt::Closed>(got);
  }

 private:
  std::pair<rt::BroadcastSender<int>, rt::BroadcastReceiver<int>> pair_ = rt::make_broadcast<int>(4);
  std::optional<rt::BroadcastSender<int>> tx_{std::move(pair_.first)};
  rt::BroadcastReceiver<int> rx_{std::move(pair_.second)};
};

class ChannelRecv final : public Side {
 public:
  ChannelRecv() { EXPECT_EQ(pair_.first.try_send(1), rt::TrySend::ok); }
  asio::awaitable<void> wait() override {
    EXPECT_EQ(co_await pair_.second.recv(), 1);
    took = true;
  }
  asio::awaitable<bool> effect_seen() override { co_return !pair_.second.try_recv().has_value(); }

 private:
  std::pair<rt::ChannelSender<int>, rt::ChannelReceiver<int>> pair_ = rt::make_channel<int>(2);
};

class ChannelSend final : public Side {
 public:
  asio::awaitable<void> wait() override {
    EXPECT_TRUE(co_await pair_.first.send(1));
    took = true;
  }
  asio::awaitable<bool> effect_seen() override { co_return pair_.second.try_recv().has_value(); }

 private:
  std::pair<rt::ChannelSender<int>, rt::ChannelReceiver<int>> pair_ = rt::make_channel<int>(1);
};

class OneshotWait final : public Side {
 public:
  OneshotWait() { EXPECT_TRUE(pair_.first.send(1)); }
  asio::awaitable<void> wait() override {
    EXPECT_EQ(co_await pair_.second.wait(), 1);
    took = true;
  }
  // The sender is done: a wait returns the value if it is still there, else nothing.
  asio::awaitable<bool> effect_seen() override { co_return !(co_await pair_.second.wait()).has_value(); }

 private:
  std::pair<rt::OneshotSender<int>, rt::OneshotReceiver<int>> pair_ = rt::make_oneshot<int>();
};

class WatchChanged final : public Side {
 public:
  WatchChanged() { tx_->send(1); }
  asio::awaitable<void> wait() override {
    EXPECT_TRUE(co_await rx_.changed());
    took = true;
  }
  // With the sender gone, changed() is true only while the change is still unseen.
  asio::awaitable<bool> effect_seen() override {
    tx_.reset();
    co_return !co_await rx_.changed();
  }

 private:
  std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> pair_ = rt::make_watch<int>(0);
  std::optional<rt::WatchSender<int>> tx_{std::move(pair_.first)};
  rt::WatchReceiver<int> rx_{pair_.second};
};

class MutexLock final : public Side {
 public:
  asio::awaitable<void> wait() override {
    guard_.emplace(co_await m_.lock());
    took = true;
  }
  asio::awaitable<bool> effect_seen() override { co_return !m_.try_lock().has_value(); }

 private:
  rt::AsyncMutex m_;
  std::optional<rt::AsyncMutex::Guard> guard_;
};

class SemaphoreAcquire final : public Side {
 public:
  asio::awaitable<void> wait() override {
    permit_.emplace(co_await s_.acquire());
    took = true;
  }
  asio::awaitable<bool> effect_seen() override { co_return s_.available() == 0; }

 private:
  rt::Semaphore s_{1};
  std::optional<rt::Semaphore::Permit> permit_;
};

class GateAcquire final : public Side {
 public:
  explicit GateAcquire(bool must) : must_(must) {}
  asio::awaitable<void> wait() override {
    if (must_) {
      permit_.emplace(co_await g_.acquire());
    } else {
      std::function<bool()> always = [] { return true; };
      permit_ = co_await g_.acquire_if_wanted(std::move(always));
    }
    took = true;
  }
  asio::awaitable<bool> effect_seen() override { co_return !g_.open(); }

 private:
  bool must_;
  rt::PriorityGate g_;
  std::optional<rt::PriorityGate::Permit> permit_;
};

// The lock offers no try-lock: the effect is what the wait recorded, and a writer that can still
// get in shows that nothing is held after the race.
class RwLockWait final : public Side {
 public:
  explicit RwLockWait(bool write) : write_(write) {}
  asio::awaitable<void> wait() override {
    if (write_) {
      write_guard_.emplace(co_await lock_.write());
    } else {
      read_guard_.emplace(co_await lock_.read());
    }
    took = true;
  }
  asio::awaitable<bool> effect_seen() override {
    if (took) co_return true;
    auto free = co_await lock_.write();
    co_return false;
  }

 private:
  bool write_;
  rt::RwLock<int> lock_{0};
  std::optional<rt::RwLock<int>::ReadGuard> read_guard_;
  std::optional<rt::RwLock<int>::WriteGuard> write_guard_;
};

struct SideCase {
  std::string_view name;
  std::function<std::unique_ptr<Side>()> make;
};

const std::vector<SideCase> kReadySides = {
    {"broadcast recv", [] { return std::make_unique<BroadcastRecv>(); }},
    {"channel recv", [] { return std::make_unique<ChannelRecv>(); }},
    {"channel send", [] { return std::make_unique<ChannelSend>(); }},
    {"oneshot wait", [] { return std::make_unique<OneshotWait>(); }},
    {"watch changed", [] { return std::make_unique<WatchChanged>(); }},
    {"mutex lock", [] { return std::make_unique<MutexLock>(); }},
    {"semaphore acquire", [] { return std::make_unique<SemaphoreAcquire>(); }},
    {"gate acquire", [] { return std::make_unique<GateAcquire>(true); }},
    {"gate acquire if wanted", [] { return std::make_unique<GateAcquire>(false); }},
    {"rwlock read", [] { return std::make_unique<RwLockWait>(false); }},
    {"rwlock write", [] { return std::make_unique<RwLockWait>(true); }},
};

asio::awaitable<void> race(Side* a, Side* b, std::optional<size_t>* winner) {
  using namespace asio::experimental::awaitable_operators;
  auto first = a->wait();
  auto second = b->wait();
  auto r = co_await (std::move(first) || std::move(second));
  *winner = r.index();
}

asio::awaitable<void> look(Side* s, bool* seen) { *seen = co_await s->effect_seen(); }

// Both sides are ready before the race starts. Exactly one takes; the loser's value, lock or room
// stays where it was.
void race_every_pair(const std::function<void(asio::io_context&, asio::awaitable<void>)>& run_race) {
  for (const auto& left : kReadySides) {
    for (const auto& right : kReadySides) {
      SCOPED_TRACE(std::string(left.name) + " || " + std::string(right.name));
      asio::io_context io;
      auto a = left.make();
      auto b = right.make();
      std::optional<size_t> winner;
      run_race(io, race(a.get(), b.get(), &winner));
      ASSERT_TRUE(winner.has_value());
      Side* won = *winner == 0 ? a.get() : b.get();
      Side* lost = *winner == 0 ? b.get() : a.get();
      EXPECT_TRUE(won->took);
      EXPECT_FALSE(lost->took) << "the losing side took too";
      bool won_seen = false;
      bool lost_seen = true;
      run(io, look(won, &won_seen));
      run(io, look(lost, &lost_seen));
      EXPECT_TRUE(won_seen);
      EXPECT_FALSE(lost_seen) << "the losing side's value, lock or room is gone";
    }
  }
}

TEST(Race, BothSidesReadyTakesFromOneSideOnly) {
  race_every_pair([](asio::io_context& io, asio::awaitable<void> a) { run(io, std::move(a)); });
}

// As the program runs its races: on a strand of a pool of threads.
TEST(Race, BothSidesReadyOnAStrandOfManyThreadsTakesFromOneSideOnly) {
  race_every_pair([](asio::io_context& io, asio::awaitable<void> a) {
    auto out = start(asio::make_strand(io), std::move(a));
    run_on_threads(io, 4);
    ASSERT_TRUE(out->done);
    if (out->error) std::rethrow_exception(out->error);
  });
}

}  // namespace
}  // namespace corvana
