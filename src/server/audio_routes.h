// GET /api/devices and POST /api/audio-check: the machine's audio endpoints, and a short test of the
// source the user has chosen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::server {

// GET /api/devices: api_guard, then 200 with a JSON array of {"id","name","kind","is_default"}
// (capture endpoints as "input" first, then render endpoints as "output"); [] without a sound system.
boost::asio::awaitable<Response> handle_devices(std::shared_ptr<app::AppState> state, Request req);

// The body of POST /api/audio-check.
struct AudioCheckReq {
  std::string source;
  std::optional<std::string> mic_device_id;  // absent, null or empty: the default microphone
  std::optional<uint64_t> duration_ms;       // absent or null: 1,600; else clamped to 400 ... 4,000
};

// Reads AudioCheckReq: an object, or an array of all three values in order.
bool read_audio_check_req(json::Reader& reader, AudioCheckReq& out);

// POST /api/audio-check (JSON body AudioCheckReq). Replies:
//   200 {"frames":n,"message":verdict,"mic_peak":x,"ok":true,"partner_peak":y}
//   409 {"error":"Đang trong phiên nghe"}   a run is in progress; nothing is opened
//   400 {"error":text}  a source that opens no device ("tab": the page's own hint for that source;
//                       anything else "Nguồn âm thanh không hợp lệ: <source>"), a capture thread that
//                       could not be created ("spawn wasapi thread: {}"), or a side whose stream could
//                       not open (its set-up error; of "systemmix", behind "Mic: " or "Đối tác: ")
// A side whose stream opened gets the verdict of its peak, the quiet one when nothing was heard.
boost::asio::awaitable<Response> handle_audio_check(std::shared_ptr<app::AppState> state, Request req);

}  // namespace corvana::server
