// A scripted sound system for capture tests: endpoints, a mix format and packets per flow, and a
// failure at any step with a text of the test's choosing. Thread-safe: a "systemmix" run uses it from
// two capture threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace corvana::testing {

// Where a FakeAudio can fail, in the order a capture thread meets them.
enum class AudioStep {
  session,
  enumerate,
  default_endpoint,
  activate,
  mix_format,
  initialize,
  data_event,
  reader,
  start,
  packet_size,
  read_packet,
};

struct FakePacket {
  std::vector<float> interleaved;  // frames x channels
  bool silent = false;
  uint32_t silent_frames = 0;      // the frames a silent packet stands for
  uint32_t frames(uint32_t channels) const {
    return silent ? silent_frames : static_cast<uint32_t>(interleaved.size() / channels);
  }
};

class FakeAudio final : public platform::AudioBackend {
 public:
  using Flow = platform::AudioFlow;

  // --- script (set before the threads start) ---
  void fail(AudioStep step, std::string text, std::optional<Flow> only = std::nullopt) {
    std::lock_guard lk(mu_);
    failures_[{step, only}] = std::move(text);
  }
  std::vector<std::optional<platform::AudioEndpoint>> capture_endpoints{platform::AudioEndpoint{"mic-1", "Mic 1"}};
  std::vector<std::optional<platform::AudioEndpoint>> render_endpoints{platform::AudioEndpoint{"spk-1", "Speakers"}};
  std::string default_capture = "mic-1";
  std::string default_render = "spk-1";
  std::map<Flow, platform::AudioFormat> format{{Flow::capture, {48000, 2}}, {Flow::render, {48000, 2}}};
  std::optional<int64_t> period;
  // Called with the thread's name before it starts; an error refuses the start with that text.
  std::function<Status(const std::string&)> on_thread_start;

  // Packets handed out in order, one per wait, per flow. With `endless` set for a flow, a silent
  // packet of 40 ms comes every 40 ms once the queue is empty, the way a sound server delivers silence.
  void queue(Flow flow, FakePacket p) {
    std::lock_guard lk(mu_);
    packets_[flow].push_back(std::move(p));
  }
  void set_endless(Flow flow, bool on = true) {
    std::lock_guard lk(mu_);
    endless_[flow] = on;
  }

