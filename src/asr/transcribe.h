// Recognition of one clip for the live pipeline: picks the engine that suits the requested
// language, checks a whisper text against the script of that language, may ask the Zipformer
// engine for a second opinion, and cleans the text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "asr/asr_result.h"
#include "asr/engines.h"
#include "runtime/result.h"

namespace corvana::asr {

// Recognises one clip of 16 kHz mono samples.
//   lang: "vi", "en", "ja", "ko", "zh", "it", "es", "auto" or "auto-all" (compared exactly).
//   domain: the meeting domain, which picks the whisper prompt.
//   interim: set for a partial clip (see Interim): no extra Zipformer call (second opinion,
//     script fallback), and on the whisper engines the partial's place at the gate.
// Engine choice: "vi" goes to the Zipformer engine, else PhoWhisper, else the general whisper
// engine; any other language to the general whisper engine, else the Zipformer engine (whose
// result says "vi"). A general whisper text for a language other than "vi" whose script does not
// fit the requested language is emptied with review set, or, for "auto" with reruns allowed and a
// Zipformer engine present, replaced by the Zipformer result (review set). For "auto", a whisper
// text detected as "vi" without technical terms is replaced by a non-empty Zipformer text.
// Errors: "No ASR engine available", or the failing engine call's text unchanged (a failed second
// opinion is dropped and the whisper result stands), kInterimOutOfDate among them.
// Runs on the caller's executor, takes no lock of its own, prints nothing; any number of calls may
// run at once (whisper requests queue on the engines' shared gate).
[[nodiscard]] boost::asio::awaitable<Result<AsrResult>> transcribe(std::vector<float> samples, std::string lang,
                                                                   std::string domain,
                                                                   std::shared_ptr<const AsrEngines> engines,
                                                                   std::optional<Interim> interim = std::nullopt);

}  // namespace corvana::asr
