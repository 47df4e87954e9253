#include "pipeline/audio_consumer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = ConsumerMeters::Clock;

TEST(SignalEvent, WritesTheWidenedLevelsAndNullForNonFinite) {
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
  EXPECT_EQ(row_label_for("Mic"), "Đối tác");
  EXPECT_EQ(row_label_for("line-in"), "Đối tác");
}

TEST(ConsumerMeters, ThrottlesTheMeterToOneEventPer120Milliseconds) {
  const auto t0 = Clock::now();
  ConsumerMeters m(t0);
  m.record("mic", 0.25f, t0 + 20ms);
  EXPECT_FALSE(m.signal_due(t0 + 20ms));
  EXPECT_FALSE(m.signal_due(t0 + 119ms));
  EXPECT_EQ(m.signal_due(t0 + 120ms), R"({"mic":0.25,"partner":0.0,"type":"signal"})");
  EXPECT_FALSE(m.signal_due(t0 + 200ms));  // counted from the last event, not from the start
  EXPECT_TRUE(m.signal_due(t0 + 240ms));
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
    m.record("mic", i == 10 ? 0.1f : 0.05f, now);
  }
  EXPECT_EQ(m.signal_due(t0 + 400ms), signal_event(0.1f, 0.0f));
}

TEST(ConsumerMeters, TheMicrophoneMeterIsNeverAged) {
  const auto t0 = Clock::now();
  ConsumerMeters m(t0);
  m.record("mic", 0.25f, t0 + 40ms);
  m.record("partner", 0.125f, t0 + 10s);
  EXPECT_EQ(m.signal_due(t0 + 10s), R"({"mic":0.25,"partner":0.125,"type":"signal"})");
}

}  // namespace
}  // namespace corvana::pipeline
