/*
 * Tests three functions of the audio check: the clamped duration, the level of a chunk of samples,
 * and the message chosen from the microphone and loopback peaks. They are called on plain values,
 * with no device and no shared state.
 */
#include "pipeline/audio_check.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvana::pipeline {
namespace {

constexpr std::string_view kMicGood = "Đã nhận tốt tín hiệu Microphone.";
constexpr std::string_view kMicQuiet = "Thiết bị Mic đã mở thành công (hiện đang yên lặng — hãy nói thử gần mic).";
constexpr std::string_view kCallGood = "Đã nhận tốt tín hiệu âm thanh cuộc họp WASAPI.";
constexpr std::string_view kCallQuiet = "Kết nối WASAPI Loopback sẵn sàng (hiện chưa có tiếng phát ra từ Teams/Zoom).";

TEST(AudioCheck, DurationDefaultsAndClamps) {
  // Zero is a given value and rises to 400; 1600 is for no value at all. UINT64_MAX has to be
  // clamped while unsigned: as an int64_t it would be -1 and end at 400.
  const std::pair<std::optional<uint64_t>, int64_t> cases[] = {
      {std::nullopt, 1600}, {0, 400}, {399, 400}, {400, 400}, {2500, 2500}, {4000, 4000}, {4001, 4000},
      {100000, 4000}, {UINT64_MAX, 4000}};
  for (const auto& [given, want] : cases) EXPECT_EQ(check_duration(given).count(), want);
}

TEST(AudioCheck, ChunkLevelIsTheRootMeanSquare) {
  // An empty chunk needs its own answer, since 0 / 0 would give NaN.
  EXPECT_EQ(chunk_level({}), 0.0f);
  EXPECT_EQ(chunk_level(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 0.5f);
  // (9 + 16) / 2 = 12.5: samples beyond 1 are not clipped.
  EXPECT_EQ(chunk_level(std::vector<float>{3.0f, 4.0f}), std::sqrt(12.5f));
  EXPECT_TRUE(std::isnan(chunk_level(std::vector<float>{std::numeric_limits<float>::quiet_NaN()})));
}

TEST(AudioCheck, VerdictThresholdsAreInclusive) {
  const float mic = 0.005f;
  const float partner = 0.004f;
  // The nearest float below the limit, so a pass at the limit and a miss here prove >= rather than
  // >.
  const float below_mic = std::nextafter(mic, 0.0f);
  const float below_partner = std::nextafter(partner, 0.0f);
  struct Case {
    const char* source;
    float mic_peak, partner_peak;
    std::string_view want;
  };
  // For systemmix either peak reaching its own limit is enough.
  const Case cases[] = {
      {"mic", mic, 0.0f, kMicGood},
      {"mic", below_mic, 1.0f, kMicQuiet},  // the loopback does not count for the microphone
      {"system", 0.0f, partner, kCallGood},
      {"system", 0.0f, below_partner, kCallQuiet},
      {"systemmix", mic, 0.0f, kCallGood},
      {"systemmix", below_mic, below_partner, kCallQuiet},
      {"systemmix", 0.0f, partner, kCallGood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.mic_peak) + " " + std::to_string(c.partner_peak));
    EXPECT_EQ(audio_check_verdict(c.source, c.mic_peak, c.partner_peak), c.want);
  }
}

}  // namespace
}  // namespace corvana::pipeline
