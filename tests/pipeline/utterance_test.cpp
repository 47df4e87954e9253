#include "pipeline/utterance.h"

#include "pipeline_fixture.h"

namespace corvana::pipeline {
namespace {

using namespace testing;

constexpr const char* kSentence = "Hello team, the drawings are ready";
constexpr size_t k2400ms = 38'400;

TEST(ChooseAsrLanguage, FollowsTheRunSettingAndTheSource) {
  struct Case {
    const char* language;
    const char* mic;
    const char* other;
  };
  const Case cases[] = {
      {"vi", "vi", "vi"},       {"en", "en", "en"},       {"ja", "ja", "ja"},         {"ko", "ko", "ko"},
      {"zh", "zh", "zh"},       {"it", "it", "it"},       {"es", "es", "es"},         {"auto-all", "auto-all", "auto-all"},
      {"vi-en", "vi", "en"},    {"en-vi", "en", "vi"},    {"auto", "auto", "auto"},   {"", "auto", "auto"},
      {"VI", "auto", "auto"},   {"fr", "auto", "auto"},   {"vi-EN", "auto", "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(choose_asr_language(c.language, "Mic"), c.mic);
    EXPECT_EQ(choose_asr_language(c.language, "Đối tác"), c.other);
    EXPECT_EQ(choose_asr_language(c.language, "Tab"), c.other);
  }
}

class Utterance : public PipelineTest {
 protected:
  void SetUp() override {
    use_whisper(whisper_reply(kSentence, "english"));
    set_language("en");
  }
};

TEST_F(Utterance, FinalSegmentIsStoredPublishedQueuedAndCounted) {
  handle("Đối tác", final_segment(k2400ms, 1));
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  auto row = rows[0];
  const uint64_t stt_ms = row["stt_ms"];
  row.erase("stt_ms");
  EXPECT_EQ(row, nlohmann::json::parse(R"({"seq":1,"start_ms":7600,"end_ms":10000,"source":"Đối tác","lang":"en",
      "raw":"Hello team, the drawings are ready","vi":"","en":"Hello team, the drawings are ready","target_lang":"",
      "translated":"","status":"source","provider":"Local ASR","model":"base-q5_1","review":false,"gap":false,
      "error":""})"));
  auto stored = this->rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(session::row_to_json_value(stored[0]), rows[0]);
  auto queue = queued();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0], this->rows()[0]);

