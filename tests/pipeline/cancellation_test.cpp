// A handling dropped at any of its waits (as at shutdown) must leave nothing taken: no lock, no
// whisper permit, no recognition counted in flight, no catch-up pass marked running.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "pipeline/catch_up.h"
#include "pipeline/utterance.h"
#include "pipeline_fixture.h"
#include "runtime/task.h"

namespace corvana::pipeline {
namespace {

using namespace testing;

constexpr size_t k1s = 16'000;

class Cancellation : public PipelineTest {
 protected:
  void SetUp() override {
    use_whisper(whisper_reply("Hello team, the drawings are ready", "english"));
    set_language("en");
  }

  // A fresh session with one held clip and its gap row, so a handling also runs a catch-up pass.
  void reset(bool recovery) {
    clear_session();
    store_rows({stored_gap_row(50)});
    hold_clips({held_clip(50, generation())});
    run([](app::AppState& s) -> asio::awaitable<void> {
      auto recent = co_await s.recent_texts.lock();
      recent->clear();  // the same sentence again is no echo
    }(state()));
    set_recovery(recovery);
    (void)queued();
  }

  // Nothing of the shared state is still taken.
  void expect_nothing_taken() {
    EXPECT_EQ(state().in_flight.load(), 0u);
    EXPECT_FALSE(state().catch_up_running.load());
    EXPECT_TRUE(whisper_gate_open());
    EXPECT_TRUE(run(rt::with_timeout(state().transcript.rows(), 5s)).has_value());
    EXPECT_TRUE(state().live.try_lock().has_value());
    EXPECT_TRUE(state().backlog.try_lock().has_value());
    EXPECT_TRUE(state().recent_texts.try_lock().has_value());
    EXPECT_TRUE(state().final_seq_by_source.try_lock().has_value());
    EXPECT_TRUE(state().speaker_profiles.try_lock().has_value());
    auto prefs = run(rt::with_timeout(state().preferences.write(), 5s));
    EXPECT_TRUE(prefs.has_value());
  }

  // Runs `make()` on an io_context of this thread, dropping it after `steps` handlers; true when it
  // finished before that.
  template <class Make>
  bool run_dropped_after(size_t steps, Make make) {
    asio::io_context io;
    asio::cancellation_signal drop;
    bool ended = false;
    asio::co_spawn(io, make(), asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr) { ended = true; }));
    for (size_t i = 0; i < steps && !ended; ++i) io.run_one();
    const bool finished = ended;
    if (!ended) drop.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(ended);
    return finished;
  }

  // Drops the work at every wait in turn, until it runs to its end undisturbed.
  template <class Make>
  void drop_at_every_wait(bool recovery, size_t min_waits, Make make) {
    size_t steps = 0;
    for (;; ++steps) {
      SCOPED_TRACE("dropped after " + std::to_string(steps) + " steps");
      reset(recovery);
      const bool finished = run_dropped_after(steps, make);
      expect_nothing_taken();
      if (finished || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(steps, min_waits);  // the work did wait, and was dropped at each of those waits
  }
};

TEST_F(Cancellation, FinalSegmentWithSpeakerLabelAndCatchUpPass) {
  drop_at_every_wait(false, 10, [&] { return handle_utterance(shared_state(), "Mic", final_segment(k1s, 1)); });
  // Undisturbed, the same work stores its row and recovers the held clip.
  EXPECT_EQ(this->rows().size(), 2u);
}

TEST_F(Cancellation, PartialSegment) {
  drop_at_every_wait(false, 5, [&] { return handle_utterance(shared_state(), "Mic", partial_segment(k1s, 1)); });
}

TEST_F(Cancellation, BusyFinalSegment) {
  drop_at_every_wait(true, 1, [&] {
    state().in_flight = 4;
    return [](std::shared_ptr<app::AppState> s) -> asio::awaitable<void> {
      struct Lower {
        std::atomic<uint64_t>& n;
        ~Lower() { n = 0; }  // the four stand-in recognitions end with the handling
      } lower{s->in_flight};
      co_await handle_utterance(s, "Mic", final_segment(k1s, 1));
    }(shared_state());
  });
}

TEST_F(Cancellation, CatchUpPass) {
  drop_at_every_wait(false, 5, [&] { return run_catch_up(shared_state()); });
}

}  // namespace
}  // namespace corvana::pipeline
