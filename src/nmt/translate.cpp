/*
 * Translates one text with up to three sequential chat requests. The first reply is replaced by an
 * echo retry if it repeats a long enough source, then whichever reply is current is checked for
 * missing numbers and acronyms, which may lead to a fact retry. A last check rejects empty text or
 * the wrong script. The user prompt and token limit stay the same throughout; the system prompt
 * and temperature change.
 */
#include "nmt/translate.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "knowledge/fact_check.h"
#include "knowledge/script.h"
#include "nmt/nmt_chat.h"
#include "nmt/prompts.h"

namespace corvana::nmt {

namespace asio = boost::asio;
namespace kn = corvana::knowledge;

namespace {

constexpr float kFirstTemperature = 0.0f;
constexpr float kEchoRetryTemperature = 0.2f;
constexpr float kFactRetryTemperature = 0.15f;
// A source needs this many content words before a reply equal to it counts as an echo: short
// texts of names and acronyms legitimately come back unchanged.
constexpr std::size_t kEchoMinContentWords = 4;

std::string missing_tokens(const kn::FactCheck& check) {
  std::string out;
  auto add = [&](const std::string& t) {
    if (!out.empty()) out += ", ";
    out += t;
  };
  for (const auto& n : check.missing_numbers) add(n);
  for (const auto& a : check.missing_acronyms) add(a);
  return out;
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across each co_await;
// references could dangle while a request is pending.
asio::awaitable<Result<Translation>> translate_text(std::shared_ptr<NmtEngine> engine, std::string text,
                                                    std::string source_lang, std::string target_lang,
                                                    std::string domain, std::string custom_glossary) {
  const std::string_view source_name = language_name(source_lang);
  const std::string_view target_name = language_name(target_lang);
  const std::string system = interpreter_system_prompt(source_name, target_name, build_glossary(domain, custom_glossary));
  const std::string user = interpreter_user_prompt(source_name, text);
  const std::uint32_t max_tokens = reply_max_tokens(text);

  const auto started = std::chrono::steady_clock::now();
  auto first = co_await nmt_chat(engine, system, user, text, kFirstTemperature, max_tokens);
  if (!first) co_return first.error();
  std::string current = std::move(*first);

  if (content_word_count(text) >= kEchoMinContentWords && kn::comparison_key(current) == kn::comparison_key(text)) {
    auto retry = co_await nmt_chat(engine, echo_retry_prompt(target_name, source_name), user, text,
                                   kEchoRetryTemperature, max_tokens);
    // A failed or empty retry is ignored and the earlier reply stays, so only the first request's
    // error reaches the caller.
    if (retry && !retry->empty()) current = std::move(*retry);
  }

  if (auto check = kn::check_facts(text, current); !check.passed) {
    auto retry = co_await nmt_chat(engine, fact_retry_prompt(source_name, target_name, missing_tokens(check)), user,
                                   text, kFactRetryTemperature, max_tokens);
    // The retry must fit the target script and pass the full fact check. Otherwise the earlier
    // reply is kept, and it can still be returned with facts missing.
    if (retry && !retry->empty() && kn::script_fits_language(*retry, target_lang) && kn::check_facts(text, *retry).passed)
      current = std::move(*retry);
  }

  if (current.empty() || !kn::script_fits_language(current, target_lang))
    co_return make_error("nmt produced empty or invalid-script output");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  co_return Translation{std::move(current), engine->model_name, engine->backend, static_cast<std::uint64_t>(ms.count())};
}

}  // namespace corvana::nmt
