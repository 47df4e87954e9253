#include "runtime/priority_gate.h"

#include <deque>
#include <utility>

#include "runtime/waiter.h"

namespace corvana::rt {
namespace detail {

// The gate's state; fields are guarded by mu. A waiter served without a value was turned away.
class GateCore final : public WaitCore, public std::enable_shared_from_this<GateCore> {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<PriorityGate::Permit>>;

  // mu held. The permit when the gate is open and no must-do waiter is queued.
  std::optional<PriorityGate::Permit> take_for_must_do() {
    if (!open_ || !must_do_.empty()) return std::nullopt;
    open_ = false;
    return PriorityGate::Permit(shared_from_this());
  }

  // mu held. Turns every waiting wanted-only waiter away: a must-do waiter goes first, and by the time
  // the gate opens again their work is out of date.
  void turn_away_all(Batch& done) {
    for (auto& q : wanted_only_) done.serve(std::move(q.waiter));
    wanted_only_.clear();
  }

  // mu held.
  bool place_must_do(const Waiting& w, Batch& done) {
    turn_away_all(done);
    if (auto p = take_for_must_do()) {
      w->value = std::move(p);
      return false;
    }
    must_do_.push_back(w);
    return true;
  }

  // mu held. The outcome of a wanted-only wait when it is clear without waiting: turned away (an empty
  // optional) or the permit; nullopt when the waiter has to queue.
  std::optional<std::optional<PriorityGate::Permit>> settle_wanted_only(const std::function<bool()>& wanted) {
    using Outcome = std::optional<PriorityGate::Permit>;
    if (!must_do_.empty() || !wanted()) return Outcome();
    if (open_ && wanted_only_.empty()) {
      open_ = false;
      return Outcome(PriorityGate::Permit(shared_from_this()));
    }
    return std::nullopt;
  }

  // mu held. Completes at once (false) with the permit or turned away, or queues the waiter (true).
  bool place_wanted_only(const Waiting& w, std::function<bool()>& wanted) {
    if (auto now = settle_wanted_only(wanted)) {
      w->value = std::move(*now);
      return false;
    }
    wanted_only_.push_back(Queued{w, std::move(wanted)});
    return true;
  }

  // mu held. The permit came back: to the first must-do waiter, else to the first wanted-only waiter
  // still wanted (those no longer wanted are turned away on the way), else the gate stays open.
  void release(Batch& done) {
    if (!must_do_.empty()) {
      auto w = std::move(must_do_.front());
      must_do_.pop_front();
      w->value = PriorityGate::Permit(shared_from_this());
      done.serve(std::move(w));
      return;
    }
    while (!wanted_only_.empty()) {
      Queued q = std::move(wanted_only_.front());
      wanted_only_.pop_front();
      if (q.wanted()) {
        q.waiter->value = PriorityGate::Permit(shared_from_this());
        done.serve(std::move(q.waiter));
        return;
      }
      done.serve(std::move(q.waiter));
    }
    open_ = true;
  }

  // mu held.
  void abort_all(Batch& done) {
    for (auto& w : must_do_) done.abort(std::move(w));
    must_do_.clear();
    for (auto& q : wanted_only_) done.abort(std::move(q.waiter));
    wanted_only_.clear();
  }

  void unlink(Waiter& w, Batch&) override {
    std::erase_if(must_do_, [&](const Waiting& q) { return q.get() == &w; });
    std::erase_if(wanted_only_, [&](const Queued& q) { return q.waiter.get() == &w; });
  }

  [[nodiscard]] bool is_open() const { return open_; }
  [[nodiscard]] PriorityGate::Queued queued() const { return {must_do_.size(), wanted_only_.size()}; }

 private:
  struct Queued {
    Waiting waiter;
    std::function<bool()> wanted;
  };

  bool open_ = true;
  std::deque<Waiting> must_do_;
  std::deque<Queued> wanted_only_;
};

}  // namespace detail

PriorityGate::Permit& PriorityGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

PriorityGate::Permit::~Permit() { release(); }

void PriorityGate::Permit::release() noexcept {
  auto core = std::move(core_);
  if (!core) return;
  detail::Batch done;
  std::lock_guard lk(core->mu);
  core->release(done);
}

PriorityGate::PriorityGate() : core_(std::make_shared<detail::GateCore>()) {}

PriorityGate::~PriorityGate() {
  detail::Batch done;
  std::lock_guard lk(core_->mu);
  core_->abort_all(done);
}

boost::asio::awaitable<PriorityGate::Permit> PriorityGate::acquire() {
  co_await detail::let_race_settle();
  auto core = core_;
  std::optional<Permit> fast;
  {
    std::lock_guard lk(core->mu);
    fast = core->take_for_must_do();  // an open gate has nobody queued
  }
  if (fast) co_return std::move(*fast);
  auto wait = detail::park<Permit>(
      core, [core](const detail::GateCore::Waiting& w, detail::Batch& done) { return core->place_must_do(w, done); });
  auto permit = co_await std::move(wait);
  co_return std::move(*permit);
}

boost::asio::awaitable<std::optional<PriorityGate::Permit>> PriorityGate::acquire_if_wanted(
    std::function<bool()> wanted) {
  co_await detail::let_race_settle();
  auto core = core_;
  {
    // Settled here without suspending when the answer is already clear, so a wait that loses a race
    // has taken nothing.
    std::lock_guard lk(core->mu);
    if (auto now = core->settle_wanted_only(wanted)) co_return std::move(*now);
  }
  auto wait = detail::park<Permit>(core, [core, wanted = std::move(wanted)](const detail::GateCore::Waiting& w,
                                                                            detail::Batch&) mutable {
    return core->place_wanted_only(w, wanted);
  });
  co_return co_await std::move(wait);
}

bool PriorityGate::open() const {
  std::lock_guard lk(core_->mu);
  return core_->is_open();
}

PriorityGate::Queued PriorityGate::queued() const {
  std::lock_guard lk(core_->mu);
  return core_->queued();
}

}  // namespace corvana::rt
