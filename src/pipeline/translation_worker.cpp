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
#include "session/session_store.h"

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
  {
    auto store = co_await state.session.lock();
    const auto* stored = session::peek_row(*store, row.seq);
    if (!stored || stored->status == "done") co_return;  // translated, edited or cleared meanwhile
  }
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
    bool stored = false;
    {
      auto store = co_await state.session.lock();
      // Only over the version it was made from: a row cleared, replaced or edited meanwhile stays.
      stored = session::is_untranslated_version(*store, row) && session::upsert_row(*store, session::clone_row(row), false);
    }
    if (stored) state.events_tx.send(session::row_event_text(row));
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
  auto store = co_await state.session.lock();
  // Published under the lock, so no later version of the row can be announced before this one.
  if (auto done = session::complete_translation(*store, std::move(row))) state.events_tx.send(session::row_event_text(*done));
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
