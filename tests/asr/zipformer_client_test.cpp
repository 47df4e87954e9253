/*
 * Tests the speech client against a server program that a scratch folder provides and that text
 * knobs steer into good or bad behaviour. start() launches that server and wraps it in an engine;
 * recognise() sends one clip through zipformer_transcribe and returns the result with what was
 * written to standard error. The tests then read the server's own records, counting starts and
 * messages, so a retry or restart is proven from both sides. The message bytes and the reply
 * parser are checked first, without a server.
 */
#include "asr/zipformer_client.h"

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "asr/zipformer_engine.h"
#include "asr_fixture.h"

namespace corvana::asr {
namespace {

using namespace testing_support;

ZipformerTimings fast() {
  ZipformerTimings t;
  t.ready_timeout = std::chrono::seconds(20);
  t.ready_poll = std::chrono::milliseconds(20);
  t.reply_timeout = std::chrono::seconds(10);
  return t;
}

// The timings go to the launch and to the engine, because zipformer_transcribe takes no limits of
// its own: a test that shortens reply_timeout has to pass it here. A failed start is reported and
// yields null.
std::shared_ptr<ZipformerEngine> start(const ScratchHome& home, const std::string& knobs, ZipformerTimings t = fast()) {
  auto dir = home.zipformer_model(knobs);
  auto p = run(start_zipformer(home.sherpa_exe(), dir, home.logs() / "zipformer.log", 4, t));
  EXPECT_TRUE(p) << p.error().text;
  if (!p) return nullptr;
  return make_zipformer_engine(home.sherpa_exe(), dir, home.logs() / "zipformer.log", 4, std::move(*p), t);
}

struct Outcome {
  Result<AsrResult> result;
  std::string err;
};

// Captures standard error around this one call, so output from start() is not in err. Tests
// compare the whole text, so a second watchdog line would make them fail.
Outcome recognise(std::shared_ptr<ZipformerEngine> e, std::vector<float> samples = {0.1f, -0.2f, 0.3f}) {
  ::testing::internal::CaptureStderr();
  auto r = run(zipformer_transcribe(std::move(samples), e));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

constexpr const char* kWatchdogLine = "[watchdog] Respawning Zipformer-VI...\n";

// Shifts the value out lowest byte first, whatever the machine's own byte order: 16000 is 0x3E80
// and becomes 80 3e 00 00.
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(SherpaAudioMessage, Bytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float in; float out; };
  // Samples that are not finite become 0, so infinity turns into silence and not full scale. The
  // others are clamped to -1..1, and values inside that range keep their exact bits.
  const Case cases[] = {{nan, 0.0f}, {inf, 0.0f}, {-inf, 0.0f}, {1.5f, 1.0f}, {-2.0f, -1.0f},
                        {1.0f, 1.0f}, {-1.0f, -1.0f}, {0.25f, 0.25f}, {-0.0f, -0.0f}, {1e-30f, 1e-30f}};
  std::vector<float> in;
  std::vector<uint8_t> want = le32(16000);
  // The second header field counts bytes of sample data, not samples: ten cases of four bytes give
  // 40.
  auto count = le32(4 * static_cast<uint32_t>(std::size(cases)));
  want.insert(want.end(), count.begin(), count.end());
  for (const auto& c : cases) {
    in.push_back(c.in);
    // Comparing bits tells -0.0 from 0.0, which are equal as floats.
    auto bits = le32(std::bit_cast<uint32_t>(c.out));
    want.insert(want.end(), bits.begin(), bits.end());
  }
  EXPECT_EQ(sherpa_audio_message(in), want);
  EXPECT_EQ(sherpa_audio_message({}), (std::vector<uint8_t>{0x80, 0x3e, 0, 0, 0, 0, 0, 0}));
}

TEST(ParseSherpaReply, Table) {
  struct Case { const char* reply; std::string want; bool ok; };
  // Failures come in two kinds: text that is not one whole JSON value reports a line and column,
  // and valid JSON without a string under a top-level text key reports the missing field. Columns
  // count from 1, so the o of oops is column 10. Blanks inside the text value are kept, since the
  // parser does not trim.
  const Case cases[] = {
      {R"({"text":"xin chào","tokens":[],"timestamps":[]})", "xin chào", true},
      {" \n{\"text\":\"\"}\t ", "", true},
      {R"({"a":{"b":[1,2]},"text":" x "})", " x ", true},
      {R"({"text": oops)", "sherpa json: expected value at line 1 column 10", false},
      {"", "sherpa json: EOF while parsing a value at line 1 column 0", false},
      {R"({"text":"a"} x)", "sherpa json: trailing characters at line 1 column 14", false},
      {R"(["text"])", "sherpa response missing text field", false},
      {R"({"result":"a"})", "sherpa response missing text field", false},
      {R"({"text":5})", "sherpa response missing text field", false},
      {R"({"text":null})", "sherpa response missing text field", false},
      {R"("text")", "sherpa response missing text field", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = parse_sherpa_reply(c.reply);
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(r ? *r : r.error().text, c.want);
  }
}

TEST(ZipformerTranscribe, OneExchange) {
  ScratchHome home;
  // The parser keeps outer blanks, so the expected text shows that trimming, and turning the
  // spelled-out letters into MEP, happen after parsing.
  auto e = start(home, "reply_text=  hệ thống mờ e pê  \n");
  const std::vector<float> samples = {0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f};
  auto out = recognise(e, samples);
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "hệ thống MEP");
  EXPECT_EQ(out.result->lang, "vi");
  EXPECT_EQ(out.result->model, "zipformer-vi-30M-int8");
  EXPECT_FALSE(out.result->review);
  EXPECT_EQ(out.err, "");
  const auto msg = sherpa_audio_message(samples);
  // Built from iterators, since the message contains zero bytes that would end a C string.
  EXPECT_EQ(home.record("message.0.bin"), std::string(msg.begin(), msg.end()));
  // The server is a separate process and may still be writing this when the call has returned,
  // hence the wait.
  EXPECT_EQ(home.await_record("after.0.txt"), "text:Done\nclose:0\n");  // close frame without a code
}

TEST(ZipformerTranscribe, EmptyClipIsStillSent) {
  ScratchHome home;
  auto e = start(home, "");
  auto out = recognise(e, {});
  ASSERT_TRUE(out.result);
  // The length 8 is spelled out because the literal holds zero bytes. The message is the header
  // alone, with a byte count of 0.
  EXPECT_EQ(home.record("message.0.bin"), std::string("\x80\x3e\0\0\0\0\0\0", 8));
}

TEST(ZipformerTranscribe, AFailedFirstAttemptRestartsOnceAndTriesAgain) {
  ZipformerTimings short_reply = fast();
  short_reply.reply_timeout = std::chrono::milliseconds(300);
  struct Case { const char* name; const char* actions; ZipformerTimings t; };
  // Actions are used up one per message, across restarts: the first server gets the failing one
  // and its replacement gets ok. The late case waits 1000 ms against a reply limit of 300 ms, so
  // its answer misses the limit.
  const Case cases[] = {
      {"ping first", "ping,ok", fast()},       {"pong first", "pong,ok", fast()},
      {"binary first", "binary,ok", fast()},   {"close first", "close,ok", fast()},
      {"server dies", "die,ok", fast()},       {"no reply in time", "stall,ok", short_reply},
      {"late reply", "late,ok", short_reply},  {"oversized reply", "big,ok", fast()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto e = start(home, std::string("actions=") + c.actions + "\ndelay_ms=1000\n", c.t);
    auto out = recognise(e);
    ASSERT_TRUE(out.result) << out.result.error().text;
    EXPECT_EQ(out.result->text, "xin chào");
    EXPECT_EQ(out.err, kWatchdogLine);
    // The launch by start() is counted too, so two starts mean a single restart.
    EXPECT_EQ(home.count("start"), 2);
    EXPECT_EQ(home.count("message"), 2);
  }
}

TEST(ZipformerTranscribe, SecondAttemptFailureTexts) {
  ZipformerTimings short_reply = fast();
  short_reply.reply_timeout = std::chrono::milliseconds(300);
  struct Case { const char* name; const char* knobs; ZipformerTimings t; std::string want; int messages; };
  // The failure that ended the second attempt is the one reported: when the restart itself fails,
  // its text replaces that of the lost reply. The last column counts clips that reached a server,
  // so it is 0 when no WebSocket is ever set up and 1 when the second server does not run.
  const Case cases[] = {
      {"ping twice", "actions=ping,ping\n", fast(), "sherpa ws timeout or unexpected reply", 2},
      {"stall twice", "actions=stall,stall\n", short_reply, "sherpa ws timeout or unexpected reply", 2},
      {"no WebSocket twice", "starts=nows,nows\n", fast(), "sherpa ws connect failed", 0},
      {"restart fails", "actions=die\nstarts=ok,exit\n", fast(), "sherpa-onnx exited early", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto e = start(home, c.knobs, c.t);
    auto out = recognise(e);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text, c.want);
    EXPECT_EQ(out.err, kWatchdogLine);  // exactly one forced restart
    EXPECT_EQ(home.count("message"), c.messages);
  }
}

TEST(ZipformerTranscribe, ReplyDecodingFailuresAreNotRetried) {
  struct Case { const char* action; std::string want; };
  const Case cases[] = {
      {"badjson", "sherpa json: expected value at line 1 column 10"},
      {"array", "sherpa response missing text field"},
      {"notext", "sherpa response missing text field"},
      {"numtext", "sherpa response missing text field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ScratchHome home;
    auto e = start(home, std::string("actions=") + c.action + "\n");
    auto out = recognise(e);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text, c.want);
    // A reply that arrived but cannot be decoded is final: no restart is forced, and the client
    // still says Done and closes as it does after a good reply.
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(home.count("start"), 1);
    EXPECT_EQ(home.await_record("after.0.txt"), "text:Done\nclose:0\n");
  }
}

TEST(ZipformerTranscribe, AFailingLivenessCheckSendsNothing) {
  ScratchHome home;
  // The launch uses up ok; the two exits make later starts fail.
  auto e = start(home, "starts=ok,exit,exit\n");
  // End the running server, so the next request has to start one, which fails.
  {
    // The guard must end with this block: the loop below takes the lock again, and its try_lock
    // would fail while this one is held.
    auto g = e->process.try_lock();
    ASSERT_TRUE(g);
    (*g)->current->child.kill();
  }
  // The process may outlive the kill() call for a moment, so its exit is polled for, up to 1000
  // times 5 ms.
  for (int i = 0; i < 1000 && !child_has_exited((*e->process.try_lock())->current->child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto out = recognise(e);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text, "sherpa-onnx exited early");
  // The liveness check comes before the clip is sent, so its failure leaves no message behind.
  EXPECT_EQ(home.count("message"), 0);
}

}  // namespace
}  // namespace corvana::asr
