#include "pipeline/counters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/segmenter.h"

namespace corvana::pipeline {
namespace {

constexpr double kRtfFloorSeconds = 0.2;
constexpr double kRtfNewWeight = 0.2;
constexpr double kRtfOldWeight = 0.8;

void bump(uint64_t& n) {
  if (n < std::numeric_limits<uint64_t>::max()) ++n;
}

}  // namespace

double clip_seconds(std::size_t samples) { return static_cast<double>(samples) / static_cast<double>(kSampleRate); }

void count_dropped(app::LiveState& live, double seconds) {
  const double sum = live.dropped_seconds + seconds;
  live.dropped_seconds = std::isfinite(sum) ? sum : std::numeric_limits<double>::max();
}

void count_recognised(app::LiveState& live, uint64_t stt_ms, double seconds) {
  bump(live.clips_processed);
  const double rtf = static_cast<double>(stt_ms) / 1000.0 / std::max(seconds, kRtfFloorSeconds);
  live.avg_rtf = live.avg_rtf == 0.0 ? rtf : kRtfOldWeight * live.avg_rtf + kRtfNewWeight * rtf;
}

void count_recovered(app::LiveState& live) { bump(live.recovered_clips); }

}  // namespace corvana::pipeline
