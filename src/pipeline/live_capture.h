// Opening the capture threads that a source needs, for a live run (with its consumer) or for an audio
// check (the caller drains the channel itself).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pipeline/audio_wasapi.h"
#include "runtime/result.h"

namespace corvana::app {
struct AppState;
}
namespace corvana::platform {
class AudioBackend;
}

namespace corvana::pipeline {

// The capture threads a source opens: "mic" a microphone thread, "system" a loopback thread (label
// "partner"), "systemmix" both. Compared byte for byte.
struct CapturePlan {
  bool mic = false;
  bool partner = false;
};
// nullopt for every other source, "tab" included (its audio comes over the page's WebSocket).
[[nodiscard]] std::optional<CapturePlan> capture_plan(std::string_view source);

struct CaptureRequest {
  CapturePlan plan;
  std::optional<std::string> mic_device_id;  // for the "mic" thread; absent or empty: the default
  StopFlag stop;
  size_t capacity = kCaptureChannelCapacity;
  std::optional<rt::BroadcastSender<std::string>> events;  // a live run's bus, for device errors
  std::shared_ptr<CaptureSetup> mic_setup;                  // optional reports of each thread's set-up
  std::shared_ptr<CaptureSetup> partner_setup;
};

// Makes the capture channel and starts the plan's threads, "mic" first. A thread that cannot be
// created gives "spawn wasapi thread: {}"; when that is the "partner" thread the stop flag is set
// first, so a "mic" thread already started ends by itself (a failed "mic" thread means "partner" is
// not tried). The caller owns the receiving end; the threads hold the only senders.
[[nodiscard]] Result<rt::ChannelReceiver<AudioChunk>> start_capture_threads(
    const std::shared_ptr<platform::AudioBackend>& backend, CaptureRequest request);

// A live run's capture: checks that the sound system answers (its failure: "COM init: {}"), starts the
// plan's threads with the run's stop flag and the event bus, and the run's consumer on `tasks`.
// Does not wait for the run; nothing is left running after a failure but threads that end on the
// stop flag. A run whose stop flag is set by the time the sound system answers opens nothing.
[[nodiscard]] boost::asio::awaitable<Status> start_live_capture(std::shared_ptr<app::AppState> app, CapturePlan plan,
                                                                std::optional<std::string> mic_device_id,
                                                                StopFlag stop, boost::asio::any_io_executor tasks);

}  // namespace corvana::pipeline
