// The summary of the recognition and translation engines the run has: printed once at start-up as
// the topology line and returned by the status route under "engines".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "asr/engines.h"

namespace corvana::asr {

// Fields in declared order; the names are the JSON keys.
struct EngineStatus {
  std::string whisper_model;   // the general whisper engine's model label, "none" without one
  std::string whisper_backend; // its backend label, "none" without one
  bool zipformer_ready = false;
  std::string zipformer_model; // "zipformer-vi-30M-int8" when the Zipformer engine is present, else empty
  bool pho_ready = false;
  std::string pho_model;       // the PhoWhisper engine's model label, else empty
  bool nmt_ready = false;
  std::string nmt_model;       // the translation engine's model name, else empty
  std::string nmt_backend;     // its backend label, else empty
  std::string status_summary;  // "VI: {} · EN/Auto: {} ({}) · Dịch offline: {}"

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// Builds the summary from the engine set and, when a translation engine runs, its (model name,
// backend label). Reads only fixed fields: no lock, no I/O; any thread may call it at any time.
[[nodiscard]] EngineStatus build_engine_status(const AsrEngines& engines,
                                               const std::optional<std::pair<std::string, std::string>>& translation);

}  // namespace corvana::asr
