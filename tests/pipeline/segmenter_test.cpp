/*
 * Drives the segmenter with synthetic tones and silence and checks both the segments it returns
 * and the state it leaves behind. A frame is filtered, perhaps ducked, and judged voiced or quiet
 * as a whole against a threshold that follows the noise floor. Quiet audio waits in the pre-roll
 * until a voiced frame opens an utterance, which then yields partials and ends by silence, length
 * or a flush. Everything carries over in SegmenterState, so frames must be fed in order and each
 * scenario needs its own state. Lengths are in samples at 16000 per second.
 */
#include "pipeline/segmenter.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

// A continuous 1 kHz tone (well inside the pass band) cut into frames of any length.
class Tone {
 public:
  // The defaults give a level of about 0.0707, well above a fresh state's threshold, so a frame of
  // this tone counts as voiced.
  explicit Tone(float amplitude = 0.1f, float hz = 1000.0f) : amp_(amplitude), hz_(hz) {}
  std::vector<float> take(size_t n) {
    std::vector<float> out(n);
    for (auto& v : out) {
      v = amp_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz_ * static_cast<double>(pos_) / 16000.0));
      ++pos_;
    }
    return out;
  }

 private:
  float amp_;
  float hz_;
  // Kept across calls so that the wave continues in phase from one frame to the next. Restarting
  // at zero would put a jump at frame joins, and the filter would see energy that is not part of
  // the tone.
  uint64_t pos_ = 0;
};

std::vector<float> quiet(size_t n) { return std::vector<float>(n, 0.0f); }

// Feeds one frame and returns its segments.
std::vector<SpeechSegment> feed(SegmenterState& st, const std::vector<float>& frame, float partner = 0.0f) {
  return segment_audio_frame(st, frame, partner).segments;
}

// A state whose filter passes samples unchanged, so a frame's level is known exactly.
SegmenterState identity_state() {
  // With b0 at 1 and the other coefficients at 0 the output equals the input. Gain and noise floor
  // keep their starting values, so tests can set them separately.
  SegmenterState st;
  st.b0 = 1.0f;
  st.b1 = st.b2 = st.a1 = st.a2 = 0.0f;
  return st;
}

TEST(Segmenter, NewStateStartsIdle) {
  SegmenterState st;
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.seq, 0u);
  EXPECT_FLOAT_EQ(st.noise_floor, 0.0035f);
  EXPECT_FLOAT_EQ(st.gain, 1.0f);
  EXPECT_GE(st.pre_roll.capacity(), 8000u);
  EXPECT_GE(st.utterance.capacity(), 64000u);
}

TEST(Segmenter, EmptyFrameIsIgnored) {
  SegmenterState st;
  Tone t;
  (void)feed(st, t.take(640));
  const auto before_z1 = st.z1, before_gain = st.gain, before_nf = st.noise_floor;
  const auto before_len = st.utterance.size();
  // The loud partner level is deliberate: an empty frame must return before ducking, gain or noise
  // tracking touches anything.
  auto r = segment_audio_frame(st, {}, 0.5f);
  EXPECT_EQ(r.level, 0.0f);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(st.z1, before_z1);
  EXPECT_EQ(st.gain, before_gain);
  EXPECT_EQ(st.noise_floor, before_nf);
  EXPECT_EQ(st.utterance.size(), before_len);
}

TEST(Segmenter, LowRumbleIsFilteredOutAndSpeechBandPasses) {
  SegmenterState rumble_state, tone_state;
  Tone rumble(0.05f, 20.0f), tone(0.1f, 1000.0f);
  float rumble_level = 0, tone_level = 0;
  // The filter needs some frames to settle, so only the last level is checked. A 0.1 sine has an
  // RMS of 0.1 / √2 = 0.0707. Unfiltered, the 0.05 rumble would measure about 0.035 and pass for
  // voice.
  for (int i = 0; i < 25; ++i) {
    rumble_level = segment_audio_frame(rumble_state, rumble.take(640), 0).level;
    tone_level = segment_audio_frame(tone_state, tone.take(640), 0).level;
  }
  EXPECT_LT(rumble_level, 0.0045f);  // a 20 Hz hum at -26 dBFS is not speech
  EXPECT_FALSE(rumble_state.active);
  EXPECT_NEAR(tone_level, 0.0707f, 0.002f);
  EXPECT_TRUE(tone_state.active);
}

