/*
 * Feeds the 16-bit audio of a browser tab through a segmenter of its own and starts a separate
 * task for each segment, so a message never waits for recognition. The reader is finished once;
 * later messages are ignored.
 */
#include "pipeline/tab_audio.h"

#include <cstdint>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "pipeline/audio_consumer.h"
#include "pipeline/utterance.h"
#include "runtime/task.h"

namespace corvana::pipeline {

std::vector<float> pcm16_to_samples(std::span<const unsigned char> bytes) {
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first: 00 C0 becomes -16384 and then -0.5.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
  return out;
}

// Both parameters are held by value in the coroutine, so the task does not depend on the reader
// staying alive.
boost::asio::awaitable<void> run_tab_utterance(std::shared_ptr<app::AppState> app, SpeechSegment segment) {
  co_await handle_utterance(std::move(app), "Tab", std::move(segment));
}

TabAudioReader::TabAudioReader(std::shared_ptr<app::AppState> app, boost::asio::any_io_executor tasks)
    : app_(std::move(app)), tasks_(std::move(tasks)) {
  state_.stream = app::draw_stream_id(*app_);
}

void TabAudioReader::on_binary_message(std::span<const unsigned char> bytes) {
  if (finished_ || bytes.size() > kTabFrameMaxBytes) return;
  const std::vector<float> samples = pcm16_to_samples(bytes);
  // The partner level of 0 means tab audio is not ducked.
  FrameOutcome out = segment_audio_frame(state_, samples, 0.0f);
  app_->events_tx.send(signal_event(0.0f, out.level));
  for (auto& segment : out.segments) rt::spawn(tasks_, run_tab_utterance(app_, std::move(segment)), "tab utterance");
}

void TabAudioReader::finish() {
  if (finished_) return;
  // Set before the flush, so a repeated call does nothing.
  finished_ = true;
  if (auto segment = flush_segmenter(state_)) {
    rt::spawn(tasks_, run_tab_utterance(app_, std::move(*segment)), "tab utterance");
  }
}

}  // namespace corvana::pipeline
