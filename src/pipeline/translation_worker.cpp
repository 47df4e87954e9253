#include "pipeline/translation_worker.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_state.h"
#include "knowledge/fact_check.h"
#include "knowledge/unicode.h"
#include "nmt/translate.h"
#include "pipeline/live_rows.h"
#include "session/transcript.h"

namespace corvana::pipeline {
namespace {

namespace asio = boost::asio;

// The note of a translation that lost numbers or acronyms of its source: the missing numbers, then
// the missing acronyms, as written in the source.
std::string fact_note(const knowledge::FactCheck& check) {
  std::string note = "Cần đối chiếu số/thuật ngữ: ";
  bool first = true;
  for (const auto* list : {&check.missing_numbers, &check.missing_acronyms}) {
    for (const auto& item : *list) {
      if (!first) note += ", ";
      note += item;
      first = false;
    }
  }
  return note;
}

asio::awaitable<void> translate_row(app::AppState& state, session::SubtitleRow row) {
  auto engine = state.nmt_engine;
  if (!engine) co_return;
  if (knowledge::trim_white_space(row.raw).empty() || row.gap) co_return;
  // Translated, edited or cleared meanwhile: nothing left to do.
  if (!co_await state.transcript.awaits_translation(row.seq)) co_return;
  std::string live_target;
  {
    auto live = co_await state.live.lock();
    if (live->mode == "transcript") co_return;
    live_target = live->target_lang;
  }
  const std::string source = resolve_source_lang(row.lang, row.raw);
  std::string domain, glossary, preferred_target;
  {
    auto prefs = co_await state.preferences.read();
    domain = prefs->domain;
    glossary = prefs->custom_glossary;
    preferred_target = prefs->target_lang;
  }
  const std::string target = resolve_target_lang(live_target, preferred_target, source);

  auto translation = co_await nmt::translate_text(engine, row.raw, source, target, domain, glossary);
  if (!translation) {
    row.error = "Lỗi dịch offline: " + translation.error().text;
    row.review = true;
    (void)co_await state.transcript.fail_translation(std::move(row));
    co_return;
  }

  row.target_lang = target;
  row.translated = translation->text;
  if (source == "vi" && row.vi.empty()) row.vi = row.raw;
  if (source == "en" && row.en.empty()) row.en = row.raw;
  if (target == "vi") row.vi = translation->text;
  if (target == "en") row.en = translation->text;
  const auto check = knowledge::check_facts(row.raw, translation->text);
  if (!check.passed) {
    row.review = true;
    row.error = fact_note(check);
  }
  row.provider = "Dịch offline (" + translation->backend + ")";
  (void)co_await state.transcript.complete_translation(std::move(row));
}

}  // namespace

std::string resolve_source_lang(std::string_view lang, std::string_view raw) {
  static constexpr std::array<std::string_view, 7> kCodes = {"vi", "en", "ja", "ko", "zh", "it", "es"};
  if (std::find(kCodes.begin(), kCodes.end(), lang) != kCodes.end()) return std::string(lang);
  return language_of_text(raw);
}

std::string resolve_target_lang(std::string_view live_target, std::string_view preferred_target,
                                std::string_view source) {
  std::string_view target = live_target.empty() || live_target == "auto" ? preferred_target : live_target;
  if (target.empty() || target == "auto" || target == source) return source == "vi" ? "en" : "vi";
  return std::string(target);
}

asio::awaitable<void> run_translation_worker(std::shared_ptr<app::AppState> state,
                                             rt::ChannelReceiver<session::SubtitleRow> rows,
                                             rt::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // A stop whose change was seen by a wait that lost the race below is still pending here.
    if (stop.get()) co_return;
    auto next = co_await (rows.recv() || stop.changed());
    if (next.index() == 1) {
      // A closed stop signal can never turn true any more: nobody is left to stop the worker, so
      // it ends now rather than waking on every turn.
      if (!std::get<1>(next)) co_return;
      continue;  // a value that is still false: wait again
    }
    auto row = std::move(std::get<0>(next));
    if (!row) co_return;  // the queue is closed
    co_await translate_row(*state, std::move(*row));
  }
}

}  // namespace corvana::pipeline