TEST(Segmenter, LevelEqualToThresholdIsVoiced) {
  struct Case { float sample; bool voiced; };
  // A frame of one sample has that sample's magnitude as its level, so the middle case sits a
  // single float step below the threshold.
  const Case cases[] = {{0.0045f, true}, {std::nextafter(0.0045f, 0.0f), false}, {0.01f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    SegmenterState st = identity_state();
    st.noise_floor = 0.001f;  // threshold = max(0.0045, 0.0025) = 0.0045
    auto r = segment_audio_frame(st, std::vector<float>{c.sample}, 0.0f);
    EXPECT_EQ(r.level, c.sample);
    EXPECT_EQ(st.active, c.voiced);
  }
}

TEST(Segmenter, ThresholdFollowsTheNoiseFloor) {
  // A fresh state's floor of 0.0035 puts the threshold at 0.00875.
  SegmenterState st = identity_state();
  (void)feed(st, {0.0087f});
  EXPECT_FALSE(st.active);
  // A fresh state is needed because the quiet frame has already moved the first one's floor.
  // Averaging gives 0.96 * 0.0035 + 0.04 * 0.0087 = 0.003708, which lifts the threshold to about
  // 0.00927, and 0.0088 would then be quiet.
  SegmenterState st2 = identity_state();
  (void)feed(st2, {0.0088f});
  EXPECT_TRUE(st2.active);
}

TEST(Segmenter, DuckingOnlyUnderALoudPartner) {
  struct Case { float partner; float sample; float level; };
  // Ducking needs a partner above 0.03 and a level below 0.28 of the partner's. In the third case
  // 0.001 is below 0.28 * 0.03 = 0.0084, so only the partner's level prevents it.
  const Case cases[] = {
      {0.1f, 0.02f, 0.35f * 0.02f},  // 0.02 < 0.028: ducked to 0.007
      {0.1f, 0.03f, 0.03f},          // not below 0.28 * partner
      {0.03f, 0.001f, 0.001f},       // partner at 0.03 ducks nothing
      {0.0f, 0.02f, 0.02f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.partner << " " << c.sample);
    SegmenterState st = identity_state();
    EXPECT_EQ(segment_audio_frame(st, std::vector<float>{c.sample}, c.partner).level, c.level);
  }
  SegmenterState st = identity_state();
  // The table computes its expectation with the same float product, so this repeats the first case
  // against a plain number, with a tolerance.
  EXPECT_NEAR(segment_audio_frame(st, std::vector<float>{0.02f}, 0.1f).level, 0.007f, 1e-7f);
}

TEST(Segmenter, DuckedQuietFrameKeepsNoiseFloorButRelaxesGain) {
  SegmenterState st = identity_state();
  st.gain = 2.0f;
  (void)feed(st, {0.002f}, 0.1f);
  // The ducked level is 0.0007, not what the microphone really heard. Averaging it in would pull
  // the floor down to about 0.00339 and the threshold with it.
  EXPECT_EQ(st.noise_floor, 0.0035f);
  EXPECT_FLOAT_EQ(st.gain, 1.94f);

  // The same frame without a partner: now the floor does move, to 0.00336 + 0.00008 = 0.00344,
  // while the gain relaxes just as before.
  SegmenterState plain = identity_state();
  plain.gain = 2.0f;
  (void)feed(plain, {0.002f}, 0.0f);
  EXPECT_FLOAT_EQ(plain.noise_floor, 0.96f * 0.0035f + 0.04f * 0.002f);
  EXPECT_FLOAT_EQ(plain.gain, 1.94f);
  // The quiet frame's sample went to the pre-roll with the relaxed gain, clamped to [-1, 1].
  ASSERT_EQ(plain.pre_roll.size(), 1u);
  EXPECT_FLOAT_EQ(plain.pre_roll[0], 0.002f * 1.94f);
}

TEST(Segmenter, NoiseFloorIsCappedAndGainStaysInRange) {
  SegmenterState st = identity_state();
  st.noise_floor = 0.0179f;  // threshold 0.032: a level of 0.03 is still quiet
  // Without the cap the first frame alone would take the floor to 0.96 * 0.0179 + 0.04 * 0.03 =
  // 0.018384.
  for (int i = 0; i < 200; ++i) (void)feed(st, std::vector<float>(640, 0.03f));
  EXPECT_LE(st.noise_floor, 0.018f);
  EXPECT_GE(st.gain, 1.0f);

  SegmenterState loud;
  Tone t(0.9f);
  for (int i = 0; i < 50; ++i) (void)feed(loud, t.take(640));
  EXPECT_GE(loud.gain, 1.0f);
  // The level is about 0.014, for which the wanted gain of 0.085 / 0.014, about 6, is cut to 4.5.
  // Each voiced frame closes a fifth of the remaining distance, so after 50 frames the gain is
  // almost there.
  SegmenterState soft;
  Tone s(0.02f);
  for (int i = 0; i < 50; ++i) (void)feed(soft, s.take(640));
  EXPECT_LE(soft.gain, 4.5f);
  EXPECT_GT(soft.gain, 4.0f);
}

TEST(Segmenter, VoicedGainAndSoftLimiter) {
  struct Case { float sample; float out; };
  // Above the knee at 0.85 the excess is squeezed into the remaining 0.15. For 0.95 the excess is
  // 0.1, and 0.85 + 0.15 * tanh(0.667) gives about 0.937.
  const Case cases[] = {
      {0.05f, 0.05f * 1.14f},  // target 1.7, gain 0.8 + 0.34
      {0.5f, 0.5f},            // target clamps to 1.0, below the knee
      {0.95f, 0.85f + 0.15f * std::tanh(0.1f / 0.15f)},
      {-0.95f, -(0.85f + 0.15f * std::tanh(0.1f / 0.15f))},
      {40.0f, 1.0f},           // saturates just below 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    SegmenterState st = identity_state();
    (void)feed(st, {c.sample});
    ASSERT_TRUE(st.active);
    ASSERT_EQ(st.utterance.size(), 1u);
    EXPECT_NEAR(st.utterance[0], c.out, 1e-6f);
    // For very large input tanh rounds to 1 in float, so the output may reach 1.0 itself; the
    // margin allows for that.
    EXPECT_LT(std::fabs(st.utterance[0]), 1.0f + 1e-6f);
  }
}

TEST(Segmenter, NonFiniteSamplesCountAsSilenceAndSpareTheFilter) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  SegmenterState st;
  Tone t;
  (void)feed(st, t.take(100));
  const float z1 = st.z1, z2 = st.z2;
  auto r = segment_audio_frame(st, std::vector<float>{nan, inf, -inf}, 0.0f);
  EXPECT_EQ(r.level, 0.0f);
  // Unchanged values mean the bad samples bypass the filter completely. One NaN in this recursive
  // state would spoil all later output, and feeding zeros in their place would still have altered
  // it.
  EXPECT_EQ(st.z1, z1);
  EXPECT_EQ(st.z2, z2);
  for (float v : st.utterance) EXPECT_TRUE(std::isfinite(v));

  // A runaway filter output resets the filter: the output stays finite and the filter recovers.
  SegmenterState huge;
  (void)feed(huge, {3.0e38f, -3.0e38f, 3.0e38f});
  Tone t2;
  (void)feed(huge, t2.take(640));
  EXPECT_TRUE(std::isfinite(huge.z1));
  EXPECT_TRUE(std::isfinite(huge.z2));
  // Makes sure the loop below has samples to look at.
  ASSERT_FALSE(huge.utterance.empty());
  for (float v : huge.utterance) EXPECT_TRUE(std::isfinite(v));
}

