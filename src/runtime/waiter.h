// Parked waiters: the machinery shared by the async primitives of this folder (internal).
//
// Every primitive keeps its state in a WaitCore (a std::mutex plus its own wait queues) held by
// shared_ptr. A coroutine that cannot proceed parks a Waiter in the core's queue; the Waiter owns
// the coroutine's completion handler. Exactly one party "claims" a parked waiter, always with the
// core's mutex held:
//   - the primitive, serving it (ownership of a lock or permit is handed over in `value`),
//   - the cancellation slot of the handler (the waiter leaves with operation_aborted),
//   - the shutdown of the waiter's execution context (the handler is destroyed unrun),
//   - the primitive's owner going away (the waiter leaves with operation_aborted).
// The claimer finishes the waiter with complete() after releasing every lock, so handlers are
// posted to their own executor and never run, or get destroyed, inside a primitive's lock.
//
// Each execution context that has parked waiters gets a WaiterRegistry service. Its shutdown()
// (run when the io_context is destroyed) claims the context's parked waiters and destroys their
// handlers, which destroys the suspended coroutine frames cleanly; primitives that outlive the
// context stay consistent because the waiter was unlinked like a cancelled one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvana::rt::detail {

class Waiter;
class Batch;
struct RegistryState;

// The lock and the wait queues of one primitive. Waiters hold it by shared_ptr.
class WaitCore {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore() = default;

  // Takes a waiter out of this core's queues after it was claimed without being served
  // (cancelled, or its execution context is going away). Called with mu held. Primitives where a
  // departing waiter can unblock others (a queued writer in front of readers) serve them into done.
  virtual void unlink(Waiter& w, Batch& done) = 0;

  std::mutex mu;
};

// One parked wait. Fields marked "core" are guarded by core->mu.
class Waiter {
 public:
  explicit Waiter(std::shared_ptr<WaitCore> core) : core_(std::move(core)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Delivers the outcome: posts the handler to its own executor (async waiters) or wakes the
  // blocked thread (blocking waiters). Called once, after the claim, with no lock held.
  virtual void fire() = 0;
  // Destroys the handler without running it (its execution context is going away).
  virtual void discard() = 0;

  // Claims a parked waiter (core). `aborted` makes it complete with operation_aborted.
  void claim(bool aborted) {
    parked_ = false;
    aborted_ = aborted;
  }
  [[nodiscard]] bool parked() const { return parked_; }
  [[nodiscard]] bool aborted() const { return aborted_; }
  [[nodiscard]] WaitCore& core() const { return *core_; }

  int tag = 0;  // what the waiter waits for, primitive-specific (core)

 private:
  friend void complete(const std::shared_ptr<Waiter>& w);
  friend bool enroll(const std::shared_ptr<Waiter>& w, std::shared_ptr<RegistryState> registry);

  std::shared_ptr<WaitCore> core_;
  std::shared_ptr<RegistryState> registry_;  // set while enrolled with an execution context
  bool parked_ = true;                       // core
  bool aborted_ = false;                     // core
};

// A waiter whose successful outcome carries a value, filled in by the claimer (core).
template <class R>
class ResultWaiter : public Waiter {
 public:
  using Waiter::Waiter;
  std::optional<R> value;
};

// Outcome of a plain wake-up: the woken coroutine looks at the primitive again itself, so a wait
// that loses a race against cancellation never takes anything out of the primitive.
struct Woken {};

// Waiters claimed while a core's mutex is held, completed once it is released. Declare the Batch
// before the lock guard so that it is destroyed (and completes its waiters) after the unlock.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { run(); }

