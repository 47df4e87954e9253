/*
 * Starts detached coroutines on strands and gives each a completion handler that reports how it
 * ended. spawn peels a strand off the given executor and makes a new one, while spawn_on_strand
 * keeps the caller's strand and ties the handler to a cancellation slot.
 */
#include "runtime/task.h"

#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/console.h"

namespace corvana::rt {

namespace {

// The completion of a spawned task: an escaping exception becomes one console line, a cancellation
// ends it quietly.
auto report_task_end(std::string_view what) {
  // Owns a copy of the name, since the task may end long after the caller's view has gone.
  return [what = std::string(what)](std::exception_ptr e) {
    if (!e) return;
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      // system_error derives from std::exception, so its handler has to come first or a
      // cancellation would be printed as a failure.
      if (se.code() == boost::asio::error::operation_aborted) return;
      text = se.what();
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
    console::err("[task] " + what + ": " + text);
  };
}

}  // namespace

boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& ex) {
  // target() matches only the exact stored type, hence one test for each kind of strand; any other
  // executor comes back unchanged.
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string_view what) {
  // A strand made over another strand would run its task in turn with everything of that one.
  auto strand = boost::asio::make_strand(unstranded(ex));
  boost::asio::co_spawn(std::move(strand), std::move(task), report_task_end(what));
}

void spawn_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::awaitable<void> task,
                     std::string_view what, boost::asio::cancellation_slot slot) {
  // co_spawn takes the task's cancellation slot from its completion handler; a default slot is
  // unconnected and never cancels.
  boost::asio::co_spawn(std::move(strand), std::move(task),
                        boost::asio::bind_cancellation_slot(slot, report_task_end(what)));
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvana::rt
