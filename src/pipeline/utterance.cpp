#include "pipeline/utterance.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "asr/transcribe.h"
#include "diarizer/diarizer.h"
#include "knowledge/script.h"
#include "knowledge/unicode.h"
#include "pipeline/catch_up.h"
#include "pipeline/counters.h"
#include "pipeline/echo.h"
#include "pipeline/live_rows.h"
#include "session/transcript.h"

namespace corvana::pipeline {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBusyLimit = 3;     // a final segment that finds more running is held or given up
constexpr uint64_t kPartialLimit = 1;  // a partial that finds more running is skipped
constexpr std::string_view kMicLabel = "Mic";
constexpr double kMinSpeakerSeconds = 0.8;

// What every handling reads when it begins.
struct Start {
  uint64_t generation = 0;
  std::string asr_lang;
  std::string domain;
  uint64_t clock_ms = 0;
};

// The entry of final_seq_by_source for a segment: utterance numbers start at 1 in every segmenter,
// so each segmenter's stream has an entry of its own and a new run or another browser tab is never
// measured against the finals of an earlier stream.
std::string stream_key(std::string_view source_label, uint64_t stream) {
  return std::string(source_label) + "#" + std::to_string(stream);
}

// Seconds of audio that no recognised row shows.
session::Tally dropped(double seconds) {
  session::Tally t;
  t.dropped_seconds = seconds;
  return t;
}

asio::awaitable<void> handle_partial(app::AppState& state, std::string source, SpeechSegment seg, Start start) {
  if (state.in_flight.load() > kPartialLimit) co_return;
  // Asked again when the recogniser is free for it: by then a newer partial or the final clip of the
  // utterance may have been cut, and this text would be out of date before anyone saw it.
  asr::Interim interim;
  interim.still_wanted = [cuts = &state.segment_cuts, stream = seg.stream, cut = seg.cut] {
    return cuts->is_newest(stream, cut);
  };
  auto result = co_await asr::transcribe(std::move(seg.samples), start.asr_lang, start.domain, state.asr_engines,
                                         std::move(interim));
  if (!result) co_return;
  if (state.transcript.generation() != start.generation) co_return;
  {
    auto finals = co_await state.final_seq_by_source.lock();
    auto it = finals->find(stream_key(source, seg.stream));
    if (it != finals->end() && seg.seq <= it->second) co_return;  // its final segment was taken
  }
  if (knowledge::trim_white_space(result->text).empty()) co_return;
  const uint64_t start_ms = start.clock_ms > seg.duration_ms ? start.clock_ms - seg.duration_ms : 0;
  state.events_tx.send(partial_event_text(*result, source, start_ms, start.clock_ms, seg.seq));
}

// More than kBusyLimit recognitions run: hold the clip for the catch-up pass when the user allows it
// and there is room, else give it up; a gap row says which.
asio::awaitable<void> handle_busy(app::AppState& state, RowPlace place, SpeechSegment seg, const Start& start) {
  bool keep = false;
  {
    auto prefs = co_await state.preferences.read();
    keep = prefs->save_audio_recovery;
  }
  const double seconds = clip_seconds(seg.samples.size());
  auto seq = co_await state.transcript.draw_seq();
  if (!seq) {
    // No row number left: the audio is lost, but no row is written over another one.
    co_await state.transcript.count(start.generation, dropped(seconds));
    co_return;
  }
  place.seq = *seq;
  if (keep) {
    // The room is checked, the gap row stored and the clip queued in one hold of the queue: other
    // handlings cannot fill it in between, and a catch-up pass that takes the clip finds the row it
    // is to replace (so the gap row can never be stored over its result afterwards).
    auto backlog = co_await state.backlog.lock();
    if (backlog->size() < app::kMaxHeldClips) {
      (void)co_await state.transcript.store(held_gap_row(place, start.asr_lang, seconds), start.generation);
      backlog->push_back(app::HeldClip{place.source, start.asr_lang, start.domain, std::move(seg.samples),
                                       start.generation, place.seq, place.start_ms, place.end_ms});
      co_return;
    }
  }
  (void)co_await state.transcript.store(overload_gap_row(std::move(place), seconds), start.generation,
                                        dropped(seconds));
}

// Whether another source just said the same; records the text when not.
asio::awaitable<bool> heard_elsewhere(app::AppState& state, std::string_view source, std::string_view text) {
  std::string key = knowledge::comparison_key(text);
  if (key.size() < kEchoKeyMinBytes) co_return false;
  auto recent = co_await state.recent_texts.lock();
  co_return is_echo(*recent, source, std::move(key), Clock::now());
}

asio::awaitable<void> handle_final(std::shared_ptr<app::AppState> state, std::string source, SpeechSegment seg,
                                   Start start) {
  RowPlace place;
  place.end_ms = start.clock_ms;
  place.start_ms = start.clock_ms > seg.duration_ms ? start.clock_ms - seg.duration_ms : 0;
  place.source = source;
  {
    // For held and given-up segments too: late partials of this utterance must stay unpublished.
    auto finals = co_await state->final_seq_by_source.lock();
    auto& highest = (*finals)[stream_key(source, seg.stream)];
    highest = std::max(highest, seg.seq);
  }
  if (state->in_flight.load() > kBusyLimit) {
    co_await handle_busy(*state, std::move(place), std::move(seg), start);
    co_return;
  }

  const double seconds = clip_seconds(seg.samples.size());
  auto seq = co_await state->transcript.draw_seq();
  if (!seq) {
    // No row number left: the audio is lost, but no row is written over another one.
    co_await state->transcript.count(start.generation, dropped(seconds));
    co_return;
  }
  place.seq = *seq;
  const bool label = source == kMicLabel && seconds >= kMinSpeakerSeconds;
  Result<asr::AsrResult> result = make_error(std::string());
  {
    // The samples are still needed afterwards only for the speaker label. (Made before the
    // co_await: GCC 12 mishandles a conditional temporary inside a co_await expression.)
    std::vector<float> clip;
    if (label) {
      clip = seg.samples;
    } else {
      clip = std::move(seg.samples);
    }
    InFlight running(state->in_flight);
    result = co_await asr::transcribe(std::move(clip), start.asr_lang, start.domain, state->asr_engines);
  }
  if (state->transcript.generation() != start.generation) co_return;

  if (!result) {
    (void)co_await state->transcript.store(failure_gap_row(std::move(place), seconds, result.error().text),
                                           start.generation, dropped(seconds));
    co_await run_catch_up(state);
    co_return;
  }
  bool keep = !knowledge::trim_white_space(result->text).empty();
  if (keep) keep = !co_await heard_elsewhere(*state, source, result->text);
  if (keep) {
    if (label) {
      auto profiles = co_await state->speaker_profiles.lock();
      if (auto speaker = diarizer::label_speaker(seg.samples, *profiles)) place.source = source + " · " + *speaker;
    }
    auto row = recognised_row(std::move(place), *result, kRecognisedProvider);
    session::Tally recognised;
    recognised.recognised = session::Tally::Recognition{result->stt_ms, seconds};
    if (co_await state->transcript.store(row, start.generation, recognised)) {
      // Waits while the queue is full; a closed queue (the worker has ended) leaves the row untranslated.
      (void)co_await state->translate_tx.send(std::move(row));
    }
  }
  co_await run_catch_up(state);
}

}  // namespace

