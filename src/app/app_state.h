// The one shared application state, built once at start-up and held by every handler and task
// through a shared pointer. Members 1-8 never change after start-up and are read without a lock;
// every other member changes only under its own lock or atomic operation (the transcript keeps its
// own). Each operation takes the locks it needs one at a time; the only nestings are the ready route's
// `live`, then `backlog`, then the transcript's, the start route's `live`, then the transcript's, and
// the busy path's `backlog`, then the transcript's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/live_state.h"
#include "app/segment_cuts.h"
#include "asr/engines.h"
#include "config/hardware.h"
#include "config/preferences.h"
#include "nmt/nmt_engine.h"
#include "platform/audio_capture.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rwlock.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "session/session_store.h"
#include "session/transcript.h"
#include "session/subtitle_row.h"

namespace corvana::app {

inline constexpr std::string_view kAppVersion = "3.2.0";
inline constexpr size_t kEventBusCapacity = 512;
inline constexpr size_t kTranslationQueueCapacity = 256;
inline constexpr size_t kMaxHeldClips = 24;

using QuitSender = rt::OneshotSender<std::monostate>;

struct AppState {
  std::string session_token;                                // 48 lowercase hex characters
  std::filesystem::path home_dir;                           // the data folder
  config::HardwareInfo hardware;
  std::shared_ptr<const asr::AsrEngines> asr_engines;       // never null
  rt::ChannelSender<session::SubtitleRow> translate_tx;     // the translation queue
  rt::BroadcastSender<std::string> events_tx;               // the event bus of UiEvent texts
  std::shared_ptr<nmt::NmtEngine> nmt_engine;               // null when absent
  // The sound system that capture threads and the device list use; tests may replace it before serving.
  std::shared_ptr<platform::AudioBackend> audio = platform::make_system_audio_backend();

  rt::RwLock<config::UserPreferences> preferences;
  session::Transcript transcript;                           // rows, journal, generation, statistics
  rt::Mutex<LiveState> live;
  std::atomic<uint64_t> in_flight{0};
  rt::Mutex<std::deque<HeldClip>> backlog;                  // at most kMaxHeldClips, oldest first
  rt::Mutex<std::deque<RecentText>> recent_texts;
  rt::Mutex<std::map<std::string, uint64_t>> final_seq_by_source;  // keyed per segmenter stream
  std::atomic<uint64_t> next_stream{1};                     // numbers each new segmenter (draw_stream_id)
  SegmentCuts segment_cuts;                                 // the newest segment of each segmenter
  rt::Mutex<diarizer::SpeakerTable> speaker_profiles;
  rt::Mutex<std::optional<QuitSender>> quit_tx;             // taken and fired by the quit route
  std::atomic<bool> catch_up_running{false};

  AppState(std::string token, std::filesystem::path home, config::HardwareInfo hw,
           std::shared_ptr<const asr::AsrEngines> asr, rt::ChannelSender<session::SubtitleRow> translate,
           rt::BroadcastSender<std::string> events, std::shared_ptr<nmt::NmtEngine> nmt,
           config::UserPreferences prefs, session::SessionStore store, LiveState live_defaults, QuitSender quit);
};

// A fresh number for a new segmenter's stream; never 0.
inline uint64_t draw_stream_id(AppState& state) { return state.next_stream.fetch_add(1, std::memory_order_relaxed); }

// 24 random bytes as 48 lowercase hexadecimal characters.
std::string new_session_token();

// The live-state defaults at start-up, the clock continuing after the last restored row.
LiveState live_state_defaults(uint64_t restored_elapsed_ms);

}  // namespace corvana::app
