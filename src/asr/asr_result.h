// One recognition's result, as the engine clients and the dispatch return it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvana::asr {

struct AsrResult {
  std::string text;     // recognised text, possibly empty
  std::string lang;     // "vi", "en", "ja", "ko", "zh", "it", "es" or "auto"; the Zipformer engine always says "vi"
  std::string model;    // model label of the engine that produced the text
  uint64_t stt_ms = 0;  // recognition milliseconds as the engine client measured them
  bool review = false;  // set only by transcribe, when it emptied or replaced a text of the wrong script

  friend bool operator==(const AsrResult&, const AsrResult&) = default;
};

// Marks the recognition of a partial clip: interim text of an utterance still going on, which only
// matters while it is the newest text of its utterance. It gives way to final and held clips at the
// whisper gate, is dropped there once `still_wanted` says no, is never retried, and asks for no
// second opinion. `still_wanted` (when set) is asked under the gate's lock: quick, no waiting.
struct Interim {
  std::function<bool()> still_wanted;
};

// The error text of a partial recognition dropped at the gate; it never reaches the user.
inline constexpr std::string_view kInterimOutOfDate = "interim clip out of date";

}  // namespace corvana::asr
