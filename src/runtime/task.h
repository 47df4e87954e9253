// Starting coroutines and bounding their time.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvana::rt {

namespace detail {

// co_spawn needs a default-constructible result (guards are not): carry it in an optional.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// The race of with_timeout. Runs on a strand: the two branches and the cancellation
// signals between them must never run on two threads at once.
template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op,
                                                    std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  // wait_for_one, not the `||` operator: `||` waits for the first success, so an op failing at
  // once would wait out the whole limit and then be reported as a timeout.
  auto race = boost::asio::experimental::make_parallel_group(
                  boost::asio::co_spawn(ex, as_optional(std::move(op)), boost::asio::deferred),
                  timer.async_wait(boost::asio::deferred))
                  .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  auto [order, op_error, value, timer_error] = co_await std::move(race);
  // A timer that ends with an error did not expire: the race itself was cancelled.
  const bool timed_out = order[0] == 1 && !timer_error;
  if (timed_out) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::move(value);
}

}  // namespace detail

// The executor under a strand, or `ex` itself.
boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex);

// Runs `task` detached on a strand of its own over `ex` (over the executor under it when `ex` is a
// strand, so a task started from inside a strand still runs in parallel with its starter), so that
// the operations it races (`a || b`) never complete on two threads at once. An exception escaping it becomes the one console error line
// "[task] {what}: {exception text}"; a task ended by cancellation (operation_aborted) exits
// quietly.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string_view what);

// Like spawn(), but on `strand` itself instead of a strand of its own over it, so several tasks of one
// connection share its strand and may touch the same objects without a lock. A signal emitted on
// `slot` (from that strand) cancels the wait the task is in.
void spawn_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::awaitable<void> task,
                     std::string_view what, boost::asio::cancellation_slot slot = {});

// Runs `op`, giving up after `limit`: nullopt when the time ran out first (op is then cancelled
// and has finished before this returns). An exception from op passes through. Safe from any
// coroutine on a multi-threaded io_context: the race runs on a strand made over the caller's
// executor, so a caller already on a strand keeps its serialization.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto run =
      boost::asio::co_spawn(strand, detail::race_timer(std::move(op), limit), boost::asio::use_awaitable);
  co_return co_await std::move(run);
}

// Waits for `d` on the calling coroutine's executor (cancellable like any timer wait).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs blocking work (a download, a call into the sound system) on a thread of its own and resumes
// the awaiting coroutine on its executor with what `work()` returned, so no runtime thread waits
// for it. The work owns everything it touches, so it stays valid whatever the caller does
// meanwhile; it is not cancelled with the caller.
template <class T, class Work>
boost::asio::awaitable<T> on_own_thread(Work work) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto start = [ex](auto handler, Work work) {
    auto keep_alive = boost::asio::make_work_guard(ex);
    std::thread([handler = std::move(handler), work = std::move(work), keep_alive = std::move(keep_alive)]() mutable {
      T result = work();
      auto target = boost::asio::get_associated_executor(handler, keep_alive.get_executor());
      boost::asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }).detach();
  };
  // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
  auto done = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      std::move(start), boost::asio::use_awaitable, std::move(work));
  co_return co_await std::move(done);
}

}  // namespace corvana::rt
