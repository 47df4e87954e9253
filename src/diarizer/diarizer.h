// Speaker labelling of the microphone: tells the people speaking into one microphone apart by
// four voice features of each clip (voice_features.h), matched against the voice profiles gathered
// so far in the session. No model and no training.
//
// Pure functions over the caller's table: nothing here locks, waits or does I/O. The live pipeline
// keeps the table behind an async mutex and holds it for a whole label_speaker call, so clips are
// labelled one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarizer/voice_features.h"

namespace corvana::diarizer {

// One distinct voice. Profiles are never removed or reordered, so a profile's number (its place in
// the list plus 1) stays the speaker's number for the whole session.
struct SpeakerProfile {
  float pitch = 0.0f;
  float zcr = 0.0f;
  float low_band = 0.0f;
  float crest = 0.0f;
  uint32_t count = 0;  // clips merged into it: 1 when made, stops at the largest uint32_t

  friend bool operator==(const SpeakerProfile&, const SpeakerProfile&) = default;
};

// Profile lists by source label; only kLabelledSource is ever used.
using SpeakerTable = std::map<std::string, std::vector<SpeakerProfile>>;

inline constexpr std::string_view kLabelledSource = "Mic";
inline constexpr std::size_t kMaxProfiles = 6;
inline constexpr float kMatchDistance = 0.24f;

// Weighted distance between a profile and a clip: the root of the summed squares of the feature
// differences weighted pitch 1.4, low band 1.1, zero crossings 0.8, crest 0.4 (added in that order).
[[nodiscard]] float profile_distance(const SpeakerProfile& profile, const VoiceFeatures& clip);

// Finds the clip's speaker in `profiles` and returns its number (1-based). The nearest profile
// (the first of equally near ones) takes the clip when it is at most kMatchDistance away, or
// whatever its distance once kMaxProfiles exist: it moves towards the clip by
// w = max(1 / (count + 1), 0.15) and counts the clip. Otherwise the clip opens a new profile.
std::size_t match_speaker(std::vector<SpeakerProfile>& profiles, const VoiceFeatures& clip);

// The speaker id "N<number>" of a clip of 16 kHz samples, refining or adding the "Mic" profile it
// matches; nullopt for a clip too quiet to judge (see voice_features), which leaves the table as it
// is. The "Mic" list is made on the first clip that is loud enough.
std::optional<std::string> label_speaker(std::span<const float> samples, SpeakerTable& table);

}  // namespace corvana::diarizer
