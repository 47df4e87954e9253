// Asynchronous mutual exclusion for coroutines on a multi-threaded io_context.
//
// AsyncMutex hands the lock out in FIFO order as a movable Guard that unlocks when destroyed;
// there is no unlock() of its own. Mutex<T> pairs an AsyncMutex with the value it protects.
// A waiting lock() resumes on its own executor and supports per-operation cancellation (a lost
// `a || b` race): the cancelled wait throws operation_aborted and the mutex stays usable. If the
// lock was already handed to a wait that is then abandoned, its Guard is destroyed and the lock
// passes on to the next waiter. When the io_context of a waiting coroutine is destroyed, the
// coroutine is destroyed and drops out of the queue.
//
// Thread safety: all members may be called from any thread. Never hold a Guard while blocking a
// thread that the next waiter's executor needs. The mutex must outlive its waiters; destroying
// it aborts them (operation_aborted). A Guard may outlive the mutex (it then unlocks nothing that
// anyone can wait for), but Mutex<T>::Guard refers to the value inside the Mutex<T>.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvana::rt {

namespace detail {
template <class Token>
class PermitCore;
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    friend class detail::PermitCore<Guard>;
    explicit Guard(std::shared_ptr<detail::PermitCore<Guard>> core) : core_(std::move(core)) {}
    void release() noexcept;

    std::shared_ptr<detail::PermitCore<Guard>> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits until the lock is free and every earlier waiter was served.
  [[nodiscard]] boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; never waits.
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::PermitCore<Guard>> core_;
};

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}

    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... Args>
    requires std::constructible_from<T, Args...>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] boost::asio::awaitable<Guard> lock() {
    auto lock = co_await mutex_.lock();
    co_return Guard(std::move(lock), &value_);
  }
  [[nodiscard]] std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace corvana::rt