  // Claims w as served (core mutex held) and queues it for completion.
  void serve(std::shared_ptr<Waiter> w) {
    w->claim(false);
    list_.push_back(std::move(w));
  }
  // Claims w as aborted (core mutex held) and queues it for completion.
  void abort(std::shared_ptr<Waiter> w) {
    w->claim(true);
    list_.push_back(std::move(w));
  }
  void run();

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

// Finishes a claimed waiter: fire() normally, discard() when its execution context is shutting
// down. Must be called with no lock held.
void complete(const std::shared_ptr<Waiter>& w);

// Registers a parked waiter with the registry of its execution context (core mutex held). False
// when that context is already shutting down: the caller unlinks and discards it.
[[nodiscard]] bool enroll(const std::shared_ptr<Waiter>& w, std::shared_ptr<RegistryState> registry);

// Cancellation from the handler's slot, and the shutdown of the waiter's execution context: claims
// w if still parked, unlinks it and completes it with operation_aborted (discards it once the
// context is shutting down). Late calls (after w was served) do nothing.
void cancel(const std::shared_ptr<Waiter>& w);

// The registry of the given execution context (created on first use).
[[nodiscard]] std::shared_ptr<RegistryState> registry_of(boost::asio::execution_context& ctx);

template <class Executor>
boost::asio::execution_context& context_of(const Executor& ex) {
  if constexpr (boost::asio::execution::is_executor<Executor>::value) {
    return boost::asio::query(ex, boost::asio::execution::context);
  } else {
    return ex.context();
  }
}

// A waiter that owns an Asio completion handler with the signature
// void(error_code, std::optional<R>), plus outstanding work on the handler's executor while parked.
template <class R, class Handler>
class AsyncWaiter final : public ResultWaiter<R> {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

  AsyncWaiter(std::shared_ptr<WaitCore> core, Handler handler)
      : ResultWaiter<R>(std::move(core)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void fire() override {
    boost::system::error_code ec;
    std::optional<R> value;
    if (this->aborted()) {
      ec = boost::asio::error::operation_aborted;
    } else {
      value = std::move(this->value);
    }
    this->value.reset();
    WorkExecutor work = std::move(*work_);
    work_.reset();
    boost::asio::post(work, [h = std::move(*handler_), ec, v = std::move(value)]() mutable {
      std::move(h)(ec, std::move(v));
    });
    handler_.reset();
  }

  void discard() override {
    // The handler goes first: destroying it unwinds the coroutine frame, and that unwinding is
    // posted to the executor, which must still count this work.
    handler_.reset();
    this->value.reset();
    work_.reset();
  }

 private:
  std::optional<WorkExecutor> work_;
  std::optional<Handler> handler_;
};

// A waiter for a plain OS thread: fire() wakes the thread blocked in wait().
template <class R>
class BlockingWaiter final : public ResultWaiter<R> {
 public:
  using ResultWaiter<R>::ResultWaiter;