  // A sound server that does not answer: opening a session waits until thaw().
  void freeze() {
    std::lock_guard lk(mu_);
    frozen_ = true;
  }
  void thaw() {
    std::lock_guard lk(mu_);
    frozen_ = false;
    cv_.notify_all();
  }
  // Waits until a session waits for the frozen server; false when none did within `limit`.
  bool wait_session_waiting(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ > 0; });
  }

  // --- records ---
  std::vector<std::string> activated() const {
    std::lock_guard lk(mu_);
    return activated_;
  }
  std::optional<int64_t> buffer_duration() const {
    std::lock_guard lk(mu_);
    return buffer_duration_;
  }
  int stops() const { return stops_.load(); }
  int live_streams() const { return live_streams_.load(); }
  // Waits until every stream the threads opened has been destroyed (the threads' ends).
  bool wait_streams_closed(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return live_streams_.load() == 0 && sessions_.load() == 0; });
  }

  // --- AudioBackend ---
  Result<std::unique_ptr<platform::AudioSession>> open_session() override {
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !frozen_; });
      --waiting_;
    }
    if (auto e = failure(AudioStep::session, std::nullopt)) return make_error(*e);
    sessions_++;
    return std::unique_ptr<platform::AudioSession>(std::make_unique<Session>(this));
  }

  Status start_thread(std::string name, std::function<void()> body) override {
    if (on_thread_start) {
      if (auto st = on_thread_start(name); !st) return st;
    }
    return platform::AudioBackend::start_thread(std::move(name), std::move(body));
  }

 private:
  struct Session;
  struct Stream;

  std::optional<std::string> failure(AudioStep step, std::optional<Flow> flow) const {
    std::lock_guard lk(mu_);
    if (auto it = failures_.find({step, std::nullopt}); it != failures_.end()) return it->second;
    if (flow) {
      if (auto it = failures_.find({step, flow}); it != failures_.end()) return it->second;
    }
    return std::nullopt;
  }

  // The next packet of a flow, if one is due now.
  std::optional<FakePacket> next_packet(Flow flow, std::chrono::steady_clock::time_point& next_silence) {
    std::lock_guard lk(mu_);
    auto& q = packets_[flow];
    if (!q.empty()) {
      FakePacket p = std::move(q.front());
      q.pop_front();
      return p;
    }
    if (endless_[flow] && std::chrono::steady_clock::now() >= next_silence) {
      next_silence += std::chrono::milliseconds(40);
      return FakePacket{{}, true, format[flow].rate / 25};
    }
    return std::nullopt;
  }
  bool has_packet(Flow flow, std::chrono::steady_clock::time_point next_silence) {
    std::lock_guard lk(mu_);
    return !packets_[flow].empty() || (endless_[flow] && std::chrono::steady_clock::now() >= next_silence);
  }

  void stream_closed() {
    std::lock_guard lk(mu_);
    live_streams_--;
    cv_.notify_all();
  }
  void session_closed() {
    std::lock_guard lk(mu_);
    sessions_--;
    cv_.notify_all();
  }

  struct Session final : platform::AudioSession {
    explicit Session(FakeAudio* a) : audio(a) {}
    ~Session() override { audio->session_closed(); }
    Result<std::vector<std::optional<platform::AudioEndpoint>>> endpoints(Flow flow) override {
      if (auto e = audio->failure(AudioStep::enumerate, flow)) return make_error(*e);
      return flow == Flow::capture ? audio->capture_endpoints : audio->render_endpoints;
    }
    Result<std::string> default_endpoint(Flow flow) override {
      if (auto e = audio->failure(AudioStep::default_endpoint, flow)) return make_error(*e);
      return Result<std::string>(boost::system::in_place_value,
                                 flow == Flow::capture ? audio->default_capture : audio->default_render);
    }
    Result<std::unique_ptr<platform::CaptureStream>> activate(const std::string& id, Flow flow) override {
      if (auto e = audio->failure(AudioStep::activate, flow)) return make_error(*e);
      {
        std::lock_guard lk(audio->mu_);
        audio->activated_.push_back(id);
      }
      audio->live_streams_++;
      return std::unique_ptr<platform::CaptureStream>(std::make_unique<Stream>(audio, flow));
    }
    FakeAudio* audio;
  };

  struct Stream final : platform::CaptureStream {
    Stream(FakeAudio* a, Flow f) : audio(a), flow(f) {}
    ~Stream() override { audio->stream_closed(); }
    Result<platform::AudioFormat> mix_format() override {
      if (auto e = audio->failure(AudioStep::mix_format, flow)) return make_error(*e);
      std::lock_guard lk(audio->mu_);
      channels = audio->format[flow].channels;
      return audio->format[flow];
    }
    std::optional<int64_t> device_period() override { return audio->period; }
    Status initialize(const platform::AudioFormat&, int64_t buffer_duration) override {
      if (auto e = audio->failure(AudioStep::initialize, flow)) return make_error(*e);
      std::lock_guard lk(audio->mu_);
      audio->buffer_duration_ = buffer_duration;
      return {};
    }
    Status arm_data_event() override { return step(AudioStep::data_event); }
    Status open_reader() override { return step(AudioStep::reader); }
    Status start() override {
      next_silence = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
      return step(AudioStep::start);
    }
    void wait(std::chrono::milliseconds limit) override {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!held && !audio->has_packet(flow, next_silence) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    Result<uint32_t> next_packet_frames() override {
      if (auto e = audio->failure(AudioStep::packet_size, flow)) return make_error(*e);
      if (!held) held = audio->next_packet(flow, next_silence);
      return held ? held->frames(channels) : 0u;
    }
    Result<platform::PacketRead> read_packet(std::span<float> into) override {
      if (auto e = audio->failure(AudioStep::read_packet, flow)) return make_error(*e);
      if (!held) return platform::PacketRead{};
      FakePacket p = std::move(*held);
      held.reset();
      const uint32_t frames = p.frames(channels);
      if (!p.silent) {
        if (p.interleaved.size() > into.size()) return make_error("packet larger than the buffer");
        std::copy(p.interleaved.begin(), p.interleaved.end(), into.begin());
      }
      return platform::PacketRead{frames, p.silent};
    }
    void stop() override { audio->stops_++; }
    Status step(AudioStep s) {
      if (auto e = audio->failure(s, flow)) return make_error(*e);
      return {};
    }
    FakeAudio* audio;
    Flow flow;
    uint32_t channels = 1;
    std::optional<FakePacket> held;
    std::chrono::steady_clock::time_point next_silence{};
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<AudioStep, std::optional<Flow>>, std::string> failures_;
  std::map<Flow, std::deque<FakePacket>> packets_;
  std::map<Flow, bool> endless_;
  std::vector<std::string> activated_;
  std::optional<int64_t> buffer_duration_;
  std::atomic<int> stops_{0};
  std::atomic<int> live_streams_{0};
  std::atomic<int> sessions_{0};
  bool frozen_ = false;
  int waiting_ = 0;
};

}  // namespace corvana::testing
