/*
 * Collects the status report in two stages. handle_ready copies what it needs out of the shared
 * state under locks, and ready_status then turns those copies into JSON without touching a lock or
 * reading a clock. Preferences come from an earlier, separate hold, so a change stored between the
 * two holds is missing from that reply.
 */
#include "server/ready_route.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "asr/engine_status.h"
#include "config/hardware.h"
#include "config/preferences.h"
#include "session/transcript.h"
#include "runtime/json_writer.h"
#include "http/guards.h"

namespace corvana::server {

// Works on its arguments alone; passing `now` in makes the reported elapsed time depend only on
// the given live state and instant, so the same input gives the same report.
nlohmann::json ready_status(const config::UserPreferences& p, const app::LiveState& live,
                            const session::SessionStats& stats, size_t deferred_queue, const config::HardwareInfo& hw,
                            const asr::EngineStatus& e, std::chrono::steady_clock::time_point now) {
  nlohmann::json hardware = {
      {"cpu_logical_cores", hw.cpu_logical_cores}, {"cuda_available", hw.cuda_available},
      {"cuda_driver_api", hw.cuda_driver_api},     {"cuda_summary", hw.cuda_summary},
      {"cuda_vram_mb", hw.cuda_vram_mb},
  };
  nlohmann::json engines = {
      {"nmt_backend", e.nmt_backend},         {"nmt_model", e.nmt_model},
      {"nmt_ready", e.nmt_ready},             {"pho_model", e.pho_model},
      {"pho_ready", e.pho_ready},             {"status_summary", e.status_summary},
      {"whisper_backend", e.whisper_backend}, {"whisper_model", e.whisper_model},
      {"zipformer_model", e.zipformer_model}, {"zipformer_ready", e.zipformer_ready},
  };
  nlohmann::json preferences = {
      {"custom_glossary", p.custom_glossary},
      {"domain", p.domain},
      {"font_size", p.font_size},
      {"language", p.language},
      {"perf_profile", std::string(config::perf_profile_name(p.perf_profile))},
      {"primary_lang", p.primary_lang},
      {"save_audio_recovery", p.save_audio_recovery},
      {"source", p.source},
      {"target_lang", p.target_lang},
      {"theme", p.theme},
      {"view", p.view},
  };
  return nlohmann::json{
      {"avg_rtf", stats.avg_rtf},
      {"clips_processed", stats.clips_processed},
      {"deferred_queue", static_cast<uint64_t>(deferred_queue)},
      {"dropped_seconds", stats.dropped_seconds},
      {"elapsed_ms", app::session_clock_ms(live, now)},
      {"engines", std::move(engines)},
      {"hardware", std::move(hardware)},
      {"preferences", std::move(preferences)},
      {"ready", true},
      {"recovered_clips", stats.recovered_clips},
      {"running", live.running},
      {"version", std::string(app::kAppVersion)},
  };
}

boost::asio::awaitable<Response> handle_ready(std::shared_ptr<app::AppState> state, Request req) {
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  config::UserPreferences preferences;
  {
    auto prefs = co_await state->preferences.read();
    preferences = *prefs;
  }
  // The engines never change after start-up: their summary needs no lock.
  std::optional<std::pair<std::string, std::string>> translation;
  // Without a translation engine the pair stays empty, and build_engine_status is told so instead
  // of getting blank names.
  if (state->nmt_engine) translation.emplace(state->nmt_engine->model_name, state->nmt_engine->backend);
  const auto engines = asr::build_engine_status(*state->asr_engines, translation);

  // Run state, clock, counters and backlog length are taken in one hold of `live`, so they belong to one
  // moment; the reply is built from that copy after the lock is released, which keeps the hold short.
  app::LiveState live_copy;
  session::SessionStats stats;
  std::chrono::steady_clock::time_point now;
  size_t deferred = 0;
  {
    auto live = co_await state->live.lock();
    {
      // Lock order is live, then backlog, and the counters are awaited while both are held. Code
      // that held backlog while waiting for live could deadlock with this handler. The inner block
      // frees backlog as soon as its two values are read.
      auto backlog = co_await state->backlog.lock();
      deferred = backlog->size();
      stats = co_await state->transcript.stats();
    }
    live_copy = *live;
    // Read while live is still held, so that a clear or stop cannot change the clock fields
    // between the copy and this instant.
    now = std::chrono::steady_clock::now();
  }
  auto body = ready_status(preferences, live_copy, stats, deferred, state->hardware, engines, now);
  co_return json_reply(http::status::ok, json::to_text(body));
}

}  // namespace corvana::server
