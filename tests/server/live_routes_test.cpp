/*
 * Drives /api/start and /api/stop over HTTP with a fake sound system and checks three things
 * against each other: the reply, the shared live state and the events on the bus. A test sets up
 * the fake, subscribes to the bus, sends its requests and then reads the state through live() and
 * the events through events(). The later tests hold a start at a chosen point, with a Gate or a
 * frozen sound server, and let a stop or a newer start pass it. Replies and events are compared as
 * exact text, with their keys in alphabetical order.
 */
#include "server/live_routes.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "local_api_fixture.h"
#include "support/fake_audio.h"

namespace corvana::testing {
namespace {

using namespace std::chrono_literals;
using Flow = platform::AudioFlow;

// Leaves out target_lang, mode and mic_device_id, so a run started with it shows the defaults
// "auto" and "local".
constexpr std::string_view kMicStart = R"({"source":"mic","language":"vi","domain":"design"})";

// The arguments are pasted in without JSON escaping, so pass texts that hold no quotes or
// backslashes.
std::string start_body(std::string_view source, std::string_view language = "vi") {
  return R"({"source":")" + std::string(source) + R"(","language":")" + std::string(language) +
         R"(","domain":"design","target_lang":"en","mode":"smart","mic_device_id":null})";
}

// A gate a test opens from its own thread: the fake's thread start waits at it.
class Gate {
 public:
  // Reports its arrival before it blocks, so the test can know that the start is held here. The
  // wait gives the mutex back, which lets open() get in.
  void wait_opened() {
    std::unique_lock lk(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // The flags go from false to true and stay there, so a call that comes late returns at once
  // instead of missing the signal.
  void wait_reached() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    // Both kinds of waiter share one condition variable, so all are woken and each checks its own
    // flag.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

class LiveRoutes : public LocalApiTest {
 protected:
  void SetUp() override {
    // Has to come before serve(), which builds the routes on this state.
    state().audio = audio_;
    serve();
  }

  // Every text the bus carried for `rx` since it subscribed, meter events left out: a marker is sent
  // and read back, so nothing published before it can still be missing.
  std::vector<std::string> events(rt::BroadcastReceiver<std::string>& rx) {
    // Each call sends its own marker and uses up what it reads, so a second call returns just what
    // was published in between.
    state().events_tx.send("marker");
    std::vector<std::string> out;
    for (;;) {
      auto got = await_now(rx.recv());
      // A receive can yield something other than a text; that is skipped, and the loop goes on
      // until the marker.
      if (!std::holds_alternative<std::string>(got)) continue;
      auto& text = std::get<std::string>(got);
      if (text == "marker") return out;
      // Meter events come whenever the capture side produces them and would upset the exact
      // comparisons.
      if (text.find(R"("type":"signal")") == std::string::npos) out.push_back(text);
    }
  }

  // Returns a copy and drops the lock. The copy still points to the run's own stop flag, so a
  // snapshot taken during a run shows the flag being raised later.
  app::LiveState live() {
    auto l = await_now(state().live.lock());
    return *l;
  }

  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
};

TEST_F(LiveRoutes, StartAndStopAnnounceTheRunAndKeepTheClock) {
  audio_->set_endless(Flow::capture);
  // Subscribe before the request, since the receiver gets just what is published afterwards.
  auto rx = state().events_tx.subscribe();
  auto r = post_json("/api/start", kMicStart);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"elapsed_ms":0,"ok":true})");
  auto l = live();
  EXPECT_TRUE(l.running);
  EXPECT_EQ(l.source, "mic");
  EXPECT_EQ(l.language, "vi");
  EXPECT_EQ(l.domain, "design");
  EXPECT_EQ(l.target_lang, "auto");
  EXPECT_EQ(l.mode, "local");
  ASSERT_TRUE(l.capture_stop);
  EXPECT_FALSE(l.capture_stop->load());
  EXPECT_EQ(events(rx), std::vector<std::string>{
                            R"({"elapsed_ms":0,"language":"vi","running":true,"source":"mic","type":"status"})"});

  auto stop = post("/api/stop", auth(), "a body is ignored");
  EXPECT_EQ(stop.status, 200);
  auto after = live();
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.started_at);
  EXPECT_FALSE(after.capture_stop);
  EXPECT_TRUE(l.capture_stop->load());  // the run's flag was raised: its threads end by themselves
  // The stopped time depends on how long the run took, so reply and event are both compared with
  // the value left in the state.
  EXPECT_EQ(stop.body, R"({"elapsed_ms":)" + std::to_string(after.elapsed_ms) + R"(,"ok":true})");
  EXPECT_EQ(events(rx), std::vector<std::string>{R"({"elapsed_ms":)" + std::to_string(after.elapsed_ms) +
                                                 R"(,"running":false,"type":"status"})"});
  EXPECT_TRUE(audio_->wait_streams_closed(5s));
}

