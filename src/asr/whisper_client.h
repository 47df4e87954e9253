// Recognition of one clip on a whisper-server engine through its multipart /inference endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "asr/asr_result.h"
#include "runtime/result.h"

namespace corvana::asr {

struct WhisperEngine;

// Recognises one WAV clip (encode_wav) on `engine`. Holds the engine's shared inference gate from
// the start to the end of the call, so whisper requests of every engine run one at a time; a final
// clip waits its turn behind other final clips only, while a partial one (`interim` set) waits
// behind everything and is dropped there with kInterimOutOfDate (see Interim). The language sent is
// "vi" on a vi_only engine, "auto" for "auto-all", else `lang`; `domain` picks the prompt
// (domain_prompt). A request that is not answered, or answered with a status outside 2xx, asks the
// engine to replace the process it went to unless that process still answers its health check,
// and a final clip is then sent once more; a partial clip is not.
// Errors: the engine start's own text (liveness check or restart), unchanged; "whisper infer: {}"
// (the last request not answered), "whisper HTTP {code} {reason}" (the last request refused),
// "whisper json: {}" (a 2xx body unreadable or not a WhisperResp; never retried); kInterimOutOfDate.
// stt_ms runs from the first liveness check's end to the mapped reply. Prints nothing.
[[nodiscard]] boost::asio::awaitable<Result<AsrResult>> whisper_transcribe(std::vector<uint8_t> wav,
                                                                           std::shared_ptr<WhisperEngine> engine,
                                                                           std::string lang, std::string domain,
                                                                           std::optional<Interim> interim = std::nullopt);

// The prompt for a meeting domain: "design", "contracts", "finance" or "construction" exactly, else
// the general prompt.
[[nodiscard]] std::string_view domain_prompt(std::string_view domain);

// A whisper language code or English language name mapped to "vi", "en", "ja", "ko", "zh", "it",
// "es", or "auto" for anything else (after trimming and lower-casing).
[[nodiscard]] std::string normalize_whisper_lang(std::string_view language);

// The multipart/form-data body of one /inference request and its Content-Type header value.
struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
[[nodiscard]] MultipartBody whisper_inference_form(const std::vector<uint8_t>& wav, std::string_view language,
                                                   std::string_view prompt);

// The two members read from a 2xx reply body; a missing member and null are the same.
struct WhisperResp {
  std::optional<std::string> text;
  std::optional<std::string> language;
};
// Parses a reply body: one object, `text` and `language` strings or null, other members skipped,
// only white space after it. The error is the JSON reader's description.
[[nodiscard]] Result<WhisperResp> parse_whisper_reply(std::string_view body);

}  // namespace corvana::asr
