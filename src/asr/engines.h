// The speech engines of the run, built once at start-up and never changed afterwards, so any task
// may read the set without a lock. Each engine handle guards its own server process.
#pragma once

#include <memory>

#include "asr/whisper_engine.h"    // struct WhisperEngine, start_whisper
#include "asr/zipformer_engine.h"  // struct ZipformerEngine, start_zipformer

namespace corvana::asr {

struct WhisperEngine;
struct ZipformerEngine;

struct AsrEngines {
  std::shared_ptr<WhisperEngine> whisper;      // general whisper engine, null when absent
  std::shared_ptr<ZipformerEngine> zipformer;  // Vietnamese Zipformer engine, null when absent
  std::shared_ptr<WhisperEngine> pho;          // PhoWhisper engine (Vietnamese only), null when absent
};

}  // namespace corvana::asr
