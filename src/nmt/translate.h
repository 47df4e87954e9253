// The interpreter: one recognised text into the target language through the translation engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nmt/nmt_engine.h"
#include "runtime/result.h"

namespace corvana::nmt {

struct Translation {
  std::string text;       // the accepted, cleaned reply
  std::string model;      // the engine's model_name
  std::string backend;    // the engine's label ("Vulkan-GPU" or "CPU")
  std::uint64_t ms = 0;   // whole milliseconds over every engine request of the call
};

// Translates `text` from `source_lang` to `target_lang` (language codes) with the glossary of
// `domain` plus the user's `custom_glossary`. Makes one to three chat requests: the first, an echo
// retry when the reply only repeats a source of at least four content words, and a fact retry when
// numbers or known acronyms of the source are missing. Errors: the first request's error text,
// unchanged, or "nmt produced empty or invalid-script output". Keeps no state; any number of calls
// may run at once on one engine.
[[nodiscard]] boost::asio::awaitable<Result<Translation>> translate_text(std::shared_ptr<NmtEngine> engine, std::string text,
                                                                         std::string source_lang, std::string target_lang,
                                                                         std::string domain, std::string custom_glossary);

}  // namespace corvana::nmt
