// Records of the live pipeline that the shared application state holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarizer/diarizer.h"

namespace corvana::app {

// The current run's settings and clock (AppState::live); its counters are the transcript's.
struct LiveState {
  std::string source = "mic";
  std::string language = "vi";
  std::string target_lang = "auto";
  std::string domain = "design";
  std::string mode = "local";
  std::optional<std::chrono::steady_clock::time_point> started_at;  // set while a run is in progress
  uint64_t elapsed_ms = 0;  // session clock accumulated over the runs that have ended
  std::shared_ptr<std::atomic<bool>> capture_stop;  // the current run's stop flag
  bool running = false;
};

// The session clock: elapsed_ms plus the whole milliseconds of the run in progress, saturating.
uint64_t session_clock_ms(const LiveState& live, std::chrono::steady_clock::time_point now);

// A final segment held while the recognisers are busy.
struct HeldClip {
  std::string source;  // "Mic", "Đối tác" or "Tab"
  std::string lang;
  std::string domain;
  std::vector<float> samples;  // 16 kHz mono
  uint64_t generation = 0;
  uint64_t seq = 0;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
};

// A recently accepted text, kept for the echo check between sources.
struct RecentText {
  std::string source;
  std::chrono::steady_clock::time_point seen_at;
  std::string key;  // comparison key
};

// One voice profile of the microphone's speaker labelling.
using SpeakerProfile = diarizer::SpeakerProfile;

}  // namespace corvana::app
