/*
 * Checks the pass that goes back to clips held while recognition was busy and puts their text in
 * place of the gap rows they left. Each test stores gap rows with matching clips, runs one pass
 * and compares the row events, the stored rows, the translation queue and the statistics. The
 * shared state decides whether a pass may work at all: another pass running or a recognition in
 * flight makes it leave the clips alone. A clip's session generation and the current state of its
 * row decide whether its result is still wanted.
 */
#include "pipeline/catch_up.h"

#include "pipeline_fixture.h"

namespace corvana::pipeline {
namespace {

using namespace testing;

constexpr const char* kSentence = "Hello team, the drawings are ready";

class CatchUp : public PipelineTest {
 protected:
  void SetUp() override { use_whisper(whisper_reply(kSentence, "english")); }
  // Gives each number a gap row and a clip that belong together. A clip without its matching gap
  // row would have nothing to replace.
  void hold(std::vector<uint64_t> seqs) {
    std::vector<SubtitleRow> rows;
    std::vector<app::HeldClip> clips;
    for (auto s : seqs) {
      rows.push_back(stored_gap_row(s));
      clips.push_back(held_clip(s));
    }
    store_rows(std::move(rows));
    hold_clips(std::move(clips));
  }
  void pass() { run(run_catch_up(shared_state())); }
};

TEST_F(CatchUp, HeldClipsReplaceTheirGapRowsOldestFirst) {
  hold({7, 8});
  pass();
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto row = rows[i];
    // The recognition time is measured and differs from run to run, so it is left out of the
    // comparison.
    row.erase("stt_ms");
    const uint64_t seq = 7 + i;
    // The times follow from the number: clip 7 starts at 7,000 ms and, being 2.4 s long, ends at
    // 9,400 ms.
    EXPECT_EQ(row, nlohmann::json::parse(R"({"seq":)" + std::to_string(seq) + R"(,"start_ms":)" +
                                          std::to_string(seq * 1000) + R"(,"end_ms":)" +
                                          std::to_string(seq * 1000 + 2400) + R"(,"source":"Mic","lang":"en",
        "raw":"Hello team, the drawings are ready","vi":"","en":"Hello team, the drawings are ready","target_lang":"",
        "translated":"","status":"source","provider":"Đã xử lý bù","model":"base-q5_1","review":false,"gap":false,
        "error":""})"));
  }
  EXPECT_EQ(held_clips(), 0u);
  // `this->` is needed because the local `rows` hides the fixture's method of that name.
  auto stored = this->rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].provider, "Đã xử lý bù");
  auto queue = queued();
  ASSERT_EQ(queue.size(), 2u);  // recovered rows are translated like fresh ones
  EXPECT_EQ(queue[0].seq, 7u);
  EXPECT_EQ(queue[1].seq, 8u);
  const auto stats = this->stats();
  EXPECT_EQ(stats.recovered_clips, 2u);
  EXPECT_EQ(stats.clips_processed, 0u);  // held clips are not in the live statistics
  EXPECT_EQ(stats.avg_rtf, 0.0);
  EXPECT_FALSE(state().catch_up_running.load());
  EXPECT_EQ(state().in_flight.load(), 0u);
}

TEST_F(CatchUp, OnlyOnePassAtATime) {
  hold({7});
  // The flag is raised by hand, so the pass has to give way without touching the clip or lowering
  // a flag it does not own.
  state().catch_up_running = true;  // another pass runs
  pass();
  EXPECT_EQ(held_clips(), 1u);
  EXPECT_TRUE(state().catch_up_running.load());  // still the other pass's
  EXPECT_EQ(whisper_requests(), 0);
  state().catch_up_running = false;
}

TEST_F(CatchUp, WaitsForTheRecognisersToBeIdle) {
  hold({7, 8});
  // One recognition counts as running, so the recognisers are not idle and both clips have to stay
  // held.
  state().in_flight = 1;
  pass();
  EXPECT_EQ(held_clips(), 2u);
  // A pass that gives way must still lower the flag it raised, or each later pass would take it
  // for another one running.
  EXPECT_FALSE(state().catch_up_running.load());
  EXPECT_TRUE(events().empty());
  state().in_flight = 0;
}

