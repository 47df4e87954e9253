// The machine's audio endpoints, as the capture threads and the device list use them, behind an
// interface of our own. The system's layer (PulseAudio on Linux) implements it; tests put a scripted
// backend in its place to fail any step.
//
// The steps follow the order in which a capture thread sets up its stream: open a session with the
// sound system, find the endpoint, activate it, read its mix format, initialise a stream of 32-bit
// float samples at that format, arm the data-ready wait, get the reader, start. Each step that fails
// returns the platform's own description of the failure (its wording belongs to the platform); the
// caller puts the step's prefix in front.
//
// Thread safety: an AudioBackend may be used from any thread. An AudioSession and every stream it
// opens belong to the one thread that opened the session; a stream must be destroyed before its
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace corvana::platform {

// Capture endpoints (microphones) or render endpoints (speakers, captured by loopback).
enum class AudioFlow { capture, render };

// One active endpoint as enumeration found it; a text that could not be read is nullopt.
struct AudioEndpoint {
  std::optional<std::string> id;    // the endpoint id that the device list shows and a capture opens
  std::optional<std::string> name;  // the endpoint's display name
};

// The stream's sample rate and channel count (its mix format).
struct AudioFormat {
  uint32_t rate = 0;
  uint32_t channels = 0;
};

struct PacketRead {
  uint32_t frames = 0;  // whole frames copied (or, for a silent packet, frames the packet stands for)
  bool silent = false;  // the packet is silence: its data is not to be looked at
};

// One endpoint activated for capture: a shared-mode stream that delivers 32-bit float frames at the
// endpoint's own rate and channel count.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  virtual Result<AudioFormat> mix_format() = 0;
  // The endpoint's minimum period in 100 ns units, or nullopt when the platform has none to give.
  virtual std::optional<int64_t> device_period() = 0;
  // Sets up the stream (not yet running) with 32-bit float samples in `format` and a buffer of
  // `buffer_duration` (100 ns units).
  virtual Status initialize(const AudioFormat& format, int64_t buffer_duration) = 0;
  virtual Status arm_data_event() = 0;
  virtual Status open_reader() = 0;
  virtual Status start() = 0;
  // Waits until data is ready or `limit` has passed, whichever comes first; never fails.
  virtual void wait(std::chrono::milliseconds limit) = 0;
  // Frames in the next packet; 0 when none is waiting.
  virtual Result<uint32_t> next_packet_frames() = 0;
  // Copies the next packet's interleaved samples into `into` (frames x channels floats) and releases
  // the packet. A packet larger than `into` is a failure.
  virtual Result<PacketRead> read_packet(std::span<float> into) = 0;
  // Stops the stream; failures are ignored.
  virtual void stop() = 0;
};

// A connection to the sound system for one thread.
class AudioSession {
 public:
  virtual ~AudioSession() = default;

  // The active endpoints of a flow in the system's order. An entry that could not be read at all is
  // nullopt (it keeps its index, so later entries are not renumbered).
  virtual Result<std::vector<std::optional<AudioEndpoint>>> endpoints(AudioFlow flow) = 0;
  // The id of the flow's default endpoint.
  virtual Result<std::string> default_endpoint(AudioFlow flow) = 0;
  // Activates the endpoint with this id for capture (loopback capture for a render endpoint).
  virtual Result<std::unique_ptr<CaptureStream>> activate(const std::string& id, AudioFlow flow) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Joins the calling thread to the sound system.
  virtual Result<std::unique_ptr<AudioSession>> open_session() = 0;

  // Starts a detached operating-system thread with this name (at most 15 bytes are kept) and the
  // default stack size, running `body`. On failure nothing runs, `body` is destroyed before this
  // returns, and the text is the system's description of why.
  virtual Status start_thread(std::string name, std::function<void()> body);
};

// The sound system of this machine (PulseAudio, or PipeWire speaking its protocol). Creating it
// connects to nothing; each session connects on its own.
std::shared_ptr<AudioBackend> make_system_audio_backend();

}  // namespace corvana::platform
