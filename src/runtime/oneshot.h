// Oneshot: a single value from one sender to one receiver.
//
// send() delivers the value once; it fails (false) when the receiver is gone or the value was
// already sent. Dropping the sender unsent closes the channel: wait() then yields nullopt.
// wait() resumes on the caller's executor and supports per-operation cancellation; a cancelled
// wait() takes nothing, so a later wait() still gets the value. When the io_context of a waiting
// coroutine is destroyed, the coroutine is destroyed and the oneshot stays consistent.
// The loser of an `a || b` race counts as cancelled, also when both sides were ready before the
// race began (see detail::let_race_settle).
//
// Thread safety: the sender and the receiver may live on different threads; each is used by one
// thread or coroutine at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace corvana::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotCore final : public WaitCore {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<Woken>>;

  void unlink(Waiter& w, Batch&) override {
    if (waiting_.get() == &w) waiting_.reset();
  }

  // mu held.
  void wake(Batch& done) {
    if (waiting_) done.serve(std::move(waiting_));
    waiting_.reset();
  }

  std::optional<T> value_;
  bool sender_done_ = false;  // sent or dropped: nothing more will come
  bool receiver_alive_ = true;
  Waiting waiting_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : core_(std::move(other.core_)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers v. False when the receiver is gone or a value was already sent.
  bool send(T v) {
    auto core = std::move(core_);
    if (!core) return false;
    detail::Batch done;
    std::lock_guard lk(core->mu);
    core->sender_done_ = true;
    if (!core->receiver_alive_) return false;
    core->value_ = std::move(v);
    core->wake(done);
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    detail::Batch done;
    std::lock_guard lk(core->mu);
    core->sender_done_ = true;
    core->wake(done);
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, once sent; nullopt when the sender was dropped unsent (or the value was taken).
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> wait() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    co_await detail::let_race_settle();
    for (;;) {
      {
        std::lock_guard lk(core->mu);
        if (core->value_ || core->sender_done_) co_return std::exchange(core->value_, std::nullopt);
      }
      auto wait = detail::park<detail::Woken>(
          core, [core](const typename detail::OneshotCore<T>::Waiting& w, detail::Batch&) {
            if (core->value_ || core->sender_done_) return false;
            core->waiting_ = w;
            return true;
          });
      co_await std::move(wait);
      co_await detail::throw_if_cancelled();
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

  void drop() noexcept {
    auto core = std::move(core_);
    if (!core) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(core->mu);
    core->receiver_alive_ = false;
    dropped.swap(core->value_);
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace corvana::rt
