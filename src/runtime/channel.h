// Bounded channel: many senders, one receiver, values delivered in order.
//
// send() waits while the channel is full; blocking_send() does the same for plain OS threads
// (it blocks the thread). Waiting senders are served in FIFO order. Both fail (return false) once
// the receiver is gone; dropping the receiver wakes every waiting sender and drops the queued
// values. recv() yields nullopt once every sender is gone and the queue is empty.
//
// Cancellation: a cancelled send() throws operation_aborted and has not sent its value; a
// cancelled recv() throws operation_aborted and has taken nothing. When the io_context of a
// waiting coroutine is destroyed, the coroutine is destroyed and the channel stays consistent.
// The loser of an `a || b` race counts as cancelled, also when both sides were ready before the
// race began (see detail::let_race_settle).
//
// Thread safety: senders (each copy counts as a sender) may be used from any thread; the
// receiver by one coroutine at a time. Never call blocking_send() on a thread that runs the
// receiver's io_context: the receiver could never make room.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace corvana::rt {

enum class TrySend {
  ok,
  full,    // no room now, or other senders are already waiting for room
  closed,  // the receiver is gone
};

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
class ChannelCore;

// Room for one value, reserved for a sender. Given back (to the next waiting sender) when
// destroyed unused. An empty Slot tells a waiting sender that the receiver is gone.
template <class T>
class ChannelSlot {
 public:
  ChannelSlot() = default;
  explicit ChannelSlot(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSlot(ChannelSlot&&) noexcept = default;
  ChannelSlot& operator=(ChannelSlot&& other) noexcept {
    if (this != &other) {
      give_back();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ChannelSlot() { give_back(); }

  // Queues v in the reserved room. False when the receiver is gone meanwhile.
  bool fill(T v) {
    auto core = std::move(core_);
    if (!core) return false;
    Batch done;
    std::lock_guard lk(core->mu);
    --core->reserved_;
    if (!core->receiver_alive_) return false;
    core->queue_.push_back(std::move(v));
    core->wake_receiver(done);
    return true;
  }

  [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

 private:
  void give_back() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    Batch done;
    std::lock_guard lk(core->mu);
    --core->reserved_;
    core->pass_room(done);
    // Once every sender is gone, this room was the last thing the receiver waited for: with it
    // back, the channel has ended.
    if (core->readable()) core->wake_receiver(done);
  }

  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class ChannelCore final : public WaitCore, public std::enable_shared_from_this<ChannelCore<T>> {
 public:
  using SenderWaiting = std::shared_ptr<ResultWaiter<ChannelSlot<T>>>;
  using ReceiverWaiting = std::shared_ptr<ResultWaiter<Woken>>;

  explicit ChannelCore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  void unlink(Waiter& w, Batch&) override {
    if (receiver_waiting_.get() == &w) receiver_waiting_.reset();
    std::erase_if(senders_waiting_, [&](const SenderWaiting& q) { return q.get() == &w; });
  }

  // mu held. Room for a sender that may not overtake waiting ones.
  [[nodiscard]] bool has_room() const {
    return senders_waiting_.empty() && queue_.size() + reserved_ < capacity_;
  }

  // mu held.
  void wake_receiver(Batch& done) {
    if (receiver_waiting_) done.serve(std::move(receiver_waiting_));
    receiver_waiting_.reset();
  }

  // mu held. Hands free room to waiting senders, first come first served.
  void pass_room(Batch& done) {
    while (!senders_waiting_.empty() && queue_.size() + reserved_ < capacity_) {
      auto w = std::move(senders_waiting_.front());
      senders_waiting_.pop_front();
      ++reserved_;
      w->value.emplace(this->shared_from_this());
      done.serve(std::move(w));
    }
  }

  // mu held. Whether recv() has something to return (a value or the end).
  [[nodiscard]] bool readable() const { return !queue_.empty() || (senders_ == 0 && reserved_ == 0); }

  // mu held. Takes the next value, if any, and passes the room on.
  std::optional<T> pop(Batch& done) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    pass_room(done);
    return v;
  }

  // mu held. The receiver is gone: wake every waiting sender with an empty slot.
  void close_receiver(Batch& done) {
    receiver_alive_ = false;
    for (auto& w : senders_waiting_) {
      w->value.emplace();
      done.serve(std::move(w));
    }
    senders_waiting_.clear();
  }

  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t reserved_ = 0;  // room promised to woken senders that have not filled it yet
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::deque<SenderWaiting> senders_waiting_;
  ReceiverWaiting receiver_waiting_;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lk(core_->mu);
      ++core_->senders_;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Queues v, waiting while the channel is full. False when the receiver is gone.
  [[nodiscard]] boost::asio::awaitable<bool> send(T v) const {
    auto core = core_;
    if (!core) co_return false;
    co_await detail::let_race_settle();
    {
      detail::Batch done;
      std::lock_guard lk(core->mu);
      if (!core->receiver_alive_) co_return false;
      if (core->has_room()) {
        core->queue_.push_back(std::move(v));
        core->wake_receiver(done);
        co_return true;
      }
    }
    auto wait = detail::park<detail::ChannelSlot<T>>(
        core, [core](const typename detail::ChannelCore<T>::SenderWaiting& w, detail::Batch&) {
          if (!core->receiver_alive_) {
            w->value.emplace();
          } else if (core->has_room()) {
            ++core->reserved_;
            w->value.emplace(core);
          } else {
            core->senders_waiting_.push_back(w);
            return true;
          }
          return false;
        });
    auto slot = co_await std::move(wait);
    if (!*slot) co_return false;
    // The room was granted just as this send was abandoned: leave it to the next sender.
    co_await detail::throw_if_cancelled();
    co_return slot->fill(std::move(v));
  }

  // Queues v from a plain OS thread, blocking the thread while the channel is full. False when
  // the receiver is gone.
  bool blocking_send(T v) const {
    auto core = core_;
    if (!core) return false;
    auto w = std::make_shared<detail::BlockingWaiter<detail::ChannelSlot<T>>>(core);
    {
      detail::Batch done;
      std::lock_guard lk(core->mu);
      if (!core->receiver_alive_) return false;
      if (core->has_room()) {
        core->queue_.push_back(std::move(v));
        core->wake_receiver(done);
        return true;
      }
      core->senders_waiting_.push_back(w);
    }
    w->wait();
    auto slot = std::move(*w->value);
    w->value.reset();
    if (!slot) return false;
    return slot.fill(std::move(v));
  }

  // Queues v when there is room right now; never waits. The value is dropped unless ok.
  TrySend try_send(T v) const {
    auto core = core_;
    if (!core) return TrySend::closed;
    detail::Batch done;
    std::lock_guard lk(core->mu);
    if (!core->receiver_alive_) return TrySend::closed;
    if (!core->has_room()) return TrySend::full;
    core->queue_.push_back(std::move(v));
    core->wake_receiver(done);
    return TrySend::ok;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders_;
  }

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    detail::Batch done;
    std::lock_guard lk(core->mu);
    if (--core->senders_ == 0) core->wake_receiver(done);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { drop(); }

  // The next value; waits while the queue is empty. nullopt once every sender is gone and the
  // queue is empty.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    co_await detail::let_race_settle();
    for (;;) {
      {
        detail::Batch done;
        std::lock_guard lk(core->mu);
        if (core->readable()) co_return core->pop(done);
      }
      auto wait = detail::park<detail::Woken>(
          core, [core](const typename detail::ChannelCore<T>::ReceiverWaiting& w, detail::Batch&) {
            if (core->readable()) return false;
            core->receiver_waiting_ = w;
            return true;
          });
      co_await std::move(wait);
      co_await detail::throw_if_cancelled();
    }
  }

  // The next value if one is queued; never waits.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    detail::Batch done;
    std::lock_guard lk(core_->mu);
    return core_->pop(done);
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::Batch done;
    std::lock_guard lk(core->mu);
    core->close_receiver(done);
    dropped.swap(core->queue_);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel that holds up to `capacity` values (at least one).
template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace corvana::rt
