// Asynchronous reader-writer lock for coroutines: many readers or one writer, served in FIFO
// order, so a waiting writer blocks readers that come after it. ReadGuard gives const access,
// WriteGuard gives mutable access; both are movable and release the lock when destroyed.
//
// Waits resume on their own executor and support per-operation cancellation: a cancelled wait
// throws operation_aborted and leaves the lock usable (a cancelled writer at the head of the queue
// lets the readers behind it in). A lock already handed to an abandoned wait is released again by
// its guard. When the io_context of a waiting coroutine is destroyed, the coroutine is destroyed
// and drops out of the queue.
//
// Thread safety: all members may be called from any thread. The lock must outlive its waiters
// and guards; destroying it aborts the waiters (operation_aborted).
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvana::rt {

namespace detail {

class RwCore;

// The untyped lock under RwLock<T>.
class AsyncRwLock {
 public:
  // Holds a read or a write lock until destroyed.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class AsyncRwLock;
    friend class RwCore;
    Hold(std::shared_ptr<RwCore> core, bool write) : core_(std::move(core)), write_(write) {}
    void release() noexcept;

    std::shared_ptr<RwCore> core_;
    bool write_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  [[nodiscard]] boost::asio::awaitable<Hold> read();
  [[nodiscard]] boost::asio::awaitable<Hold> write();

 private:
  std::shared_ptr<RwCore> core_;
};

}  // namespace detail

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(detail::AsyncRwLock::Hold hold, const T* value) : hold_(std::move(hold)), value_(value) {}

    detail::AsyncRwLock::Hold hold_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(detail::AsyncRwLock::Hold hold, T* value) : hold_(std::move(hold)), value_(value) {}

    detail::AsyncRwLock::Hold hold_;
    T* value_;
  };

  template <class... Args>
    requires std::constructible_from<T, Args...>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits until no writer holds the lock and every earlier waiter was served.
  [[nodiscard]] boost::asio::awaitable<ReadGuard> read() {
    auto hold = co_await lock_.read();
    co_return ReadGuard(std::move(hold), &value_);
  }
  // Waits until nobody holds the lock and every earlier waiter was served.
  [[nodiscard]] boost::asio::awaitable<WriteGuard> write() {
    auto hold = co_await lock_.write();
    co_return WriteGuard(std::move(hold), &value_);
  }

 private:
  detail::AsyncRwLock lock_;
  T value_;
};

}  // namespace corvana::rt
