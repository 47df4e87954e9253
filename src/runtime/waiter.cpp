#include "runtime/waiter.h"

#include <condition_variable>
#include <unordered_set>

#include <boost/system/system_error.hpp>

namespace corvana::rt::detail {

// What the waiters of one execution context share with its registry service. Lives on after the
// service (waiters hold it) so late completions never touch a destroyed service.
struct RegistryState {
  std::mutex mu;
  std::condition_variable idle;  // signalled when `parked` empties after closing
  bool closed = false;           // the context is shutting down: nothing may park or be posted
  // Enrolled waiters, until complete() has fired or discarded them.
  std::unordered_set<std::shared_ptr<Waiter>> parked;
};

namespace {

class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), state_(std::make_shared<RegistryState>()) {}

  [[nodiscard]] std::shared_ptr<RegistryState> state() const { return state_; }

 private:
  // Runs while the io_context is being destroyed, before its scheduler shuts down (services shut
  // down in reverse order of creation and the scheduler comes first). Destroying the handlers here
  // posts the unwinding of their coroutine frames to that scheduler, which then destroys them.
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> snapshot;
    {
      std::lock_guard lk(state_->mu);
      state_->closed = true;
      snapshot.assign(state_->parked.begin(), state_->parked.end());
    }
    // A waiter still parked leaves as a cancelled one does, but complete() sees `closed` and
    // discards its handler.
    for (const auto& w : snapshot) cancel(w);
    // Waiters claimed by other threads just before closing are being fired or discarded right
    // now; the scheduler must still be there for them.
    std::unique_lock lk(state_->mu);
    state_->idle.wait(lk, [this] { return state_->parked.empty(); });
  }

  std::shared_ptr<RegistryState> state_;
};

boost::asio::execution_context::id WaiterRegistry::id;

}  // namespace

void Batch::run() {
  while (!list_.empty()) {
    auto list = std::move(list_);
    list_.clear();
    for (const auto& w : list) complete(w);
  }
}

void complete(const std::shared_ptr<Waiter>& w) {
  const auto& registry = w->registry_;
  if (!registry) {
    w->fire();
    return;
  }
  bool closed = false;
  {
    std::lock_guard lk(registry->mu);
    closed = registry->closed;
  }
  // The waiter stays in `parked` until it is fired, so a concurrent shutdown waits for the post
  // to reach a scheduler that still exists.
  if (closed) {
    w->discard();
  } else {
    w->fire();
  }
  std::lock_guard lk(registry->mu);
  registry->parked.erase(w);
  if (registry->closed && registry->parked.empty()) registry->idle.notify_all();
}

bool enroll(const std::shared_ptr<Waiter>& w, std::shared_ptr<RegistryState> registry) {
  std::lock_guard lk(registry->mu);
  if (registry->closed) return false;
  registry->parked.insert(w);
  w->registry_ = std::move(registry);
  return true;
}

void cancel(const std::shared_ptr<Waiter>& w) {
  bool mine = false;
  {
    Batch done;
    std::lock_guard lk(w->core().mu);
    if (w->parked()) {
      w->claim(true);
      w->core().unlink(*w, done);
      mine = true;
    }
  }
  if (mine) complete(w);
}

std::shared_ptr<RegistryState> registry_of(boost::asio::execution_context& ctx) {
  return boost::asio::use_service<WaiterRegistry>(ctx).state();
}

boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none &&
      co_await boost::asio::this_coro::throw_if_cancelled()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

boost::asio::awaitable<void> let_race_settle() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!state.slot().is_connected()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_await throw_if_cancelled();
}

}  // namespace corvana::rt::detail
