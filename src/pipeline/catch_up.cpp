#include "pipeline/catch_up.h"

#include <optional>
#include <utility>

#include "app/app_state.h"
#include "asr/transcribe.h"
#include "knowledge/unicode.h"
#include "pipeline/counters.h"
#include "pipeline/live_rows.h"
#include "session/transcript.h"

namespace corvana::pipeline {

boost::asio::awaitable<void> run_catch_up(std::shared_ptr<app::AppState> state) {
  CatchUpTurn turn(state->catch_up_running);
  if (!turn.held()) co_return;
  for (;;) {
    // Only while the recognisers are idle; this pass's own recognition has ended by now.
    if (state->in_flight.load() != 0) co_return;
    std::optional<app::HeldClip> clip;
    {
      auto backlog = co_await state->backlog.lock();
      if (backlog->empty()) co_return;
      clip.emplace(std::move(backlog->front()));
      backlog->pop_front();
    }
    const uint64_t generation = clip->generation;
    if (state->transcript.generation() != generation) continue;

    const double seconds = clip_seconds(clip->samples.size());
    RowPlace place{clip->seq, clip->start_ms, clip->end_ms, clip->source};
    Result<asr::AsrResult> result = make_error(std::string());
    {
      InFlight running(state->in_flight);
      result = co_await asr::transcribe(std::move(clip->samples), clip->lang, clip->domain, state->asr_engines);
    }
    if (state->transcript.generation() != generation) continue;

    auto& transcript = state->transcript;
    if (!result) {
      // A recogniser that failed is not a clip without speech: say so, as a fresh segment would.
      session::Tally lost;
      lost.dropped_seconds = seconds;
      (void)co_await transcript.replace_gap(failure_gap_row(std::move(place), seconds, result.error().text),
                                            kHeldProvider, generation, lost);
    } else if (knowledge::trim_white_space(result->text).empty()) {
      (void)co_await transcript.replace_gap(no_speech_gap_row(std::move(place), seconds), kHeldProvider, generation);
    } else {
      auto row = recognised_row(std::move(place), *result, kRecoveredProvider);
      session::Tally recovered;
      recovered.recovered = true;
      if (co_await transcript.replace_gap(row, kHeldProvider, generation, recovered)) {
        // A closed queue (the worker has ended) leaves the row stored untranslated.
        (void)co_await state->translate_tx.send(std::move(row));
      }
    }
  }
}

}  // namespace corvana::pipeline
