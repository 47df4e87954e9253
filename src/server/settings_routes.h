// POST /api/language and POST /api/preferences: the settings the main page changes while in use. Both
// apply the change to the live run and to the stored preferences, and save preferences.json at once.
//
// Each handler reads its body first (a refusal is answered before anything else, so a bad body gets its
// 4xx even without a session token), then runs api_guard, then its own work. The locks are taken one at
// a time in the order backlog (preferences route only), live, preferences (write); the file is written
// while the preferences write lock is held, so saves land in the order the writers obtained the lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The body of POST /api/language. `target_lang` absent or null: no target given.
struct LangReq {
  std::string language;
  std::optional<std::string> target_lang;
};

// Reads LangReq: an object, or an array of both values in order (the second may be null but not left out).
bool read_lang_req(json::Reader& reader, LangReq& out);

// POST /api/language (JSON body LangReq, nothing may follow the value): sets the live run's language (and
// target when given), then the same preferences, saved; {"ok":true}. A failed save answers 500
// {"error":"Failed to save preferences: <reason>"} and prints one line on standard error; the new values
// stay in use.
boost::asio::awaitable<Response> handle_language(std::shared_ptr<app::AppState> state, Request req);

// POST /api/preferences (JSON body, one whole UserPreferences; text after the value is not examined):
// empties the backlog when save_audio_recovery is false, sets the live run's domain and target, replaces
// the stored preferences and saves them; {"ok":true}, or the 500 of a failed save as above.
boost::asio::awaitable<Response> handle_preferences(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