TEST_F(CatchUp, ClipsOfAClearedSessionAreDroppedBeforeOrAfterRecognition) {
  hold({7});
  clear_session();
  // The clip carries generation 1, that of the session just cleared, so it is dropped without a
  // request to the recogniser.
  hold_clips({held_clip(7, 1)});  // held before the clear
  pass();
  EXPECT_EQ(whisper_requests(), 0);
  EXPECT_EQ(held_clips(), 0u);

  const uint64_t current = generation();
  store_rows({stored_gap_row(8)});
  hold_clips({held_clip(8, current)});
  // Holding the recogniser back stops the pass in the middle of a clip, which opens a window to
  // clear the session.
  auto gate = hold_whisper();
  auto running = asio::co_spawn(io(), run_catch_up(shared_state()), asio::use_future);
  // The clear has to come after the recognition has been counted in flight; earlier, this would
  // only repeat the case above.
  ASSERT_TRUE(wait_until([&] { return state().in_flight.load() == 1; }));
  clear_session();
  { auto released = std::move(gate); }
  // Safe to wait only now: with the gate still held, the pass could not finish and this would
  // block.
  running.get();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(this->rows().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(stats().recovered_clips, 0u);
  EXPECT_EQ(state().in_flight.load(), 0u);
}

// A row the user edited, or that the page posted, while its clip waited keeps its text.
TEST_F(CatchUp, ReplacesOnlyTheGapRowItLeft) {
  struct Case {
    const char* what;
    void (*change)(SubtitleRow&);
  };
  // The last two rows are still gaps with the same number. They differ only in provider or by 1 ms
  // in start time, so number and status alone are not enough to recognise the clip's own row.
  const Case cases[] = {
      {"edited", [](SubtitleRow& r) { r.raw = "typed by the user"; r.status = "done"; }},
      {"posted over", [](SubtitleRow& r) { r.raw = "from the page"; r.status = "source"; r.provider = "Browser"; r.gap = false; }},
      {"another gap row", [](SubtitleRow& r) { r.provider = "Quá tải"; }},
      {"moved", [](SubtitleRow& r) { r.start_ms += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_session();
    SubtitleRow changed = stored_gap_row(7);
    c.change(changed);
    store_rows({changed});
    // The generation is read after the clear, so the clip belongs to the current session. A stale
    // one would be dropped for its age and the row check would go untested.
    hold_clips({held_clip(7, generation())});
    pass();
    EXPECT_TRUE(events().empty());
    auto rows = this->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], changed);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(stats().recovered_clips, 0u);
  }
}

TEST_F(CatchUp, BlankResultIsANoSpeechRow) {
  // A pipeline of its own, because the fixture's is already set to reply with a sentence. The
  // blank reply here is two spaces.
  Pipeline p;
  p.use_whisper(whisper_reply("  ", "english"));
  p.store_rows({stored_gap_row(7, "Đối tác")});
  p.hold_clips({held_clip(7, 1, "Đối tác")});
  p.run(run_catch_up(p.shared_state()));
  auto rows = p.row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"seq":7,"start_ms":7000,"end_ms":9400,"source":"Đối tác","lang":"auto",
      "raw":"","vi":"","en":"","target_lang":"","translated":"","status":"gap","provider":"Không có lời",
      "model":"","stt_ms":0,"review":false,"gap":true,"error":"Đoạn giữ bù (2.4s) không có lời nói rõ."})"));
  EXPECT_TRUE(p.queued().empty());
  // A clip without speech loses nothing, so no seconds are counted as dropped; the failed
  // recognition in the next test counts its full 2.4.
  EXPECT_EQ(p.stats().dropped_seconds, 0.0);
  EXPECT_EQ(p.stats().recovered_clips, 0u);
}

// A recogniser that fails is no clip without speech: the row says it failed, as for a fresh segment.
TEST_F(CatchUp, FailedRecognitionIsAFailureRowForReview) {
  // An empty set of engines makes the recognition fail outright, which yields an error text
  // instead of a blank result.
  state().asr_engines = std::make_shared<const asr::AsrEngines>();
  hold({7});
  pass();
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"seq":7,"start_ms":7000,"end_ms":9400,"source":"Mic","lang":"auto",
      "raw":"","vi":"","en":"","target_lang":"","translated":"","status":"gap","provider":"System",
      "model":"","stt_ms":0,"review":true,"gap":true,"error":"Chưa nhận diện (2.4s): No ASR engine available"})"));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(stats().dropped_seconds, 2.4);
  EXPECT_EQ(stats().recovered_clips, 0u);
}

}  // namespace
}  // namespace corvana::pipeline
