// Cuts the 16 kHz mono stream of one audio source into utterances: a high-pass filter against
// rumble, ducking of the microphone while the partner source is loud, a speech decision against an
// adaptive noise floor, a slow automatic gain with a soft limiter, and the cut into partial and
// final segments.
//
// Thread safety: none inside. One SegmenterState belongs to exactly one task, which calls
// segment_audio_frame and flush_segmenter synchronously; nothing here locks, waits or does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvana::pipeline {

inline constexpr uint32_t kSampleRate = 16000;

enum class SegmentKind : uint8_t {
  Partial = 0,  // interim clip of an utterance that is still going on
  Final = 1,    // the utterance has ended
};

struct SpeechSegment {
  SegmentKind kind = SegmentKind::Partial;
  uint64_t seq = 0;            // the utterance's number within its source; partials and final share it
  uint64_t stream = 0;         // the segmenter that cut it (SegmenterState::stream)
  uint64_t cut = 0;            // its place among every segment of that segmenter, partial or final: 1, 2, ...
  uint64_t duration_ms = 0;    // max(300, samples * 1000 / 16000)
  std::vector<float> samples;  // conditioned samples: the whole utterance for a final, the newest 3.5 s for a partial
};

struct SegmenterState {
  // A new state: empty buffers with room reserved, counters 0, the 85 Hz high-pass filter at rest,
  // noise floor 0.0035, gain 1.0, idle.
  SegmenterState();

  std::vector<float> pre_roll;   // conditioned quiet samples while idle, at most 4000 between calls
  std::vector<float> utterance;  // the utterance in progress, starting with its pre-roll
  uint64_t voiced = 0;           // voiced samples of the current utterance (pre-roll not counted)
  uint64_t silence = 0;          // quiet samples since the last voiced frame
  uint64_t since_partial = 0;    // samples since the utterance started or since its last partial
  uint64_t seq = 0;              // raised by 1 when an utterance starts
  uint64_t cuts = 0;             // segments cut so far, partial and final
  // Which audio stream this state cuts: its creator draws a fresh number for every new segmenter
  // (each run's capture source, each browser-tab connection), so utterance numbers of different
  // streams are never compared with each other.
  uint64_t stream = 0;
  // Second-order high-pass, 85 Hz, Q = 1/sqrt(2) at 16 kHz, normalised so that a0 = 1.
  float b0 = 0.976673484f;
  float b1 = -1.95334697f;
  float b2 = 0.976673484f;
  float a1 = -1.95280278f;
  float a2 = 0.953891218f;
  float z1 = 0.0f;
  float z2 = 0.0f;
  float noise_floor = 0.0035f;  // within [0, 0.018]
  float gain = 1.0f;            // within [1.0, 4.5]
  bool active = false;          // an utterance is in progress
};

struct FrameOutcome {
  float level = 0.0f;                   // the frame's level (after ducking), for meters and as partner level
  std::vector<SpeechSegment> segments;  // none or one
};

// Conditions one frame (any length, an empty one is ignored) and advances the cut.
// partner_level: the partner source's latest level when this source should be ducked, else 0.
[[nodiscard]] FrameOutcome segment_audio_frame(SegmenterState& state, std::span<const float> frame,
                                               float partner_level);

// Ends the utterance in progress: a final segment when it is long enough and voiced enough, else
// nothing. The pre-roll, seq, filter, noise floor and gain stay.
[[nodiscard]] std::optional<SpeechSegment> flush_segmenter(SegmenterState& state);

}  // namespace corvana::pipeline
