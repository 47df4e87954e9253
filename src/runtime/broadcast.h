// Broadcast: every value sent reaches every receiver subscribed at the time of sending.
//
// The channel keeps the last `capacity` values in a ring; each receiver has its own cursor. A
// receiver that falls more than `capacity` values behind is told how many it missed (Lagged) and
// then continues with the oldest value still kept. send() never waits: with no receiver it drops
// the value and returns 0. A receiver sees Closed once every sender is gone and it has read
// everything. A value is freed as soon as every receiver that was there when it was sent has read
// it, skipped it or gone away: the ring holds only what someone may still read (the last reader
// gets the value moved out instead of a copy).
//
// Thread safety: senders may be used from any thread, including plain OS threads (send() only
// takes a short lock and posts wake-ups). A receiver is used by one coroutine at a time; recv()
// resumes on the caller's executor and supports per-operation cancellation. A cancelled recv()
// takes nothing: the next recv() yields the value the cancelled one would have. When the
// io_context of a waiting receiver is destroyed, its coroutine is destroyed and the channel is
// unaffected. The loser of an `a || b` race counts as cancelled, also when both sides were ready
// before the race began (see detail::let_race_settle).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/memory.h"
#include "runtime/waiter.h"

namespace corvana::rt {

// The receiver fell behind: `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and everything was read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastCore final : public WaitCore {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<Woken>>;

  // One place of the ring. Only the sequence numbers from oldest() to next_ hold a value, and
  // `unread` counts the receivers whose cursor has not passed it yet; at 0 the value is freed.
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };

  explicit BroadcastCore(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  void unlink(Waiter& w, Batch&) override {
    std::erase_if(waiting_, [&](const Waiting& q) { return q.get() == &w; });
  }

  // mu held. Wakes every waiting receiver: each looks at the ring itself.
  void wake_all(Batch& done) {
    for (auto& w : waiting_) done.serve(std::move(w));
    waiting_.clear();
  }

  // mu held. Whether a receiver at `cursor` has something to read (a value, a lag report or the end).
  [[nodiscard]] bool ready(std::uint64_t cursor) const { return cursor < next_ || senders_ == 0; }

  // mu held. The sequence number of the oldest value the ring still holds a place for.
  [[nodiscard]] std::uint64_t oldest() const { return next_ > ring_.size() ? next_ - ring_.size() : 0; }

  // mu held. What the receiver at `cursor` reads next; advances the cursor. Needs ready(cursor).
  BroadcastRecv<T> take(std::uint64_t& cursor) {
    if (cursor >= next_) return Closed{};
    const std::uint64_t oldest = this->oldest();
    if (cursor < oldest) {
      // The places it missed were taken by newer values, which counted their own readers.
      const std::uint64_t missed = oldest - cursor;
      cursor = oldest;
      return Lagged{missed};
    }
    Slot& slot = ring_[cursor % ring_.size()];
    ++cursor;
    if (--slot.unread != 0) return *slot.value;
    T last = std::move(*slot.value);
    slot.value.reset();
    return last;
  }

  // mu held. A receiver at `cursor` goes away: it will read none of the values ahead of it, and
  // those it was the last reader of are freed. Returns about how many bytes that freed.
  std::size_t forget_reader(std::uint64_t cursor) noexcept {
    std::size_t freed = 0;
    for (std::uint64_t seq = std::max(cursor, oldest()); seq < next_; ++seq) {
      Slot& slot = ring_[seq % ring_.size()];
      if (--slot.unread == 0) {
        freed += footprint(*slot.value);
        slot.value.reset();
      }
    }
    return freed;
  }

  // The memory a value holds: a text's capacity, else the value itself.
  static std::size_t footprint(const T& v) noexcept {
    if constexpr (requires { v.capacity(); }) {
      return sizeof(T) + v.capacity();
    } else {
      return sizeof(T);
    }
  }

  std::vector<Slot> ring_;
  std::uint64_t next_ = 0;  // sequence number of the next value sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::vector<Waiting> waiting_;
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders_;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Sends v to every current receiver without waiting. Returns the number of receivers it
  // reached; 0 means there was none and the value was dropped.
  std::size_t send(T v) const {
    if (!core_) return 0;
    std::optional<T> overwritten;  // a value lagging receivers never read, freed after the unlock
    detail::Batch done;
    std::lock_guard lk(core_->mu);
    if (core_->receivers_ == 0) return 0;
    auto& slot = core_->ring_[core_->next_ % core_->ring_.size()];
    overwritten.swap(slot.value);
    slot.value = std::move(v);
    slot.unread = core_->receivers_;
    ++core_->next_;
    core_->wake_all(done);
    return core_->receivers_;
  }

  // A receiver that sees the values sent after this call.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  [[nodiscard]] std::size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->receivers_;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders_;
  }

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    detail::Batch done;
    std::lock_guard lk(core->mu);
    if (--core->senders_ == 0) core->wake_all(done);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value, a lag report, or Closed. Waits while there is nothing new.
  [[nodiscard]] boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto core = core_;
    if (!core) co_return Closed{};
    co_await detail::let_race_settle();
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (core->ready(cursor_)) co_return core->take(cursor_);
      }
      const std::uint64_t cursor = cursor_;
      auto wait = detail::park<detail::Woken>(
          core, [core, cursor](const typename detail::BroadcastCore<T>::Waiting& w, detail::Batch&) {
            if (core->ready(cursor)) return false;
            core->waiting_.push_back(w);
            return true;
          });
      co_await std::move(wait);
      co_await detail::throw_if_cancelled();
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    ++core_->receivers_;
    cursor_ = core_->next_;
  }

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    std::size_t freed = 0;
    {
      std::lock_guard lk(core->mu);
      --core->receivers_;
      freed = core->forget_reader(cursor_);
    }
    // A receiver that lagged and left can free a whole ring of large texts at once.
    released_memory(freed);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_ = 0;
};

// A broadcast channel keeping the last `capacity` values (at least one).
template <class T>
[[nodiscard]] std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  BroadcastSender<T> tx(core);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvana::rt
