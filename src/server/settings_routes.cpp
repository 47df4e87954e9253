/*
 * Applies settings from the page to the live run first and to the stored preferences second, then
 * saves them to disk. The body is parsed into a local record, so a refused body or a failed guard
 * leaves both untouched.
 */
#include "server/settings_routes.h"

#include <array>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "config/preferences.h"
#include "runtime/console.h"
#include "http/guards.h"

namespace corvana::server {
namespace {

// The second flag on target_lang concerns the array form, where its place must be filled:
// ["vi",null] is accepted and ["vi"] is refused. As an object key it may be missing.
const std::array<json::Field<LangReq>, 2> kLangFields = {{
    {"language", [](json::Reader& r, LangReq& q) { return r.read_string(q.language); }, true},
    {"target_lang", [](json::Reader& r, LangReq& q) { return r.read_optional_string(q.target_lang); }, false, true},
}};

bool read_preferences_body(json::Reader& reader, config::UserPreferences& out) {
  return config::read_user_preferences_record(reader, out);
}

// Saves the record (the caller holds the preferences write lock). A failed save is answered and
// logged: the settings are in use now but would be lost at the next start.
Response save_and_reply(const std::filesystem::path& home, const config::UserPreferences& prefs) {
  // A std::error_code tests true when it holds an error, so this branch is the failure path.
  if (std::error_code ec = config::save_preferences(home, prefs)) {
    const std::string text = "Failed to save preferences: " + ec.message();
    console::err("[preferences] " + text);
    return api_error(http::status::internal_server_error, text);
  }
  return ok_reply();
}

}  // namespace

bool read_lang_req(json::Reader& reader, LangReq& out) {
  return json::read_record(reader, out, "struct LangReq", kLangFields);
}

boost::asio::awaitable<Response> handle_language(std::shared_ptr<app::AppState> state, Request req) {
  LangReq body;
  if (auto refusal = read_json_body(req, body, read_lang_req, json::After::whitespace_only)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  {
    auto live = co_await state->live.lock();
    // Copied, not moved, because the same strings are still needed for the preferences below.
    live->language = body.language;
    if (body.target_lang) live->target_lang = *body.target_lang;
  }
  auto prefs = co_await state->preferences.write();
  prefs->language = std::move(body.language);
  if (body.target_lang) prefs->target_lang = std::move(*body.target_lang);
  co_return save_and_reply(state->home_dir, *prefs);
}

boost::asio::awaitable<Response> handle_preferences(std::shared_ptr<app::AppState> state, Request req) {
  config::UserPreferences body;
  if (auto refusal = read_json_body(req, body, read_preferences_body, json::After::ignore)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  // Tests the new value from the request, not the stored one, so turning recovery off drops the
  // held clips before the setting itself is replaced.
  if (!body.save_audio_recovery) {
    auto backlog = co_await state->backlog.lock();
    backlog->clear();
  }
  {
    // Only these two fields go to the live run here. They are read before the whole record is
    // moved into the preferences.
    auto live = co_await state->live.lock();
    live->domain = body.domain;
    live->target_lang = body.target_lang;
  }
  auto prefs = co_await state->preferences.write();
  *prefs = std::move(body);
  co_return save_and_reply(state->home_dir, *prefs);
}

}  // namespace corvana::server
