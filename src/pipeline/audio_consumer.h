// The one task of a live run that drains the capture channel: a segmenter per capture label, the level
// meters on the event bus at most every 120 ms, and one utterance task per speech segment. When the
// run ends (stop flag or closed channel) it recognises the utterances still open, one after the
// other, and ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pipeline/audio_wasapi.h"
#include "pipeline/segmenter.h"
#include "runtime/channel.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// The row label of a capture label: "Mic" for exactly "mic", "Đối tác" for anything else.
[[nodiscard]] std::string_view row_label_for(std::string_view capture_label);

// {"mic":m,"partner":p,"type":"signal"}: each level widened to double; NaN or infinity as null.
[[nodiscard]] std::string signal_event(float mic, float partner);

// The meters and the partner hint of one consumer, with the time handed in by the caller.
class ConsumerMeters {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSignalInterval = std::chrono::milliseconds(120);
  static constexpr auto kHintMaxAge = std::chrono::milliseconds(140);
  static constexpr auto kPartnerMeterMaxAge = std::chrono::milliseconds(250);

  // The partner level starts stale (set 10 s before `start`); the first meter is due 120 ms after it.
  explicit ConsumerMeters(Clock::time_point start);

  // The partner level for a "mic" chunk while it is at most 140 ms old; 0 otherwise and for any other label.
  [[nodiscard]] float partner_hint(std::string_view label, Clock::time_point now) const;
  // The segmenter's level for a chunk of `label`: the microphone's meter, or the partner's with its time.
  void record(std::string_view label, float level, Clock::time_point now);
  // The meter event when 120 ms have passed since the last one (which is then now); the partner shows
  // 0 once its level is older than 250 ms. The microphone's level is never aged.
  [[nodiscard]] std::optional<std::string> signal_due(Clock::time_point now);

 private:
  float mic_level_ = 0.0f;
  float partner_level_ = 0.0f;
  Clock::time_point partner_at_;
  Clock::time_point last_signal_at_;
};

// Runs handle_utterance to its end; nobody waits for it.
boost::asio::awaitable<void> run_utterance_task(std::shared_ptr<app::AppState> app, std::string row_label,
                                                SpeechSegment segment);

// The consumer of one run. Started detached by the start route with the run's stop flag.
boost::asio::awaitable<void> run_audio_consumer(std::shared_ptr<app::AppState> app,
                                                rt::ChannelReceiver<AudioChunk> chunks, StopFlag stop);

}  // namespace corvana::pipeline
