/*
 * Checks the status built from whichever engines are loaded and an optional translator given as a
 * label and backend pair. Each case compares the whole struct, so the flags, the labels and the
 * summary line must agree with one another.
 */
#include "asr/engine_status.h"

#include <memory>

#include <gtest/gtest.h>

#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"

namespace corvana::asr {
namespace {

std::shared_ptr<WhisperEngine> whisper(const char* label, const char* backend, bool vi_only = false) {
  auto e = std::make_shared<WhisperEngine>();
  e->model_label = label;
  e->backend = backend;
  e->vi_only = vi_only;
  return e;
}

TEST(EngineStatus, NoEngineAtAll) {
  const EngineStatus s = build_engine_status(AsrEngines{}, std::nullopt);
  // A missing general engine reads "none", while the other absent engines leave an empty label and
  // a false flag. Without a translator the summary names the browser's.
  EXPECT_EQ(s, (EngineStatus{"none", "none", false, "", false, "", false, "", "",
                             "VI: none · EN/Auto: none (none) · Dịch offline: Browser Translator"}));
}

TEST(EngineStatus, Combinations) {
  struct Case {
    const char* name;
    AsrEngines engines;
    std::optional<std::pair<std::string, std::string>> nmt;
    EngineStatus want;
  };
  auto general = whisper("large-v3-turbo-q5_0", "CUDA");
  auto pho = whisper("phowhisper-small-q5_0", "CUDA", true);
  auto base = whisper("base-q5_1", "BLAS");
  // Needs no setup: the label expected below appears although nothing here sets it.
  auto zip = std::make_shared<ZipformerEngine>();
  // Engines are listed as general, zipformer, pho. The VI part takes zipformer first, then pho,
  // then the general engine: with all three it reads "Zipformer-VI CPU", without zipformer
  // "PhoWhisper", with neither "base-q5_1". EN/Auto uses the general engine alone, so it stays
  // "none (none)" when just zipformer is loaded.
  const Case cases[] = {
      {"everything", {general, zip, pho}, std::pair<std::string, std::string>{"gemma-3-1b-it-Q4_K_M", "Vulkan-GPU"},
       {"large-v3-turbo-q5_0", "CUDA", true, "zipformer-vi-30M-int8", true, "phowhisper-small-q5_0", true,
        "gemma-3-1b-it-Q4_K_M", "Vulkan-GPU",
        "VI: Zipformer-VI CPU · EN/Auto: large-v3-turbo-q5_0 (CUDA) · Dịch offline: gemma-3-1b-it-Q4_K_M (Vulkan-GPU)"}},
      {"pho without zipformer", {general, nullptr, pho}, std::nullopt,
       {"large-v3-turbo-q5_0", "CUDA", false, "", true, "phowhisper-small-q5_0", false, "", "",
        "VI: PhoWhisper · EN/Auto: large-v3-turbo-q5_0 (CUDA) · Dịch offline: Browser Translator"}},
      {"only the general engine", {base, nullptr, nullptr}, std::pair<std::string, std::string>{"m", "CPU"},
       {"base-q5_1", "BLAS", false, "", false, "", true, "m", "CPU",
        "VI: base-q5_1 · EN/Auto: base-q5_1 (BLAS) · Dịch offline: m (CPU)"}},
      {"only zipformer", {nullptr, zip, nullptr}, std::nullopt,
       {"none", "none", true, "zipformer-vi-30M-int8", false, "", false, "", "",
        "VI: Zipformer-VI CPU · EN/Auto: none (none) · Dịch offline: Browser Translator"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_engine_status(c.engines, c.nmt), c.want);
  }
}

}  // namespace
}  // namespace corvana::asr
