// A live pipeline to drive from tests: a real shared state as start-up builds it, the stand-in
// speech engines started the way the system starts the real ones, an io_context with worker
// threads, and a log of every event published on the bus.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "asr/asr_fixture.h"
#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "pipeline/segmenter.h"
#include "pipeline/utterance.h"
#include "session/session_journal.h"
#include "session/session_store.h"

namespace corvana::pipeline::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asr::testing_support::ScratchHome;
using session::SubtitleRow;

// A voiced clip: a 150 Hz tone with its second harmonic.
inline std::vector<float> voice(size_t n, float hz = 150.0f, float amplitude = 0.3f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t) +
                                            0.5 * std::sin(4.0 * std::numbers::pi * hz * t));
  }
  return out;
}

inline SpeechSegment segment(SegmentKind kind, size_t samples, uint64_t seq, uint64_t stream = 1, uint64_t cut = 0) {
  SpeechSegment s;
  s.kind = kind;
  s.seq = seq;
  s.stream = stream;
  s.cut = cut;
  s.samples = voice(samples);
  s.duration_ms = std::max<uint64_t>(300, samples * 1000 / 16000);
  return s;
}
inline SpeechSegment final_segment(size_t samples, uint64_t seq, uint64_t stream = 1, uint64_t cut = 0) {
  return segment(SegmentKind::Final, samples, seq, stream, cut);
}
inline SpeechSegment partial_segment(size_t samples, uint64_t seq, uint64_t stream = 1, uint64_t cut = 0) {
  return segment(SegmentKind::Partial, samples, seq, stream, cut);
}

// A clip held by the busy path (2.4 s, "en", domain "design") and the gap row stored for it.
inline constexpr size_t kHeldSamples = 38'400;
inline app::HeldClip held_clip(uint64_t seq, uint64_t generation = 1, std::string source = "Mic") {
  app::HeldClip c;
  c.source = std::move(source);
  c.lang = "en";
  c.domain = "design";
  c.samples = voice(kHeldSamples);
  c.generation = generation;
  c.seq = seq;
  c.start_ms = seq * 1000;
  c.end_ms = seq * 1000 + 2400;
  return c;
}
inline SubtitleRow stored_gap_row(uint64_t seq, std::string source = "Mic") {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = seq * 1000;
  r.end_ms = seq * 1000 + 2400;
  r.source = std::move(source);
  r.lang = "en";
  r.status = "gap";
  r.provider = "Đang chờ xử lý bù";
  r.gap = true;
  r.error = "Máy đang bận · Đã giữ tạm 2.4s audio để tự xử lý bù.";
  return r;
}

// A whisper stand-in reply.
inline std::string whisper_reply(const std::string& text, const std::string& language) {
  return "reply=" + nlohmann::json{{"text", text}, {"language", language}}.dump() + "\n";
}

// The session clock stands still at this reading (no run in progress).
inline constexpr uint64_t kClockMs = 10'000;

