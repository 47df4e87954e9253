// The speech engines of the run, built once at start-up and never changed afterwards.
#pragma once

#include <memory>

namespace corvana::asr {

struct WhisperEngine;
struct ZipformerEngine;

struct AsrEngines {
  std::shared_ptr<WhisperEngine> whisper;      // general whisper engine, null when absent
  std::shared_ptr<ZipformerEngine> zipformer;  // Vietnamese Zipformer engine, null when absent
  std::shared_ptr<WhisperEngine> pho;          // PhoWhisper engine (Vietnamese only), null when absent
};

}  // namespace corvana::asr
