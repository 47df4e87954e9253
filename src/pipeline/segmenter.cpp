/*
 * Turns audio frames into utterances, one pass per frame: filter, level, ducking, speech decision,
 * gain, then the cut. What must last between frames lives in SegmenterState, so the frames of a
 * stream have to come in order and each stream needs its own state. Quiet frames while idle feed
 * the pre-roll, the first voiced frame opens an utterance with it, and 450 ms of quiet, 9.5 s of
 * length or a flush ends it. A final takes the buffer itself, a partial copies its tail.
 */
#include "pipeline/segmenter.h"

#include <algorithm>
#include <cmath>

namespace corvana::pipeline {
namespace {

constexpr size_t kPreRollMax = 4000;           // 250 ms
constexpr size_t kPreRollReserve = 8000;
constexpr size_t kUtteranceReserve = 64000;    // 4 s
constexpr size_t kUtteranceMax = 152000;       // 9.5 s
constexpr uint64_t kEndSilence = 7200;         // 450 ms
constexpr uint64_t kMinVoiced = 3200;          // 200 ms
constexpr size_t kMinFinal = 6400;             // 400 ms
constexpr uint64_t kPartialEvery = 10400;      // 650 ms
constexpr uint64_t kPartialMinVoiced = 4800;   // 300 ms
constexpr size_t kPartialMax = 56000;          // 3.5 s

uint64_t duration_ms_of(size_t samples) {
  // Multiplying before dividing keeps the fraction of a second: 56000 samples give 3500 ms.
  return std::max<uint64_t>(300, static_cast<uint64_t>(samples) * 1000 / kSampleRate);
}

// Hands the utterance buffer over as a final segment; the state starts a fresh buffer.
SpeechSegment take_final(SegmenterState& st) {
  SpeechSegment seg;
  seg.kind = SegmentKind::Final;
  seg.seq = st.seq;
  seg.stream = st.stream;
  seg.cut = ++st.cuts;
  // The length must be read before the next line moves the buffer away.
  seg.duration_ms = duration_ms_of(st.utterance.size());
  seg.samples = std::move(st.utterance);
  st.utterance = {};
  st.utterance.reserve(kUtteranceReserve);
  return seg;
}

// Leaves the utterance buffer alone: callers hand it over or clear it first.
void end_utterance(SegmenterState& st) {
  st.active = false;
  st.voiced = 0;
  st.silence = 0;
  st.since_partial = 0;
}

}  // namespace

SegmenterState::SegmenterState() {
  pre_roll.reserve(kPreRollReserve);
  utterance.reserve(kUtteranceReserve);
}

FrameOutcome segment_audio_frame(SegmenterState& st, std::span<const float> x, float p) {
  FrameOutcome out;
  const size_t n = x.size();
  if (n == 0) return out;

  // Transposed direct form II. A non-finite input leaves the filter alone; a non-finite output
  // (runaway state) resets it, so one bad sample cannot poison the rest of the stream.
  std::vector<float> y(n);
  for (size_t i = 0; i < n; ++i) {
    const float xi = x[i];
    if (!std::isfinite(xi)) {
      y[i] = 0.0f;
      continue;
    }
    float yi = st.b0 * xi + st.z1;
    st.z1 = st.b1 * xi - st.a1 * yi + st.z2;
    st.z2 = st.b2 * xi - st.a2 * yi;
    if (!std::isfinite(yi)) {
      st.z1 = 0.0f;
      st.z2 = 0.0f;
      yi = 0.0f;
    }
    y[i] = yi;
  }

  float sum = 0.0f;
  for (float v : y) sum += v * v;
  const float rms = std::sqrt(sum / static_cast<float>(n));

  float level = rms;
  // With p 0.1 and rms 0.02 (below 0.028) the frame is scaled down to level 0.007, which is under
  // the threshold of 0.00875 that the starting noise floor gives, so it counts as quiet.
  if (p > 0.03f && rms < 0.28f * p) {
    for (float& v : y) v *= 0.35f;
    level = 0.35f * rms;
  }
  // Measured before the gain, so neither the meter nor the speech decision depends on st.gain.
  out.level = level;

  const float thr = std::min(0.032f, std::max(0.0045f, 2.5f * st.noise_floor));
  const bool voiced = level >= thr;

  if (voiced) {
    // A level of 0.02 gives a target of 4.25, and a gain of 1.0 then moves a fifth of the way, to
    // 1.65.
    const float target = std::clamp(0.085f / std::max(level, 0.005f), 1.0f, 4.5f);
    st.gain = 0.8f * st.gain + 0.2f * target;
    const float g = st.gain;
    for (float& v : y) {
      float s = v * g;
      const float mag = std::fabs(s);
      if (mag > 0.85f) {
        // Meets the straight part at 0.85 and stays within 1.0: a magnitude of 1.0 becomes about
        // 0.964.
        const float limited = 0.85f + 0.15f * std::tanh((mag - 0.85f) / 0.15f);
        s = s < 0.0f ? -limited : limited;
      }
      v = s;
    }
  } else {
    // The equality holds for frames that were not ducked (or are all zero), so a ducked frame does
    // not pull the noise floor down.
    if (level == rms) st.noise_floor = 0.96f * st.noise_floor + 0.04f * std::min(rms, 0.018f);
    st.gain = 0.94f * st.gain + 0.06f;
    const float g = st.gain;
    for (float& v : y) v = std::clamp(v * g, -1.0f, 1.0f);
  }

  if (!st.active) {
    if (!voiced) {
      st.pre_roll.insert(st.pre_roll.end(), y.begin(), y.end());
      if (st.pre_roll.size() > kPreRollMax) {
        st.pre_roll.erase(st.pre_roll.begin(), st.pre_roll.end() - kPreRollMax);
      }
      return out;
    }
    // The frame that starts an utterance is never tested for an end or a partial.
    st.active = true;
    st.seq += 1;
    st.utterance.clear();
    st.utterance.insert(st.utterance.end(), st.pre_roll.begin(), st.pre_roll.end());
    st.utterance.insert(st.utterance.end(), y.begin(), y.end());
    st.pre_roll.clear();
    // The pre-roll adds to the length but not to the voiced count, which decides whether a clip is
    // kept.
    st.voiced = n;
    st.silence = 0;
    st.since_partial = n;
    return out;
  }

  st.utterance.insert(st.utterance.end(), y.begin(), y.end());
  const size_t len = st.utterance.size();
  if (voiced) {
    st.voiced += n;
    st.silence = 0;
  } else {
    st.silence += n;
  }
  st.since_partial += n;

  // Speech that runs past the maximum goes on under a new seq, without pre-roll, because that
  // buffer was emptied when the utterance began.
  if (len >= kUtteranceMax || (!voiced && st.silence >= kEndSilence)) {
    if (st.voiced >= kMinVoiced && len >= kMinFinal) {
      out.segments.push_back(take_final(st));
    } else {
      // No partial can have gone out for a discarded utterance, since partials need more voiced
      // samples than a final does. Its seq stays used, so finals may skip numbers.
      st.utterance.clear();
    }
    end_utterance(st);
    return out;
  }

  // When only the voiced count is short, since_partial keeps growing, and the partial comes with
  // the first frame that reaches it.
  if (st.since_partial >= kPartialEvery && st.voiced >= kPartialMinVoiced) {
    const size_t m = std::min(len, kPartialMax);
    SpeechSegment seg;
    seg.kind = SegmentKind::Partial;
    seg.seq = st.seq;
    seg.stream = st.stream;
    seg.cut = ++st.cuts;
    seg.duration_ms = duration_ms_of(m);
    seg.samples.assign(st.utterance.end() - static_cast<std::ptrdiff_t>(m), st.utterance.end());
    out.segments.push_back(std::move(seg));
    st.since_partial = 0;
  }
  return out;
}

// A second call in a row returns nothing, as the first leaves the state idle.
std::optional<SpeechSegment> flush_segmenter(SegmenterState& st) {
  std::optional<SpeechSegment> out;
  if (st.active && st.voiced >= kMinVoiced && st.utterance.size() >= kMinFinal) out = take_final(st);
  st.utterance.clear();
  end_utterance(st);
  return out;
}

}  // namespace corvana::pipeline