  const auto stats = this->stats();
  EXPECT_EQ(stats.clips_processed, 1u);
  EXPECT_EQ(stats.avg_rtf, static_cast<double>(stt_ms) / 1000.0 / 2.4);  // taken as it is while the average is 0
  EXPECT_EQ(stats.dropped_seconds, 0.0);
  EXPECT_EQ(state().in_flight.load(), 0u);
  EXPECT_FALSE(state().catch_up_running.load());
}

// The stand-in takes its time, so no recognition reports 0 ms (an average of 0 means "none yet").
TEST(UtteranceResults, RealTimeFactorHasAFloorOfAFifthOfASecondAndAWeightedAverage) {
  Pipeline p;
  p.use_whisper(whisper_reply(kSentence, "english") + "delay_ms=20\n");
  p.set_language("en");
  p.handle("Mic", final_segment(1600, 1));  // 0.1 s
  const uint64_t first = p.row_events().at(0)["stt_ms"];
  ASSERT_GE(first, 20u);
  const double rtf1 = static_cast<double>(first) / 1000.0 / 0.2;
  EXPECT_EQ(p.stats().avg_rtf, rtf1);  // the first rtf is taken as it is
  p.handle("Mic", final_segment(k2400ms, 2));
  const uint64_t second = p.row_events().at(0)["stt_ms"];
  EXPECT_EQ(p.stats().avg_rtf, 0.8 * rtf1 + 0.2 * (static_cast<double>(second) / 1000.0 / 2.4));
  EXPECT_EQ(p.stats().clips_processed, 2u);
}

TEST_F(Utterance, SegmentLongerThanTheClockStartsAtZero) {
  handle("Mic", final_segment(12'800, 1, 1));
  handle("Mic", partial_segment(16'000 * 12, 2, 1));  // 12 s against a clock of 10 s
  auto events = this->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["row"]["start_ms"], 10'000 - 800);
  EXPECT_EQ(events[1]["start_ms"], 0);
  EXPECT_EQ(events[1]["end_ms"], 10'000);
}

TEST_F(Utterance, PartialIsPublishedOnlyWhileAtMostOneRecognitionRuns) {
  state().in_flight = 2;
  handle("Mic", partial_segment(16'000, 1));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(whisper_requests(), 0);  // not even recognised

  state().in_flight = 1;
  handle("Mic", partial_segment(16'000, 1));
  auto texts = raw_events();
  ASSERT_EQ(texts.size(), 1u);
  const uint64_t ms = nlohmann::json::parse(texts[0])["ms"];
  EXPECT_EQ(texts[0], R"({"end_ms":10000,"lang":"en","model":"base-q5_1","ms":)" + std::to_string(ms) +
                          R"(,"source":"Mic","start_ms":9000,"text":"Hello team, the drawings are ready","type":"partial","utterance_id":1})");
  EXPECT_EQ(state().in_flight.load(), 1u);  // a partial is not counted
  EXPECT_TRUE(this->rows().empty());        // nor stored
  EXPECT_TRUE(queued().empty());
}

TEST_F(Utterance, PartialAfterItsFinalIsDroppedButNotThoseOfAnotherStream) {
  handle("Mic", final_segment(8000, 3, /*stream=*/7));
  ASSERT_EQ(row_events().size(), 1u);
  const int before = whisper_requests();
  handle("Mic", partial_segment(8000, 3, 7));  // its own utterance's final was taken
  handle("Mic", partial_segment(8000, 2, 7));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(whisper_requests(), before + 2);  // recognised all the same

  handle("Mic", partial_segment(8000, 4, 7));
  // A new run (or another browser tab) numbers its utterances from 1 again.
  handle("Mic", partial_segment(8000, 1, 8));
  handle("Tab", partial_segment(8000, 1, 9));
  auto events = this->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["utterance_id"], 4);
  EXPECT_EQ(events[1]["utterance_id"], 1);
  EXPECT_EQ(events[1]["source"], "Mic");
  EXPECT_EQ(events[2]["source"], "Tab");
}

// One recogniser at a time: a final clip goes before every partial one, and a partial whose text a
// newer segment of its stream has overtaken while it waited is not recognised at all.
TEST_F(Utterance, PartialsGiveWayAtTheWhisperGate) {
  {
    SCOPED_TRACE("a partial still the newest of its stream runs once the gate opens");
    auto gate = hold_whisper();
    auto partial = spawn("Mic", partial_segment(8000, 1, 1, /*cut=*/1));
    ASSERT_TRUE(wait_until([&] { return whisper_gate_queue().wanted_only == 1; }));
    { auto open = std::move(gate); }
    partial.get();
    EXPECT_EQ(whisper_requests(), 1);
    EXPECT_EQ(events().size(), 1u);
  }
  {
    SCOPED_TRACE("a newer partial of its utterance makes a waiting one out of date");
    auto gate = hold_whisper();
    auto older = spawn("Mic", partial_segment(8000, 1, 1, 2));
    ASSERT_TRUE(wait_until([&] { return whisper_gate_queue().wanted_only == 1; }));
    auto newer = spawn("Mic", partial_segment(8000, 1, 1, 3));
    ASSERT_TRUE(wait_until([&] { return whisper_gate_queue().wanted_only == 2; }));
    { auto open = std::move(gate); }
    older.get();
    newer.get();
    EXPECT_EQ(whisper_requests(), 2);  // the newer one only
    EXPECT_EQ(events().size(), 1u);
  }
  {
    SCOPED_TRACE("a final clip of any stream turns waiting partials away and goes first");
    auto gate = hold_whisper();
    auto other_stream = spawn("Tab", partial_segment(8000, 1, 2, 1));
    auto same_stream = spawn("Mic", partial_segment(8000, 2, 1, 4));
    ASSERT_TRUE(wait_until([&] { return whisper_gate_queue().wanted_only == 2; }));
    auto final_clip = spawn("Mic", final_segment(k2400ms, 2, 1, 5));
    ASSERT_TRUE(wait_until([&] { return whisper_gate_queue().must_do == 1; }));
    EXPECT_EQ(whisper_gate_queue().wanted_only, 0u);
    other_stream.get();
    same_stream.get();
    { auto open = std::move(gate); }
    final_clip.get();
    EXPECT_EQ(whisper_requests(), 3);
    EXPECT_EQ(row_events().size(), 1u);  // one row, no partial
  }
  EXPECT_TRUE(whisper_gate_open());
}

// A recogniser slower than the request time limit is not a dead one: the final clip is sent again
// to the same process and its row comes. Only a server that stopped answering /health is replaced.
TEST(UtteranceResults, ASlowRecogniserKeepsItsProcessAndTheFinalRowComes) {
  struct Case {
    const char* name;
    const char* actions;
    int starts;
  };
  const Case cases[] = {{"slow past the limit", "actions=slow,ok\nslow_ms=900\n", 1},
                        {"wedged, no /health", "actions=hang,ok\n", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    asr::WhisperTimings t;
    t.health_poll = 20ms;
    t.request_timeout = 300ms;
    t.health_probe_timeout = 300ms;
    p.use_whisper(c.actions + whisper_reply(kSentence, "english"), t);
    p.set_language("en");
    ::testing::internal::CaptureStderr();
    p.handle("Mic", final_segment(k2400ms, 1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto rows = p.row_events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["raw"], kSentence);
    EXPECT_EQ(p.whisper_home().count("start"), c.starts);
    EXPECT_EQ(err, c.starts == 2 ? "[watchdog] Respawning Whisper (base-q5_1)...\n" : "");
  }
}

TEST_F(Utterance, HeldFinalsAndBusyPartialsAlsoSuppressLatePartials) {
  set_recovery(true);
  state().in_flight = 4;
  handle("Mic", final_segment(8000, 5, 2));
  state().in_flight = 0;
  ASSERT_EQ(row_events().size(), 1u);  // the held gap row
  handle("Mic", partial_segment(8000, 5, 2));
  EXPECT_TRUE(events().empty());
}

TEST_F(Utterance, SameWordsFromAnotherSourceWithinTheWindowAreOneRow) {
  handle("Mic", final_segment(8000, 1, 1));
  handle("Đối tác", final_segment(8000, 1, 2));  // the loopback hears the same sentence
  handle("Mic", final_segment(8000, 2, 1));      // the speaker repeats it
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source"], "Mic");
  EXPECT_EQ(rows[1]["source"], "Mic");
  EXPECT_EQ(stats().clips_processed, 2u);  // the echo counts nothing
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(Utterance, ClearDuringRecognitionLeavesNoTrace) {
  auto gate = hold_whisper();
  auto handling = spawn("Mic", final_segment(k2400ms, 1));
  ASSERT_TRUE(wait_until([&] { return state().in_flight.load() == 1; }));
  clear_session();
  store_rows({stored_gap_row(9)});
  hold_clips({held_clip(9, generation())});
  { auto released = std::move(gate); }
  handling.get();
  EXPECT_EQ(state().in_flight.load(), 0u);
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(this->rows().size(), 1u);  // only the gap row put there after the clear
  EXPECT_EQ(held_clips(), 1u);         // no catch-up pass ran
  EXPECT_EQ(stats().clips_processed, 0u);
  EXPECT_TRUE(whisper_gate_open());
}

TEST_F(Utterance, SpeakerLabelsOnlyMicClipsOfAtLeastEightTenthsOfASecond) {
  struct Case {
    const char* label;
    size_t samples;
    const char* source;
  };
  const Case cases[] = {
      {"Mic", 12'800, "Mic · N1"}, {"Mic", 12'799, "Mic"}, {"Đối tác", 16'000, "Đối tác"}, {"Tab", 16'000, "Tab"},
      {"Mic", 16'000, "Mic · N1"},  // the same voice again
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.samples));
    // Echo checks would drop the repeated sentence from another source: clear the recent texts.
    run([](app::AppState& s) -> asio::awaitable<void> {
      auto recent = co_await s.recent_texts.lock();
      recent->clear();
    }(state()));
    ++seq;
    handle(c.label, final_segment(c.samples, seq, seq));
    auto rows = row_events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["source"], c.source);
  }
}

TEST_F(Utterance, BusyFinalIsHeldWhileThereIsRoomThenGivenUp) {
  set_recovery(true);
  std::vector<app::HeldClip> clips;
  for (uint64_t s = 100; s < 123; ++s) clips.push_back(held_clip(s));
  hold_clips(std::move(clips));
  state().in_flight = 4;

  handle("Mic", final_segment(k2400ms, 1));  // the 24th clip
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"seq":1,"start_ms":7600,"end_ms":10000,"source":"Mic","lang":"en",
      "raw":"","vi":"","en":"","target_lang":"","translated":"","status":"gap","provider":"Đang chờ xử lý bù",
      "model":"","stt_ms":0,"review":false,"gap":true,
      "error":"Máy đang bận · Đã giữ tạm 2.4s audio để tự xử lý bù."})"));
  EXPECT_EQ(held_clips(), 24u);
  EXPECT_EQ(stats().dropped_seconds, 0.0);

  handle("Mic", final_segment(k2400ms, 2));  // no room left
  rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"seq":2,"start_ms":7600,"end_ms":10000,"source":"Mic","lang":"auto",
      "raw":"","vi":"","en":"","target_lang":"","translated":"","status":"gap","provider":"Quá tải",
      "model":"","stt_ms":0,"review":true,"gap":true,
      "error":"Máy xử lý chậm (2.4s chưa nhận diện). Có thể bật 'Tự xử lý bù khi nghẽn' trong Cài đặt."})"));
  EXPECT_EQ(held_clips(), 24u);
  EXPECT_EQ(stats().dropped_seconds, 2.4);
  EXPECT_EQ(whisper_requests(), 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(this->rows().size(), 2u);

  // The held clip keeps what the handling knew.
  auto last = run([](app::AppState& s) -> asio::awaitable<app::HeldClip> {
    auto backlog = co_await s.backlog.lock();
    co_return backlog->back();
  }(state()));
  EXPECT_EQ(last.source, "Mic");
  EXPECT_EQ(last.lang, "en");
  EXPECT_EQ(last.domain, "design");
  EXPECT_EQ(last.samples.size(), k2400ms);
  EXPECT_EQ(last.generation, 1u);
  EXPECT_EQ(last.seq, 1u);
  EXPECT_EQ(last.start_ms, 7600u);
  EXPECT_EQ(last.end_ms, 10'000u);
  state().in_flight = 0;
}

TEST_F(Utterance, BusyFinalWithoutRecoveryIsAlwaysAnOverloadRow) {
  state().in_flight = 4;
  handle("Đối tác", final_segment(k2400ms, 1));
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["provider"], "Quá tải");
  EXPECT_EQ(rows[0]["source"], "Đối tác");
  EXPECT_EQ(held_clips(), 0u);
  EXPECT_EQ(stats().dropped_seconds, 2.4);
  state().in_flight = 0;
}

// A clear that comes after the busy test: the clip is still held (the catch-up pass drops it by its
// generation), and its gap row is stored in neither session. (That an overload of the old session counts
// nothing in the new one is the transcript's own rule: its tests hold it.)
TEST_F(Utterance, ClearBetweenTheBusyTestAndTheGapRow) {
  set_recovery(true);
  state().in_flight = 4;
  {
    // The busy path waits here, past the busy test, for the held-clip queue.
    auto backlog = run(state().backlog.lock());
    auto handling = spawn("Mic", final_segment(k2400ms, 1));
    ASSERT_TRUE(wait_until([&] {
      auto finals = state().final_seq_by_source.try_lock();
      return finals && (*finals)->size() == 1;
    }));
    run(state().transcript.clear());
    (void)raw_events();
    { auto released = std::move(backlog); }
    handling.get();
  }
  state().in_flight = 0;
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(this->rows().empty());
  EXPECT_EQ(held_clips(), 1u);
  EXPECT_EQ(stats().dropped_seconds, 0.0);
}

// Busy finals that all find room for one more held clip: one is held, the others are given up, and each
// row is stored, journalled and announced once (never a held row replaced by an overload row).
TEST_F(Utterance, HeldClipsFillingUpGiveOneRowEachWithOneEventAndOneJournalLine) {
  set_recovery(true);
  std::vector<app::HeldClip> waiting;
  for (uint64_t seq = 90; seq < 90 + app::kMaxHeldClips - 1; ++seq) waiting.push_back(held_clip(seq, generation()));
  hold_clips(std::move(waiting));
  state().in_flight = 4;
  constexpr uint64_t kFinals = 8;
  std::vector<std::future<void>> handlings;
  {
    // Every handling passes the busy test and queues up at the held-clip queue.
    auto backlog = run(state().backlog.lock());
    for (uint64_t i = 0; i < kFinals; ++i) handlings.push_back(spawn("Mic", final_segment(k2400ms, 1, 100 + i)));
    ASSERT_TRUE(wait_until([&] {
      auto finals = state().final_seq_by_source.try_lock();
      return finals && (*finals)->size() == kFinals;
    }));
    std::this_thread::sleep_for(50ms);  // past their row numbers, to the queue's lock
  }
  for (auto& h : handlings) h.get();
  state().in_flight = 0;
  EXPECT_EQ(held_clips(), app::kMaxHeldClips);
  std::map<uint64_t, int> events_of, lines_of;
  std::map<std::string, int> providers;
  for (const auto& row : row_events()) ++events_of[row["seq"].get<uint64_t>()];
  for (const auto& row : journal_rows()) ++lines_of[row.seq];
  for (const auto& row : this->rows()) ++providers[row.provider];
  EXPECT_EQ(events_of.size(), kFinals);
  for (const auto& [seq, n] : events_of) EXPECT_EQ(n, 1) << "events of row " << seq;
  EXPECT_EQ(lines_of, events_of);
  EXPECT_EQ(providers, (std::map<std::string, int>{{"Đang chờ xử lý bù", 1}, {"Quá tải", kFinals - 1}}));
  EXPECT_EQ(stats().dropped_seconds, 2.4 * (kFinals - 1));
}

TEST_F(Utterance, FailedRecognitionIsAFailureRowAndTheCatchUpPassFollows) {
  state().asr_engines = std::make_shared<const asr::AsrEngines>();  // nothing can recognise
  store_rows({stored_gap_row(5)});
  hold_clips({held_clip(5)});
  handle("Mic", final_segment(k2400ms, 1));
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"({"seq":1,"start_ms":7600,"end_ms":10000,"source":"Mic","lang":"auto",
      "raw":"","vi":"","en":"","target_lang":"","translated":"","status":"gap","provider":"System",
      "model":"","stt_ms":0,"review":true,"gap":true,"error":"Chưa nhận diện (2.4s): No ASR engine available"})"));
  EXPECT_EQ(rows[1]["seq"], 5);  // the held clip, recognised (and failed) by the pass
  EXPECT_EQ(held_clips(), 0u);
  EXPECT_EQ(stats().dropped_seconds, 4.8);
  EXPECT_TRUE(queued().empty());
}

// Once the session has no row number left, a segment is lost audio: never a row over another one.
TEST(UtteranceResults, WithoutARowNumberLeftTheClipCountsAsDropped) {
  Pipeline p(2, [](session::SessionStore& store) {
    (void)session::upsert_row(store, stored_gap_row(5), true);
    store.next_seq = session::kSeqLimit;
  });
  p.use_whisper(whisper_reply(kSentence, "english"));
  p.set_language("en");
  p.handle("Mic", final_segment(k2400ms, 1));
  p.set_recovery(true);
  p.state().in_flight = 4;
  p.handle("Mic", final_segment(k2400ms, 2));
  p.state().in_flight = 0;
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(p.rows(), std::vector<SubtitleRow>{stored_gap_row(5)});
  EXPECT_EQ(p.held_clips(), 0u);
  EXPECT_EQ(p.whisper_requests(), 0);
  EXPECT_EQ(p.stats().dropped_seconds, 4.8);
}

class UtteranceOfFewWords : public PipelineTest {
 protected:
  void SetUp() override {
    use_whisper(whisper_reply("OK.", "english"));
    set_language("en");
  }
};

TEST_F(UtteranceOfFewWords, ShortKeysAreNeverEchoes) {
  handle("Mic", final_segment(8000, 1, 1));
  handle("Đối tác", final_segment(8000, 1, 2));
  EXPECT_EQ(row_events().size(), 2u);
  auto recent = run([](app::AppState& s) -> asio::awaitable<size_t> {
    auto texts = co_await s.recent_texts.lock();
    co_return texts->size();
  }(state()));
  EXPECT_EQ(recent, 0u);  // and never recorded
}

TEST(UtteranceResults, BlankTextGivesNoRowNoPartialButTheCatchUpPassRuns) {
  Pipeline p;
  p.use_whisper(whisper_reply("   ", "english"));
  p.set_language("en");
  p.handle("Mic", partial_segment(8000, 1));
  p.store_rows({stored_gap_row(5)});
  p.hold_clips({held_clip(5)});
  p.handle("Mic", final_segment(8000, 1));
  auto rows = p.row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["seq"], 5);
  EXPECT_EQ(rows[0]["provider"], "Không có lời");
  EXPECT_EQ(p.stats().clips_processed, 0u);
}

TEST(UtteranceResults, RowLanguageComesFromTheResultOrElseFromTheScript) {
  struct Case {
    const char* text;
    const char* language;  // as the whisper stand-in names it
    const char* setting;
    const char* row_lang;
    const char* vi;
    const char* en;
  };
  const Case cases[] = {
      {"こんにちは", "klingon", "auto-all", "ja", "", ""},
      {"안녕하세요", "korean", "ko", "ko", "", ""},
      {"Xin chào cả nhóm", "vietnamese", "vi-en", "vi", "Xin chào cả nhóm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Pipeline p;
    p.use_whisper(whisper_reply(c.text, c.language));
    p.set_language(c.setting);
    p.handle("Đối tác", final_segment(8000, 1));  // "vi-en" asks for "en" on this source
    auto rows = p.row_events();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["lang"], c.row_lang);
    EXPECT_EQ(rows[0]["raw"], c.text);
    EXPECT_EQ(rows[0]["vi"], c.vi);
    EXPECT_EQ(rows[0]["en"], c.en);
  }
}

}  // namespace
}  // namespace corvana::pipeline
