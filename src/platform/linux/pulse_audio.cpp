// The audio backend over libpulse, served by PulseAudio or by PipeWire's PulseAudio server.
//
// How the capture steps map onto libpulse:
//   session          a pa_mainloop of the calling thread and a context connected to the server
//                    (never autospawning one)
//   capture endpoint a source that is not the monitor of a sink; its id is the source's name
//   render endpoint  a sink; capturing it reads its monitor source (loopback)
//   default endpoint the server's default source (none when that is a monitor) or default sink
//   activate         looking the source or sink up by name; the mix format is its sample spec
//   device period    PulseAudio has no minimum period to report
//   initialize       a record stream of float32 samples at the endpoint's rate and channel map,
//                    connected corked, with DONT_MOVE so the server never moves it to another
//                    device behind our back (it fails instead when its device goes away)
//   data event       the stream's read callback, which ends the current wait
//   reader           the stream's negotiated sample spec and buffer attributes
//   start            uncorking the stream
//   packets          pa_stream_peek / pa_stream_drop; a hole in the stream is a silent packet
// Failure texts are libpulse's own (pa_strerror).
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace corvana::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A server that accepts the connection but stops answering must not hold a thread for ever.
constexpr auto kStepLimit = std::chrono::seconds(5);

Error pulse_error(int code) { return make_error(pa_strerror(code)); }

