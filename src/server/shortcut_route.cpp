/*
 * Creates desktop shortcuts to the running program on request. After the guard it finds the
 * executable's path, then the user's shortcut folders, then writes the files; each step needs the
 * result of those before it, and the first failure ends the request with a 500 and that step's
 * text.
 */
#include "server/shortcut_route.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/desktop_shortcut.h"
#include "runtime/json_writer.h"
#include "http/guards.h"

namespace corvana::server {

boost::asio::awaitable<Response> handle_create_shortcut(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  auto exe = platform::running_executable();
  if (!exe) co_return api_error(http::status::internal_server_error, kExePathUnknown);
  auto folders = platform::user_shortcut_folders();
  if (!folders) co_return api_error(http::status::internal_server_error, folders.error().text);
  if (auto written = platform::write_desktop_shortcuts(*exe, *folders); !written) {
    co_return api_error(http::status::internal_server_error, written.error().text);
  }
  nlohmann::json reply = {{"message", std::string(kShortcutCreated)}, {"ok", true}};
  co_return json_reply(http::status::ok, json::to_text(reply));
}

}  // namespace corvana::server
