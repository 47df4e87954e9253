// A one-at-a-time gate for coroutines with two kinds of waiters: those whose work must be done, served
// first in arrival order, and those whose work is only worth doing while it is still wanted, which give
// way. A passage is a movable Permit that opens the gate again when destroyed.
//
// A wanted-only waiter is turned away (its wait yields no permit) when a must-do waiter is already
// queued as it arrives, when a must-do waiter arrives while it waits, or when its `wanted` test says no
// at the moment the gate would open for it. Waiters of either kind resume on their own executor and
// support per-operation cancellation: a cancelled wait throws operation_aborted, and a permit handed
// to an abandoned wait is given back (to the next waiter). When the io_context of a waiting coroutine
// is destroyed, the coroutine is destroyed and drops out of the queue.
//
// Thread safety: all members may be called from any thread. The gate must outlive its waiters;
// destroying it aborts them (operation_aborted). A Permit may outlive the gate. A `wanted` test runs
// under the gate's own lock, on whichever thread opens the gate: it must be quick, must not wait, and
// must not call back into the gate.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvana::rt {

namespace detail {
class GateCore;
}

class PriorityGate {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class detail::GateCore;
    explicit Permit(std::shared_ptr<detail::GateCore> core) : core_(std::move(core)) {}
    void release() noexcept;

    std::shared_ptr<detail::GateCore> core_;
  };

  PriorityGate();
  PriorityGate(const PriorityGate&) = delete;
  PriorityGate& operator=(const PriorityGate&) = delete;
  ~PriorityGate();

  // Must-do work: waits until the gate is open and every earlier must-do waiter was served; never
  // waits behind a wanted-only waiter.
  [[nodiscard]] boost::asio::awaitable<Permit> acquire();
  // Wanted-only work: the permit once the gate opens for it, or nullopt when it was turned away.
  [[nodiscard]] boost::asio::awaitable<std::optional<Permit>> acquire_if_wanted(std::function<bool()> wanted);
  // True while nobody holds the permit.
  [[nodiscard]] bool open() const;

  // The waiters queued at this moment, of each kind.
  struct Queued {
    std::size_t must_do = 0;
    std::size_t wanted_only = 0;
  };
  [[nodiscard]] Queued queued() const;

 private:
  std::shared_ptr<detail::GateCore> core_;
};

}  // namespace corvana::rt