TEST_F(LiveRoutes, TheSessionClockContinuesAcrossRunsAndAfterTheStoredRows) {
  {
    // The guard lives to the end of this block. Held any longer, it would keep the start below
    // from the live state.
    auto l = await_now(state().live.lock());
    l->elapsed_ms = 5000;
  }
  auto first = post_json("/api/start", start_body("tab"));
  EXPECT_EQ(first.body, R"({"elapsed_ms":5000,"ok":true})");
  std::this_thread::sleep_for(20ms);
  auto stopped = post("/api/stop", auth());
  const uint64_t after_first = live().elapsed_ms;
  // 5000 ms from before plus at least the 20 ms slept during the run.
  EXPECT_GE(after_first, 5020u);
  EXPECT_EQ(stopped.body, R"({"elapsed_ms":)" + std::to_string(after_first) + R"(,"ok":true})");

  // The next run starts where the last one stopped.
  auto second = post_json("/api/start", start_body("tab"));
  EXPECT_EQ(second.body, R"({"elapsed_ms":)" + std::to_string(after_first) + R"(,"ok":true})");
  (void)post("/api/stop", auth());

  // A stored row that ends later moves the clock up to its end.
  {
    // The clock stands a little above 5000 here, so the row's end at 90000 is the later of the two
    // and becomes the new start.
    session::SubtitleRow row;
    row.seq = 1;
    row.start_ms = 80'000;
    row.end_ms = 90'000;
    row.status = "source";
    (void)await_now(state().transcript.put(row));
  }
  auto third = post_json("/api/start", start_body("tab"));
  EXPECT_EQ(third.body, R"({"elapsed_ms":90000,"ok":true})");
  // Still exactly 90000 while the run goes on: the field holds the time at which the run began,
  // and the stop adds the run's length.
  EXPECT_EQ(live().elapsed_ms, 90000u);
}

TEST_F(LiveRoutes, AStartDuringARunChangesNothing) {
  ASSERT_EQ(post_json("/api/start", start_body("tab", "en")).status, 200);
  const auto before = live();
  // Subscribed after the first start, so its status event is not in the list and the list must
  // stay empty.
  auto rx = state().events_tx.subscribe();
  auto again = post_json("/api/start", kMicStart);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"already_running":true,"ok":true})");
  const auto after = live();
  EXPECT_EQ(after.source, "tab");
  EXPECT_EQ(after.language, "en");
  EXPECT_EQ(after.started_at, before.started_at);
  // Compares the pointers: the second start must not replace the flag that ends the running
  // capture.
  EXPECT_EQ(after.capture_stop, before.capture_stop);
  EXPECT_TRUE(events(rx).empty());
}

TEST_F(LiveRoutes, RequestSettingsAreStoredAsGiven) {
  auto r = post_json("/api/start",
                     R"({"source":"tab","language":"auto-all","target_lang":"","domain":"x","mode":null,"extra":1})");
  EXPECT_EQ(r.status, 200);
  auto l = live();
  // The default "auto" is for a missing key. For mode, null counts as missing and gives "local",
  // and the unknown key "extra" is ignored.
  EXPECT_EQ(l.target_lang, "");  // an empty text is a value, not an absence
  EXPECT_EQ(l.mode, "local");
  EXPECT_EQ(l.domain, "x");
  (void)post("/api/stop", auth());

  // The array form with all six values.
  auto arr = post_json("/api/start", R"(["tab","en","ja","finance","transcript",null])");
  // The array is read by position: source, language, target_lang, domain, mode, mic_device_id. The
  // run before had to be stopped first, or this start would have changed nothing.
  EXPECT_EQ(arr.status, 200) << arr.body;
  l = live();
  EXPECT_EQ(l.language, "en");
  EXPECT_EQ(l.target_lang, "ja");
  EXPECT_EQ(l.mode, "transcript");
}

