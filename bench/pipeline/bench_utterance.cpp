// The live pipeline against stand-in engines:
//  1. latency: a final segment handed to handle_utterance until its row event reaches a bus
//     subscriber, one segment at a time, with stand-ins that answer at once;
//  2. a burst: 50 final segments handed over at once to stand-ins that take 20 ms a clip, so some
//     clips are held and some given up; then the books are checked: every segment has exactly one
//     row, each row as many events and journal lines as versions, every count agrees with the rows,
//     nothing is left taken;
//  3. a recogniser slower than the request time limit now and then (the limit shortened to 300 ms,
//     every fifth clip taking 500 ms): no restart while its /health answers, and every final clip
//     still gets its recognised row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "pipeline/utterance.h"
#include "runtime/random.h"
#include "session/session_journal.h"
#include "session/session_store.h"
#include "session/transcript.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvana;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::vector<float> voice(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * (std::sin(2 * std::numbers::pi * 140 * t) + 0.5 * std::sin(2 * std::numbers::pi * 280 * t)));
  }
  return x;
}

pipeline::SpeechSegment final_segment(size_t samples, uint64_t seq, uint64_t stream) {
  pipeline::SpeechSegment s;
  s.kind = pipeline::SegmentKind::Final;
  s.seq = seq;
  s.stream = stream;
  s.samples = voice(samples);
  s.duration_ms = samples * 1000 / 16000;
  return s;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct Bench {
  fs::path root = fs::temp_directory_path() / ("corvana-bench-pipeline-" + rt::random_hex(6));
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<rt::PriorityGate> gate = std::make_shared<rt::PriorityGate>();

  // Row events as a subscriber sees them: arrival time and the row.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, nlohmann::json>> rows;
  std::atomic<size_t> row_count{0};

  Bench() {
    for (unsigned i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Bench() {
    state.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // (co_spawn needs a result with an empty state: carried in an optional.)
  template <class T>
  T run(asio::awaitable<T> op) {
    auto carry = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*asio::co_spawn(io, carry(std::move(op)), asio::use_future).get());
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(io, std::move(op), asio::use_future).get(); }

  // `whisper_knobs` are added to the stand-in whisper's model file; `timings` are the whisper engine's.
  bool start(const std::string& whisper_knobs = "", asr::WhisperTimings timings = {}) {
    fs::create_directories(root / "logs");
    fs::create_directories(root / "sessions");
    fs::create_directories(root / "w");
    fs::create_symlink(FAKE_WHISPER_SERVER, root / "w" / "whisper-server");
    fs::create_directories(root / "s" / "bin");
    fs::create_symlink(FAKE_SHERPA_SERVER, root / "s" / "bin" / "sherpa-onnx-offline-websocket-server");
    fs::create_directories(root / "rec");
    write(root / "assets" / "ggml-base-q5_1.bin",
          "record_dir=" + (root / "rec").string() + "\nreply={\"text\":\"The drawings for level three are ready\",\"language\":\"en\"}\n" + whisper_knobs);
    for (const char* f : {"tokens.txt", "encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx"}) write(root / "z" / f, "x");
    write(root / "z" / "fake.conf", "reply_text=bản vẽ tầng ba đã xong\n");
    auto w = run(asr::start_whisper(root / "w" / "whisper-server", root / "assets" / "ggml-base-q5_1.bin", "BLAS",
                                    root / "logs" / "w.log", 2, gate, false, timings));
    const auto sherpa = root / "s" / "bin" / "sherpa-onnx-offline-websocket-server";
    auto z = run(asr::start_zipformer(sherpa, root / "z", root / "logs" / "z.log", 4));
    if (!w || !z) return false;
    asr::AsrEngines set;
    set.whisper = *w;
    set.zipformer = asr::make_zipformer_engine(sherpa, root / "z", root / "logs" / "z.log", 4, std::move(*z));

    auto [events_tx, events_rx] = rt::make_broadcast<std::string>(app::kEventBusCapacity);
    auto [translate_tx, translate_rx] = rt::make_channel<session::SubtitleRow>(app::kTranslationQueueCapacity);
    auto [quit_tx, quit_rx] = rt::make_oneshot<std::monostate>();
    session::SessionStore store;
    store.path = session::journal_path(root);
    auto prefs = config::UserPreferences{};
    prefs.save_audio_recovery = true;
    auto live = app::live_state_defaults(60'000);
    live.language = "vi-en";  // "Mic" goes to the Zipformer stand-in, "Đối tác" to the whisper one
    state = std::make_shared<app::AppState>(app::new_session_token(), root, config::HardwareInfo{},
                                            std::make_shared<const asr::AsrEngines>(std::move(set)), translate_tx,
                                            events_tx, nullptr, prefs, std::move(store), live, std::move(quit_tx));
    asio::co_spawn(io, collect(std::move(events_rx)), asio::detached);
    asio::co_spawn(io, drain(std::move(translate_rx)), asio::detached);
    return true;
  }

  asio::awaitable<void> collect(rt::BroadcastReceiver<std::string> rx) {
    for (;;) {
      auto got = co_await rx.recv();
      const auto at = Clock::now();
      auto* text = std::get_if<std::string>(&got);
      if (!text) co_return;
      auto event = nlohmann::json::parse(*text);
      if (event["type"] != "row") continue;
      std::lock_guard lk(mu);
      rows.emplace_back(at, std::move(event["row"]));
      ++row_count;
    }
  }
  // The translation worker's place: takes the queued rows so senders never wait.
  asio::awaitable<void> drain(rt::ChannelReceiver<session::SubtitleRow> rx) {
    for (;;) {
      auto row = co_await rx.recv();
      if (!row) co_return;
    }
  }

  void wait_rows(size_t n) {
    while (row_count.load() < n) std::this_thread::yield();
  }
};

// One segment at a time: handed over, then its row event.
void latency(Bench& b) {
  constexpr int kRuns = 400, kWarmUp = 20;
  std::vector<double> mic, partner, mic_own, partner_own;
  uint64_t seq = 0;
  for (int i = 0; i < kRuns + kWarmUp; ++i) {
    for (const char* source : {"Mic", "Đối tác"}) {
      auto seg = final_segment(24'000, ++seq, 1);  // 1.5 s
      const size_t before = b.row_count.load();
      const auto t0 = Clock::now();
      auto done = asio::co_spawn(b.io, pipeline::handle_utterance(b.state, source, std::move(seg)), asio::use_future);
      b.wait_rows(before + 1);
      Clock::time_point at;
      uint64_t stt_ms = 0;
      {
        std::lock_guard lk(b.mu);
        at = b.rows.back().first;
        stt_ms = b.rows.back().second["stt_ms"];
      }
      done.get();
      if (i < kWarmUp) continue;
      const double ms = std::chrono::duration<double, std::milli>(at - t0).count();
      const bool is_mic = std::string(source) == "Mic";
      (is_mic ? mic : partner).push_back(ms);
      // What is left once the recognition itself (as its client timed it, whole milliseconds) is taken off.
      (is_mic ? mic_own : partner_own).push_back(ms - static_cast<double>(stt_ms));
    }
  }
  std::printf("final segment to its row event (1.5 s clips, %d each, stand-ins answering at once):\n", kRuns);
  std::printf("  \"Đối tác\" (whisper): median %.3f ms, p99 %.3f ms (goal: median <= 2 ms, p99 <= 10 ms);"
              " without the recognition's own stt_ms: median %.3f ms\n",
              quantile(partner, 0.5), quantile(partner, 0.99), quantile(partner_own, 0.5));
  std::printf("  \"Mic\" (Zipformer, speaker label): median %.3f ms, p99 %.3f ms; without the recognition's own stt_ms:"
              " median %.3f ms\n", quantile(mic, 0.5), quantile(mic, 0.99), quantile(mic_own, 0.5));
}

// 50 segments at once from both sources.
int burst(Bench& b) {
  b.run(b.state->transcript.clear());
  b.run(b.state->transcript.reset_run_stats());
  {
    std::lock_guard lk(b.mu);
    b.rows.clear();
  }
  constexpr int kSegments = 50;
  const auto t0 = Clock::now();
  std::vector<std::future<void>> handlings;
  for (int i = 0; i < kSegments; ++i) {
    const char* source = i % 2 ? "Đối tác" : "Mic";
    handlings.push_back(asio::co_spawn(
        b.io, pipeline::handle_utterance(b.state, source, final_segment(24'000, 1000 + i, 2 + i % 2)), asio::use_future));
  }
  for (auto& h : handlings) h.get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Every handling has returned, and each awaits its catch-up pass: none is left running.

  auto snapshot = b.run(b.state->transcript.rows());
  auto stats = b.run(b.state->transcript.stats());
  const size_t held = b.run([](std::shared_ptr<app::AppState> s) -> asio::awaitable<size_t> {
    auto q = co_await s->backlog.lock();
    co_return q->size();
  }(b.state));

  std::map<std::string, size_t> by_provider;
  std::map<uint64_t, size_t> events_per_seq, lines_per_seq;
  {
    std::lock_guard lk(b.mu);
    for (auto& [at, row] : b.rows) ++events_per_seq[row["seq"].get<uint64_t>()];
  }
  session::read_journal_lines(session::journal_path(b.root), [&](std::string_view line) {
    if (auto row = session::subtitle_row_from_line(line)) ++lines_per_seq[row->seq];
  });
  for (const auto& r : snapshot) ++by_provider[r.provider];
  const size_t recognised = by_provider["Local ASR"], recovered = by_provider["Đã xử lý bù"],
               waiting = by_provider["Đang chờ xử lý bù"], overload = by_provider["Quá tải"];
  bool counts = snapshot.size() == kSegments && recognised + recovered + waiting + overload == kSegments;
  counts = counts && stats.clips_processed == recognised && stats.recovered_clips == recovered && held == waiting;
  counts = counts && stats.dropped_seconds == static_cast<double>(overload) * 1.5;
  bool untaken = b.state->in_flight.load() == 0 && !b.state->catch_up_running.load() && b.gate->open();
  untaken = untaken && b.state->live.try_lock() && b.state->backlog.try_lock() && b.state->recent_texts.try_lock() &&
            b.state->final_seq_by_source.try_lock() && b.state->speaker_profiles.try_lock();
  size_t rows_with_extra_events = 0;
  for (const auto& r : snapshot) {
    // A recovered row was announced twice (its gap row, then the row); every other row once. Its
    // journal holds the same versions.
    const size_t want = r.provider == "Đã xử lý bù" ? 2 : 1;
    if (events_per_seq[r.seq] != want || lines_per_seq[r.seq] != want) ++rows_with_extra_events;
  }
  const bool once = rows_with_extra_events == 0 && events_per_seq.size() == kSegments;
  std::printf("%d final segments at once, stand-ins taking 20 ms a clip: all handled in %.1f ms; rows: %zu recognised, "
              "%zu held then recovered, %zu still held, %zu overload;\n  every row once with one event and journal line "
              "a version: %s; counts agree: %s; nothing left taken: %s\n",
              kSegments, ms, recognised, recovered, waiting, overload, once ? "yes" : "NO", counts ? "yes" : "NO",
              untaken ? "yes" : "NO");
  return once && counts && untaken ? 0 : 1;
}

// A recogniser that now and then takes longer than the request time limit while its /health answers.
int slow_recogniser() {
  constexpr int kFinals = 60;
  asr::WhisperTimings t;
  t.health_poll = std::chrono::milliseconds(20);
  t.request_timeout = std::chrono::milliseconds(300);
  t.health_probe_timeout = std::chrono::milliseconds(300);
  std::string actions = "actions=";
  for (int i = 0; i < 2 * kFinals; ++i) actions += i % 5 == 4 ? "slow," : "ok,";
  Bench b;
  if (!b.start(actions + "\nslow_ms=500\n", t)) {
    std::printf("slow recogniser: stand-in engines did not start\n");
    return 1;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < kFinals; ++i) {
    // One at a time, as separate utterances come; "Đối tác" goes to the whisper stand-in.
    asio::co_spawn(b.io, pipeline::handle_utterance(b.state, "Đối tác", final_segment(24'000, 1 + i, 9)),
                   asio::use_future).get();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto rows = b.run(b.state->transcript.rows());
  size_t recognised = 0;
  for (const auto& r : rows) recognised += r.provider == "Local ASR";
  size_t starts = 0;
  for (const auto& e : fs::directory_iterator(b.root / "rec")) starts += e.path().filename().string().rfind("start.", 0) == 0 &&
                                                                          e.path().extension() == ".args";
  const bool ok = recognised == kFinals && rows.size() == kFinals && starts == 1;
  std::printf("%d finals, every fifth request slower than the 300 ms limit (500 ms), /health answering: %zu recognised "
              "rows, %zu engine starts (goal: %d rows, 1 start) in %.1f s: %s\n",
              kFinals, recognised, starts, kFinals, s, ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  Bench b;
  if (!b.start()) {
    std::printf("pipeline: stand-in engines did not start\n");
    return 1;
  }
  latency(b);
  Bench busy;
  if (!busy.start("delay_ms=20\n")) {
    std::printf("pipeline: stand-in engines did not start\n");
    return 1;
  }
  const int burst_failed = burst(busy);
  return burst_failed | slow_recogniser();
}
