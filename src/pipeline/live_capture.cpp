#include "pipeline/live_capture.h"

#include <utility>

#include "app/app_state.h"
#include "pipeline/audio_consumer.h"
#include "platform/audio_capture.h"
#include "runtime/task.h"

namespace corvana::pipeline {

std::optional<CapturePlan> capture_plan(std::string_view source) {
  if (source == "mic") return CapturePlan{true, false};
  if (source == "system") return CapturePlan{false, true};
  if (source == "systemmix") return CapturePlan{true, true};
  return std::nullopt;
}

Result<rt::ChannelReceiver<AudioChunk>> start_capture_threads(const std::shared_ptr<platform::AudioBackend>& backend,
                                                              CaptureRequest request) {
  auto [tx, rx] = rt::make_channel<AudioChunk>(request.capacity);
  if (request.plan.mic) {
    auto started = spawn_capture_thread(CaptureParams{std::move(request.mic_device_id), "mic", request.stop, tx,
                                                      request.events, false, backend, request.mic_setup});
    if (!started) return started.error();
  }
  if (request.plan.partner) {
    auto started = spawn_capture_thread(
        CaptureParams{std::nullopt, "partner", request.stop, tx, request.events, true, backend, request.partner_setup});
    if (!started) {
      request.stop->store(true);
      return started.error();
    }
  }
  return std::move(rx);
}

boost::asio::awaitable<Status> start_live_capture(std::shared_ptr<app::AppState> app, CapturePlan plan,
                                                  std::optional<std::string> mic_device_id, StopFlag stop,
                                                  boost::asio::any_io_executor tasks) {
  // The threads do not report their set-up to the start; without a sound system at all the run would
  // only capture nothing, so that one case is found here and refused. Connecting may wait for the
  // sound system for seconds, so it is tried on a thread of its own.
  auto probe = rt::on_own_thread<Status>([audio = app->audio]() -> Status {
    if (auto session = audio->open_session(); !session) return make_error("COM init: " + session.error().text);
    return {};
  });
  if (auto answered = co_await std::move(probe); !answered) co_return answered;
  // A stop that came while the sound system kept the start waiting has ended this run already: its
  // devices are not opened at all.
  if (stop->load()) co_return Status{};
  CaptureRequest request{plan, std::move(mic_device_id), stop, kCaptureChannelCapacity, app->events_tx, nullptr, nullptr};
  auto chunks = start_capture_threads(app->audio, std::move(request));
  if (!chunks) co_return chunks.error();
  rt::spawn(tasks, run_audio_consumer(app, std::move(*chunks), std::move(stop)), "audio consumer");
  co_return Status{};
}

}  // namespace corvana::pipeline
