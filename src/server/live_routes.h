// POST /api/start and POST /api/stop: begin and end a live run.
//
// A start records the run's settings in the live state, brings the session clock up to the end of the
// last stored row, starts the capture threads the source needs with the run's consumer, and announces
// the run; a stop folds the run's time into the clock and raises the run's stop flag (threads and
// consumer end by themselves). Status events go out while the live state is held, so they reach the
// pages in the order the state changed: no page is left showing a run that has been stopped.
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

// The body of POST /api/start.
struct StartReq {
  std::string source;                         // "mic", "system", "systemmix" or "tab"
  std::string language;
  std::optional<std::string> target_lang;     // absent or null: "auto"
  std::string domain;
  std::optional<std::string> mode;            // absent or null: "local"
  std::optional<std::string> mic_device_id;   // absent, null or empty: the default microphone
};

// Reads StartReq: an object, or an array of all six values in order (the optional ones may be null).
bool read_start_req(json::Reader& reader, StartReq& out);

// POST /api/start (JSON body StartReq). Replies:
//   200 {"elapsed_ms":n,"ok":true}             the run started; {"elapsed_ms",language,"running":true,
//                                              source,"type":"status"} went out on the bus
//   200 {"already_running":true,"ok":true}     a run is in progress; nothing changed
//   400 {"error":"Nguồn âm thanh không hợp lệ: <source>"}  a source none of the four; nothing changed
//   400 {"error":text}                         the sound system did not answer ("COM init: {}") or a
//                                              capture thread could not be created ("spawn wasapi
//                                              thread: {}"); the run is not running (unless a newer
//                                              start has taken over meanwhile), no event
// Device errors after the start reach the page as "audio_error" events.
boost::asio::awaitable<Response> handle_start(std::shared_ptr<app::AppState> state, Request req);

// POST /api/stop (no body read): 200 {"elapsed_ms":n,"ok":true}, and {"elapsed_ms":n,"running":false,
// "type":"status"} on the bus, also when no run was in progress.
boost::asio::awaitable<Response> handle_stop(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
