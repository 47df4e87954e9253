// Speaker features of a 10 s utterance on one core: the pitch search dominates, and it only looks
// at voiced frames, so two clips are timed: speech-like (syllables and short pauses) and the worst
// case where every frame is voiced.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "diarizer/voice_features.h"

namespace {

constexpr size_t k10s = 160'000;

// A voice at about 140 Hz with harmonics, gliding a little, in syllables of 200 ms with a 4 Hz
// envelope and a pause of 300 ms after every fifth syllable.
std::vector<float> speech_like() {
  std::vector<float> x(k10s);
  double phase = 0.0;
  for (size_t i = 0; i < k10s; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double hz = 140.0 + 15.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * hz / 16000.0;
    const double syllable = std::fmod(t, 1.3);
    const double env = syllable < 1.0 ? std::pow(std::sin(std::numbers::pi * std::fmod(syllable, 0.2) / 0.2), 2) : 0.0;
    x[i] = static_cast<float>(0.3 * env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
  }
  return x;
}

std::vector<float> all_voiced() {
  std::vector<float> x(k10s);
  for (size_t i = 0; i < k10s; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * (std::sin(2 * std::numbers::pi * 140 * t) + 0.5 * std::sin(2 * std::numbers::pi * 280 * t)));
  }
  return x;
}

// Thread CPU time: what the one core spent, whatever else the machine runs.
double thread_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void time_clip(const char* name, const std::vector<float>& clip) {
  constexpr int kRuns = 200;
  std::vector<double> ms;
  float sink = 0.0f;
  for (int i = 0; i < kRuns + 10; ++i) {
    const double t0 = thread_ms();
    auto f = corvana::diarizer::voice_features(clip);
    const double t1 = thread_ms();
    sink += f ? f->pitch : 0.0f;
    if (i >= 10) ms.push_back(t1 - t0);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %s: median %.3f ms, p90 %.3f ms, fastest %.3f ms (goal <= 2 ms)%s\n", name, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.front(), sink < 0 ? "!" : "");
}

}  // namespace

int main() {
  std::printf("speaker features of a 10 s utterance (thread CPU time, %d runs):\n", 200);
  time_clip("speech-like", speech_like());
  time_clip("every frame voiced", all_voiced());
  return 0;
}