// One thread's main loop and its connection to the server.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  static Result<std::shared_ptr<Connection>> open() {
    auto c = std::make_shared<Connection>();
    c->loop_ = pa_mainloop_new();
    if (!c->loop_) return pulse_error(PA_ERR_INTERNAL);
    c->ctx_ = pa_context_new(pa_mainloop_get_api(c->loop_), "Corvana");
    if (!c->ctx_) return pulse_error(PA_ERR_INTERNAL);
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return c->error();
    const bool settled = c->run_until(
        [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c->ctx_)) || pa_context_get_state(c->ctx_) == PA_CONTEXT_READY; },
        Clock::now() + kStepLimit);
    if (!settled) return pulse_error(PA_ERR_TIMEOUT);
    if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return c->error();
    return c;
  }

  pa_context* ctx() const { return ctx_; }

  // The context's last failure; "Bad state" when it has none to name.
  Error error() const {
    const int code = pa_context_errno(ctx_);
    return pulse_error(code == PA_OK ? PA_ERR_BADSTATE : code);
  }

  // Runs the loop once, waiting at most `limit` for something to happen. False when the loop fails.
  bool iterate(std::chrono::microseconds limit) {
    const int wait_us = static_cast<int>(std::max<int64_t>(0, limit.count()));
    if (pa_mainloop_prepare(loop_, wait_us) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Runs the loop until `done()` or the deadline. False on time-out or a loop failure.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (!iterate(std::chrono::duration_cast<std::chrono::microseconds>(left) + std::chrono::microseconds(1))) {
        return false;
      }
    }
    return true;
  }

  // Waits for an operation to finish; the callback has stored its result by then.
  Status finish(pa_operation* op) {
    if (!op) return error();
    const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                Clock::now() + kStepLimit);
    if (!done) pa_operation_cancel(op);
    const bool cancelled = pa_operation_get_state(op) == PA_OPERATION_CANCELLED;
    pa_operation_unref(op);
    if (!done) return pulse_error(PA_ERR_TIMEOUT);
    if (cancelled) return error();
    return {};
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// What a source or sink lookup by name found.
struct DeviceLookup {
  bool found = false;
  bool is_monitor = false;
  std::string monitor_source;  // sinks only
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Looks a source or sink up by name; `fill` takes what is needed from its info record.
template <class Info>
Result<DeviceLookup> lookup(Connection& c, const std::string& name,
                            pa_operation* (*get)(pa_context*, const char*,
                                                 void (*)(pa_context*, const Info*, int, void*), void*),
                            void (*fill)(const Info&, DeviceLookup&)) {
  struct Query {
    DeviceLookup out;
    void (*fill)(const Info&, DeviceLookup&);
  } q{{}, fill};
  auto cb = [](pa_context*, const Info* info, int eol, void* ud) {
    auto* q = static_cast<Query*>(ud);
    if (eol != 0 || !info) return;  // a failed lookup is a device not found
    q->out.found = true;
    q->out.spec = info->sample_spec;
    q->out.map = info->channel_map;
    q->fill(*info, q->out);
  };
  if (auto st = c.finish(get(c.ctx(), name.c_str(), cb, &q)); !st) return st.error();
  if (!q.out.found) return c.error();
  return q.out;
}

Result<DeviceLookup> lookup_source(Connection& c, const std::string& name) {
  return lookup<pa_source_info>(c, name, pa_context_get_source_info_by_name,
                                [](const pa_source_info& i, DeviceLookup& o) {
                                  o.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
                                });
}

Result<DeviceLookup> lookup_sink(Connection& c, const std::string& name) {
  auto sink = lookup<pa_sink_info>(c, name, pa_context_get_sink_info_by_name, [](const pa_sink_info& i, DeviceLookup& o) {
    o.monitor_source = i.monitor_source_name ? i.monitor_source_name : "";
  });
  if (sink && sink->monitor_source.empty()) return pulse_error(PA_ERR_NOENTITY);
  return sink;
}

std::optional<std::string> readable_text(const char* s) {
  if (!s || !*s) return std::nullopt;
  return std::string(s);
}

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, std::string source, pa_sample_spec spec, pa_channel_map map)
      : conn_(std::move(conn)), source_(std::move(source)), device_spec_(spec), device_map_(map) {}
  ~PulseStream() override { release(); }

  Result<AudioFormat> mix_format() override {
    if (!pa_sample_spec_valid(&device_spec_)) return pulse_error(PA_ERR_INVALID);
    return AudioFormat{device_spec_.rate, device_spec_.channels};
  }

  std::optional<int64_t> device_period() override { return std::nullopt; }

  Status initialize(const AudioFormat& format, int64_t buffer_duration) override {
    if (format.channels == 0 || format.channels > PA_CHANNELS_MAX) return pulse_error(PA_ERR_INVALID);
    spec_.format = PA_SAMPLE_FLOAT32LE;
    spec_.rate = format.rate;
    spec_.channels = static_cast<uint8_t>(format.channels);
    if (!pa_sample_spec_valid(&spec_)) return pulse_error(PA_ERR_INVALID);
    // The device's own channel positions, so the server has nothing to remix.
    pa_channel_map map = device_map_;
    if (map.channels != spec_.channels) pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    frame_bytes_ = static_cast<size_t>(spec_.channels) * sizeof(float);

    stream_ = pa_stream_new(conn_->ctx(), "Corvana capture", &spec_, &map);
    if (!stream_) return conn_->error();
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 in a field leaves it to the server
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer_duration / 10), &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return conn_->error();
    const bool settled = conn_->run_until(
        [&] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        Clock::now() + kStepLimit);
    if (!settled) return pulse_error(PA_ERR_TIMEOUT);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return conn_->error();
    return {};
  }

  Status arm_data_event() override {
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* ud) { static_cast<PulseStream*>(ud)->data_ready_ = true; }, this);
    return {};
  }

  Status open_reader() override {
    if (!pa_stream_get_sample_spec(stream_) || !pa_stream_get_buffer_attr(stream_)) return conn_->error();
    return {};
  }

  Status start() override {
    int success = 0;
    auto cb = [](pa_stream*, int ok, void* ud) { *static_cast<int*>(ud) = ok; };
    if (auto st = conn_->finish(pa_stream_cork(stream_, 0, cb, &success)); !st) return st;
    if (!success) return conn_->error();
    return {};
  }

  void wait(std::chrono::milliseconds limit) override {
    // Also ends when the stream is no longer ready: the next read reports why.
    const bool woken = conn_->run_until(
        [&] {
          return data_ready_ || peeked_ || pa_stream_readable_size(stream_) > 0 ||
                 pa_stream_get_state(stream_) != PA_STREAM_READY;
        },
        Clock::now() + limit);
    (void)woken;  // a time-out or a loop failure ends the wait just the same
    data_ready_ = false;
  }

  Result<uint32_t> next_packet_frames() override {
    if (peeked_) return static_cast<uint32_t>(peeked_->bytes / frame_bytes_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return conn_->error();
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return conn_->error();
      if (bytes == 0) return 0u;
      if (bytes >= frame_bytes_) {
        peeked_ = Peeked{data, bytes};
        return static_cast<uint32_t>(bytes / frame_bytes_);
      }
      // Less than one frame cannot be read as samples: pass over it.
      if (pa_stream_drop(stream_) < 0) return conn_->error();
    }
  }

  Result<PacketRead> read_packet(std::span<float> into) override {
    if (!peeked_) {
      auto frames = next_packet_frames();
      if (!frames) return frames.error();
      if (*frames == 0) return PacketRead{};
    }
    const Peeked p = *peeked_;
    const size_t frames = p.bytes / frame_bytes_;
    PacketRead out{static_cast<uint32_t>(frames), p.data == nullptr};
    if (!out.silent) {
      if (frames * spec_.channels > into.size()) return pulse_error(PA_ERR_TOOLARGE);
      std::memcpy(into.data(), p.data, frames * frame_bytes_);
    }
    peeked_.reset();
    if (pa_stream_drop(stream_) < 0) return conn_->error();
    return out;
  }

  void stop() override {
    if (!stream_ || stopped_) return;
    stopped_ = true;
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    pa_stream_disconnect(stream_);
  }

 private:
  struct Peeked {
    const void* data;  // nullptr: a hole (silence)
    size_t bytes;
  };

  void release() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (!stopped_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  std::shared_ptr<Connection> conn_;
  std::string source_;
  pa_sample_spec device_spec_;
  pa_channel_map device_map_;
  pa_sample_spec spec_{};
  size_t frame_bytes_ = sizeof(float);
  pa_stream* stream_ = nullptr;
  bool data_ready_ = false;
  bool stopped_ = false;
  std::optional<Peeked> peeked_;
};

