/*
 * Sends one clip to an engine and decides whether its text stands, is replaced or is emptied. The
 * branches share one local result: it holds an error until an engine call overwrites it, and a
 * branch that cannot fill it returns early. Text cleaning therefore runs once, at the end, on a
 * successful result from whichever engine was used last.
 */
#include "asr/transcribe.h"

#include "asr/cleanup.h"
#include "asr/whisper_client.h"
#include "asr/whisper_engine.h"
#include "asr/zipformer_client.h"
#include "asr/zipformer_engine.h"
#include "knowledge/script.h"
#include "asr/wav.h"

namespace corvana::asr {

namespace asio = boost::asio;

asio::awaitable<Result<AsrResult>> transcribe(std::vector<float> samples, std::string lang, std::string domain,
                                              std::shared_ptr<const AsrEngines> engines, std::optional<Interim> interim) {
  const auto none = [] { return make_error("No ASR engine available"); };
  if (!engines) co_return none();

  Result<AsrResult> result = none();
  if (lang == "vi") {
    if (engines->zipformer) {
      result = co_await zipformer_transcribe(samples, engines->zipformer);
    } else if (engines->pho) {
      result = co_await whisper_transcribe(encode_wav(samples), engines->pho, "vi", domain, std::move(interim));
    } else if (engines->whisper) {
      result = co_await whisper_transcribe(encode_wav(samples), engines->whisper, "vi", domain, std::move(interim));
    } else {
      co_return none();
    }
    if (!result) co_return result.error();
  } else if (engines->whisper) {
    // The comparison is exact: "auto-all" also asks whisper to detect the language, but it never
    // gets a Zipformer rerun.
    const bool may_rerun = lang == "auto" && !interim && engines->zipformer;
    result = co_await whisper_transcribe(encode_wav(samples), engines->whisper, lang, domain, std::move(interim));
    if (!result) co_return result.error();
    // The text is judged against the requested language, not against the one whisper reports.
    if (knowledge::script_fits_language(result->text, lang)) {
      if (may_rerun && result->lang == "vi" && !has_technical_term(result->text)) {
        // Second opinion: the Vietnamese engine is better at plain Vietnamese speech.
        auto second = co_await zipformer_transcribe(samples, engines->zipformer);
        if (second && !second->text.empty()) result = std::move(*second);
      }
    } else if (may_rerun) {
      auto fallback = co_await zipformer_transcribe(samples, engines->zipformer);
      if (!fallback) co_return fallback.error();
      result = std::move(*fallback);
      // Set after the move, which replaces the whole result and any flag set on it before.
      result->review = true;
    } else {
      // This stays a success with empty text, not an error, and keeps the language and model
      // whisper gave.
      result->text.clear();
      result->review = true;
    }
  } else if (engines->zipformer) {
    result = co_await zipformer_transcribe(samples, engines->zipformer);
    if (!result) co_return result.error();
  } else {
    co_return none();
  }

  clean_asr_text(*result);
  co_return result;
}

}  // namespace corvana::asr
