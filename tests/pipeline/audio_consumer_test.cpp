/*
 * Checks the meters that report sound levels and the coroutine that turns labelled audio chunks
 * into transcript rows. The meter tests hand in their own time points, so they jump over
 * milliseconds or seconds without sleeping. The consumer tests set up a pipeline with a canned
 * recogniser reply, start a run over a fresh channel, send voice and quiet, and then look at the
 * rows, events and request counts the pipeline holds. Ending a run closes the channel first and
 * then waits for the coroutine, so whatever it flushes is in place before the last assertions.
 */
#include "pipeline/audio_consumer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace corvana::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = ConsumerMeters::Clock;

TEST(SignalEvent, WritesTheWidenedLevelsAndNullForNonFinite) {
  // The floats are widened to double before printing, so 0.1f shows the digits of its nearest
  // float, while 0.25 and 1.0 are exact in binary and stay short. Keys come out in alphabetical
  // order, and the strings are compared whole.
  const std::tuple<float, float, std::string> cases[] = {
      {0.1f, 0.0f, R"({"mic":0.10000000149011612,"partner":0.0,"type":"signal"})"},
      {0.25f, 1.0f, R"({"mic":0.25,"partner":1.0,"type":"signal"})"},
      {std::numeric_limits<float>::quiet_NaN(), 0.5f, R"({"mic":null,"partner":0.5,"type":"signal"})"},
      {0.0f, std::numeric_limits<float>::infinity(), R"({"mic":0.0,"partner":null,"type":"signal"})"},
  };
  for (const auto& [mic, partner, want] : cases) EXPECT_EQ(signal_event(mic, partner), want);
}

TEST(SignalEvent, RowLabels) {
  EXPECT_EQ(row_label_for("mic"), "Mic");
  EXPECT_EQ(row_label_for("partner"), "Đối tác");
  // The match is case-sensitive: only the exact "mic" gives the microphone's row label here, and
  // the other labels tried fall to the partner side.
  EXPECT_EQ(row_label_for("Mic"), "Đối tác");
  EXPECT_EQ(row_label_for("line-in"), "Đối tác");
}

TEST(ConsumerMeters, ThrottlesTheMeterToOneEventPer120Milliseconds) {
  const auto t0 = Clock::now();
  ConsumerMeters m(t0);
  m.record("mic", 0.25f, t0 + 20ms);
  EXPECT_FALSE(m.signal_due(t0 + 20ms));
  EXPECT_FALSE(m.signal_due(t0 + 119ms));
  // The limit is inclusive: 119 ms after the start is refused and 120 ms is accepted.
  EXPECT_EQ(m.signal_due(t0 + 120ms), R"({"mic":0.25,"partner":0.0,"type":"signal"})");
  EXPECT_FALSE(m.signal_due(t0 + 200ms));  // counted from the last event, not from the start
  EXPECT_TRUE(m.signal_due(t0 + 240ms));
  // The last event went out at 240 ms, so 359 ms is 119 ms later and still refused, while 400 ms
  // is 160 ms later and due.
  EXPECT_FALSE(m.signal_due(t0 + 359ms));
  EXPECT_TRUE(m.signal_due(t0 + 400ms));
}

