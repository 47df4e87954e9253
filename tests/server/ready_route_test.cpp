/*
 * Checks the status document in two ways. Over HTTP, the reply is compared with the stored
 * preferences, the session counters, the backlog length and the engine report, and its behaviour
 * around the live lock is tested. Without a server, ready_status is called with hand-made values
 * and a chosen current time, which makes the clock arithmetic and number formatting exact and
 * needs no waiting.
 */
#include "server/ready_route.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "asr/engine_status.h"
#include "local_api_fixture.h"
#include "runtime/json_writer.h"

namespace corvana::testing {
namespace {
using namespace std::chrono_literals;

// Keys stand in byte order at each level, and whole floating-point values keep one decimal, as in
// "avg_rtf":0.0. A new key must be put at its sorted place here, because the comparison is on the
// full text.
const std::string kIdleBody =
    R"({"avg_rtf":0.0,"clips_processed":0,"deferred_queue":0,"dropped_seconds":0.0,"elapsed_ms":0,)"
    R"("engines":{"nmt_backend":"","nmt_model":"","nmt_ready":false,"pho_model":"","pho_ready":false,)"
    R"("status_summary":"VI: none · EN/Auto: none (none) · Dịch offline: Browser Translator",)"
    R"("whisper_backend":"none","whisper_model":"none","zipformer_model":"","zipformer_ready":false},)"
    R"("hardware":{"cpu_logical_cores":4,"cuda_available":false,"cuda_driver_api":0,"cuda_summary":"no NVIDIA driver",)"
    R"("cuda_vram_mb":0},)"
    R"("preferences":{"custom_glossary":"","domain":"design","font_size":26,"language":"vi","perf_profile":"auto",)"
    R"("primary_lang":"vi","save_audio_recovery":false,"source":"mic","target_lang":"auto","theme":"dark",)"
    R"("view":"both"},"ready":true,"recovered_clips":0,"running":false,"version":"3.2.0"})";

class ReadyRoute : public LocalApiTest {};

TEST_F(ReadyRoute, AFreshStateReportsEveryKeyInByteOrder) {
  serve();
  auto r = get("/api/ready", auth());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, kIdleBody);
}

TEST_F(ReadyRoute, ReportsTheStoredPreferencesCountersAndTheTranslationEngine) {
  // The engine and hardware values are written before serve(), so no request can be reading them
  // at the same time.
  auto engine = std::make_shared<nmt::NmtEngine>();
  engine->backend = "Vulkan-GPU";
  ts_->state->nmt_engine = engine;
  ts_->state->hardware.cuda_driver_api = -1;
  {
    auto p = await_now(state().preferences.write());
    p->perf_profile = config::PerfProfile::accuracy;
    p->custom_glossary = "a=\"b\"";
  }
  {
    auto live = await_now(state().live.lock());
    live->elapsed_ms = 61'000;
    live->language = "en";  // the run's own settings are not reported
  }
  // The session's counters, as the pipeline adds them.
  const uint64_t session = state().transcript.generation();
  // Dropped seconds add up to 1.5 + 2.0 = 3.5, and the two tallies marked true give two recovered
  // clips. The two recognitions are 500 ms and 1000 ms of work for 2.0 seconds each, so their
  // ratios are 0.25 and 0.5.
  for (const auto& tally : {session::Tally{1.5, false, std::nullopt}, session::Tally{0.0, true, std::nullopt},
                            session::Tally{0.0, true, std::nullopt},
                            session::Tally{0.0, false, session::Tally::Recognition{500, 2.0}},
                            session::Tally{2.0, false, session::Tally::Recognition{1000, 2.0}}}) {
    await_now(state().transcript.count(session, tally));
  }
  {
    auto backlog = await_now(state().backlog.lock());
    backlog->resize(3);
  }
  serve();
  auto r = get("/api/ready", auth());
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  // The first ratio is taken as it is and the next one is blended in with weight 0.2: 0.8 × 0.25 +
  // 0.2 × 0.5, about 0.3. Starting from zero instead would give a lower figure.
  EXPECT_EQ(j["avg_rtf"], 0.8 * 0.25 + 0.2 * 0.5);
  EXPECT_EQ(j["dropped_seconds"], 3.5);
  EXPECT_EQ(j["clips_processed"], 2);
  EXPECT_EQ(j["recovered_clips"], 2);
  EXPECT_EQ(j["deferred_queue"], 3);
  EXPECT_EQ(j["elapsed_ms"], 61'000);  // stopped: the stored clock
  EXPECT_EQ(j["preferences"]["perf_profile"], "accuracy");
  EXPECT_EQ(j["preferences"]["language"], "vi");
  EXPECT_EQ(j["hardware"]["cuda_driver_api"], -1);
  EXPECT_EQ(j["engines"]["nmt_ready"], true);
  EXPECT_EQ(j["engines"]["nmt_model"], "gemma-3-1b-it-Q4_K_M");
  EXPECT_EQ(j["engines"]["nmt_backend"], "Vulkan-GPU");
  EXPECT_EQ(j["engines"]["status_summary"],
            "VI: none · EN/Auto: none (none) · Dịch offline: gemma-3-1b-it-Q4_K_M (Vulkan-GPU)");
  // Checked in the raw text, because parsing would hide whether the quotes were escaped.
  EXPECT_NE(r.body.find(R"("custom_glossary":"a=\"b\"",)"), std::string::npos);
  EXPECT_EQ(get("/api/ready", auth()).body, r.body);  // stopped: nothing moves between requests
}

TEST(ReadyStatus, TheClockCountsTheRunInProgressAndSaturates) {
  config::UserPreferences prefs;
  config::HardwareInfo hw;
  asr::EngineStatus engines;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    bool running;
    bool started;
    uint64_t elapsed;
    std::chrono::steady_clock::duration since;
    uint64_t want;
  };
  // Time since the start is added only when the run is going and has a start instant: 5000 + 1000
  // gives 6000, while either condition alone leaves 5000. 1,234,999 microseconds count as 1234 ms.
  // Ten below the maximum plus 1000 stays at the maximum and does not wrap to a small number.
  const Case cases[] = {
      {"stopped", false, false, 5000, 0ms, 5000},
      {"running one second", true, true, 5000, 1000ms, 6000},
      {"whole milliseconds, rounded down", true, true, 0, 1234999us, 1234},
      {"running without a start instant", true, false, 5000, 1000ms, 5000},
      {"a start instant while stopped", false, true, 5000, 1000ms, 5000},
      {"saturates", true, true, UINT64_MAX - 10, 1000ms, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::LiveState live;
    live.running = c.running;
    live.elapsed_ms = c.elapsed;
    if (c.started) live.started_at = t0;
    // The current time is an argument, so the elapsed interval is exactly c.since.
    auto j = server::ready_status(prefs, live, {}, 0, hw, engines, t0 + c.since);
    EXPECT_EQ(j["elapsed_ms"].get<uint64_t>(), c.want);
    EXPECT_EQ(j["running"], c.running);
  }
}

TEST(ReadyStatus, AveragesAreWrittenShortestWithOneDecimalForWholeValues) {
  struct Case {
    double value;
    const char* want;
  };
  // JSON has no form for infinity or NaN, so both are written as null.
  const Case cases[] = {{0.0, "0.0"}, {2.0, "2.0"}, {0.25, "0.25"}, {0.1, "0.1"},
                        {-std::numeric_limits<double>::infinity(), "null"},
                        {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    session::SessionStats stats;
    stats.avg_rtf = c.value;
    stats.dropped_seconds = c.value;
    auto text = json::to_text(server::ready_status({}, {}, stats, 0, {}, {}, std::chrono::steady_clock::now()));
    // rfind with position 0 is a prefix test, which works because avg_rtf is the first key. The
    // comma after the value keeps "0.2" from passing where "0.25" was written.
    EXPECT_EQ(text.rfind(std::string(R"({"avg_rtf":)") + c.want + ",", 0), 0u) << text;
    EXPECT_NE(text.find(std::string(R"("dropped_seconds":)") + c.want + ","), std::string::npos) << text;
  }
}

TEST_F(ReadyRoute, GuardRefusalsTakeNoLock) {
  serve();
  // With the live run locked elsewhere, a refused request still answers at once.
  auto held = await_now(state().live.lock());
  struct Case {
    std::string headers;
    const char* body;
  };
  const Case cases[] = {
      {host_and("X-Corvana-Token: wrong\r\n"), "Invalid session token"},
      {host_and(""), "Invalid session token"},
      {"Host: evil.example\r\nX-Corvana-Token: " + state().session_token + "\r\n", "Invalid host"},
      {auth() + "Origin: http://evil.example\r\n", "Invalid origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = get("/api/ready", c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ReadyRoute, AReplyWaitingForTheLiveLockReportsTheStateLeftByItsHolder) {
  serve();
  auto held = await_now(state().live.lock());
  std::promise<HttpReply> reply;
  // The request blocks while the lock is held, so it needs its own thread. Whether it arrives
  // before or after the release, it can read the live state only once 42 has been stored.
  std::thread asker([&] { reply.set_value(get("/api/ready", auth())); });
  held->running = false;
  held->elapsed_ms = 42;
  { auto release = std::move(held); }
  // Joining must come after the release, since the asker may be waiting for that lock.
  asker.join();
  auto j = nlohmann::json::parse(reply.get_future().get().body);
  EXPECT_EQ(j["elapsed_ms"], 42);
}

}  // namespace
}  // namespace corvana::testing