  void fire() override {
    {
      std::lock_guard lk(m_);
      fired_ = true;
    }
    cv_.notify_one();
  }
  void discard() override { fire(); }

  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return fired_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Installed in the handler's cancellation slot. Holds the waiter weakly: the slot may invoke it
// long after the wait ended, and then it does nothing.
struct CancelWaiter {
  std::weak_ptr<Waiter> w;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto s = w.lock()) cancel(s);
  }
};

// Waits on `core`. `place(w, done)` runs with core->mu held: when the wait is already satisfied it
// fills w->value and returns false (w completes at once); otherwise it queues w in the core and
// returns true. `done` collects other waiters it serves. The awaitable yields w->value, or throws
// operation_aborted when the wait was cancelled.
// Call it in a statement of its own and co_await the named result: GCC 12 destroys a lambda (or a
// braced aggregate) temporary twice when it is created inside a co_await expression.
template <class R, class Core, class Place>
boost::asio::awaitable<std::optional<R>> park(std::shared_ptr<Core> core, Place place) {
  auto init = [core = std::move(core), place = std::move(place)](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto registry = registry_of(context_of(boost::asio::get_associated_executor(handler)));
    auto w = std::make_shared<AsyncWaiter<R, Handler>>(core, std::move(handler));
    // Installed before the waiter becomes visible to other threads: afterwards the handler (and
    // with it the slot's owner) may already be on its way to another thread.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w});
    std::shared_ptr<ResultWaiter<R>> rw = w;
    bool queued = false;
    bool refused = false;
    {
      Batch done;
      std::lock_guard lk(core->mu);
      queued = place(rw, done);
      if (!queued) {
        w->claim(false);
      } else if (!enroll(w, std::move(registry))) {
        w->claim(true);
        core->unlink(*w, done);
        refused = true;
      }
    }
    if (queued && !refused) return;
    // The handler has not left this thread, which owns the slot: clearing it is safe here, and
    // must happen before fire() hands the handler to its executor.
    if (slot.is_connected()) slot.clear();
    if (refused) {
      w->discard();
    } else {
      w->fire();
    }
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, std::optional<R>)>(
      std::move(init), boost::asio::use_awaitable);
}

// After a wake-up that raced with a cancellation of this coroutine: throws operation_aborted
// (unless the coroutine chose throw_if_cancelled(false)), so the caller takes nothing out of the
// primitive on behalf of a wait that is being abandoned.
boost::asio::awaitable<void> throw_if_cancelled();

// Called by every wait before it looks at its primitive. `a || b` starts both sides one after the
// other, and a side that completes without suspending only reports back through its executor: a
// side that found its value ready and took it at once has taken it before the other side's win
// could cancel it, and the race throws the loser's result away. So a wait that can be cancelled
// per operation first goes once through its executor's queue, where a side that completed before
// it has had its say, and leaves with operation_aborted (taking nothing) when it lost meanwhile.
// A wait that nothing can cancel goes straight on.
boost::asio::awaitable<void> let_race_settle();

// Units of a counted resource handed out one at a time as Tokens, in FIFO order: AsyncMutex (one
// unit) and Semaphore. A taker that finds no unit free, or others already queued, waits; a Token
// given back goes straight to the first waiter. Token is built from the core and gives its unit
// back with give_back(). Fields are guarded by mu.
template <class Token>
class PermitCore final : public WaitCore, public std::enable_shared_from_this<PermitCore<Token>> {
 public:
  using Waiting = std::shared_ptr<ResultWaiter<Token>>;

  explicit PermitCore(std::size_t units) : free_(units) {}

  // mu held. A unit when one is free and nobody queues for one.
  std::optional<Token> take() {
    if (free_ == 0 || !queue_.empty()) return std::nullopt;
    --free_;
    return Token(this->shared_from_this());
  }

  // mu held.
  bool place(const Waiting& w) {
    if (auto t = take()) {
      w->value = std::move(t);
      return false;
    }
    queue_.push_back(w);
    return true;
  }

  // mu held. Hands a returned unit to the first waiter, or keeps it.
  void release(Batch& done) {
    if (queue_.empty()) {
      ++free_;
      return;
    }
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->value = Token(this->shared_from_this());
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

  [[nodiscard]] std::size_t free() const { return free_; }

 private:
  std::size_t free_;
  std::deque<Waiting> queue_;  // non-empty only while no unit is free
};

// A Token's unit back to its core (none: the Token was moved from). Takes no lock of the caller's.
template <class Token>
void give_back(std::shared_ptr<PermitCore<Token>> core) noexcept {
  if (!core) return;
  Batch done;
  std::lock_guard lk(core->mu);
  core->release(done);
}

// The owner of the core is going away: every waiter leaves with operation_aborted.
template <class Token>
void abort_waiters(PermitCore<Token>& core) {
  Batch done;
  std::lock_guard lk(core.mu);
  core.abort_all(done);
}

// A unit of `core`, waiting for it when none is free or others wait first.
template <class Token>
boost::asio::awaitable<Token> acquire_unit(std::shared_ptr<PermitCore<Token>> core) {
  co_await let_race_settle();
  std::optional<Token> fast;
  {
    std::lock_guard lk(core->mu);
    fast = core->take();
  }
  if (fast) co_return std::move(*fast);
  auto wait = park<Token>(
      core, [core](const typename PermitCore<Token>::Waiting& w, Batch&) { return core->place(w); });
  auto t = co_await std::move(wait);
  co_return std::move(*t);
}

// The unit when one is free and nobody waits; never waits.
template <class Token>
std::optional<Token> try_take_unit(PermitCore<Token>& core) {
  std::lock_guard lk(core.mu);
  return core.take();
}

}  // namespace corvana::rt::detail