TEST_F(LiveRoutes, FaultyBodiesAreRefusedBeforeTheGuardAndChangeNothing) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string text_start;
  };
  // Rows without a token still get the body's error, so the body is judged first. The object form
  // may leave out optional keys, but the array form needs all six elements, and five are refused.
  const Case cases[] = {
      {"missing domain", auth() + "Content-Type: application/json\r\n", R"({"source":"mic","language":"vi"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `domain`"},
      {"duplicate key, no token", LocalApi::host_and("Content-Type: application/json\r\n"),
       R"({"source":"mic","source":"tab","language":"vi","domain":"d"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `source`"},
      {"short array", auth() + "Content-Type: application/json\r\n", R"(["tab","vi","auto","d","local"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 5, expected struct StartReq with 6 elements"},
      {"not JSON", LocalApi::host_and("Content-Type: application/json\r\n"), "{", 400,
       "Failed to parse the request body as JSON: "},
      {"no JSON content type", auth(), std::string(kMicStart), 415,
       "Expected request with `Content-Type: application/json`"},
  };
  auto rx = state().events_tx.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/start", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // Compares the beginning alone, so the position at the end of the message is left open.
    EXPECT_EQ(r.body.substr(0, c.text_start.size()), c.text_start);
  }
  // The same route with a good body and no token: now the guard answers.
  auto guarded = post("/api/start", LocalApi::host_and("Content-Type: application/json\r\n"), kMicStart);
  EXPECT_EQ(guarded.status, 403);
  EXPECT_EQ(guarded.body, "Invalid session token");
  EXPECT_EQ(post("/api/stop", LocalApi::host_and("")).status, 403);
  EXPECT_FALSE(live().running);
  EXPECT_TRUE(events(rx).empty());
}

TEST_F(LiveRoutes, ASourceThatCapturesNothingIsRefused) {
  bool thread_started = false;
  audio_->on_thread_start = [&](const std::string&) -> Status {
    thread_started = true;
    return {};
  };
  auto rx = state().events_tx.subscribe();
  // Source names are case-sensitive, so "Mic" and "SYSTEM" are refused although "mic" and "system"
  // are known.
  for (std::string source : {"Mic", "", "browser", "SYSTEM"}) {
    SCOPED_TRACE(source);
    auto r = post_json("/api/start", start_body(source));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Nguồn âm thanh không hợp lệ: )" + source + R"("})");
    const auto l = live();
    EXPECT_FALSE(l.running);
    // No flag was made, so the source is checked before the state is touched. A thread that fails
    // to start does leave one behind.
    EXPECT_FALSE(l.capture_stop);
    EXPECT_EQ(l.source, "mic");  // the start-up value: nothing was recorded
  }
  EXPECT_FALSE(thread_started);
  EXPECT_TRUE(events(rx).empty());
}

TEST_F(LiveRoutes, TabStartsARunWithoutCaptureThreads) {
  bool thread_started = false;
  audio_->on_thread_start = [&](const std::string&) -> Status {
    thread_started = true;
    return {};
  };
  auto r = post_json("/api/start", start_body("tab"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(live().running);
  // The run counts as running all the same; tab audio needs no thread on this side.
  EXPECT_FALSE(thread_started);
}

TEST_F(LiveRoutes, AThreadThatCannotStartFailsTheStart) {
  std::vector<std::string> asked;
  audio_->set_endless(Flow::capture);
  audio_->on_thread_start = [&](const std::string& name) -> Status {
    asked.push_back(name);
    // "systemmix" asks for two threads, microphone first. Refusing the second leaves one already
    // running, which the failed start has to end.
    if (name == "wasapi-partner") return make_error("Resource temporarily unavailable (os error 11)");
    return {};
  };
  auto rx = state().events_tx.subscribe();
  auto r = post_json("/api/start", start_body("systemmix"));
  EXPECT_EQ(r.status, 400);
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(r.body, R"j({"error":"spawn wasapi thread: Resource temporarily unavailable (os error 11)"})j");
  EXPECT_EQ(asked, (std::vector<std::string>{"wasapi-mic", "wasapi-partner"}));
  const auto l = live();
  EXPECT_FALSE(l.running);
  ASSERT_TRUE(l.capture_stop);
  EXPECT_TRUE(l.capture_stop->load());  // the "mic" thread that did start ends by itself
  EXPECT_EQ(await_now(state().transcript.stats()).clips_processed, 0u);
  EXPECT_TRUE(audio_->wait_streams_closed(5s));
  // The start is announced only once its threads are open, so a failed one leaves no status event.
  EXPECT_TRUE(events(rx).empty());

  // A stop afterwards works normally.
  auto stop = post("/api/stop", auth());
  EXPECT_EQ(stop.status, 200);
  // The failed start left its raised flag in the state, and this stop takes it out.
  EXPECT_FALSE(live().capture_stop);
}

TEST_F(LiveRoutes, NoSoundSystemFailsTheStartWithItsReason) {
  // Fails the very first step, before a thread is asked for, so the reason comes back in the reply
  // and not as an event.
  audio_->fail(testing::AudioStep::session, "Connection refused");
  auto rx = state().events_tx.subscribe();
  auto r = post_json("/api/start", kMicStart);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"COM init: Connection refused"})");
  EXPECT_FALSE(live().running);
  EXPECT_TRUE(events(rx).empty());
  // Browser-tab audio needs no sound system.
  EXPECT_EQ(post_json("/api/start", start_body("tab")).status, 200);
}

