/*
 * Serves one on-demand translation from request body to JSON reply. The body is read through a
 * field table into a TranslateReq, and the preferences then fill in the domain and target language
 * it left out. The translation is compared with the source text before the reply is built. Each
 * stage that fails returns its own response at once, so later stages rely on the earlier ones
 * having passed.
 */
#include "server/translate_route.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "knowledge/fact_check.h"
#include "nmt/translate.h"
#include "runtime/json_writer.h"
#include "http/guards.h"

namespace corvana::server {
namespace {

// The order of the rows is also the order of the values when the body is an array.
const std::array<json::Field<TranslateReq>, 4> kTranslateFields = {{
    {"text", [](json::Reader& r, TranslateReq& q) { return r.read_string(q.text); }, true},
    {"src_lang", [](json::Reader& r, TranslateReq& q) { return r.read_string(q.src_lang); }, true},
    {"tgt_lang", [](json::Reader& r, TranslateReq& q) { return r.read_optional_string(q.tgt_lang); }, false, true},
    {"domain", [](json::Reader& r, TranslateReq& q) { return r.read_optional_string(q.domain); }, false, true},
}};

}  // namespace

bool read_translate_req(json::Reader& reader, TranslateReq& out) {
  return json::read_record(reader, out, "struct TranslateReq", kTranslateFields);
}

std::string choose_target_lang(const std::optional<std::string>& requested, std::string_view preferred,
                               std::string_view src_lang) {
  // A requested language equal to the source passes through; only the preference is compared with
  // it. Source "vi", request "auto" and preference "vi" fall through to "en".
  if (requested && !requested->empty() && *requested != "auto") return *requested;
  if (!preferred.empty() && preferred != "auto" && preferred != src_lang) return std::string(preferred);
  return src_lang == "vi" ? "en" : "vi";
}

boost::asio::awaitable<Response> handle_translate(std::shared_ptr<app::AppState> state, Request req) {
  TranslateReq body;
  if (auto refusal = read_json_body(req, body, read_translate_req, json::After::whitespace_only)) {
    co_return std::move(*refusal);
  }
  if (auto refusal = api_guard(req, state->session_token)) co_return std::move(*refusal);
  // This copy keeps the engine alive across the awaits below.
  std::shared_ptr<nmt::NmtEngine> engine = state->nmt_engine;
  if (!engine) co_return api_error(http::status::service_unavailable, "Offline NMT unavailable");

  std::string domain, glossary, preferred_target;
  {
    auto prefs = co_await state->preferences.read();
    // Unlike an empty target, a domain given as "" is kept and hides the preference.
    domain = body.domain ? *body.domain : prefs->domain;
    glossary = prefs->custom_glossary;
    preferred_target = prefs->target_lang;
  }
  std::string target = choose_target_lang(body.tgt_lang, preferred_target, body.src_lang);

  auto translation = co_await nmt::translate_text(engine, body.text, body.src_lang, target, std::move(domain),
                                                  std::move(glossary));
  if (!translation) co_return api_error(http::status::bad_gateway, translation.error().text);

  // The check is only reported: a failed one still answers 200.
  const knowledge::FactCheck check = knowledge::check_facts(body.text, translation->text);
  nlohmann::json reply = {
      {"translated", translation->text},
      {"target_lang", std::move(target)},
      {"model", translation->model},
      {"backend", translation->backend},
      {"ms", translation->ms},
      {"fact_check",
       {{"passed", check.passed}, {"missing_numbers", check.missing_numbers}, {"missing_acronyms", check.missing_acronyms}}},
  };
  co_return json_reply(http::status::ok, json::to_text(reply));
}

}  // namespace corvana::server