std::string choose_asr_language(std::string_view language, std::string_view source_label) {
  static constexpr std::array<std::string_view, 8> kKept = {"vi", "en", "ja", "ko", "zh", "it", "es", "auto-all"};
  if (std::find(kKept.begin(), kKept.end(), language) != kKept.end()) return std::string(language);
  const bool mic = source_label == kMicLabel;
  if (language == "vi-en") return mic ? "vi" : "en";
  if (language == "en-vi") return mic ? "en" : "vi";
  return "auto";
}

asio::awaitable<void> handle_utterance(std::shared_ptr<app::AppState> state, std::string source_label,
                                       SpeechSegment segment) {
  // Before anything waits: partials of this stream already queued for a recogniser learn of it at once.
  state->segment_cuts.note(segment.stream, segment.cut);
  Start start;
  start.generation = state->transcript.generation();
  std::string language;
  {
    auto live = co_await state->live.lock();
    language = live->language;
    start.clock_ms = app::session_clock_ms(*live, Clock::now());
  }
  {
    auto prefs = co_await state->preferences.read();
    start.domain = prefs->domain;
  }
  start.asr_lang = choose_asr_language(language, source_label);
  if (segment.kind == SegmentKind::Partial) {
    co_await handle_partial(*state, std::move(source_label), std::move(segment), std::move(start));
  } else {
    co_await handle_final(std::move(state), std::move(source_label), std::move(segment), std::move(start));
  }
}

}  // namespace corvana::pipeline
