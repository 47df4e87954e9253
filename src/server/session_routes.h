// The session routes of the loopback API: list the rows, add or replace one row, edit one row, clear the
// session, and export the transcript.
//
// Each handler runs in this order: its body or query is taken (a refusal is answered before anything
// else, so a bad body gets its 4xx even without a session token), then api_guard, then its own work. The
// routes hold no state; they work on the shared AppState's transcript (which stores, journals and
// publishes in one step) and may run concurrently with each other and with the pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "session/subtitle_row.h"
#include "session/transcript.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// The body of POST /api/session/edit. A text counts as given when its key holds a string (null or a
// missing key leave it not given; "" is given).
using EditRowReq = session::RowEdit;

// Reads EditRowReq (object form, or an array in declared order whose trailing texts may be left out).
bool read_edit_row_req(json::Reader& reader, EditRowReq& out);

// The body of POST /api/session/row: the row, or the refusal to answer (400 syntax, 422 unfit data, with
// the reader's message). Text after the row's JSON value is not examined. The 415 for a body that is not
// JSON and the 413 for one over kJsonBodyLimit come from the server, which reads the body of a
// Body::json route before the handler runs.
std::optional<Response> extract_subtitle_row(const Request& req, session::SubtitleRow& out);

// The query of GET /api/export: only `format` is read (percent-decoded, '+' as a blank).
struct ExportQuery {
  std::optional<std::string> format;
};

// The query, or the refusal 400 "Failed to deserialize query string: duplicate field `format`".
std::optional<Response> extract_export_query(const Request& req, ExportQuery& out);

// 200 with the rows as a JSON array in the record form ("[]" for none), content type application/json.
Response rows_json_response(std::span<const session::SubtitleRow> rows);

// GET /api/session: every row in store order.
boost::asio::awaitable<Response> handle_session(std::shared_ptr<app::AppState> state, Request req);

// POST /api/session/row (JSON body, one SubtitleRow): stored with force, journalled, published; {"ok":true}.
// A seq of 2^63 or more is refused as unfit data (422). When the journal line cannot be written the row
// is still stored and published for this run, and the reply is 500 {"error":"Journal write failed: ..."}.
boost::asio::awaitable<Response> handle_session_row(std::shared_ptr<app::AppState> state, Request req);

// POST /api/session/edit (JSON body, EditRowReq): 404 {"error":"Row not found"} for an unknown seq; else
// the edited row (session::apply_row_edit) is stored with force, journalled, published, and returned as
// {"ok":true,"row":{...}};
// a journal failure answers like the row route's (500, the edit stays in use for this run).
boost::asio::awaitable<Response> handle_session_edit(std::shared_ptr<app::AppState> state, Request req);

// POST /api/session/clear (no body read): clears the transcript (the session generation advanced, the
// store emptied and its journal deleted, the session's counters zeroed, {"type":"session_cleared"}
// published so open pages and viewers drop the old rows), then the pipeline's per-session tables, and
// restarts the session clock; {"ok":true}.
boost::asio::awaitable<Response> handle_session_clear(std::shared_ptr<app::AppState> state, Request req);

// GET /api/export?format=txt|srt|vtt|mom: the transcript as text/plain; charset=utf-8. `format` given
// twice is refused (400) before the guard.
boost::asio::awaitable<Response> handle_export(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
