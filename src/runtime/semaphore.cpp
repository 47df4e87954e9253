/*
 * Puts the public semaphore on top of a permit core that the semaphore and its permits share by
 * shared_ptr, which lets a permit come back after the semaphore is gone.
 */
#include "runtime/semaphore.h"

#include "runtime/waiter.h"

namespace corvana::rt {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the other's is taken over.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept { detail::give_back(std::move(core_)); }

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::PermitCore<Permit>>(permits)) {}

Semaphore::~Semaphore() { detail::abort_waiters(*core_); }

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() { return detail::acquire_unit(core_); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() { return detail::try_take_unit(*core_); }

std::size_t Semaphore::available() const {
  std::lock_guard lk(core_->mu);
  return core_->free();
}

}  // namespace corvana::rt
