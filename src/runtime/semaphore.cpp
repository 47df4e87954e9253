#include "runtime/semaphore.h"

#include <deque>

#include "runtime/waiter.h"

namespace corvana::rt {
namespace detail {

class SemaphoreCore final : public WaitCore, public std::enable_shared_from_this<SemaphoreCore> {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<Semaphore::Permit>>;

  explicit SemaphoreCore(std::size_t permits) : free_(permits) {}

  // mu held. A permit when one is free and nobody queues for one.
  std::optional<Semaphore::Permit> take() {
    if (free_ == 0 || !queue_.empty()) return std::nullopt;
    --free_;
    return Semaphore::Permit(shared_from_this());
  }

  // mu held.
  bool place(const Waiting& w) {
    if (auto p = take()) {
      w->value = std::move(p);
      return false;
    }
    queue_.push_back(w);
    return true;
  }

  // mu held. Hands a returned permit to the first waiter, or keeps it.
  void release(Batch& done) {
    if (queue_.empty()) {
      ++free_;
      return;
    }
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->value = Semaphore::Permit(shared_from_this());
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

  std::size_t free() const { return free_; }

 private:
  std::size_t free_;
  std::deque<Waiting> queue_;  // non-empty only while no permit is free
};

}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept {
  auto core = std::move(core_);
  if (!core) return;
  detail::Batch done;
  std::lock_guard lk(core->mu);
  core->release(done);
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Semaphore::~Semaphore() {
  detail::Batch done;
  std::lock_guard lk(core_->mu);
  core_->abort_all(done);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto core = core_;
  {
    std::lock_guard lk(core->mu);
    if (auto p = core->take()) co_return std::move(*p);
  }
  auto wait = detail::park<Permit>(
      core, [core](const detail::SemaphoreCore::Waiting& w, detail::Batch&) { return core->place(w); });
  auto p = co_await std::move(wait);
  co_return std::move(*p);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lk(core_->mu);
  return core_->take();
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(core_->mu);
  return core_->free();
}

}  // namespace corvana::rt