TEST(ConsumerMeters, PartnerHintAndMeterAge) {
  struct Case {
    const char* name;
    std::chrono::milliseconds mic_after;  // the "mic" chunk's time after the "partner" chunk
    float want_hint;
    std::string want_event;  // the event sent at that time
  };
  // The two ages run out separately. The hint is still there at 140 ms and gone at 200 ms, whereas
  // the meter keeps the partner's level through 250 ms and shows zero at 300 ms.
  const Case cases[] = {
      {"100 ms: hint and meter", 100ms, 0.5f, R"({"mic":0.0,"partner":0.5,"type":"signal"})"},
      {"140 ms: still the hint", 140ms, 0.5f, R"({"mic":0.0,"partner":0.5,"type":"signal"})"},
      {"200 ms: no hint, the meter still shows it", 200ms, 0.0f, R"({"mic":0.0,"partner":0.5,"type":"signal"})"},
      {"250 ms: the meter's last moment", 250ms, 0.0f, R"({"mic":0.0,"partner":0.5,"type":"signal"})"},
      {"300 ms: the meter shows 0", 300ms, 0.0f, R"({"mic":0.0,"partner":0.0,"type":"signal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    ConsumerMeters m(t0);
    // The one-second lead puts each check past the 120 ms throttle. With the partner chunk at t0
    // itself, the 100 ms case would get no event at all.
    const auto partner_at = t0 + 1s;
    m.record("partner", 0.5f, partner_at);
    EXPECT_EQ(m.partner_hint("mic", partner_at + c.mic_after), c.want_hint);
    EXPECT_EQ(m.partner_hint("partner", partner_at + c.mic_after), 0.0f);  // only the microphone is ducked
    EXPECT_EQ(m.signal_due(partner_at + c.mic_after), c.want_event);
  }
}

TEST(ConsumerMeters, MicrophoneOnlyRunsNeverSeeAPartner) {
  const auto t0 = Clock::now();
  ConsumerMeters m(t0);
  for (int i = 1; i <= 10; ++i) {
    const auto now = t0 + i * 40ms;
    EXPECT_EQ(m.partner_hint("mic", now), 0.0f);
    // Nine chunks at 0.05 and a last one at 0.1, sent at 400 ms. The event has to carry 0.1, not
    // the average of 0.055.
    m.record("mic", i == 10 ? 0.1f : 0.05f, now);
  }
  EXPECT_EQ(m.signal_due(t0 + 400ms), signal_event(0.1f, 0.0f));
}

TEST(ConsumerMeters, TheMicrophoneMeterIsNeverAged) {
  const auto t0 = Clock::now();
  ConsumerMeters m(t0);
  m.record("mic", 0.25f, t0 + 40ms);
  // The partner level is recorded at the very moment of the event, so it is fresh, while the
  // microphone level is almost ten seconds old and must still show.
  m.record("partner", 0.125f, t0 + 10s);
  EXPECT_EQ(m.signal_due(t0 + 10s), R"({"mic":0.25,"partner":0.125,"type":"signal"})");
}

// --- the consumer against the stand-in recogniser ---

using testing::Pipeline;
using testing::voice;
using testing::whisper_reply;

constexpr std::string_view kSaid = "The drawings are ready for review";

// `samples` cut into 40 ms chunks of `label`.
std::vector<AudioChunk> chunks_of(const std::string& label, const std::vector<float>& samples) {
  std::vector<AudioChunk> out;
  // At 16 kHz, 40 ms is 640 samples. 16,000 samples make 25 chunks; 24,000 make 37 and a last one
  // of 320, since the end is clamped to the input. Empty input gives no chunks.
  for (size_t at = 0; at < samples.size(); at += 640) {
    const size_t end = std::min(samples.size(), at + 640);
    out.push_back(AudioChunk{label, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                       samples.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  return out;
}

std::vector<float> quiet(size_t n) { return std::vector<float>(n, 0.0f); }

// One run's consumer over its own channel; the test sends the chunks.
struct ConsumerRun {
  // The receiver moves into the coroutine and the sender stays here. The coroutine runs on the
  // pipeline's io_context, which another thread must be driving, because the test thread blocks
  // both in send() and in end().
  explicit ConsumerRun(Pipeline& p) : stop(std::make_shared<std::atomic<bool>>(false)) {
    auto [t, rx] = rt::make_channel<AudioChunk>(kCaptureChannelCapacity);
    tx.emplace(std::move(t));
    done = boost::asio::co_spawn(p.io(), run_audio_consumer(p.shared_state(), std::move(rx), stop),
                                 boost::asio::use_future);
  }
  // False once the consumer has let go of the channel.
  bool send(const std::vector<AudioChunk>& chunks) {
    for (const auto& c : chunks) {
      if (!tx->blocking_send(c)) return false;
    }
    return true;
  }
  // The capture threads end: the consumer flushes and ends.
  void end() {
    // The sender goes first: the consumer learns that the input is over from the closed channel,
    // so waiting before the reset could block for good. get() also rethrows what the coroutine
    // threw, and it uses up the future, so call end() once per run.
    tx.reset();
    done.get();
  }
  StopFlag stop;
  // Optional so that end() can destroy the sender before the run itself goes. It is empty
  // afterwards, so send() must not be called after end().
  std::optional<rt::ChannelSender<AudioChunk>> tx;
  std::future<void> done;
};

TEST(AudioConsumer, EachLabelsUtterancesBecomeRowsUnderItsRowLabel) {
  const std::pair<std::string, std::string> cases[] = {{"mic", "Mic"}, {"partner", "Đối tác"}, {"line-in", "Đối tác"}};
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    Pipeline p;
    p.use_whisper(whisper_reply(std::string(kSaid), "english"));
    p.set_language("en");
    ConsumerRun run(p);
    run.send(chunks_of(label, voice(16000)));
    run.send(chunks_of(label, quiet(9600)));  // 450 ms of quiet ends the utterance
    // Waiting for the row before end() shows that the 600 ms of quiet closed the utterance, not
    // the flush at the end of the run.
    ASSERT_TRUE(Pipeline::wait_until([&] { return p.rows().size() == 1; }));
    run.end();
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source.substr(0, want.size()), want);  // a microphone row may carry its speaker too
    EXPECT_EQ(rows[0].raw, kSaid);
  }
}

TEST(AudioConsumer, AtTheEndTheOpenUtteranceIsRecognisedBeforeTheConsumerEnds) {
  struct Case {
    const char* name;
    size_t voiced_chunks;
    bool want_row;
  };
  // A chunk is 40 ms, so 12 voiced chunks are 480 ms and 4 are 160 ms. No quiet follows the voice,
  // which leaves the utterance open when the channel closes.
  const Case cases[] = {{"600 ms with 480 ms voiced", 12, true}, {"160 ms voiced is too little", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.use_whisper(whisper_reply(std::string(kSaid), "english"));
    p.set_language("en");
    ConsumerRun run(p);
    // Three chunks, 120 ms, of quiet lead in. The row's span includes them: 120 + 480 = 600 ms.
    run.send(chunks_of("mic", quiet(1920)));
    run.send(chunks_of("mic", voice(c.voiced_chunks * 640)));
    run.end();  // returns once the consumer has ended: its flush was awaited by the consumer itself
    const auto rows = p.rows();
    if (!c.want_row) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_ms - rows[0].start_ms, 600u);  // 1,920 + 7,680 samples
    EXPECT_EQ(rows[0].raw, kSaid);
  }
}

TEST(AudioConsumer, ChunksAfterTheStopFlagAreNotSegmented) {
  Pipeline p;
  p.use_whisper(whisper_reply(std::string(kSaid), "english"));
  p.set_language("en");
  ConsumerRun run(p);
  // Raised before the first chunk is sent, so no chunk can be segmented ahead of it. The send
  // results are ignored because the channel may close part way through.
  run.stop->store(true);
  // The first chunk is seen after the flag: the consumer flushes, ends and drops the channel.
  (void)run.send(chunks_of("mic", voice(16000)));
  (void)run.send(chunks_of("mic", quiet(9600)));
  run.end();
  EXPECT_TRUE(p.rows().empty());
  // The same amount of voice and quiet gives a row in the label test, so zero requests shows that
  // nothing was recognised, at the flush either.
  EXPECT_EQ(p.whisper_requests(), 0);
}

TEST(AudioConsumer, EveryRunNumbersItsUtterancesAfreshAndItsPartialsStillShow) {
  // One pipeline serves both runs, so its shared state carries over and the rows add up, while
  // each run has its own consumer and channel.
  Pipeline p;
  p.use_whisper(whisper_reply(std::string(kSaid), "english"));
  p.set_language("en");
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    ConsumerRun run(p);
    run.send(chunks_of("partner", voice(24000)));  // 1.5 s: partials while it lasts
    std::vector<nlohmann::json> partials;
    // No quiet has been sent yet, so the utterance is still open and what arrives is a partial,
    // not the final row.
    ASSERT_TRUE(Pipeline::wait_until([&] {
      for (auto& e : p.events()) {
        if (e["type"] == "partial") partials.push_back(e);
      }
      return !partials.empty();
    }));
    for (auto& e : partials) EXPECT_EQ(e["utterance_id"], 1);  // each run's first utterance is number 1
    run.send(chunks_of("partner", quiet(9600)));
    ASSERT_TRUE(Pipeline::wait_until([&] { return p.rows().size() == static_cast<size_t>(r + 1); }));
    run.end();
  }
}

}  // namespace
}  // namespace corvana::pipeline
