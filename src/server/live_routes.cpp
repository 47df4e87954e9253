#include "server/live_routes.h"

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "pipeline/live_capture.h"
#include "runtime/json_writer.h"
#include "http/guards.h"
#include "session/session_store.h"

namespace corvana::server {
namespace {

const std::array<json::Field<StartReq>, 6> kStartFields = {{
    {"source", [](json::Reader& r, StartReq& q) { return r.read_string(q.source); }, true},
    {"language", [](json::Reader& r, StartReq& q) { return r.read_string(q.language); }, true},
    {"target_lang", [](json::Reader& r, StartReq& q) { return r.read_optional_string(q.target_lang); }, false, true},
    {"domain", [](json::Reader& r, StartReq& q) { return r.read_string(q.domain); }, true},
    {"mode", [](json::Reader& r, StartReq& q) { return r.read_optional_string(q.mode); }, false, true},
    {"mic_device_id", [](json::Reader& r, StartReq& q) { return r.read_optional_string(q.mic_device_id); }, false,
     true},
}};

Response generic_json(const nlohmann::json& value) { return json_reply(http::status::ok, json::to_text(value)); }

}  // namespace

bool read_start_req(json::Reader& reader, StartReq& out) {
  return json::read_record(reader, out, "struct StartReq", kStartFields);
}

boost::asio::awaitable<Response> handle_start(std::shared_ptr<app::AppState> state, Request req) {
  StartReq body;
  if (auto refusal = read_json_body(req, body, read_start_req, json::After::whitespace_only)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);

  const uint64_t last_end = co_await state->transcript.last_end_ms();

  const auto plan = pipeline::capture_plan(body.source);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  uint64_t clock_ms = 0;
  {
    auto live = co_await state->live.lock();
    if (live->running) co_return generic_json({{"already_running", true}, {"ok", true}});
    // A source that opens nothing would start a run that never hears anything.
    if (!plan && body.source != "tab") {
      co_return api_error(http::status::bad_request, "Nguồn âm thanh không hợp lệ: " + body.source);
    }
    live->running = true;
    live->source = body.source;
    live->language = body.language;
    live->domain = body.domain;
    live->target_lang = body.target_lang.value_or("auto");
    live->mode = body.mode.value_or("local");
    live->elapsed_ms = std::max(live->elapsed_ms, last_end);
    const auto now = std::chrono::steady_clock::now();
    live->started_at = now;
    live->capture_stop = stop;  // the previous run's flag is dropped without being set
    clock_ms = app::session_clock_ms(*live, now);
    // In the same hold as the run state: a status reply never shows this run with the last one's counts.
    co_await state->transcript.reset_run_stats();
  }

  Status started;
  if (plan) {
    auto start = pipeline::start_live_capture(state, *plan, body.mic_device_id, stop,
                                              co_await boost::asio::this_coro::executor);
    started = co_await std::move(start);
  }

  {
    // A stop, or a stop and a newer start, may have come in since the lock was let go: this start
    // changes the state, and announces itself, only while its run is still the current one.
    auto live = co_await state->live.lock();
    const bool current = live->capture_stop == stop;
    if (!started) {
      if (current) live->running = false;
    } else if (current && live->running) {
      state->events_tx.send(json::to_text(nlohmann::json{{"elapsed_ms", clock_ms},
                                                         {"language", body.language},
                                                         {"running", true},
                                                         {"source", body.source},
                                                         {"type", "status"}}));
    }
  }
  if (!started) co_return api_error(http::status::bad_request, started.error().text);
  co_return generic_json({{"elapsed_ms", clock_ms}, {"ok", true}});
}

boost::asio::awaitable<Response> handle_stop(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  uint64_t clock_ms = 0;
  {
    auto live = co_await state->live.lock();
    live->elapsed_ms = app::session_clock_ms(*live, std::chrono::steady_clock::now());  // unchanged unless running
    live->started_at.reset();
    if (auto stop = std::move(live->capture_stop)) stop->store(true);  // leaves the member empty
    live->running = false;
    clock_ms = live->elapsed_ms;
    state->events_tx.send(
        json::to_text(nlohmann::json{{"elapsed_ms", clock_ms}, {"running", false}, {"type", "status"}}));
  }
  co_return generic_json({{"elapsed_ms", clock_ms}, {"ok", true}});
}

}  // namespace corvana::server
