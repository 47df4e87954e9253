#include "runtime/async_mutex.h"

#include <deque>

#include "runtime/waiter.h"

namespace corvana::rt {
namespace detail {

class MutexCore final : public WaitCore, public std::enable_shared_from_this<MutexCore> {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<AsyncMutex::Guard>>;

  // mu held. The lock when it is free and nobody queues for it.
  std::optional<AsyncMutex::Guard> take() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return AsyncMutex::Guard(shared_from_this());
  }

  // mu held.
  bool place(const Waiting& w) {
    if (auto g = take()) {
      w->value = std::move(g);
      return false;
    }
    queue_.push_back(w);
    return true;
  }

  // mu held. Hands the lock to the first waiter, or frees it.
  void release(Batch& done) {
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->value = AsyncMutex::Guard(shared_from_this());
    done.serve(std::move(w));
  }

  // mu held.
  void abort_all(Batch& done) {
    for (auto& w : queue_) done.abort(std::move(w));
    queue_.clear();
  }

  void unlink(Waiter& w, Batch&) override {
    std::erase_if(queue_, [&](const Waiting& q) { return q.get() == &w; });
  }

 private:
  bool locked_ = false;
  std::deque<Waiting> queue_;  // non-empty only while locked
};

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() noexcept {
  auto core = std::move(core_);
  if (!core) return;
  detail::Batch done;
  std::lock_guard lk(core->mu);
  core->release(done);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() {
  detail::Batch done;
  std::lock_guard lk(core_->mu);
  core_->abort_all(done);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  std::optional<Guard> fast;
  {
    std::lock_guard lk(core->mu);
    fast = core->take();
  }
  if (fast) co_return std::move(*fast);
  auto wait = detail::park<Guard>(
      core, [core](const detail::MutexCore::Waiting& w, detail::Batch&) { return core->place(w); });
  auto g = co_await std::move(wait);
  co_return std::move(*g);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(core_->mu);
  return core_->take();
}

}  // namespace corvana::rt
