// Watch: the latest value of something, with change notification.
//
// The sender replaces the value and wakes the receivers. Each receiver remembers the version it
// last saw: changed() returns true at once when a newer value exists (and marks it seen),
// otherwise waits for one. A closed watch counts as a change that ends the wait: once the sender
// is gone and nothing newer is left, changed() returns false instead of waiting forever.
// changed() resumes on the caller's executor and supports per-operation cancellation; a cancelled
// changed() marks nothing as seen. When the io_context of a waiting coroutine is destroyed, the
// coroutine is destroyed and the watch stays consistent.
// The loser of an `a || b` race counts as cancelled, also when both sides were ready before the
// race began (see detail::let_race_settle).
//
// Thread safety: the sender may be used from any thread. Receivers are copied freely; each copy
// is used by one thread or coroutine at a time and starts from the version of its original.
//
// Moved-from ends stay usable: a moved-from sender still reads the value (get()) but sends nothing
// and closes nothing, since the sender it was moved into owns the watch now; moving a receiver
// copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace corvana::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
class WatchCore final : public WaitCore {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<Woken>>;

  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  void unlink(Waiter& w, Batch&) override {
    std::erase_if(waiting_, [&](const Waiting& q) { return q.get() == &w; });
  }

  // mu held.
  void wake_all(Batch& done) {
    for (auto& w : waiting_) done.serve(std::move(w));
    waiting_.clear();
  }

  // mu held. Whether changed() of a receiver that saw `seen` can return.
  [[nodiscard]] bool ready(std::uint64_t seen) const { return version_ != seen || !sender_alive_; }

  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::vector<Waiting> waiting_;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept : core_(other.core_), owner_(std::exchange(other.owner_, false)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = other.core_;
      owner_ = std::exchange(other.owner_, false);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T v) {
    if (!owner_) return;
    detail::Batch done;
    std::lock_guard lk(core_->mu);
    std::swap(core_->value_, v);  // the old value is destroyed after the lock is released
    ++core_->version_;
    core_->wake_all(done);
  }

  // A copy of the current value.
  [[nodiscard]] T get() const {
    std::lock_guard lk(core_->mu);
    return core_->value_;
  }

  // A new receiver that counts the current value as seen: only a later send (or the sender's end)
  // wakes it.
  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::lock_guard lk(core_->mu);
    return WatchReceiver<T>(core_, core_->version_);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  void drop() noexcept {
    if (!std::exchange(owner_, false)) return;
    detail::Batch done;
    std::lock_guard lk(core_->mu);
    core_->sender_alive_ = false;
    core_->wake_all(done);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;  // never null
  bool owner_ = true;                           // this sender's end closes the watch
};

template <class T>
class WatchReceiver {
 public:
  // Moves copy: a moved-from receiver must still reach the watch (its core is never null).
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&& other) noexcept : core_(other.core_), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    core_ = other.core_;
    seen_ = other.seen_;
    return *this;
  }

  // True (and the newest value marked seen) once a value newer than the last one seen exists;
  // returns at once if so. False when the sender is gone and nothing newer is left.
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    auto core = core_;
    co_await detail::let_race_settle();
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (core->version_ != seen_) {
          seen_ = core->version_;
          co_return true;
        }
        if (!core->sender_alive_) co_return false;
      }
      const std::uint64_t seen = seen_;
      auto wait = detail::park<detail::Woken>(
          core, [core, seen](const typename detail::WatchCore<T>::Waiting& w, detail::Batch&) {
            if (core->ready(seen)) return false;
            core->waiting_.push_back(w);
            return true;
          });
      co_await std::move(wait);
      co_await detail::throw_if_cancelled();
    }
  }

  // A copy of the current value, marked seen.
  [[nodiscard]] T borrow_and_mark() {
    std::lock_guard lk(core_->mu);
    seen_ = core_->version_;
    return core_->value_;
  }

  // A copy of the current value; marks nothing.
  [[nodiscard]] T get() const {
    std::lock_guard lk(core_->mu);
    return core_->value_;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  std::shared_ptr<detail::WatchCore<T>> core_;  // never null
  std::uint64_t seen_ = 0;
};

// A watch holding `initial`, which the first receiver counts as seen.
template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace corvana::rt
