/*
 * Lists the machine's audio devices and runs a short level test of one audio source. The test
 * reads its body, passes the guard, looks whether a live run is going and turns the source name
 * into a capture plan before it opens a device, so a request refused on the way leaves the sound
 * system alone. Both handlers share the application state for the session token and the audio
 * handle.
 */
#include "server/audio_routes.h"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "pipeline/audio_check.h"
#include "pipeline/audio_devices.h"
#include "pipeline/live_capture.h"
#include "runtime/json_writer.h"
#include "runtime/task.h"
#include "http/guards.h"

namespace corvana::server {
namespace {

// The entries stand in the order that the array form of the body uses, so moving one changes what
// such a body means. Only source must be present.
const std::array<json::Field<AudioCheckReq>, 3> kAudioCheckFields = {{
    {"source", [](json::Reader& r, AudioCheckReq& q) { return r.read_string(q.source); }, true},
    {"mic_device_id", [](json::Reader& r, AudioCheckReq& q) { return r.read_optional_string(q.mic_device_id); },
     false, true},
    {"duration_ms", [](json::Reader& r, AudioCheckReq& q) { return r.read_optional_u64(q.duration_ms); }, false,
     true},
}};

// What the page itself says for the browser-tab source, which has no device to test.
constexpr std::string_view kTabHasNoDevice = "Chế độ Tab trình duyệt sẽ chọn âm thanh trực tiếp khi bấm Bắt đầu.";

}  // namespace

boost::asio::awaitable<Response> handle_devices(std::shared_ptr<app::AppState> state, Request req) {
  // The guard runs first, so a refused request never starts the listing thread.
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  // Each step of the sound system may wait for it for seconds: not on a thread that serves others.
  auto listing = rt::on_own_thread<std::vector<pipeline::AudioDeviceInfo>>(
      [audio = state->audio] { return pipeline::list_audio_devices(*audio); });
  const auto devices = co_await std::move(listing);
  co_return json_reply(http::status::ok, pipeline::audio_devices_json(devices));
}

bool read_audio_check_req(json::Reader& reader, AudioCheckReq& out) {
  return json::read_record(reader, out, "struct AudioCheckReq", kAudioCheckFields);
}

boost::asio::awaitable<Response> handle_audio_check(std::shared_ptr<app::AppState> state, Request req) {
  AudioCheckReq body;
  if (auto refusal = read_json_body(req, body, read_audio_check_req, json::After::whitespace_only)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  {
    auto live = co_await state->live.lock();
    // The lock covers just this look at the flag and is released with the block, so the
    // measurement below does not hold up a start or stop.
    if (live->running) co_return api_error(http::status::conflict, "Đang trong phiên nghe");
  }
  const auto plan = pipeline::capture_plan(body.source);
  if (!plan) {
    co_return api_error(http::status::bad_request,
                        body.source == "tab" ? std::string(kTabHasNoDevice)
                                             : "Nguồn âm thanh không hợp lệ: " + body.source);
  }
  // Only the device id is moved out of the body, because body.source is read again for the
  // verdict.
  auto measured = co_await pipeline::run_audio_check(state->audio, *plan, std::move(body.mic_device_id),
                                                     pipeline::check_duration(body.duration_ms));
  if (!measured) co_return api_error(http::status::bad_request, measured.error().text);
  // A check can run and still carry a device failure inside its result. Without this second test
  // the reply would say ok for a stream that never opened.
  if (measured->device_failure) co_return api_error(http::status::bad_request, *measured->device_failure);
  co_return json_reply(http::status::ok,
                       json::to_text(nlohmann::json{
                           {"frames", measured->frames},
                           {"message", pipeline::audio_check_verdict(body.source, measured->mic_peak,
                                                                     measured->partner_peak)},
                           {"mic_peak", static_cast<double>(measured->mic_peak)},
                           {"ok", true},
                           {"partner_peak", static_cast<double>(measured->partner_peak)},
                       }));
}

}  // namespace corvana::server
