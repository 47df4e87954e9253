#include "runtime/task.h"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/console.h"

namespace corvana::rt {

void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string_view what) {
  auto strand = boost::asio::make_strand(std::move(ex));
  boost::asio::co_spawn(std::move(strand), std::move(task), [what = std::string(what)](std::exception_ptr e) {
    if (!e) return;
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == boost::asio::error::operation_aborted) return;
      text = se.what();
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
      text = "unknown exception";
    }
    console::err("[task] " + what + ": " + text);
  });
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvana::rt