TEST(Segmenter, PreRollKeepsTheNewest4000QuietSamplesAndStartsTheUtterance) {
  SegmenterState st;
  for (int i = 0; i < 10; ++i) {
    (void)feed(st, quiet(640));
    EXPECT_LE(st.pre_roll.size(), 4000u);
  }
  EXPECT_EQ(st.pre_roll.size(), 4000u);
  Tone t;
  EXPECT_TRUE(feed(st, t.take(3200)).empty());
  EXPECT_TRUE(st.active);
  EXPECT_EQ(st.seq, 1u);
  // The 4000 samples of pre-roll come first, then the 3200 of tone. The counters below include
  // only the tone, so pre-roll never helps an utterance reach its minimum of voice.
  EXPECT_EQ(st.utterance.size(), 7200u);
  EXPECT_TRUE(st.pre_roll.empty());
  EXPECT_EQ(st.voiced, 3200u);
  EXPECT_EQ(st.since_partial, 3200u);
}

TEST(Segmenter, SilenceOf7200SamplesEndsTheUtterance) {
  struct Case { size_t second_quiet; bool ends; };
  // Silence adds up over frames: 3600 + 3600 = 7200 ends the utterance, one sample less does not.
  // The trailing silence stays in the final, hence 3200 + 7200 = 10400 samples.
  const Case cases[] = {{3600, true}, {3599, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_quiet);
    SegmenterState st;
    Tone t;
    EXPECT_TRUE(feed(st, t.take(3200)).empty());
    EXPECT_TRUE(feed(st, quiet(3600)).empty());
    auto segs = feed(st, quiet(c.second_quiet));
    if (c.ends) {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].kind, SegmentKind::Final);
      EXPECT_EQ(segs[0].seq, 1u);
      EXPECT_EQ(segs[0].samples.size(), 10400u);
      EXPECT_EQ(segs[0].duration_ms, 650u);
      EXPECT_FALSE(st.active);
      EXPECT_EQ(st.voiced + st.silence + st.since_partial, 0u);
      EXPECT_TRUE(st.utterance.empty());
    } else {
      EXPECT_TRUE(segs.empty());
      EXPECT_TRUE(st.active);
      EXPECT_EQ(st.silence, 7199u);
    }
  }
}

