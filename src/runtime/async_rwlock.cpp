/*
 * Keeps a reader count, a writer flag and one queue of waiters in a core shared by the lock and
 * its holds. A request first tries to take the lock at once and otherwise parks in the queue. Each
 * release or cancelled wait then serves the queue from its head. The core's mutex guards all of
 * this state.
 */
#include "runtime/async_rwlock.h"

#include <deque>
#include <optional>

#include "runtime/waiter.h"

namespace corvana::rt::detail {

class RwCore final : public WaitCore, public std::enable_shared_from_this<RwCore> {
 public:
  using Hold = AsyncRwLock::Hold;
  using Waiting = std::shared_ptr<ResultWaiter<Hold>>;
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  // mu held. The lock when it can be had at once without overtaking a waiter.
  std::optional<Hold> take(bool write) {
    // Readers also stop here while anyone waits, even if only readers hold the lock; otherwise a
    // steady flow of them could keep a writer waiting forever.
    if (!queue_.empty() || writer_) return std::nullopt;
    if (write) {
      if (readers_ != 0) return std::nullopt;
      writer_ = true;
    } else {
      ++readers_;
    }
    return Hold(shared_from_this(), write);
  }

  // mu held.
  bool place(const Waiting& w, bool write) {
    // Tried again because the lock may have come free between the caller's own attempt and this
    // call. False means the waiter has its hold already and was not queued.
    if (auto h = take(write)) {
      w->value = std::move(h);
      return false;
    }
    w->tag = write ? kWrite : kRead;
    queue_.push_back(w);
    return true;
  }

  // mu held.
  void release(bool write, Batch& done) {
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant(done);
  }

  // mu held.
  void abort_all(Batch& done) {
    for (auto& w : queue_) done.abort(std::move(w));
    queue_.clear();
  }

  void unlink(Waiter& w, Batch& done) override {
    std::erase_if(queue_, [&](const Waiting& q) { return q.get() == &w; });
    // A writer that leaves the head of the queue may let the readers behind it in.
    grant(done);
  }

 private:
  // mu held. Serves waiters from the head of the queue for as long as they fit.
  void grant(Batch& done) {
    // With one reader holding and a writer and two readers queued, the reader's release serves the
    // writer and stops. The writer's release then serves both readers, leaving readers_ at 2.
    while (!queue_.empty() && !writer_) {
      auto& w = queue_.front();
      const bool write = w->tag == kWrite;
      if (write) {
        // Returns without looking further back, so readers behind this writer do not pass it.
        if (readers_ != 0) return;
        writer_ = true;
      } else {
        ++readers_;
      }
      w->value = Hold(shared_from_this(), write);
      done.serve(std::move(w));
      queue_.pop_front();
    }
  }

  // Never nonzero while writer_ is true.
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiting> queue_;
};

AsyncRwLock::Hold& AsyncRwLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Must come before write_ is overwritten, since release() uses it to tell which kind of lock
    // to return.
    release();
    core_ = std::move(other.core_);
    write_ = other.write_;
  }
  return *this;
}

AsyncRwLock::Hold::~Hold() { release(); }

void AsyncRwLock::Hold::release() noexcept {
  // Emptying core_ first makes a second release do nothing. The local pointer is declared before
  // the lock guard, so the core outlives the unlocking of its mutex.
  auto core = std::move(core_);
  if (!core) return;
  Batch done;
  std::lock_guard lk(core->mu);
  core->release(write_, done);
}

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<RwCore>()) {}

AsyncRwLock::~AsyncRwLock() {
  Batch done;
  std::lock_guard lk(core_->mu);
  core_->abort_all(done);
}

boost::asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::read() {
  // A copy in the coroutine's frame, so the core stays alive across the suspensions below even if
  // the lock object is destroyed meanwhile.
  auto core = core_;
  co_await let_race_settle();
  {
    std::lock_guard lk(core->mu);
    if (auto h = core->take(false)) co_return std::move(*h);
  }
  auto wait = park<Hold>(
      core, [core](const RwCore::Waiting& w, Batch&) { return core->place(w, false); });
  auto h = co_await std::move(wait);
  co_return std::move(*h);
}

boost::asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::write() {
  auto core = core_;
  co_await let_race_settle();
  {
    std::lock_guard lk(core->mu);
    if (auto h = core->take(true)) co_return std::move(*h);
  }
  auto wait = park<Hold>(
      core, [core](const RwCore::Waiting& w, Batch&) { return core->place(w, true); });
  auto h = co_await std::move(wait);
  co_return std::move(*h);
}

}  // namespace corvana::rt::detail
