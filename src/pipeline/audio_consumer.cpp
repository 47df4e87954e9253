/*
 * Drains a run's capture channel in one coroutine: each chunk goes through the segmenter of its
 * label, its level feeds the meters, and finished segments are spawned as separate utterance tasks
 * so that recognition does not hold up the channel. The segmenters and meters are locals of that
 * coroutine and need no lock. After the loop, what the segmenters still hold is flushed and
 * awaited in place.
 */
#include "pipeline/audio_consumer.h"

#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "pipeline/utterance.h"
#include "runtime/json_writer.h"
#include "runtime/task.h"

namespace corvana::pipeline {

std::string_view row_label_for(std::string_view capture_label) {
  return capture_label == "mic" ? std::string_view("Mic") : std::string_view("Đối tác");
}

std::string signal_event(float mic, float partner) {
  return json::to_text(nlohmann::json{
      {"mic", static_cast<double>(mic)}, {"partner", static_cast<double>(partner)}, {"type", "signal"}});
}

ConsumerMeters::ConsumerMeters(Clock::time_point start)
    : partner_at_(start - std::chrono::seconds(10)), last_signal_at_(start) {}

float ConsumerMeters::partner_hint(std::string_view label, Clock::time_point now) const {
  if (label != "mic") return 0.0f;
  // A level recorded at t = 0 still serves as hint for a "mic" chunk at t = 140 ms; at 141 ms the
  // hint is 0.
  return now - partner_at_ <= kHintMaxAge ? partner_level_ : 0.0f;
}

void ConsumerMeters::record(std::string_view label, float level, Clock::time_point now) {
  if (label == "mic") {
    mic_level_ = level;
  } else {
    partner_level_ = level;
    partner_at_ = now;
  }
}

std::optional<std::string> ConsumerMeters::signal_due(Clock::time_point now) {
  if (now - last_signal_at_ < kSignalInterval) return std::nullopt;
  // The next interval counts from this event, not from when it was due: an event sent at 130 ms
  // makes the next one due at 250 ms.
  last_signal_at_ = now;
  // The meter keeps a partner level longer than the hint does: at an age of 200 ms it is still
  // shown, while partner_hint already gives 0.
  const float partner = now - partner_at_ <= kPartnerMeterMaxAge ? partner_level_ : 0.0f;
  return signal_event(mic_level_, partner);
}

boost::asio::awaitable<void> run_utterance_task(std::shared_ptr<app::AppState> app, std::string row_label,
                                                SpeechSegment segment) {
  co_await handle_utterance(std::move(app), std::move(row_label), std::move(segment));
}

boost::asio::awaitable<void> run_audio_consumer(std::shared_ptr<app::AppState> app,
                                                rt::ChannelReceiver<AudioChunk> chunks, StopFlag stop) {
  using Clock = ConsumerMeters::Clock;
  // Utterance tasks are spawned on the executor this consumer itself runs on.
  const auto tasks = co_await boost::asio::this_coro::executor;
  std::unordered_map<std::string, SegmenterState> segmenters;
  ConsumerMeters meters(Clock::now());

  for (;;) {
    std::optional<AudioChunk> chunk = co_await chunks.recv();
    if (!chunk) break;                   // every capture thread has ended
    if (stop && stop->load()) break;     // this chunk and any queued behind it are not segmented
    auto [it, created] = segmenters.try_emplace(chunk->label);
    SegmenterState& state = it->second;
    // Drawn once per label and run, when the label's first chunk creates its segmenter; later
    // chunks find the same state.
    if (created) state.stream = app::draw_stream_id(*app);
    const auto now = Clock::now();
    FrameOutcome out = segment_audio_frame(state, chunk->samples, meters.partner_hint(chunk->label, now));
    meters.record(chunk->label, out.level, now);
    if (auto event = meters.signal_due(now)) app->events_tx.send(std::move(*event));
    for (auto& segment : out.segments) {
      // The task outlives this loop step, so it gets its own label string and the moved segment,
      // not references to the chunk.
      rt::spawn(tasks, run_utterance_task(app, std::string(row_label_for(chunk->label)), std::move(segment)),
                "utterance");
    }
  }

  // The utterances still open are recognised here, one after the other, before the run's consumer ends.
  for (auto& [label, state] : segmenters) {
    // Runs after a stop as well as after a closed channel, so speech that was still open when the
    // run ended is not lost; a segmenter with nothing to give is skipped.
    if (auto segment = flush_segmenter(state)) {
      co_await handle_utterance(app, std::string(row_label_for(label)), std::move(*segment));
    }
  }
}

}  // namespace corvana::pipeline
