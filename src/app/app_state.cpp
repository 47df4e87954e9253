/*
 * Assembles the shared state from the parts start-up hands over, and works out the session clock.
 * Restored time enters through `elapsed_ms`, and session_clock_ms adds the run in progress on top
 * of it. The clock therefore carries on across a restart.
 */
#include "app/app_state.h"

#include "runtime/random.h"

namespace corvana::app {

// The transcript gets the member `events_tx`, because the parameter `events` has been moved from
// by then. This relies on `events_tx` being declared before `transcript`.
AppState::AppState(std::string token, std::filesystem::path home, config::HardwareInfo hw,
                   std::shared_ptr<const asr::AsrEngines> asr, rt::ChannelSender<session::SubtitleRow> translate,
                   rt::BroadcastSender<std::string> events, std::shared_ptr<nmt::NmtEngine> nmt,
                   config::UserPreferences prefs, session::SessionStore store, LiveState live_defaults,
                   QuitSender quit)
    : session_token(std::move(token)),
      home_dir(std::move(home)),
      hardware(std::move(hw)),
      asr_engines(std::move(asr)),
      translate_tx(std::move(translate)),
      events_tx(std::move(events)),
      nmt_engine(std::move(nmt)),
      preferences(std::move(prefs)),
      transcript(std::move(store), events_tx),
      live(std::move(live_defaults)),
      quit_tx(std::optional<QuitSender>(std::move(quit))) {}

std::string new_session_token() { return rt::random_hex(24); }

LiveState live_state_defaults(uint64_t restored_elapsed_ms) {
  LiveState live;  // "mic", "vi", "auto", "design", "local"; stopped; counters zero
  live.elapsed_ms = restored_elapsed_ms;
  return live;
}

uint64_t session_clock_ms(const LiveState& live, std::chrono::steady_clock::time_point now) {
  uint64_t ms = live.elapsed_ms;
  if (live.running && live.started_at) {
    auto run = now - *live.started_at;
    // A `now` earlier than the start counts as zero, since a negative value would turn huge in the
    // unsigned cast. With 60000 ms elapsed and a run of 1500.9 ms, the result is 61500.
    auto run_ms = run.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(run).count() : 0;
    uint64_t add = static_cast<uint64_t>(run_ms);
    // Compared before adding, because an unsigned sum would wrap round to a small clock value.
    ms = ms > UINT64_MAX - add ? UINT64_MAX : ms + add;
  }
  return ms;
}

}  // namespace corvana::app
