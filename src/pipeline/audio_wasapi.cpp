/*
 * The body of a capture thread and its start. spawn_capture_thread hands the parameters to a new
 * thread, where run_wasapi_capture runs the set-up and the capture loop and reports the error that
 * ended them, if there was one. Packets are down-mixed into one mono buffer, from which 40 ms
 * chunks are cut, resampled and sent. CaptureSetup is the state shared with the starter, guarded
 * by its mutex; the stop flag is only read here.
 */
#include "pipeline/audio_wasapi.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "pipeline/audio_convert.h"
#include "platform/audio_capture.h"
#include "runtime/console.h"
#include "runtime/json_writer.h"

namespace corvana::pipeline {
namespace {

using platform::AudioFlow;

// Lower bound for the requested buffer, and the value used when the device period cannot be read.
constexpr int64_t kMinBufferDuration = 200'000;  // 20 ms in 100 ns units
constexpr uint32_t kMinMixRate = 8000;
// Upper bound handed to each wait for data, so that a device that delivers nothing does not keep
// the thread from looking at its stop flag.
constexpr auto kEventWait = std::chrono::milliseconds(100);
// Only a starting capacity; a larger packet makes the buffer grow.
constexpr size_t kPacketFramesReserve = 4096;

bool stop_requested(const StopFlag& stop) { return stop && stop->load(); }

std::string with_cause(std::string_view prefix, const Error& e) {
  std::string text(prefix);
  text.append(e.text);
  return text;
}

// The endpoint id to open: the chosen device among the flow's active endpoints, else the default.
Result<std::string> choose_endpoint(platform::AudioSession& session, AudioFlow flow,
                                    const std::optional<std::string>& wanted) {
  // An empty id counts as no choice, the same as an absent one.
  if (!wanted || wanted->empty()) {
    auto id = session.default_endpoint(flow);
    if (!id) return make_error(with_cause("default device: ", id.error()));
    return Result<std::string>(boost::system::in_place_value, std::move(*id));
  }
  auto list = session.endpoints(flow);
  if (!list) return make_error(with_cause("enum devices: ", list.error()));
  for (const auto& endpoint : *list) {
    if (endpoint && endpoint->id && *endpoint->id == *wanted) {
      return Result<std::string>(boost::system::in_place_value, *endpoint->id);
    }
  }
  // A chosen device that is gone is an error; capture does not silently move to the default
  // device. Endpoints whose entry or id could not be read never match.
  return make_error("Selected audio device not found");
}

// Sets the stream up and captures until the stop flag, a closed channel or a device error. Returns the
// error that ended it, or nullopt for a quiet end. Everything it was given (the channel sender above
// all) is dropped when it returns; platform objects are released in reverse order of their creation.
std::optional<std::string> capture(CaptureParams p) {
  // Every failure before the stream is live leaves through here, so a starter that polls
  // CaptureSetup::ended() sees the outcome. An early return that bypassed it would keep
  // run_audio_check waiting forever.
  auto fail_setup = [&](std::string text) -> std::optional<std::string> {
    if (p.setup) p.setup->failed(text);
    return text;
  };
  const AudioFlow flow = p.loopback ? AudioFlow::render : AudioFlow::capture;

  auto session = p.backend->open_session();
  if (!session) return fail_setup(with_cause("COM init: ", session.error()));
  auto endpoint = choose_endpoint(**session, flow, p.mic_device_id);
  if (!endpoint) return fail_setup(endpoint.error().text);
  auto stream_or = (*session)->activate(*endpoint, flow);
  if (!stream_or) return fail_setup(with_cause("IAudioClient: ", stream_or.error()));
  platform::CaptureStream& stream = **stream_or;

  auto format = stream.mix_format();
  if (!format) return fail_setup(with_cause("mixformat: ", format.error()));
  const uint32_t rate = format->rate;
  const uint32_t channels = format->channels;
  // The rate and channel count come from the device and size everything below: zero channels would
  // leave no samples to mix, and a rate under 25 would give a chunk length of 0, with which the
  // cutting loop would never end.
  if (channels == 0 || rate < kMinMixRate) {
    return fail_setup("Invalid WASAPI mixformat: rate=" + std::to_string(rate) + ", ch=" + std::to_string(channels));
  }
  // A period of 100,000 units (10 ms) is raised to 200,000; one of 300,000 is kept.
  const int64_t buffer_duration = std::max(stream.device_period().value_or(kMinBufferDuration), kMinBufferDuration);
  const std::string loopback_text = p.loopback ? "true" : "false";
  if (auto st = stream.initialize(*format, buffer_duration); !st) {
    return fail_setup(with_cause("initialize_client(loopback=" + loopback_text + "): ", st.error()));
  }
  // The order is fixed by WASAPI: the event handle and the capture service need an initialized
  // client, and an event-driven stream needs its handle before it starts.
  if (auto st = stream.arm_data_event(); !st) return fail_setup(with_cause("eventhandle: ", st.error()));
  if (auto st = stream.open_reader(); !st) return fail_setup(with_cause("captureclient: ", st.error()));
  if (auto st = stream.start(); !st) return fail_setup(with_cause("start_stream: ", st.error()));
  console::out("[wasapi:" + p.label + "] LIVE (loopback=" + loopback_text + ", rate=" + std::to_string(rate) +
               "Hz, ch=" + std::to_string(channels) + ")");
  // From here on the set-up counts as succeeded. A later device error is returned to
  // run_wasapi_capture but not recorded in CaptureSetup.
  if (p.setup) p.setup->succeeded();

  const size_t chunk_len = chunk_frames(rate);
  // Both buffers live across packets so that their memory is reused; mono also carries the samples
  // that did not fill a chunk.
  std::vector<float> packet;
  packet.reserve(kPacketFramesReserve * channels);
  std::vector<float> mono;
  mono.reserve(rate / 10);
  std::optional<std::string> error;
  while (!error) {
    if (stop_requested(p.stop)) break;
    // The outcome of the wait is not looked at: the packet queue is asked either way, and that
    // call is also where a lost device shows itself. The flag is checked again afterwards because
    // it may have been set during the wait.
    stream.wait(kEventWait);
    if (stop_requested(p.stop)) break;
    // Takes all packets that are ready, until the stream reports a size of 0, before waiting
    // again.
    for (;;) {
      auto frames = stream.next_packet_frames();
      if (!frames) {
        error = "Mất kết nối thiết bị âm thanh (" + frames.error().text + ")";
        break;
      }
      if (*frames == 0) break;
      // Sized for the whole packet before the read: 480 frames of 2 channels need 960 floats.
      packet.assign(static_cast<size_t>(*frames) * channels, 0.0f);
      auto read = stream.read_packet(packet);
      if (!read) {
        error = "Thiết bị âm thanh bị ngắt (" + read.error().text + ")";
        break;
      }
      downmix_append(mono, packet, channels, read->frames, read->silent);
      // At 48,000 Hz a chunk is 1,920 frames: with 2,000 in the buffer one chunk is cut and 80
      // frames stay for the next packet. What is left when the capture ends is dropped.
      while (mono.size() >= chunk_len) {
        const auto cut = mono.begin() + static_cast<std::ptrdiff_t>(chunk_len);
        // Must come before the erase, which moves the remaining samples over the ones this span
        // points at.
        std::vector<float> samples = resample_to_16k(std::span<const float>(mono.data(), chunk_len), rate);
        mono.erase(mono.begin(), cut);
        // Blocks while the channel is full, so a slow consumer holds this thread back instead of
        // losing chunks here.
        if (!p.chunks.blocking_send(AudioChunk{p.label, std::move(samples)})) {
          // Nobody listens any more: the run or the check is over.
          stream.stop();
          return std::nullopt;
        }
      }
    }
  }
  // Reached on a stop request, with no error set, and after a device error, which is then
  // returned.
  stream.stop();
  return error;
}

}  // namespace

void CaptureSetup::succeeded() {
  std::lock_guard lk(mu_);
  live_ = true;
}

void CaptureSetup::failed(std::string text) {
  std::lock_guard lk(mu_);
  error_ = std::move(text);
}

std::optional<std::string> CaptureSetup::error() const {
  std::lock_guard lk(mu_);
  // Hands out a copy, so the caller keeps no reference to text guarded by the mutex.
  return error_;
}

bool CaptureSetup::live() const {
  std::lock_guard lk(mu_);
  return live_;
}

bool CaptureSetup::ended() const {
  std::lock_guard lk(mu_);
  // Both fields are read under one lock; asking live() and error() in turn could miss a set-up
  // that ends between the two calls.
  return live_ || error_.has_value();
}

std::string audio_error_event(std::string_view label, std::string_view error) {
  return json::to_text(nlohmann::json{{"channel", label}, {"error", error}, {"type", "audio_error"}});
}

void run_wasapi_capture(CaptureParams params) {
  // The label and the event sender are taken out before the parameters move into capture, because
  // they are needed after it has returned and dropped the rest.
  const std::string label = params.label;
  auto events = std::move(params.events);
  std::optional<std::string> error = capture(std::move(params));
  // A stop request or a closed channel is a normal end and is not reported.
  if (!error) return;
  console::err("[wasapi:" + label + "] capture stopped: " + *error);
  if (events) events->send(audio_error_event(label, *error));
}

Status spawn_capture_thread(CaptureParams params) {
  // The backend and the name are taken first, since the parameters are moved away before the
  // thread is started.
  auto backend = params.backend;
  std::string name = "wasapi-" + params.label;
  // The body owns the parameters; a thread that cannot start destroys it, which drops them.
  auto owned = std::make_shared<CaptureParams>(std::move(params));
  auto started = backend->start_thread(std::move(name), [owned = std::move(owned)]() mutable {
    CaptureParams p = std::move(*owned);
    // Lets go of the shared holder at once, so that the parameters live in p alone and end with
    // the capture, however long the closure itself is kept.
    owned.reset();
    run_wasapi_capture(std::move(p));
  });
  if (!started) return make_error("spawn wasapi thread: " + started.error().text);
  return {};
}

}  // namespace corvana::pipeline
