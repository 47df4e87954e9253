/*
 * Checks how a clip's four voice features lead to a speaker number: the weighted distance to a
 * profile, the choice between matching and opening a new one, and the update of the profile that
 * was matched. match_speaker changes the vector it is given and returns a position counted from 1,
 * so the tests look at both. The last test starts from raw samples and goes through label_speaker,
 * whose table carries the profiles from one call to the next.
 */
#include "diarizer/diarizer.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace corvana::diarizer {
namespace {

// Takes its values in the same order as profile() below. All four are floats, so swapped arguments
// would still compile.
VoiceFeatures features(float pitch, float zcr, float low_band, float crest) {
  VoiceFeatures f;
  f.pitch = pitch;
  f.zcr = zcr;
  f.low_band = low_band;
  f.crest = crest;
  return f;
}

SpeakerProfile profile(float pitch, float zcr, float low_band, float crest, uint32_t count = 1) {
  return SpeakerProfile{pitch, zcr, low_band, crest, count};
}

// The distance is the root of the summed squares of the weighted differences. A pitch difference
// of 0.1 gives 0.14, so its weight is 1.4; the others are 1.1, 0.8 and 0.4. With all four off by
// 0.1 the result is about 0.199.
TEST(ProfileDistance, WeighsPitchMostThenLowBandZeroCrossingsAndCrest) {
  struct Case {
    const char* what;
    VoiceFeatures clip;
    float distance;
  };
  const SpeakerProfile p = profile(0.5f, 0.5f, 0.5f, 0.5f);
  const Case cases[] = {
      {"same", features(0.5f, 0.5f, 0.5f, 0.5f), 0.0f},
      {"pitch", features(0.6f, 0.5f, 0.5f, 0.5f), 0.14f},
      {"low band", features(0.5f, 0.5f, 0.4f, 0.5f), 0.11f},
      {"zero crossings", features(0.5f, 0.6f, 0.5f, 0.5f), 0.08f},
      {"crest", features(0.5f, 0.5f, 0.5f, 0.4f), 0.04f},
      {"all", features(0.6f, 0.6f, 0.6f, 0.6f), std::sqrt(0.14f * 0.14f + 0.11f * 0.11f + 0.08f * 0.08f + 0.04f * 0.04f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(profile_distance(p, c.clip), c.distance, 1e-6f);
  }
}

TEST(MatchSpeaker, FirstClipOpensTheFirstProfile) {
  std::vector<SpeakerProfile> profiles;
  EXPECT_EQ(match_speaker(profiles, features(0.3f, 0.2f, 0.8f, 0.4f)), 1u);
  EXPECT_EQ(profiles, (std::vector<SpeakerProfile>{profile(0.3f, 0.2f, 0.8f, 0.4f, 1)}));
}

TEST(MatchSpeaker, DistanceOfExactlyTheThresholdMatchesJustAboveOpensANewProfile) {
  // A crest difference whose weighted distance is the threshold itself, and the next float above.
  float crest = 0.6f;
  // Only the crest differs from the zero profile. The first loop steps down until the distance
  // fits and the second steps up while the next float still fits, which leaves the largest crest
  // that matches.
  const auto at = [&](float c) { return profile_distance(profile(0.0f, 0.0f, 0.0f, 0.0f), features(0.0f, 0.0f, 0.0f, c)); };
  while (at(crest) > kMatchDistance) crest = std::nextafter(crest, 0.0f);
  while (at(std::nextafter(crest, 1.0f)) <= kMatchDistance) crest = std::nextafter(crest, 1.0f);
  // Rounding could make neighbouring floats jump over the threshold, so the exact hit is asserted
  // before the test relies on it.
  ASSERT_EQ(at(crest), kMatchDistance);
  const float above = std::nextafter(crest, 1.0f);
  ASSERT_GT(at(above), kMatchDistance);

  std::vector<SpeakerProfile> profiles = {profile(0.0f, 0.0f, 0.0f, 0.0f)};
  EXPECT_EQ(match_speaker(profiles, features(0.0f, 0.0f, 0.0f, crest)), 1u);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].count, 2u);

  // Starts from a new list because the match above has already moved the profile and raised its
  // count.
  profiles = {profile(0.0f, 0.0f, 0.0f, 0.0f)};
  EXPECT_EQ(match_speaker(profiles, features(0.0f, 0.0f, 0.0f, above)), 2u);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[1], profile(0.0f, 0.0f, 0.0f, above, 1));
}