TEST_F(LiveRoutes, DeviceErrorsAfterTheStartReachThePageAsEvents) {
  // Breaks the loopback side alone. The device is set up on the capture thread, after the start
  // has been answered, so the reply is still 200.
  audio_->fail(testing::AudioStep::initialize, "Invalid argument", Flow::render);
  audio_->set_endless(Flow::capture);
  auto rx = state().events_tx.subscribe();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto r = post_json("/api/start", start_body("systemmix"));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(audio_->live_streams() >= 0);
  // Wait for the loopback thread's report; the microphone goes on.
  std::vector<std::string> got;
  // At most 500 rounds of 10 ms, about 5 seconds. Each round adds the new events until the status
  // and the error are both there.
  for (int i = 0; i < 500 && got.size() < 2; ++i) {
    for (auto& e : events(rx)) got.push_back(e);
    std::this_thread::sleep_for(10ms);
  }
  (void)post("/api/stop", auth());
  // Wait for the threads to finish before the captured output is taken, so that what they still
  // write is included.
  EXPECT_TRUE(audio_->wait_streams_closed(5s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"elapsed_ms":0,"language":"vi","running":true,"source":"systemmix","type":"status"})");
  EXPECT_EQ(got[1],
            R"({"channel":"partner","error":"initialize_client(loopback=true): Invalid argument","type":"audio_error"})");
  EXPECT_NE(err.find("[wasapi:partner] capture stopped: initialize_client(loopback=true): Invalid argument\n"),
            std::string::npos);
}

TEST_F(LiveRoutes, StopWithoutARunStillAnswersAndTakesALeftoverFlag) {
  auto leftover = std::make_shared<std::atomic<bool>>(false);
  {
    auto l = await_now(state().live.lock());
    // A flag and a clock value without a run: the stop adds no time, so 777 comes back unchanged,
    // but it still raises the flag, removes it and sends a status event.
    l->elapsed_ms = 777;
    l->capture_stop = leftover;
  }
  auto rx = state().events_tx.subscribe();
  auto r = post("/api/stop", auth());
  EXPECT_EQ(r.body, R"({"elapsed_ms":777,"ok":true})");
  EXPECT_TRUE(leftover->load());
  EXPECT_FALSE(live().capture_stop);
  EXPECT_EQ(events(rx), std::vector<std::string>{R"({"elapsed_ms":777,"running":false,"type":"status"})"});
}

TEST_F(LiveRoutes, TheClockSaturates) {
  {
    auto l = await_now(state().live.lock());
    // One below the largest value, so a run of 5 ms would wrap round to 3 in plain addition. The
    // clock stays at the maximum instead.
    l->elapsed_ms = UINT64_MAX - 1;
  }
  auto r = post_json("/api/start", start_body("tab"));
  EXPECT_EQ(r.status, 200);
  std::this_thread::sleep_for(5ms);
  auto stop = post("/api/stop", auth());
  EXPECT_EQ(stop.body, R"({"elapsed_ms":18446744073709551615,"ok":true})");
}