TEST(Segmenter, TooLittleVoiceIsThrownAwayButUsesItsNumber) {
  SegmenterState st;
  Tone t;
  (void)feed(st, t.take(3199));
  EXPECT_TRUE(feed(st, quiet(7200)).empty());
  EXPECT_FALSE(st.active);
  EXPECT_TRUE(st.utterance.empty());
  (void)feed(st, t.take(3200));
  auto segs = feed(st, quiet(7200));
  ASSERT_EQ(segs.size(), 1u);
  // The number is taken when an utterance opens, and 3199 voiced samples are one too few to keep
  // it. Readers of seq must therefore accept gaps.
  EXPECT_EQ(segs[0].seq, 2u);
}

TEST(Segmenter, MaximumLengthOf152000Samples) {
  struct Case { size_t second; bool ends; };
  // Added to the opening 3200 samples these make 152000 and 151999. The opening frame is fed
  // separately because it cannot yield a segment itself.
  const Case cases[] = {{148800, true}, {148799, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    SegmenterState st;
    Tone t;
    (void)feed(st, t.take(3200));
    auto segs = feed(st, t.take(c.second));
    if (c.ends) {
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].kind, SegmentKind::Final);
      EXPECT_EQ(segs[0].samples.size(), 152000u);
      EXPECT_EQ(segs[0].duration_ms, 9500u);
      EXPECT_FALSE(st.active);
    } else {
      ASSERT_EQ(segs.size(), 1u);  // a partial, the utterance goes on
      EXPECT_EQ(segs[0].kind, SegmentKind::Partial);
      EXPECT_TRUE(st.active);
    }
  }
}

TEST(Segmenter, FrameThatStartsAnUtteranceNeverYieldsASegment) {
  SegmenterState st;
  Tone t;
  // The length check first runs on the following frame, so a final can be longer than 152000
  // samples and receivers must not size buffers by that limit.
  EXPECT_TRUE(feed(st, t.take(160000)).empty());
  EXPECT_TRUE(st.active);
  auto segs = feed(st, t.take(640));  // the next frame finds it over length
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].kind, SegmentKind::Final);
  EXPECT_EQ(segs[0].samples.size(), 160640u);
}

TEST(Segmenter, PartialsEvery10400SamplesShareTheFinalsSeq) {
  SegmenterState st;
  Tone t;
  EXPECT_TRUE(feed(st, t.take(800)).empty());
  // The opening frame counts too: 800 + 11 * 800 = 9600, so the partial falls on the thirteenth
  // frame.
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(feed(st, t.take(800)).empty()) << i;  // since_partial 9600
  auto segs = feed(st, t.take(800));  // exactly 10400
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].kind, SegmentKind::Partial);
  EXPECT_EQ(segs[0].seq, 1u);
  EXPECT_EQ(segs[0].samples, st.utterance);  // shorter than 56000: the whole utterance
  EXPECT_EQ(segs[0].duration_ms, 650u);
  EXPECT_EQ(st.since_partial, 0u);
  EXPECT_TRUE(st.active);
  (void)feed(st, quiet(7200));
  // The ending frame yields the final with the same seq.
  SegmenterState st2;
  st2.stream = 7;
  Tone t2;
  (void)feed(st2, t2.take(800));
  std::vector<SpeechSegment> all;
  for (int i = 0; i < 12; ++i)
    for (auto& s : feed(st2, t2.take(800))) all.push_back(std::move(s));
  // The partial reset since_partial, and 7200 more samples stay below 10400, so this frame yields
  // the final alone.
  for (auto& s : feed(st2, quiet(7200))) all.push_back(std::move(s));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, SegmentKind::Partial);
  EXPECT_EQ(all[1].kind, SegmentKind::Final);
  EXPECT_EQ(all[0].seq, all[1].seq);
  EXPECT_EQ(all[0].stream, 7u);  // every segment names the stream that cut it
  EXPECT_EQ(all[1].stream, 7u);
}