TEST(MatchSpeaker, WithSixProfilesTheNearestTakesEveryClip) {
  std::vector<SpeakerProfile> profiles;
  // Pitches run from 0.0 to 0.5 and the other features are equal, so pitch alone decides which
  // profile is nearest: 0.53 is 0.03 from the sixth and 0.13 from the fifth.
  for (int i = 0; i < 6; ++i) profiles.push_back(profile(0.1f * static_cast<float>(i), 0.0f, 0.0f, 0.0f, 3));
  const auto seventh = features(0.53f, 1.0f, 1.0f, 1.0f);  // far from all of them
  EXPECT_EQ(match_speaker(profiles, seventh), 6u);         // nearest by pitch: 0.5
  EXPECT_EQ(profiles.size(), 6u);
  EXPECT_EQ(profiles[5].count, 4u);
  EXPECT_FLOAT_EQ(profiles[5].zcr, 0.25f);  // w = 1/4
}

TEST(MatchSpeaker, ProfilesFollowARunningMeanThenAFloorOfFifteenPercent) {
  struct Case {
    uint32_t count;
    float weight;
  };
  // The weight is 1 / (count + 1), but at least 0.15: a count of 5 gives 1/6, while a count of 6
  // would give 1/7, about 0.143, and is raised to the floor.
  const Case cases[] = {
      {1, 0.5f},        {2, 1.0f / 3.0f}, {4, 0.2f}, {5, 1.0f / 6.0f},
      {6, 0.15f},       {100, 0.15f},     {std::numeric_limits<uint32_t>::max(), 0.15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<SpeakerProfile> profiles = {profile(0.0f, 0.0f, 0.0f, 0.0f, c.count)};
    EXPECT_EQ(match_speaker(profiles, features(0.1f, 0.1f, 0.1f, 0.1f)), 1u);
    EXPECT_FLOAT_EQ(profiles[0].pitch, c.weight * 0.1f);
    EXPECT_FLOAT_EQ(profiles[0].crest, c.weight * 0.1f);
    const uint32_t top = std::numeric_limits<uint32_t>::max();
    // The count stays at the largest uint32_t instead of wrapping to 0.
    EXPECT_EQ(profiles[0].count, c.count == top ? top : c.count + 1);
  }
}

TEST(MatchSpeaker, OfEquallyNearProfilesTheFirstIsTaken) {
  // The third profile repeats the first, so those two tie exactly, however 0.4 and 0.6 are
  // rounded.
  std::vector<SpeakerProfile> profiles = {profile(0.4f, 0.0f, 0.0f, 0.0f), profile(0.6f, 0.0f, 0.0f, 0.0f),
                                          profile(0.4f, 0.0f, 0.0f, 0.0f)};
  EXPECT_EQ(match_speaker(profiles, features(0.5f, 0.0f, 0.0f, 0.0f)), 1u);
  EXPECT_EQ(profiles[0].count, 2u);
  EXPECT_EQ(profiles[1].count, 1u);
}

// The loudness rises from 0.1 towards 0.5, so the tone resembles itself most at one period; a
// steady tone would match equally well at every multiple of it.
std::vector<float> voice(double hz, size_t n = 16'000) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double ramp = 0.1 + 0.4 * static_cast<double>(i) / static_cast<double>(n);
    out[i] = static_cast<float>(ramp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

TEST(LabelSpeaker, NumbersTheVoicesOfTheMicrophone) {
  SpeakerTable table;
  EXPECT_EQ(label_speaker(std::vector<float>(16'000, 0.0f), table), std::nullopt);
  EXPECT_TRUE(table.empty());  // a quiet clip does not even make the list
  EXPECT_EQ(label_speaker(voice(100.0), table), "N1");
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table["Mic"].size(), 1u);
  EXPECT_EQ(table["Mic"][0].count, 1u);
  // The two tones have pitch features of 25/245 and 125/245. Pitch alone puts them about 0.57
  // apart, which is enough to open a second profile.
  EXPECT_EQ(label_speaker(voice(200.0), table), "N2");
  // The same samples as the first voice are at distance 0 from its profile, so the number comes
  // back and only the count grows.
  EXPECT_EQ(label_speaker(voice(100.0), table), "N1");
  EXPECT_EQ(table["Mic"][0].count, 2u);
}

}  // namespace
}  // namespace corvana::diarizer
