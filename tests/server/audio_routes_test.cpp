/*
 * Tests two routes of the local HTTP API: /api/devices, which lists audio endpoints, and
 * /api/audio-check, which opens a microphone, the call's loopback or both for a short time and
 * replies with a verdict, a frame count and peaks. The first fixture puts a scripted FakeAudio
 * into the server's state, and table tests swap in a fresh one for each case before the request.
 * The other two fixtures run against private PulseAudio daemons shared by their suites. Many
 * replies are compared byte for byte, and fake-backed checks that open streams wait for them to
 * close before the next case.
 */
#include "server/audio_routes.h"

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_api_fixture.h"
#include "support/fake_audio.h"
#include "support/pulse_daemon.h"

namespace corvana::testing {
namespace {

using namespace std::chrono_literals;
using Flow = platform::AudioFlow;

// Replies for a source that opened but carried no sound. They come with status 200 and "ok":true,
// because silence is not a failure, and have to match the server's text byte for byte.
constexpr std::string_view kMicQuiet = "Thiết bị Mic đã mở thành công (hiện đang yên lặng — hãy nói thử gần mic).";
constexpr std::string_view kCallQuiet = "Kết nối WASAPI Loopback sẵn sàng (hiện chưa có tiếng phát ra từ Teams/Zoom).";

// Interleaved stereo frames at a constant value: every chunk's level is |value|.
FakePacket constant_packet(float value, uint32_t frames) {
  FakePacket p;
  // Two samples per frame, so 1920 frames give 3840 floats. The cast comes before the
  // multiplication so that a large frame count cannot wrap in 32 bits.
  p.interleaved.assign(static_cast<size_t>(frames) * 2, value);
  return p;
}

// The server works with the pointer in state().audio, so a test that replaces audio_ must store
// the new object there too, or its script has no effect on the requests.
class AudioRoutesFake : public LocalApiTest {
 protected:
  void SetUp() override {
    // Set before serve(), so the server has the fake from its first request on.
    state().audio = audio_;
    serve();
  }
  HttpReply check(std::string_view body) { return post_json("/api/audio-check", body); }
  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
};

TEST_F(AudioRoutesFake, DeviceListMarksTheDefaultsAndFillsUnreadableTexts) {
  audio_->capture_endpoints = {platform::AudioEndpoint{"mic-a", "USB Mic"}, platform::AudioEndpoint{"mic-b", "Tai nghe"}};
  audio_->default_capture = "mic-b";
  // Covers the ways a render endpoint can be unreadable. The empty optional yields no entry, the
  // endpoint without a name gets a made-up "Audio output 2", and the one without an id is listed
  // with an empty id and is not the default.
  audio_->render_endpoints = {platform::AudioEndpoint{"out-a", "Loa"}, std::nullopt,
                              platform::AudioEndpoint{"out-c", std::nullopt}, platform::AudioEndpoint{std::nullopt, "?"}};
  audio_->default_render = "out-a";
  auto r = get("/api/devices", auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"([{"id":"mic-a","name":"USB Mic","kind":"input","is_default":false},)"
            R"({"id":"mic-b","name":"Tai nghe","kind":"input","is_default":true},)"
            R"({"id":"out-a","name":"Loa","kind":"output","is_default":true},)"
            R"({"id":"out-c","name":"Audio output 2","kind":"output","is_default":false},)"
            R"({"id":"","name":"?","kind":"output","is_default":false}])");
}

TEST_F(AudioRoutesFake, DeviceListLeavesOutWhatCannotBeRead) {
  struct Case {
    const char* name;
    testing::AudioStep step;
    // Limits the failure to one direction; without a value it is not tied to either.
    std::optional<Flow> flow;
    std::string want;
  };
  // A failed step costs only what depends on it: without a session the list is empty, without the
  // capture list the speakers remain, and without a default microphone mic-1 is still listed but
  // unmarked. The status stays 200 in these cases.
  const Case cases[] = {
      {"no sound system", testing::AudioStep::session, std::nullopt, "[]"},
      {"no capture list", testing::AudioStep::enumerate, Flow::capture,
       R"([{"id":"spk-1","name":"Speakers","kind":"output","is_default":true}])"},
      {"no default microphone", testing::AudioStep::default_endpoint, Flow::capture,
       R"([{"id":"mic-1","name":"Mic 1","kind":"input","is_default":false},)"
       R"({"id":"spk-1","name":"Speakers","kind":"output","is_default":true}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case keeps a failure scripted for one case out of the next.
    audio_ = std::make_shared<FakeAudio>();
    audio_->fail(c.step, "x", c.flow);
    state().audio = audio_;
    auto r = get("/api/devices", auth());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  // The same request without the auth() headers gets a plain text refusal instead of a list.
  auto refused = get("/api/devices", LocalApi::host_and(""));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Invalid session token");
}

TEST_F(AudioRoutesFake, VerdictsFollowTheLoudestChunkOfEachSide) {
  struct Case {
    const char* name;
    std::string body;
    float mic_level;      // the microphone's packets
    float partner_level;  // the loopback's packets
    std::string want_message;
  };
  // The last case pins down the rule for a mix: a microphone at 0.25 with a silent partner is
  // enough for the good verdict, and the wording is that of the call, not of the microphone.
  const Case cases[] = {
      {"quiet microphone", R"({"source":"mic","duration_ms":400})", 0.0f, 0.0f, std::string(kMicQuiet)},
      {"loud microphone", R"({"source":"mic","duration_ms":400})", 0.25f, 0.0f, "Đã nhận tốt tín hiệu Microphone."},
      {"quiet call", R"({"source":"system","duration_ms":400})", 0.0f, 0.0f, std::string(kCallQuiet)},
      {"call playing", R"({"source":"system","duration_ms":400})", 0.0f, 0.5f,
       "Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI."},
      {"both, microphone loud", R"({"source":"systemmix","duration_ms":400})", 0.25f, 0.0f,
       "Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = std::make_shared<FakeAudio>();
    // Both directions are fed in each case, whichever of them the request opens. The side that is
    // not requested has level 0 in the table, so its expected peak is 0 as well.
    for (auto flow : {Flow::capture, Flow::render}) {
      const float level = flow == Flow::capture ? c.mic_level : c.partner_level;
      audio_->queue(flow, constant_packet(level, 1920));
      audio_->set_endless(flow);
    }
    state().audio = audio_;
    ::testing::internal::CaptureStdout();
    auto r = check(c.body);
    (void)::testing::internal::GetCapturedStdout();
    // Fatal, because an error reply has none of the fields read below.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    nlohmann::json reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["message"], c.want_message);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_GE(reply["frames"].get<int>(), 2);
    // Exact comparison works here because 0, 0.25 and 0.5 are represented exactly in binary and
    // the packets hold one constant value.
    EXPECT_EQ(reply["mic_peak"].get<double>(), static_cast<double>(c.mic_level));
    EXPECT_EQ(reply["partner_peak"].get<double>(), static_cast<double>(c.partner_level));
    EXPECT_TRUE(audio_->wait_streams_closed(5s));  // the check's threads end by themselves
  }
}

TEST_F(AudioRoutesFake, RepliesInByteOrderWithWidenedPeaks) {
  audio_->queue(Flow::capture, constant_packet(0.05f, 1920));
  audio_->set_endless(Flow::capture);
  ::testing::internal::CaptureStdout();
  // An explicit null for the device and the duration is accepted like a field that was left out.
  auto r = check(R"({"source":"mic","mic_device_id":null,"duration_ms":null})");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200);
  // The frame count varies with timing, so the body is checked in pieces around it: the fixed
  // start, then everything from the first comma on, with the digits of the microphone's peak cut
  // out.
  const std::string prefix = R"({"frames":)";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
  const auto rest = r.body.substr(r.body.find(','));
  const std::string mic_key = R"("mic_peak":)";
  const auto at = rest.find(mic_key) + mic_key.size();
  const std::string peak_text = rest.substr(at, rest.find(',', at) - at);
  EXPECT_EQ(rest.substr(0, at), R"(,"message":"Đã nhận tốt tín hiệu Microphone.","mic_peak":)");
  EXPECT_EQ(rest.substr(at + peak_text.size()), R"(,"ok":true,"partner_peak":0.0})");
  // The peak is a 32-bit level written with the digits of its widened value (0.05f would be
  // 0.05000000074505806), never with the shortest digits of the 32-bit value.
  const double peak = std::stod(peak_text);
  // Narrowing to float and widening again changes nothing only if the number was a 32-bit value to
  // begin with.
  EXPECT_EQ(static_cast<double>(static_cast<float>(peak)), peak);
  EXPECT_NEAR(peak, 0.05, 1e-5);
  // A float needs at most 9 significant digits, so near 0.05 its shortest form has at most 12
  // characters: "0.0" and nine digits. A longer text therefore shows the digits of the widened
  // double; 0.05000000074505806 has 19.
  EXPECT_GT(peak_text.size(), 12u) << peak_text;
}

TEST_F(AudioRoutesFake, AStreamThatOpenedButDeliveredNothingIsQuietNotFailed) {
  // A sound server may take longer than the check to deliver a quiet device's first data.
  struct Case {
    const char* name;
    std::string body;
    std::string want_message;
  };
  const Case cases[] = {
      {"microphone", R"({"source":"mic","duration_ms":400})", std::string(kMicQuiet)},
      {"loopback", R"({"source":"system","duration_ms":400})", std::string(kCallQuiet)},
      {"both", R"({"source":"systemmix","duration_ms":400})", std::string(kCallQuiet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = std::make_shared<FakeAudio>();  // opens every stream, delivers nothing
    state().audio = audio_;
    ::testing::internal::CaptureStdout();
    auto r = check(c.body);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.status, 200) << r.body;
    // With no packets the frame count is 0 and both peaks print as 0.0, so the whole body can be
    // compared. A mix gets the quiet text of the call.
    EXPECT_EQ(r.body,
              R"({"frames":0,"message":")" + c.want_message + R"(","mic_peak":0.0,"ok":true,"partner_peak":0.0})");
    EXPECT_TRUE(audio_->wait_streams_closed(5s));
  }
}

TEST_F(AudioRoutesFake, ASideStillOpeningAtTheDeadlineGetsTheVerdictOfHowItEnded) {
  struct Case {
    const char* name;
    bool fails;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"opens late", false, 200, R"({"frames":0,"message":")" + std::string(kCallQuiet) +
                                     R"(","mic_peak":0.0,"ok":true,"partner_peak":0.0})"},
      {"fails late", true, 400, R"({"error":"COM init: Connection timed out"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = std::make_shared<FakeAudio>();
    // Holds the fake's session step, so the side is still opening when the 400 ms of the check are
    // over.
    audio_->freeze();
    state().audio = audio_;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The request blocks until the side has opened or failed, so it runs on its own thread while
    // this one controls the fake. It is joined by get() below, before the locals it refers to go
    // away.
    auto reply = std::async(std::launch::async, [&] { return check(R"({"source":"system","duration_ms":400})"); });
    // Makes sure that the check has really reached the frozen step before its time is allowed to
    // run out; otherwise the sleep might pass before the session was asked for.
    EXPECT_TRUE(audio_->wait_session_waiting(10s));
    // Past the check's own time, the sound server answers.
    std::this_thread::sleep_for(600ms);
    // Scripted before thaw(), so that the waiting session step finds the failure when it is
    // released.
    if (c.fails) audio_->fail(testing::AudioStep::session, "Connection timed out");
    audio_->thaw();
    auto r = reply.get();
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    EXPECT_TRUE(audio_->wait_streams_closed(5s));
  }
}

TEST_F(AudioRoutesFake, ASideThatCouldNotOpenFailsTheCheckWithItsSetUpError) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(FakeAudio&)> script;
    std::string want_error;
  };
  // A check fails as soon as one requested side cannot open, even if the other delivers a loud
  // signal, as in the third case. A single source reports the bare error; in a mix the error is
  // prefixed with the side, "Mic: " or "Đối tác: ".
  const Case cases[] = {
      {"microphone not found", R"({"source":"mic","mic_device_id":"nope","duration_ms":400})",
       [](FakeAudio& a) { a.set_endless(Flow::capture); }, "Selected audio device not found"},
      {"no sound system", R"({"source":"system","duration_ms":400})",
       [](FakeAudio& a) { a.fail(testing::AudioStep::session, "Connection refused"); }, "COM init: Connection refused"},
      // Of two sides, the failed one is named as the page names it.
      {"the loopback of a mix fails while the microphone works", R"({"source":"systemmix","duration_ms":400})",
       [](FakeAudio& a) {
         a.set_endless(Flow::capture);
         a.queue(Flow::capture, constant_packet(0.5f, 1920));
         a.fail(testing::AudioStep::initialize, "Invalid argument", Flow::render);
       },
       "Đối tác: initialize_client(loopback=true): Invalid argument"},
      {"the microphone of a mix is not there", R"({"source":"systemmix","mic_device_id":"nope","duration_ms":400})",
       [](FakeAudio& a) { a.set_endless(Flow::render); }, "Mic: Selected audio device not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = std::make_shared<FakeAudio>();
    // The script runs before the fake is handed to the server, so the request meets the finished
    // setup.
    c.script(*audio_);
    state().audio = audio_;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = check(c.body);
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 400);
    // The extra parentheses are needed: the preprocessor would take the comma inside the braces
    // for a separator between macro arguments.
    EXPECT_EQ(r.body, (nlohmann::json{{"error", c.want_error}}.dump()));
    EXPECT_TRUE(audio_->wait_streams_closed(5s));
  }
}

TEST_F(AudioRoutesFake, SourcesWithoutADeviceAreRefused) {
  bool thread_started = false;
  // Records any attempt to start a capture thread. A refused source must be turned down before
  // that point.
  audio_->on_thread_start = [&](const std::string&) -> Status {
    thread_started = true;
    return {};
  };
  auto tab = check(R"({"source":"tab"})");
  EXPECT_EQ(tab.status, 400);
  EXPECT_EQ(tab.body, R"({"error":"Chế độ Tab trình duyệt sẽ chọn âm thanh trực tiếp khi bấm Bắt đầu."})");
  // Source names are case-sensitive: "Mic" is unknown although "mic" is valid, and the error
  // repeats the name as it was sent.
  auto other = check(R"({"source":"Mic"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, R"({"error":"Nguồn âm thanh không hợp lệ: Mic"})");
  EXPECT_FALSE(thread_started);
}

TEST_F(AudioRoutesFake, RefusedWhileARunIsInProgress) {
  bool thread_started = false;
  audio_->on_thread_start = [&](const std::string&) -> Status {
    thread_started = true;
    return {};
  };
  {
    // The guard lives only in this block, so the test no longer holds the lock when it sends the
    // request.
    auto live = await_now(state().live.lock());
    live->running = true;
  }
  auto r = check(R"({"source":"mic"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Đang trong phiên nghe"})");
  EXPECT_FALSE(thread_started);
}

TEST_F(AudioRoutesFake, ThreadThatCannotStartIsReportedAtOnce) {
  struct Case {
    const char* failing;
    std::vector<std::string> want_asked;
  };
  // The microphone's thread is asked for first, and a refusal ends the attempt. The reply has the
  // same text for either thread and, unlike errors from opening a side, no side prefix.
  const Case cases[] = {
      {"wasapi-mic", {"wasapi-mic"}},  // "partner" is then not tried
      {"wasapi-partner", {"wasapi-mic", "wasapi-partner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    audio_ = std::make_shared<FakeAudio>();
    audio_->set_endless(Flow::capture);
    std::vector<std::string> asked;
    audio_->on_thread_start = [&](const std::string& name) -> Status {
      // Noted before the decision, so that the refused thread appears in the list too.
      asked.push_back(name);
      if (name == c.failing) return make_error("no more threads");
      return {};
    };
    state().audio = audio_;
    ::testing::internal::CaptureStdout();
    auto r = check(R"({"source":"systemmix"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"spawn wasapi thread: no more threads"})");
    EXPECT_EQ(asked, c.want_asked);
    EXPECT_TRUE(audio_->wait_streams_closed(5s));  // a "mic" thread already started ends by itself
    (void)::testing::internal::GetCapturedStdout();
  }
}

TEST_F(AudioRoutesFake, FaultyBodies) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The numeric fields are strict: a negative or fractional duration is rejected, not rounded. A
  // JSON array is measured against the three fields of the request, so two elements are too few.
  const Case cases[] = {
      {R"({"duration_ms":5})", 422, "Failed to deserialize the JSON body into the target type: missing field `source`"},
      {R"({"source":"mic","duration_ms":-1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"source":"mic","duration_ms":1.5})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"(["mic",null])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct AudioCheckReq with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // These headers leave out auth(), yet 422 is expected and not 403: a body that cannot be
    // decoded is reported before the session token matters.
    auto r = post("/api/audio-check", LocalApi::host_and("Content-Type: application/json\r\n"), c.body);
    EXPECT_EQ(r.status, c.status);
    // Compares only the start, since for the bad durations the table leaves the rest of the
    // message open.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text);
  }
}

// Against the machine's sound system: a private PulseAudio daemon.
class AudioRoutesPulse : public LocalApiTest {
 protected:
  // One daemon serves the whole suite, so modules and sinks that a test adds stay visible to later
  // tests until they are unloaded.
  static void SetUpTestSuite() { daemon_ = new PulseDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a daemon that did
    // not start shows up as this one error.
    ASSERT_EQ(daemon_->error(), "");
    serve();
  }
  // Plays `seconds` of a loud tone into `sink` on a thread of its own.
  std::future<bool> play_tone(const std::string& sink, double seconds) {
    // The sink's name is part of the file name, so tones for different sinks do not overwrite each
    // other.
    const auto wav = daemon_->dir() / ("tone-" + sink + ".wav");
    write_tone_wav(wav, 48000, seconds, 440.0, 0.5);
    return std::async(std::launch::async, [wav, sink] { return daemon_->play(wav, sink); });
  }
  // Returns null JSON on a failed request, since ASSERT macros cannot be used in a function that
  // returns a value. Comparing a field of it then fails, and reading a number from it throws,
  // which ends the test.
  nlohmann::json check_ok(std::string_view body) {
    ::testing::internal::CaptureStdout();
    auto r = post_json("/api/audio-check", body);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json{};
  }
  static PulseDaemon* daemon_;
};
PulseDaemon* AudioRoutesPulse::daemon_ = nullptr;

TEST_F(AudioRoutesPulse, ListsTheDaemonsEndpointsWithTheDefaultsMarked) {
  auto r = get("/api/devices", auth());
  EXPECT_EQ(r.status, 200);
  // PulseAudio gives each sink a monitor source, but the expected list has only micnull as an
  // input: spk.monitor is not offered as a microphone.
  EXPECT_EQ(r.body, R"([{"id":"micnull","name":"Null Input","kind":"input","is_default":true},)"
                    R"({"id":"spk","name":"Null Output","kind":"output","is_default":true}])");
  auto module = daemon_->load_module("module-null-source", {"source_name=second", "description=Second"});
  ASSERT_TRUE(module);
  ASSERT_EQ(daemon_->run({"/usr/bin/pactl", "set-default-source", "second"}), 0);
  // The same server must now show the new source and the moved default mark, so the list has to be
  // read anew for the second request.
  auto again = get("/api/devices", auth());
  EXPECT_TRUE(daemon_->unload_module(*module));
  EXPECT_EQ(again.body, R"([{"id":"micnull","name":"Null Input","kind":"input","is_default":false},)"
                        R"({"id":"second","name":"Second","kind":"input","is_default":true},)"
                        R"({"id":"spk","name":"Null Output","kind":"output","is_default":true}])");
}

TEST_F(AudioRoutesPulse, SilentSourcesOpenAndSayTheyAreQuiet) {
  // No duration_ms here, so the check runs for its default time.
  auto mic = check_ok(R"({"source":"mic"})");
  EXPECT_EQ(mic["message"], kMicQuiet);
  EXPECT_GE(mic["frames"].get<int>(), 20);
  EXPECT_EQ(mic["mic_peak"], 0.0);
  auto call = check_ok(R"({"source":"system"})");
  EXPECT_EQ(call["message"], kCallQuiet);
  EXPECT_GE(call["frames"].get<int>(), 20);
  EXPECT_EQ(call["partner_peak"], 0.0);
}

TEST_F(AudioRoutesPulse, LoudSourcesAreHeard) {
  // Started before the check so that the tone is playing while the check listens; get() then tells
  // whether playback worked.
  auto playing = play_tone("spk", 2.5);
  auto call = check_ok(R"({"source":"system"})");
  EXPECT_TRUE(playing.get());
  EXPECT_EQ(call["message"], "Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI.");
  EXPECT_GT(call["partner_peak"].get<double>(), 0.3);

  // A microphone that hears a tone: a source fed by a second sink's monitor.
  auto sink = daemon_->add_sink("room");
  auto source = daemon_->load_module("module-remap-source", {"master=room.monitor", "source_name=roommic"});
  ASSERT_TRUE(sink && source);
  auto speaking = play_tone("room", 2.5);
  auto mic = check_ok(R"({"source":"mic","mic_device_id":"roommic"})");
  EXPECT_TRUE(speaking.get());
  // The remapped source reads from room.monitor, so it is unloaded before the sink that it depends
  // on.
  EXPECT_TRUE(daemon_->unload_module(*source));
  EXPECT_TRUE(daemon_->unload_module(*sink));
  EXPECT_EQ(mic["message"], "Đã nhận tốt tín hiệu Microphone.");
  EXPECT_GT(mic["mic_peak"].get<double>(), 0.3);
}

// A sink nobody listens to renders in long blocks: its monitor's first data comes a second or two after
// opening, later than a short check ends.
class AudioRoutesIdlePulse : public LocalApiTest {
 protected:
  static void SetUpTestSuite() { daemon_ = new PulseDaemon(PulseDaemon::Sink::idle); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(daemon_->error(), "");
    serve();
  }
  static PulseDaemon* daemon_;
};
PulseDaemon* AudioRoutesIdlePulse::daemon_ = nullptr;

TEST_F(AudioRoutesIdlePulse, AQuietLoopbackThatOpenedIsReportedQuietEvenBeforeItsFirstData) {
  struct Case {
    const char* body;
    std::string_view want;
  };
  // Quiet is expected with the short duration, where the loopback may not have delivered anything
  // yet, and also with the default one.
  const Case cases[] = {
      {R"({"source":"system","duration_ms":400})", kCallQuiet},
      {R"({"source":"systemmix","duration_ms":400})", kCallQuiet},
      {R"({"source":"system"})", kCallQuiet},
      {R"({"source":"mic","duration_ms":400})", kMicQuiet},
  };
  // When the sink's first data arrives is not under the test's control, so the table is repeated
  // to meet different timings.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.body) + " round " + std::to_string(round));
      ::testing::internal::CaptureStdout();
      auto r = post_json("/api/audio-check", c.body);
      (void)::testing::internal::GetCapturedStdout();
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(nlohmann::json::parse(r.body)["message"], c.want);
    }
  }
}

// spk.monitor exists in the daemon, but it is a sink's monitor and not a microphone, so asking for
// it as one counts as not found. The reason appears both in the log line on stderr and in the
// reply.
TEST_F(AudioRoutesPulse, AMicrophoneThatIsNotThereFailsTheCheck) {
  ::testing::internal::CaptureStderr();
  auto r = post_json("/api/audio-check", R"({"source":"mic","mic_device_id":"spk.monitor","duration_ms":400})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[wasapi:mic] capture stopped: Selected audio device not found\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Selected audio device not found"})");
}

}  // namespace
}  // namespace corvana::testing
