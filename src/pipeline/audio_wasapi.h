// Capture threads: one operating-system thread per capture source of a run or of an audio check,
// named "wasapi-" + label. Each opens its endpoint through the platform's audio backend, turns what
// it delivers into mono 40 ms chunks at 16 kHz and hands them to the capture channel with a blocking
// send. A thread ends by itself: on its stop flag, when the channel's receiver is gone, or on a device
// error, which it reports on standard error and, in a live run, as an "audio_error" event.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/result.h"

namespace corvana::platform {
class AudioBackend;
}

namespace corvana::pipeline {

inline constexpr size_t kCaptureChannelCapacity = 256;  // a live run
inline constexpr size_t kCheckChannelCapacity = 128;    // an audio check

// One item of the capture channel: 40 ms of a source as mono 16 kHz samples (640 for usual rates).
struct AudioChunk {
  std::string label;  // "mic" or "partner"
  std::vector<float> samples;
};

// A run's (or a check's) stop flag: set by the routes, only read by the threads and the consumer.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// How a capture thread's set-up ended, for a starter that does not wait for it but wants to know
// afterwards (the audio check). Thread-safe.
class CaptureSetup {
 public:
  void succeeded();
  void failed(std::string text);
  // The set-up's failure text; nullopt while the set-up is under way or after it succeeded.
  [[nodiscard]] std::optional<std::string> error() const;
  [[nodiscard]] bool live() const;
  // The set-up has succeeded or failed.
  [[nodiscard]] bool ended() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  bool live_ = false;
};

// Everything a capture thread is given; moved into the thread, which owns it.
struct CaptureParams {
  std::optional<std::string> mic_device_id;  // endpoint id; absent or empty: the default endpoint
  std::string label;                         // "mic" or "partner"
  StopFlag stop;
  rt::ChannelSender<AudioChunk> chunks;
  std::optional<rt::BroadcastSender<std::string>> events;  // a live run's event bus; absent in a check
  bool loopback = false;                                   // capture what a render endpoint plays
  std::shared_ptr<platform::AudioBackend> backend;
  std::shared_ptr<CaptureSetup> setup;  // optional
};

// The body of one capture thread; returns when the thread is done. Must run on a plain thread, never
// on a thread of the runtime (its send blocks while the channel is full).
void run_wasapi_capture(CaptureParams params);

// Starts a detached thread "wasapi-{label}" running run_wasapi_capture. Returns at once, without
// waiting for the device; "spawn wasapi thread: {}" when the thread cannot be created (the
// arguments are dropped by then).
[[nodiscard]] Status spawn_capture_thread(CaptureParams params);

// {"channel":label,"error":text,"type":"audio_error"}
[[nodiscard]] std::string audio_error_event(std::string_view label, std::string_view error);

}  // namespace corvana::pipeline
