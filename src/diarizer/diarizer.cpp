/*
 * Gives each clip a speaker id by comparing its voice features with the profiles in the caller's
 * table. label_speaker computes the features and picks the list, and match_speaker either blends
 * the clip into the nearest profile or appends a new one. The result depends on the order of the
 * clips, since each one changes the profiles the next is measured against.
 */
#include "diarizer/diarizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvana::diarizer {
namespace {

constexpr float kPitchWeight = 1.4f;
constexpr float kLowBandWeight = 1.1f;
constexpr float kZcrWeight = 0.8f;
constexpr float kCrestWeight = 0.4f;
constexpr float kMinUpdateWeight = 0.15f;

float square(float v) { return v * v; }

SpeakerProfile new_profile(const VoiceFeatures& clip) {
  return SpeakerProfile{clip.pitch, clip.zcr, clip.low_band, clip.crest, 1};
}

// The weight gives a running mean at first, then a moving average: count 1 gives 1/2, count 5
// gives 1/6, and from count 6 on (1/7 is below 0.15) the floor keeps the profile following the
// voice.
void refine(SpeakerProfile& p, const VoiceFeatures& clip) {
  // In floats: count + 1 cannot wrap when count has stopped at the top.
  const float w = std::max(1.0f / (static_cast<float>(p.count) + 1.0f), kMinUpdateWeight);
  const float keep = 1.0f - w;
  p.pitch = keep * p.pitch + w * clip.pitch;
  p.zcr = keep * p.zcr + w * clip.zcr;
  p.low_band = keep * p.low_band + w * clip.low_band;
  p.crest = keep * p.crest + w * clip.crest;
  if (p.count < std::numeric_limits<uint32_t>::max()) ++p.count;
}

}  // namespace

// With the other features equal, a pitch difference of 0.1 gives 0.14, a match, while 0.2 gives
// 0.28, beyond kMatchDistance.
float profile_distance(const SpeakerProfile& p, const VoiceFeatures& clip) {
  const float sum = square(kPitchWeight * (p.pitch - clip.pitch)) + square(kLowBandWeight * (p.low_band - clip.low_band)) +
                    square(kZcrWeight * (p.zcr - clip.zcr)) + square(kCrestWeight * (p.crest - clip.crest));
  return std::sqrt(sum);
}

std::size_t match_speaker(std::vector<SpeakerProfile>& profiles, const VoiceFeatures& clip) {
  std::size_t nearest = profiles.size();
  float nearest_distance = 0.0f;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const float d = profile_distance(profiles[i], clip);
    if (nearest == profiles.size() || d < nearest_distance) {  // a later one only when strictly nearer
      nearest = i;
      nearest_distance = d;
    }
  }
  // An empty list leaves nearest at size(), so the first test must precede the indexing.
  if (nearest < profiles.size() && (nearest_distance <= kMatchDistance || profiles.size() >= kMaxProfiles)) {
    refine(profiles[nearest], clip);
    return nearest + 1;
  }
  profiles.push_back(new_profile(clip));
  return profiles.size();
}

std::optional<std::string> label_speaker(std::span<const float> samples, SpeakerTable& table) {
  const auto features = voice_features(samples);
  if (!features) return std::nullopt;
  auto& mic = table[std::string(kLabelledSource)];
  std::string id = "N";
  id += std::to_string(match_speaker(mic, *features));
  return id;
}

}  // namespace corvana::diarizer