class PulseSession final : public AudioSession {
 public:
  explicit PulseSession(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  Result<std::vector<std::optional<AudioEndpoint>>> endpoints(AudioFlow flow) override {
    struct Found {
      std::vector<std::optional<AudioEndpoint>> list;
      bool failed = false;
    } found;
    pa_operation* op = nullptr;
    if (flow == AudioFlow::capture) {
      op = pa_context_get_source_info_list(
          conn_->ctx(),
          [](pa_context*, const pa_source_info* info, int eol, void* ud) {
            auto* f = static_cast<Found*>(ud);
            if (eol < 0) f->failed = true;
            // A monitor replays what a sink plays: it is the render side's loopback, not a microphone.
            if (eol != 0 || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
            f->list.push_back(AudioEndpoint{readable_text(info->name), readable_text(info->description)});
          },
          &found);
    } else {
      op = pa_context_get_sink_info_list(
          conn_->ctx(),
          [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
            auto* f = static_cast<Found*>(ud);
            if (eol < 0) f->failed = true;
            if (eol != 0 || !info) return;
            f->list.push_back(AudioEndpoint{readable_text(info->name), readable_text(info->description)});
          },
          &found);
    }
    if (auto st = conn_->finish(op); !st) return st.error();
    if (found.failed) return conn_->error();
    return std::move(found.list);
  }

  Result<std::string> default_endpoint(AudioFlow flow) override {
    struct Names {
      std::string sink, source;
    } names;
    auto cb = [](pa_context*, const pa_server_info* info, void* ud) {
      if (!info) return;
      auto* n = static_cast<Names*>(ud);
      if (info->default_sink_name) n->sink = info->default_sink_name;
      if (info->default_source_name) n->source = info->default_source_name;
    };
    if (auto st = conn_->finish(pa_context_get_server_info(conn_->ctx(), cb, &names)); !st) return st.error();
    if (flow == AudioFlow::render) {
      if (names.sink.empty()) return pulse_error(PA_ERR_NOENTITY);
      return Result<std::string>(boost::system::in_place_value, std::move(names.sink));
    }
    if (names.source.empty()) return pulse_error(PA_ERR_NOENTITY);
    // With no microphone the server makes a monitor the default source; that is no capture endpoint.
    auto source = lookup_source(*conn_, names.source);
    if (!source) return source.error();
    if (source->is_monitor) return pulse_error(PA_ERR_NOENTITY);
    return Result<std::string>(boost::system::in_place_value, std::move(names.source));
  }

  Result<std::unique_ptr<CaptureStream>> activate(const std::string& id, AudioFlow flow) override {
    if (flow == AudioFlow::capture) {
      auto source = lookup_source(*conn_, id);
      if (!source) return source.error();
      return std::unique_ptr<CaptureStream>(std::make_unique<PulseStream>(conn_, id, source->spec, source->map));
    }
    auto sink = lookup_sink(*conn_, id);
    if (!sink) return sink.error();
    return std::unique_ptr<CaptureStream>(
        std::make_unique<PulseStream>(conn_, sink->monitor_source, sink->spec, sink->map));
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class PulseBackend final : public AudioBackend {
 public:
  Result<std::unique_ptr<AudioSession>> open_session() override {
    auto conn = Connection::open();
    if (!conn) return conn.error();
    return std::unique_ptr<AudioSession>(std::make_unique<PulseSession>(std::move(*conn)));
  }
};

}  // namespace

std::shared_ptr<AudioBackend> make_system_audio_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace corvana::platform
