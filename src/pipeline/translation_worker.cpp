#include "pipeline/translation_worker.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_state.h"

namespace corvana::pipeline {

// Until the live pipeline lands nothing queues rows; the worker only honours the stop signal.
boost::asio::awaitable<void> run_translation_worker(std::shared_ptr<app::AppState> state,
                                                    rt::ChannelReceiver<session::SubtitleRow> rows,
                                                    rt::WatchReceiver<bool> stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)state;
  for (;;) {
    auto next = co_await (rows.recv() || stop.changed());
    if (next.index() == 0) {
      if (!std::get<0>(next)) co_return;  // queue closed
      continue;
    }
    if (!std::get<1>(next) || stop.borrow_and_mark()) co_return;
  }
}

}  // namespace corvana::pipeline