class Pipeline {
 public:
  // `prepare` may lay out the session as a restart would find it.
  explicit Pipeline(unsigned threads = 2, const std::function<void(session::SessionStore&)>& prepare = {})
      : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    fs::create_directories(home_.root() / "sessions");
    session::SessionStore store;
    store.path = session::journal_path(home_.root());
    if (prepare) prepare(store);
    auto [events_tx, events_rx] = rt::make_broadcast<std::string>(app::kEventBusCapacity);
    auto [translate_tx, translate_rx] = rt::make_channel<SubtitleRow>(app::kTranslationQueueCapacity);
    auto [quit_tx, quit_rx] = rt::make_oneshot<std::monostate>();
    translate_rx_.emplace(std::move(translate_rx));
    quit_rx_.emplace(std::move(quit_rx));
    state_ = std::make_shared<app::AppState>(app::new_session_token(), home_.root(), config::HardwareInfo{},
                                             std::make_shared<const asr::AsrEngines>(), translate_tx, events_tx,
                                             nullptr, config::UserPreferences{}, std::move(store),
                                             app::live_state_defaults(kClockMs), std::move(quit_tx));
    asio::co_spawn(io_, collect(std::move(events_rx)), asio::detached);
  }
  virtual ~Pipeline() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  app::AppState& state() { return *state_; }
  std::shared_ptr<app::AppState> shared_state() { return state_; }
  asio::io_context& io() { return io_; }
  const ScratchHome& whisper_home() const { return whisper_home_; }
  const ScratchHome& zipformer_home() const { return zipformer_home_; }

  // Stand-in engines; each call replaces the engine set (before any handling runs).
  void use_whisper(const std::string& knobs) {
    asr::WhisperTimings t;
    t.health_poll = 20ms;
    use_whisper(knobs, t);
  }
  void use_whisper(const std::string& knobs, asr::WhisperTimings t) {
    auto engine = run(asr::start_whisper(whisper_home_.whisper_exe(), whisper_home_.whisper_model(knobs), "BLAS",
                                         whisper_home_.logs() / "whisper.log", 2, gate_, false, t));
    ASSERT_TRUE(engine) << engine.error().text;
    engines_.whisper = *engine;
    state_->asr_engines = std::make_shared<const asr::AsrEngines>(engines_);
  }
  void use_zipformer(const std::string& knobs) {
    asr::ZipformerTimings t;
    t.ready_poll = 20ms;
    auto dir = zipformer_home_.zipformer_model(knobs);
    const auto exe = zipformer_home_.sherpa_exe();
    const auto log = zipformer_home_.logs() / "zipformer.log";
    auto process = run(asr::start_zipformer(exe, dir, log, 4, t));
    ASSERT_TRUE(process) << process.error().text;
    engines_.zipformer = asr::make_zipformer_engine(exe, dir, log, 4, std::move(*process), t);
    state_->asr_engines = std::make_shared<const asr::AsrEngines>(engines_);
  }
  // Whisper requests wait at the shared gate while the returned permit lives.
  rt::PriorityGate::Permit hold_whisper() {
    EXPECT_TRUE(gate_->open());
    return run(gate_->acquire());
  }
  bool whisper_gate_open() const { return gate_->open(); }
  rt::PriorityGate::Queued whisper_gate_queue() const { return gate_->queued(); }
  int whisper_requests() const { return whisper_home_.count("inference"); }

  // Runs `op` on the pipeline's threads and waits for its value.
  // (Lock guards have no empty state, which co_spawn needs of a result: carried in an optional.)
  template <class T>
  T run(asio::awaitable<T> op) {
    auto carry = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*asio::co_spawn(io_, carry(std::move(op)), asio::use_future).get());
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(io_, std::move(op), asio::use_future).get(); }

  void handle(std::string label, SpeechSegment seg) { spawn(std::move(label), std::move(seg)).get(); }
  std::future<void> spawn(std::string label, SpeechSegment seg) {
    return asio::co_spawn(io_, handle_utterance(state_, std::move(label), std::move(seg)), asio::use_future);
  }

  void set_language(std::string language) {
    run([](app::AppState& s, std::string l) -> asio::awaitable<void> {
      auto live = co_await s.live.lock();
      live->language = std::move(l);
    }(*state_, std::move(language)));
  }
  void set_recovery(bool on) {
    run([](app::AppState& s, bool v) -> asio::awaitable<void> {
      auto prefs = co_await s.preferences.write();
      prefs->save_audio_recovery = v;
    }(*state_, on));
  }
  app::LiveState live() {
    return run([](app::AppState& s) -> asio::awaitable<app::LiveState> {
      auto live = co_await s.live.lock();
      co_return *live;
    }(*state_));
  }
  session::SessionStats stats() { return run(state_->transcript.stats()); }
  // Every row version in the session's journal, in file order.
  std::vector<SubtitleRow> journal_rows() const {
    std::vector<SubtitleRow> out;
    session::read_journal_lines(session::journal_path(home_.root()), [&](std::string_view line) {
      auto row = session::subtitle_row_from_line(line);
      EXPECT_TRUE(row.has_value()) << line;
      if (row) out.push_back(std::move(*row));
    });
    return out;
  }
  std::vector<SubtitleRow> rows() { return run(state_->transcript.rows()); }
  // Rows put there as the page would; their events are not among those a test looks at.
  void store_rows(std::vector<SubtitleRow> rows) {
    for (auto& r : rows) (void)run(state_->transcript.put(std::move(r)));
    (void)raw_events();
  }
  size_t held_clips() {
    return run([](app::AppState& s) -> asio::awaitable<size_t> {
      auto backlog = co_await s.backlog.lock();
      co_return backlog->size();
    }(*state_));
  }
  void hold_clips(std::vector<app::HeldClip> clips) {
    run([](app::AppState& s, std::vector<app::HeldClip> cs) -> asio::awaitable<void> {
      auto backlog = co_await s.backlog.lock();
      for (auto& c : cs) backlog->push_back(std::move(c));
    }(*state_, std::move(clips)));
  }
  // What the session clear does to the tables these tests look at (the route itself lives in the server);
  // its event is not among those a test looks at.
  void clear_session() {
    run(state_->transcript.clear());
    run([](app::AppState& s) -> asio::awaitable<void> {
      auto backlog = co_await s.backlog.lock();
      backlog->clear();
    }(*state_));
    (void)raw_events();
  }
  uint64_t generation() const { return state_->transcript.generation(); }
  // The rows queued for translation so far.
  std::vector<SubtitleRow> queued() {
    std::vector<SubtitleRow> out;
    while (auto r = translate_rx_->try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::optional<rt::ChannelReceiver<SubtitleRow>> take_translate_rx() { return std::move(translate_rx_); }

  // Every event text published since the last call, in order.
  std::vector<std::string> raw_events() {
    const std::string marker = "marker " + std::to_string(++markers_);
    state_->events_tx.send(marker);
    std::unique_lock lk(mu_);
    // Events published after the marker stay for the next call.
    auto at = seen_.end();
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return (at = std::find(seen_.begin(), seen_.end(), marker)) != seen_.end(); }));
    std::vector<std::string> out;
    for (auto it = seen_.begin(); it != at; ++it) {
      if (it->rfind("marker ", 0) != 0) out.push_back(*it);
    }
    seen_.erase(seen_.begin(), at == seen_.end() ? at : at + 1);
    return out;
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& text : raw_events()) out.push_back(nlohmann::json::parse(text));
    return out;
  }
  // Just the rows of the row events since the last call.
  std::vector<nlohmann::json> row_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      EXPECT_EQ(e["type"], "row");
      out.push_back(e["row"]);
    }
    return out;
  }

  // Waits (up to 10 s) until `done` holds.
  template <class Pred>
  static bool wait_until(Pred done) {
    for (int i = 0; i < 10'000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

 private:
  asio::awaitable<void> collect(rt::BroadcastReceiver<std::string> rx) {
    for (;;) {
      auto got = co_await rx.recv();
      if (auto* text = std::get_if<std::string>(&got)) {
        std::lock_guard lk(mu_);
        seen_.push_back(*text);
        cv_.notify_all();
      } else if (std::holds_alternative<rt::Closed>(got)) {
        co_return;
      } else {
        ADD_FAILURE() << "the event log fell behind";
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  ScratchHome home_, whisper_home_, zipformer_home_;
  std::shared_ptr<rt::PriorityGate> gate_ = std::make_shared<rt::PriorityGate>();
  asr::AsrEngines engines_;
  std::shared_ptr<app::AppState> state_;
  std::optional<rt::ChannelReceiver<SubtitleRow>> translate_rx_;
  std::optional<rt::OneshotReceiver<std::monostate>> quit_rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  int markers_ = 0;
};

class PipelineTest : public ::testing::Test, public Pipeline {};

}  // namespace corvana::pipeline::testing
