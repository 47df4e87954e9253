#include "server/session_routes.h"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "knowledge/unicode.h"
#include "runtime/json_writer.h"
#include "http/guards.h"
#include "session/export.h"
#include "session/session_store.h"

namespace corvana::server {
namespace {

constexpr std::string_view kEditedStatus = "done";
constexpr std::string_view kEditedProvider = "Đã chỉnh sửa";
constexpr std::string_view kRowNotFound = "Row not found";
constexpr std::string_view kSessionClearedEvent = R"({"type":"session_cleared"})";

// The language rule of the `vi` and `en` edits: the text becomes the recognised text when the row is in
// that language (unless the edit gives `raw` itself), else its translation when the row is translated
// into that language or not yet translated (unless the edit gives `translated` itself).
void apply_language_text(session::SubtitleRow& row, const EditRowReq& edit, std::string_view lang,
                         const std::string& given, std::string session::SubtitleRow::*field) {
  const std::string t(knowledge::trim_white_space(given));
  row.*field = t;
  if (row.lang == lang && !edit.raw) {
    row.raw = t;
  } else if (!edit.translated && (row.target_lang == lang || row.target_lang.empty())) {
    row.translated = t;
  }
}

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

void apply_row_edit(session::SubtitleRow& row, const EditRowReq& edit) {
  if (edit.raw) row.raw = knowledge::trim_white_space(*edit.raw);
  if (edit.translated) {
    std::string t(knowledge::trim_white_space(*edit.translated));
    if (row.target_lang == "vi") {
      row.vi = t;
    } else if (row.target_lang == "en") {
      row.en = t;
    }
    row.translated = std::move(t);
  }
  if (edit.vi) apply_language_text(row, edit, "vi", *edit.vi, &session::SubtitleRow::vi);
  if (edit.en) apply_language_text(row, edit, "en", *edit.en, &session::SubtitleRow::en);
  row.status = std::string(kEditedStatus);
  row.provider = std::string(kEditedProvider);
  row.review = false;
  row.error.clear();
}

std::optional<Response> extract_subtitle_row(const Request& req, session::SubtitleRow& out) {
  return read_json_body(req, out, session::read_subtitle_row_value, json::After::ignore);
}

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
  // The reply is built from the store's rows under the lock, so it is one consistent snapshot.
  auto store = co_await state->session.lock();
  co_return rows_json_response(store->rows);
}

boost::asio::awaitable<Response> handle_session_row(std::shared_ptr<app::AppState> state, Request req) {
  session::SubtitleRow row;
  if (auto refusal = extract_subtitle_row(req, row)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  std::string event = session::row_event_text(row);
  session::UpsertResult stored;
  {
    auto store = co_await state->session.lock();
    stored = session::upsert_row(*store, std::move(row), true);
  }
  state->events_tx.send(std::move(event));  // no page listening is fine
  // The row is in use for this run; the caller learns that it will not be there after a restart.
  if (stored.journal_error) co_return api_error(http::status::internal_server_error, *stored.journal_error);
  co_return ok_reply();
}

boost::asio::awaitable<Response> handle_session_edit(std::shared_ptr<app::AppState> state, Request req) {
  EditRowReq edit;
  if (auto refusal = read_json_body(req, edit, read_edit_row_req, json::After::ignore)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  session::SubtitleRow row;
  session::UpsertResult stored;
  {
    // Find, edit and store under one hold of the lock, so no other writer comes in between.
    auto store = co_await state->session.lock();
    auto found = session::find_row(*store, edit.seq);
    if (!found) co_return api_error(http::status::not_found, kRowNotFound);
    row = std::move(*found);
    apply_row_edit(row, edit);
    stored = session::upsert_row(*store, session::clone_row(row), true);
  }
  if (stored.journal_error) {
    state->events_tx.send(session::row_event_text(row));
    co_return api_error(http::status::internal_server_error, *stored.journal_error);
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = true;
  reply["row"] = session::row_to_json_value(row);
  state->events_tx.send(session::row_event_text(row));
  co_return json_reply(http::status::ok, json::to_text(reply));
}

boost::asio::awaitable<Response> handle_session_clear(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  // Before any lock: work that began before the clear sees the new generation and discards its result.
  state->session_generation.fetch_add(1);
  {
    auto store = co_await state->session.lock();
    session::reset_session_store(*store);
  }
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
    live->elapsed_ms = 0;
    live->started_at = live->running ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
    live->dropped_seconds = 0.0;
    live->recovered_clips = 0;
  }
  // Open pages and viewers still list the old session's rows: tell them to drop them.
  state->events_tx.send(std::string(kSessionClearedEvent));
  co_return ok_reply();
}

boost::asio::awaitable<Response> handle_export(std::shared_ptr<app::AppState> state, Request req) {
  ExportQuery query;
  if (auto refusal = extract_export_query(req, query)) co_return std::move(*refusal);
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  const auto format = session::export_format(query.format);
  // Built whole under the lock: one consistent snapshot, and writers wait for it.
  auto store = co_await state->session.lock();
  co_return text_reply(http::status::ok, session::export_transcript(store->rows, format));
}

}  // namespace corvana::server
