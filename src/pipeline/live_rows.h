// The rows and events that the live pipeline writes: recognised rows, the gap rows that stand for
// audio not (yet) recognised, and the partial event. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/asr_result.h"
#include "session/subtitle_row.h"

namespace corvana::pipeline {

// Providers of the rows written here; the held one also marks the row a catch-up pass may replace.
inline constexpr std::string_view kRecognisedProvider = "Local ASR";
inline constexpr std::string_view kHeldProvider = "Đang chờ xử lý bù";
inline constexpr std::string_view kOverloadProvider = "Quá tải";
inline constexpr std::string_view kFailureProvider = "System";
inline constexpr std::string_view kRecoveredProvider = "Đã xử lý bù";
inline constexpr std::string_view kNoSpeechProvider = "Không có lời";

// Where a row sits: its seq, times on the session clock and source label.
struct RowPlace {
  uint64_t seq = 0;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::string source;
};

// The language a text's script points to, else "vi" for text with Vietnamese letters and "en" for
// any other.
[[nodiscard]] std::string language_of_text(std::string_view text);

// The language of a recognised row: the result's language unless it is "auto" or "auto-all"; for
// those language_of_text. Every other value, the empty one included, stays.
[[nodiscard]] std::string row_language(std::string_view result_lang, std::string_view text);

// A recognised row ("source", provider "Local ASR" or, for a held clip, "Đã xử lý bù"): the text as
// returned, in `vi` or `en` too when the row language is one of those.
[[nodiscard]] session::SubtitleRow recognised_row(RowPlace place, const asr::AsrResult& result,
                                                  std::string_view provider);

// Gap rows (status "gap"; raw, vi, en, translation and model empty; stt_ms 0). `seconds` is the
// clip's length, written with one decimal.
// A clip held for the catch-up pass: lang the recognition language, not for review.
[[nodiscard]] session::SubtitleRow held_gap_row(RowPlace place, std::string lang, double seconds);
// A clip given up because the recognisers were busy: for review.
[[nodiscard]] session::SubtitleRow overload_gap_row(RowPlace place, double seconds);
// A clip whose recognition failed with `failure`: for review.
[[nodiscard]] session::SubtitleRow failure_gap_row(RowPlace place, double seconds, std::string_view failure);
// A held clip in which the catch-up pass found no speech.
[[nodiscard]] session::SubtitleRow no_speech_gap_row(RowPlace place, double seconds);

// The live "partial" event of an utterance still going on (keys in byte order).
[[nodiscard]] std::string partial_event_text(const asr::AsrResult& result, std::string_view source,
                                             uint64_t start_ms, uint64_t end_ms, uint64_t utterance_id);

}  // namespace corvana::pipeline