// A start whose capture fails after a stop and a newer start came in must leave the newer run alone.
TEST_F(LiveRoutes, AFailedStartNeverEndsANewerRun) {
  Gate gate;
  audio_->on_thread_start = [&](const std::string& name) -> Status {
    if (name == "wasapi-partner") {
      gate.wait_opened();
      return make_error("no threads left");
    }
    return {};
  };
  // The start blocks at the gate, so it needs a thread of its own. Between here and gate.open()
  // use EXPECT and not ASSERT: an early return would leave the future's destructor waiting for a
  // request that nobody lets go.
  auto first = std::async(std::launch::async, [&] { return post_json("/api/start", start_body("system")); });
  gate.wait_reached();
  // Meanwhile: the page stops and starts again (browser-tab audio, which opens no thread).
  EXPECT_EQ(post("/api/stop", auth()).status, 200);
  EXPECT_EQ(post_json("/api/start", start_body("tab")).status, 200);
  gate.open();
  auto r = first.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"spawn wasapi thread: no threads left"})");
  const auto l = live();
  EXPECT_TRUE(l.running);  // the newer run goes on
  EXPECT_EQ(l.source, "tab");
  ASSERT_TRUE(l.capture_stop);
  // The failing start may raise the flag of its own run, never the one that belongs to the tab
  // run.
  EXPECT_FALSE(l.capture_stop->load());
}

// A stop that comes while a start is still opening its threads is announced after the start, or the
// start is not announced at all: no page may be left showing a run that has been stopped.
TEST_F(LiveRoutes, StatusEventsFollowTheOrderOfTheStateChanges) {
  Gate gate;
  audio_->set_endless(Flow::capture);
  audio_->on_thread_start = [&](const std::string&) -> Status {
    gate.wait_opened();
    return {};
  };
  auto rx = state().events_tx.subscribe();
  auto start = std::async(std::launch::async, [&] { return post_json("/api/start", kMicStart); });
  gate.wait_reached();
  // Answered while the gate is still closed, so a stop does not wait for a start that is opening
  // its threads.
  auto stop = post("/api/stop", auth());
  EXPECT_EQ(stop.status, 200);
  gate.open();
  EXPECT_EQ(start.get().status, 200);
  EXPECT_TRUE(audio_->wait_streams_closed(5s));
  // The number of events is left open, since the start may or may not have been announced. What
  // counts is that the last one says stopped.
  const auto seen = events(rx);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find(R"("running":false)"), std::string::npos) << seen.back();
  EXPECT_FALSE(live().running);
}

// With a sound server that does not answer, a stop overtakes the start: once the server answers, the
// stopped run opens no device, announces nothing, and the state stays stopped.
TEST_F(LiveRoutes, AStartOvertakenByAStopWhileTheSoundServerIsFrozenOpensNothing) {
  // Atomic because the callback counts on a thread of the server side while the test reads here.
  std::atomic<int> threads{0};
  audio_->on_thread_start = [&](const std::string&) -> Status {
    ++threads;
    return {};
  };
  audio_->freeze();
  auto rx = state().events_tx.subscribe();
  auto start = std::async(std::launch::async, [&] { return post_json("/api/start", start_body("system")); });
  // Makes sure the start is already stuck in the sound server when the stop is sent; otherwise the
  // stop could run first and find nothing to overtake.
  EXPECT_TRUE(audio_->wait_session_waiting(10s));
  EXPECT_EQ(post("/api/stop", auth()).status, 200);
  audio_->thaw();
  // The overtaken start is still answered with 200, not as a failure. The single event on the bus
  // comes from the stop.
  EXPECT_EQ(start.get().status, 200);
  EXPECT_EQ(threads.load(), 0);
  EXPECT_TRUE(audio_->activated().empty());
  const auto seen = events(rx);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen.back().find(R"("running":false)"), std::string::npos) << seen.back();
  EXPECT_FALSE(live().running);
}

TEST_F(LiveRoutes, TheConsumerPublishesLevelMeters) {
  audio_->set_endless(Flow::capture);
  auto rx = state().events_tx.subscribe();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(post_json("/api/start", kMicStart).status, 200);
  std::string meter;
  while (meter.empty()) {
    // Reads the bus directly, because events() leaves meter events out. The loop ends at the first
    // one.
    auto got = await_now(rx.recv());
    if (auto* t = std::get_if<std::string>(&got); t && t->find(R"("type":"signal")") != std::string::npos) meter = *t;
  }
  (void)post("/api/stop", auth());
  EXPECT_TRUE(audio_->wait_streams_closed(5s));
  (void)::testing::internal::GetCapturedStdout();
  // Both channels are in every such event, so partner appears with 0.0 although this run captures
  // the microphone alone.
  EXPECT_EQ(meter, R"({"mic":0.0,"partner":0.0,"type":"signal"})");
}

}  // namespace
}  // namespace corvana::testing
