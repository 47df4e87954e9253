// Counting semaphore for coroutines: permits are handed out in FIFO order as movable Permit
// objects that give the permit back when destroyed.
//
// A waiting acquire() resumes on its own executor and supports per-operation cancellation: the
// cancelled wait throws operation_aborted, and a permit already handed to an abandoned wait goes
// back (to the next waiter). When the io_context of a waiting coroutine is destroyed, the
// coroutine is destroyed and drops out of the queue.
//
// Thread safety: all members may be called from any thread. The semaphore must outlive its
// waiters; destroying it aborts them (operation_aborted). A Permit may outlive the semaphore.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvana::rt {

namespace detail {
template <class Token>
class PermitCore;
}

class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class Semaphore;
    friend class detail::PermitCore<Permit>;
    explicit Permit(std::shared_ptr<detail::PermitCore<Permit>> core) : core_(std::move(core)) {}
    void release() noexcept;

    std::shared_ptr<detail::PermitCore<Permit>> core_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits until a permit is free and every earlier waiter was served.
  [[nodiscard]] boost::asio::awaitable<Permit> acquire();
  // A permit when one is free and nobody waits; never waits.
  [[nodiscard]] std::optional<Permit> try_acquire();
  // Permits not handed out at this moment.
  [[nodiscard]] std::size_t available() const;

 private:
  std::shared_ptr<detail::PermitCore<Permit>> core_;
};

}  // namespace corvana::rt
