/*
 * Connects the session requests to the shared transcript: input is parsed into a local value, the
 * guard runs, and only then is the transcript read or changed. Store and edit results carry an
 * optional journal error, which becomes a 500 although the change itself is already in use.
 * Clearing reaches further than the transcript and also resets the pipeline's tables and the
 * session clock.
 */
#include "server/session_routes.h"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "runtime/json_writer.h"
#include "http/guards.h"
#include "session/export.h"
#include "session/transcript.h"

namespace corvana::server {
namespace {

constexpr std::string_view kRowNotFound = "Row not found";

// The flag at the end marks a required key, so only seq must be present. The order of the entries
// is part of the format, because the array form is read by position: [7,"a","b"] sets seq to 7, vi
// to "a" and en to "b", and leaves raw and translated not given.
const std::array<json::Field<EditRowReq>, 5> kEditFields = {{
    {"seq", [](json::Reader& r, EditRowReq& e) { return r.read_u64(e.seq); }, true},
    {"vi", [](json::Reader& r, EditRowReq& e) { return r.read_optional_string(e.vi); }, false},
    {"en", [](json::Reader& r, EditRowReq& e) { return r.read_optional_string(e.en); }, false},
    {"raw", [](json::Reader& r, EditRowReq& e) { return r.read_optional_string(e.raw); }, false},
    {"translated", [](json::Reader& r, EditRowReq& e) { return r.read_optional_string(e.translated); }, false},
}};

}  // namespace

bool read_edit_row_req(json::Reader& reader, EditRowReq& out) {
  return json::read_record(reader, out, "struct EditRowReq", kEditFields);
}

std::optional<Response> extract_subtitle_row(const Request& req, session::SubtitleRow& out) {
  return read_json_body(req, out, session::read_subtitle_row_value, json::After::ignore);
}

// Leaves out.format untouched when the key is missing, so the handler passes an empty optional to
// export_format, which picks the format in that case too.
std::optional<Response> extract_export_query(const Request& req, ExportQuery& out) {
  QueryMap query;
  if (auto refusal = parse_query(req.query, {"format"}, query)) return refusal;
  if (auto it = query.find("format"); it != query.end()) out.format = std::move(it->second);
  return std::nullopt;
}

Response rows_json_response(std::span<const session::SubtitleRow> rows) {
  return json_reply(http::status::ok, session::rows_json_array(rows));
}

boost::asio::awaitable<Response> handle_session(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  co_return rows_json_response(co_await state->transcript.rows());
}

boost::asio::awaitable<Response> handle_session_row(std::shared_ptr<app::AppState> state, Request req) {
  session::SubtitleRow row;
  if (auto refusal = extract_subtitle_row(req, row)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  const session::UpsertResult stored = co_await state->transcript.put(std::move(row));
  // The row is in use for this run; the caller learns that it will not be there after a restart.
  if (stored.journal_error) co_return api_error(http::status::internal_server_error, *stored.journal_error);
  co_return ok_reply();
}

boost::asio::awaitable<Response> handle_session_edit(std::shared_ptr<app::AppState> state, Request req) {
  EditRowReq edit;
  if (auto refusal = read_json_body(req, edit, read_edit_row_req, json::After::ignore)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  auto edited = co_await state->transcript.edit(edit);
  // An empty result means that no row has this seq. This test must come first, since the lines
  // below read through the result.
  if (!edited) co_return api_error(http::status::not_found, kRowNotFound);
  if (edited->journal_error) co_return api_error(http::status::internal_server_error, *edited->journal_error);
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = true;
  reply["row"] = session::row_to_json_value(edited->row);
  co_return json_reply(http::status::ok, json::to_text(reply));
}

// Takes the locks one after another, never two together, so it cannot block against a handler that
// nests them. The reset is therefore not one atomic step: a status request in between can report
// zeroed counters beside the old clock.
boost::asio::awaitable<Response> handle_session_clear(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  // First: from here on, work that began before the clear finds its generation gone and stores and
  // counts nothing; pages and viewers are told to drop the old rows.
  co_await state->transcript.clear();
  {
    auto backlog = co_await state->backlog.lock();
    backlog->clear();
  }
  {
    auto recent = co_await state->recent_texts.lock();
    recent->clear();
  }
  {
    auto finals = co_await state->final_seq_by_source.lock();
    finals->clear();
  }
  {
    auto profiles = co_await state->speaker_profiles.lock();
    profiles->clear();
  }
  {
    auto live = co_await state->live.lock();
    // Both fields have to change together. If 90000 ms had built up, a running session goes to 0
    // and counts on from now, while a stopped one stays at 0 with no start time.
    live->elapsed_ms = 0;
    live->started_at = live->running ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
  }
  co_return ok_reply();
}

boost::asio::awaitable<Response> handle_export(std::shared_ptr<app::AppState> state, Request req) {
  ExportQuery query;
  if (auto refusal = extract_export_query(req, query)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  const auto format = session::export_format(query.format);
  co_return text_reply(http::status::ok, session::export_transcript(co_await state->transcript.rows(), format));
}

}  // namespace corvana::server