TEST(Segmenter, PartialNeeds4800VoicedSamples) {
  SegmenterState st;
  Tone t;
  (void)feed(st, t.take(4799));
  EXPECT_TRUE(feed(st, quiet(5601)).empty());  // since_partial 10400 but only 4799 voiced
  // The counter is not reset while voice is lacking, so the next voiced frame releases the partial
  // at once instead of waiting for another 10400 samples.
  EXPECT_EQ(st.since_partial, 10400u);
  auto segs = feed(st, t.take(640));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].kind, SegmentKind::Partial);
  EXPECT_EQ(segs[0].samples.size(), 4799u + 5601u + 640u);
}

TEST(Segmenter, PartialOfALongUtteranceIsItsNewest56000Samples) {
  SegmenterState st;
  Tone t;
  (void)feed(st, t.take(49600));
  auto segs = feed(st, t.take(10400));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].kind, SegmentKind::Partial);
  // The duration describes the samples sent, 56000 / 16 = 3500 ms, not the 3750 ms of the whole
  // utterance.
  EXPECT_EQ(segs[0].duration_ms, 3500u);
  ASSERT_EQ(st.utterance.size(), 60000u);
  EXPECT_EQ(segs[0].samples, std::vector<float>(st.utterance.end() - 56000, st.utterance.end()));
}

TEST(Segmenter, FlushYieldsAFinalOnlyWhenLongAndVoicedEnough) {
  struct Case { size_t voiced; size_t quiet_after; bool final; };
  // Each rejected utterance misses one limit by a single sample: the second is short only in
  // length, the third has its 6400 samples but too little voice.
  const Case cases[] = {
      {3200, 3200, true},   // exactly 6400 samples, 3200 voiced
      {3200, 3199, false},  // 6399 samples
      {3199, 3201, false},  // 3199 voiced
      {0, 0, false},        // idle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.voiced << "+" << c.quiet_after);
    SegmenterState st;
    Tone t;
    if (c.voiced) (void)feed(st, t.take(c.voiced));
    if (c.quiet_after) (void)feed(st, quiet(c.quiet_after));
    const float gain = st.gain, nf = st.noise_floor;
    auto seg = flush_segmenter(st);
    EXPECT_EQ(seg.has_value(), c.final);
    if (seg) {
      EXPECT_EQ(seg->kind, SegmentKind::Final);
      EXPECT_EQ(seg->samples.size(), 6400u);
      EXPECT_EQ(seg->duration_ms, 400u);
      EXPECT_EQ(seg->seq, 1u);
    }
    EXPECT_FALSE(st.active);
    EXPECT_TRUE(st.utterance.empty());
    EXPECT_EQ(st.voiced + st.silence + st.since_partial, 0u);
    // A flush ends the utterance but keeps what was learned about the source's loudness and noise,
    // so the next one does not adapt from scratch.
    EXPECT_EQ(st.gain, gain);
    EXPECT_EQ(st.noise_floor, nf);
    EXPECT_EQ(st.seq, c.voiced ? 1u : 0u);
  }
}

TEST(Segmenter, UtterancesOfToneAndSilenceAreCutAtTheirBoundaries) {
  // 0.5 s silence, 1 s tone, 1 s silence, 2 s tone, 1 s silence in 40 ms frames.
  SegmenterState st;
  Tone t;
  std::vector<SpeechSegment> finals;
  // Partials are dropped here, since both tones last long enough to produce them and only the cuts
  // matter.
  auto run = [&](size_t frames, bool tone) {
    for (size_t i = 0; i < frames; ++i)
      for (auto& s : feed(st, tone ? t.take(640) : quiet(640)))
        if (s.kind == SegmentKind::Final) finals.push_back(std::move(s));
  };
  run(13, false);
  run(25, true);
  // The first 12 quiet frames end the utterance; the other 13 hold 8320 samples, enough to fill
  // the pre-roll again for the second tone.
  run(25, false);
  run(50, true);
  run(25, false);
  ASSERT_EQ(finals.size(), 2u);
  // pre-roll 4000 + 16000 tone + 12 quiet frames (7680 samples reach 7200 on the 12th)
  EXPECT_EQ(finals[0].samples.size(), 4000u + 16000u + 7680u);
  EXPECT_EQ(finals[0].seq, 1u);
  EXPECT_EQ(finals[1].samples.size(), 4000u + 32000u + 7680u);
  EXPECT_EQ(finals[1].seq, 2u);
  // 43680 samples come to 2730 ms, pre-roll and closing silence included.
  EXPECT_EQ(finals[1].duration_ms, (4000u + 32000u + 7680u) * 1000u / 16000u);
}

}  // namespace
}  // namespace corvana::pipeline
