// One recognition's result, as the engine clients and the dispatch return it.
#pragma once

#include <cstdint>
#include <string>

namespace corvana::asr {

struct AsrResult {
  std::string text;     // recognised text, possibly empty
  std::string lang;     // "vi", "en", "ja", "ko", "zh", "it", "es" or "auto"; the Zipformer engine always says "vi"
  std::string model;    // model label of the engine that produced the text
  uint64_t stt_ms = 0;  // recognition milliseconds as the engine client measured them
  bool review = false;  // set only by transcribe, when it emptied or replaced a text of the wrong script

  friend bool operator==(const AsrResult&, const AsrResult&) = default;
};

}  // namespace corvana::asr
