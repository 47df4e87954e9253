/*
 * Builds the live pipeline's rows and its partial event as plain values; storing and sending them
 * is left to the caller. A recognised row takes its text and timing from the recogniser's result.
 * The gap rows share one helper and differ in language, provider, message and review flag.
 */
#include "pipeline/live_rows.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "knowledge/script.h"
#include "runtime/json_writer.h"

namespace corvana::pipeline {
namespace {

// {:.1}: one digit after the point. Clip lengths are n / 16000 s, never an exact tie at the
// second decimal, so the rounding of printf is the only one possible.
std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// Fields not set here, the texts among them, keep the defaults of SubtitleRow. The place is taken
// by value so that its source label can be moved into the row.
session::SubtitleRow gap_row(RowPlace place, std::string lang, std::string_view provider, std::string error,
                             bool review) {
  session::SubtitleRow row;
  row.seq = place.seq;
  row.start_ms = place.start_ms;
  row.end_ms = place.end_ms;
  row.source = std::move(place.source);
  row.lang = std::move(lang);
  row.status = "gap";
  row.provider = std::string(provider);
  row.review = review;
  row.gap = true;
  row.error = std::move(error);
  return row;
}

}  // namespace

std::string language_of_text(std::string_view text) {
  // The script guess wins; the test for Vietnamese letters is asked only when the guess has no
  // answer.
  if (auto by_script = knowledge::guess_lang_by_script(text)) return std::string(*by_script);
  return knowledge::is_vietnamese(text) ? "vi" : "en";
}

std::string row_language(std::string_view result_lang, std::string_view text) {
  if (result_lang != "auto" && result_lang != "auto-all") return std::string(result_lang);
  return language_of_text(text);
}

session::SubtitleRow recognised_row(RowPlace place, const asr::AsrResult& result, std::string_view provider) {
  session::SubtitleRow row;
  row.seq = place.seq;
  row.start_ms = place.start_ms;
  row.end_ms = place.end_ms;
  row.source = std::move(place.source);
  row.lang = row_language(result.lang, result.text);
  row.raw = result.text;
  // For any other language, say "ja", neither field is set and the text stands in raw alone.
  if (row.lang == "vi") row.vi = result.text;
  if (row.lang == "en") row.en = result.text;
  row.status = "source";
  row.provider = std::string(provider);
  row.model = result.model;
  row.stt_ms = result.stt_ms;
  row.review = result.review;
  return row;
}

// The status "gap", the held provider and start_ms are what replace_held_row compares before it
// writes. A change to any of them here would leave the catch-up pass unable to replace the row.
session::SubtitleRow held_gap_row(RowPlace place, std::string lang, double seconds) {
  return gap_row(std::move(place), std::move(lang), kHeldProvider,
                 "Máy đang bận · Đã giữ tạm " + one_decimal(seconds) + "s audio để tự xử lý bù.", false);
}

// A clip of 40000 samples comes in as 2.5 seconds and is written as "2.5s" in the message.
session::SubtitleRow overload_gap_row(RowPlace place, double seconds) {
  return gap_row(std::move(place), "auto", kOverloadProvider,
                 "Máy xử lý chậm (" + one_decimal(seconds) +
                     "s chưa nhận diện). Có thể bật 'Tự xử lý bù khi nghẽn' trong Cài đặt.",
                 true);
}

session::SubtitleRow failure_gap_row(RowPlace place, double seconds, std::string_view failure) {
  return gap_row(std::move(place), "auto", kFailureProvider,
                 "Chưa nhận diện (" + one_decimal(seconds) + "s): " + std::string(failure), true);
}

session::SubtitleRow no_speech_gap_row(RowPlace place, double seconds) {
  return gap_row(std::move(place), "auto", kNoSpeechProvider,
                 "Đoạn giữ bù (" + one_decimal(seconds) + "s) không có lời nói rõ.", false);
}

std::string partial_event_text(const asr::AsrResult& result, std::string_view source, uint64_t start_ms,
                               uint64_t end_ms, uint64_t utterance_id) {
  // A default nlohmann object keeps its keys sorted, so the order of the assignments below does
  // not decide the order of the keys.
  nlohmann::json event = nlohmann::json::object();
  event["end_ms"] = end_ms;
  event["lang"] = result.lang;
  event["model"] = result.model;
  // This is the time the recognition took; the span of the audio is given by start_ms and end_ms.
  event["ms"] = result.stt_ms;
  event["source"] = std::string(source);
  event["start_ms"] = start_ms;
  event["text"] = result.text;
  event["type"] = "partial";
  event["utterance_id"] = utterance_id;
  return json::to_text(event);
}

}  // namespace corvana::pipeline
