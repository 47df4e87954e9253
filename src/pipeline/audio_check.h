// The audio check: opens the capture threads a source would open in a run, listens for a short time
// and measures the loudest chunk of each side. Nothing is segmented, recognised or stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pipeline/live_capture.h"
#include "runtime/result.h"

namespace corvana::platform {
class AudioBackend;
}

namespace corvana::pipeline {

// The listening time: 1,600 ms when not given, else the given value within 400 ... 4,000 ms.
[[nodiscard]] std::chrono::milliseconds check_duration(std::optional<uint64_t> requested_ms);

// sqrt(sum of squares / max(n, 1)), summed in order in single precision.
[[nodiscard]] float chunk_level(std::span<const float> samples);

// The verdict shown to the user for the peaks of a check that heard every side it opened.
[[nodiscard]] std::string_view audio_check_verdict(std::string_view source, float mic_peak, float partner_peak);

struct AudioCheckMeasure {
  uint64_t frames = 0;         // chunks of every side together
  float mic_peak = 0.0f;       // loudest "mic" chunk
  float partner_peak = 0.0f;   // loudest chunk of any other label
  // A side that could not open its stream: its set-up error, behind the side's name as the page
  // shows it ("Mic: ", "Đối tác: ") when the check had two sides. The check has failed, whatever the
  // peaks say. A side whose stream opened never fails the check, even when it delivered nothing: a
  // sound server may take longer than the check to deliver the first data of a quiet device.
  std::optional<std::string> device_failure;
};

// Opens the plan's threads with a stop flag and a channel of their own (capacity 128, no event bus),
// takes chunks until `duration` has passed (each wait at most 150 ms, so the end comes up to 150 ms
// late), then waits for any side whose set-up has not ended yet (each step of the platform's set-up
// has a time limit of its own) and sets the flag; the threads end by themselves. A thread that cannot
// be created gives "spawn wasapi thread: {}" at once.
boost::asio::awaitable<Result<AudioCheckMeasure>> run_audio_check(std::shared_ptr<platform::AudioBackend> backend,
                                                                  CapturePlan plan,
                                                                  std::optional<std::string> mic_device_id,
                                                                  std::chrono::milliseconds duration);

}  // namespace corvana::pipeline
