/*
 * The mutex and its guards share one reference-counted core, so a guard can still give its unit
 * back after the mutex is gone.
 */
#include "runtime/async_mutex.h"

#include "runtime/waiter.h"

namespace corvana::rt {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

// Moving the pointer out leaves the guard empty, so the same unit is not given back twice.
void AsyncMutex::Guard::release() noexcept { detail::give_back(std::move(core_)); }

// The lock is a core of one unit: held, nothing is free.
AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::PermitCore<Guard>>(1)) {}

AsyncMutex::~AsyncMutex() { detail::abort_waiters(*core_); }

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return detail::acquire_unit(core_); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return detail::try_take_unit(*core_); }

}  // namespace corvana::rt
