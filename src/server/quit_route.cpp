/*
 * Shuts the program's activities down by signal and answers without waiting for them to finish.
 * Each step moves a handle out of the shared state under its lock and empties the place it came
 * from, which makes a repeated call harmless.
 */
#include "server/quit_route.h"

#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include "app/app_state.h"
#include "http/guards.h"
#include "viewer/viewer_session.h"

namespace corvana::server {

boost::asio::awaitable<Response> handle_quit(std::shared_ptr<app::AppState> state,
                                             std::shared_ptr<viewer::ShareSlot> share, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  {
    auto live = co_await state->live.lock();
    if (auto stop = std::move(live->capture_stop)) stop->store(true);
    live->capture_stop.reset();
  }
  {
    auto viewer = co_await share->lock();
    if (auto share = std::move(*viewer)) viewer::close_viewer_session(*share);
    viewer->reset();
  }
  {
    auto backlog = co_await state->backlog.lock();
    backlog->clear();
  }
  {
    auto quit = co_await state->quit_tx.lock();
    std::optional<app::QuitSender> sender = std::move(*quit);
    // A moved-from std::optional still counts as holding a value, so only this reset marks the
    // sender as used up for a second call.
    quit->reset();
    if (sender) sender->send(std::monostate{});  // a receiver already gone is fine
  }
  co_return ok_reply();
}

}  // namespace corvana::server
