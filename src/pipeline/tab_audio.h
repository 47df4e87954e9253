// Browser-tab audio: the page streams 16-bit little-endian mono PCM at 16 kHz as binary WebSocket
// messages on its main socket; one reader per connection segments it with a segmenter of its own and
// hands every speech segment to the utterance handler under the label "Tab". The WebSocket side (in
// the server) feeds it messages; this side knows nothing of sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pipeline/segmenter.h"

namespace corvana::app {
struct AppState;
}

namespace corvana::pipeline {

// Larger binary messages are dropped without a trace.
inline constexpr size_t kTabFrameMaxBytes = 65536;

// Consecutive signed 16-bit little-endian values, each times 2^-15; an odd last byte is ignored.
[[nodiscard]] std::vector<float> pcm16_to_samples(std::span<const unsigned char> bytes);

// Runs handle_utterance(app, "Tab", segment) to its end; nobody waits for it.
boost::asio::awaitable<void> run_tab_utterance(std::shared_ptr<app::AppState> app, SpeechSegment segment);

// The reader of one main-page connection. Not thread-safe: the connection's reading task calls it.
class TabAudioReader {
 public:
  // `tasks`: where the utterance tasks and the final flush run.
  TabAudioReader(std::shared_ptr<app::AppState> app, boost::asio::any_io_executor tasks);
  TabAudioReader(const TabAudioReader&) = delete;
  TabAudioReader& operator=(const TabAudioReader&) = delete;

  // One binary message: segmented, a meter event {"mic":0.0,"partner":level,"type":"signal"} for
  // every accepted message (even an empty one), one utterance task per segment. Messages over
  // kTabFrameMaxBytes are dropped. Messages of any other kind are never handed in.
  void on_binary_message(std::span<const unsigned char> bytes);

  // The connection is over: the utterance still open, if long enough, is recognised by a task of its
  // own, so it is stored, published and queued even though the connection's tasks are gone. Called
  // once; later messages are not expected.
  void finish();

 private:
  std::shared_ptr<app::AppState> app_;
  boost::asio::any_io_executor tasks_;
  SegmenterState state_;
  bool finished_ = false;
};

}  // namespace corvana::pipeline
