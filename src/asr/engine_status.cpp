/*
 * Describes the loaded engines and the translator for display. An engine counts as ready when its
 * pointer is set, and translation when its pair of model and backend is present. The summary is
 * built last because it reuses the whisper and translation fields filled in before it.
 */
#include "asr/engine_status.h"

#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"

namespace corvana::asr {

EngineStatus build_engine_status(const AsrEngines& engines,
                                 const std::optional<std::pair<std::string, std::string>>& translation) {
  EngineStatus s;
  // A missing whisper engine reads "none", whereas the other missing models are left as empty
  // strings.
  s.whisper_model = engines.whisper ? engines.whisper->model_label : "none";
  s.whisper_backend = engines.whisper ? engines.whisper->backend : "none";
  s.zipformer_ready = engines.zipformer != nullptr;
  s.zipformer_model = engines.zipformer ? std::string(kZipformerModelLabel) : std::string();
  s.pho_ready = engines.pho != nullptr;
  s.pho_model = engines.pho ? engines.pho->model_label : std::string();
  s.nmt_ready = translation.has_value();
  if (translation) {
    s.nmt_model = translation->first;
    s.nmt_backend = translation->second;
  }
  // The same order in which transcribe picks an engine for Vietnamese.
  const std::string vi = engines.zipformer ? "Zipformer-VI CPU" : engines.pho ? "PhoWhisper" : s.whisper_model;
  const std::string nmt = translation ? s.nmt_model + " (" + s.nmt_backend + ")" : "Browser Translator";
  // With no engine and no translation this reads "VI: none · EN/Auto: none (none) · Dịch offline:
  // Browser Translator".
  s.status_summary =
      "VI: " + vi + " · EN/Auto: " + s.whisper_model + " (" + s.whisper_backend + ") · Dịch offline: " + nmt;
  return s;
}

}  // namespace corvana::asr
