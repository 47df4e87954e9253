// POST /api/translate: one text translated on demand by the offline engine, with the number-and-acronym
// check of the result. Changes no state; takes only the preferences read lock, and only to copy three
// texts before the translation starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The body of POST /api/translate. `tgt_lang` and `domain` absent or null: not given.
struct TranslateReq {
  std::string text;
  std::string src_lang;
  std::optional<std::string> tgt_lang;
  std::optional<std::string> domain;
};

// Reads TranslateReq: an object, or an array of exactly the four values in order.
bool read_translate_req(json::Reader& reader, TranslateReq& out);

// The target language: the request's when given and neither "" nor "auto"; else the preference when it
// is neither "", "auto" nor the source; else "en" for the source "vi" and "vi" for any other. Exact,
// case-sensitive comparisons.
std::string choose_target_lang(const std::optional<std::string>& requested, std::string_view preferred,
                               std::string_view src_lang);

// Body first (nothing may follow its value), then api_guard; no engine: 503 {"error":"Offline NMT
// unavailable"}; a failed translation: 502 with its text unchanged; else 200 with backend, fact_check,
// model, ms, target_lang, translated (keys in byte order, also inside fact_check).
boost::asio::awaitable<Response> handle_translate(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
