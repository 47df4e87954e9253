// GET /api/ready: the one status report of the loopback server (preferences, run state and clock,
// hardware, engines, pipeline counters).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
struct LiveState;
}  // namespace corvana::app
namespace corvana::config {
struct HardwareInfo;
struct UserPreferences;
}  // namespace corvana::config
namespace corvana::asr {
struct EngineStatus;
}
namespace corvana::session {
struct SessionStats;
}

namespace corvana::server {

// The report as a generic JSON object (keys go out in byte order at every level); `now` is the instant
// the session clock is read at. Non-finite averages are stored as NaN and written null by json::to_text.
nlohmann::json ready_status(const config::UserPreferences& preferences, const app::LiveState& live,
                            const session::SessionStats& stats, size_t deferred_queue,
                            const config::HardwareInfo& hardware, const asr::EngineStatus& engines,
                            std::chrono::steady_clock::time_point now);

// api_guard; the preferences copied under their read lock; then, in one hold of `live`, the backlog
// length and the transcript's counters (both taken under the backlog lock), the run state and clock,
// so those of one reply belong to one moment. No lock is held while the reply is written.
boost::asio::awaitable<Response> handle_ready(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
