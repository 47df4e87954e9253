#include "pipeline/translation_worker.h"

#include <fstream>

#include <boost/asio/strand.hpp>

#include "nmt/nmt_engine.h"
#include "pipeline_fixture.h"

namespace corvana::pipeline {
namespace {

using namespace testing;

// A known lower-case code wins even when the text disagrees: "en" with Vietnamese text stays "en".
// Anything else, including "VI", "fr" and the empty string, is decided by the script of the text,
// with "en" when nothing in it points elsewhere.
TEST(ResolveSourceLang, TakesTheRowLanguageElseTheScript) {
  struct Case {
    const char* lang;
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"vi", "Hello", "vi"},          {"en", "Xin chào", "en"},   {"ja", "", "ja"},
      {"ko", "x", "ko"},              {"zh", "x", "zh"},          {"it", "x", "it"},
      {"es", "x", "es"},              {"auto", "안녕하세요", "ko"}, {"auto", "Hello there", "en"},
      {"auto-all", "こんにちは", "ja"}, {"auto", "Xin chào cả nhóm", "vi"}, {"", "漢字", "zh"},
      {"auto", "Xin chào", "en"},  // à is no Vietnamese marker
      {"fr", "Bonjour", "en"},        {"VI", "Hello", "en"},      {"auto", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.raw);
    EXPECT_EQ(resolve_source_lang(c.lang, c.raw), c.want);
  }
}

// The preference counts only when the run's target is "auto" or empty. A run target equal to the
// source goes straight to the fallback: live "ja", preferred "en", source "ja" gives "vi", not
// "en". The fallback is "en" for a Vietnamese source and "vi" for the others here. Matching is
// exact, so "AUTO" passes through as if it were a language.
TEST(ResolveTargetLang, RunThenPreferenceNeverTheSource) {
  struct Case {
    const char* live;
    const char* preferred;
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"auto", "auto", "vi", "en"}, {"auto", "auto", "ja", "vi"}, {"en", "auto", "en", "vi"},
      {"en", "ja", "vi", "en"},     {"auto", "ja", "vi", "ja"},   {"", "ko", "en", "ko"},
      {"", "", "vi", "en"},         {"auto", "vi", "vi", "en"},   {"ja", "en", "ja", "vi"},
      {"fr", "auto", "vi", "fr"},   {"AUTO", "en", "vi", "AUTO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.live) + " " + c.preferred + " " + c.source);
    EXPECT_EQ(resolve_target_lang(c.live, c.preferred, c.source), c.want);
  }
}

// Times follow from seq: row 3 runs from 3000 to 3900 ms. Only "vi" and "en" rows get their text
// copied into a language column; for "ja" or "auto" both columns stay empty.
SubtitleRow recognised(uint64_t seq, std::string lang, std::string raw) {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = seq * 1000;
  r.end_ms = seq * 1000 + 900;
  r.source = "Mic";
  r.lang = std::move(lang);
  r.raw = std::move(raw);
  if (r.lang == "vi") r.vi = r.raw;
  if (r.lang == "en") r.en = r.raw;
  r.status = "source";
  r.provider = "Local ASR";
  r.model = "base-q5_1";
  r.stt_ms = 120;
  return r;
}

// Runs a worker of its own over `row` alone and waits until it has ended.
void handle_one(Pipeline& p, const SubtitleRow& row) {
  // With a capacity of one, the second send can complete only after the worker has taken the first
  // row out, which makes the stop below land after that point and not before it.
  auto [tx, rx] = rt::make_channel<SubtitleRow>(1);
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto done = asio::co_spawn(asio::make_strand(p.io()), run_translation_worker(p.shared_state(), std::move(rx), stop_rx),
                             asio::use_future);
  ASSERT_TRUE(p.run(tx.send(row)));
  SubtitleRow filler;  // a gap row: skipped, and never reached
  filler.gap = true;
  ASSERT_TRUE(p.run(tx.send(filler)));  // room for it: the worker has taken `row`
  stop_tx.send(true);
  done.get();
}

class Worker : public PipelineTest {
 protected:
  // The worker must have ended before the directory goes and before the base class tears down the
  // pipeline it runs on, hence stop, wait, remove. A test that already called done_.get() leaves
  // the future invalid, and one that never started a worker leaves both members empty.
  ~Worker() override {
    if (stop_tx_) stop_tx_->send(true);
    if (done_.valid()) done_.get();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The stand-in llama-server as the translation engine; its first request is the engine's warm-up.
  void start_engine(const std::string& knobs) {
    fs::create_directories(dir_ / "runtimes" / "llama-cpu");
    fs::create_directories(dir_ / "assets");
    fs::create_directories(dir_ / "logs");
    const auto exe = dir_ / "runtimes" / "llama-cpu" / "llama-server";
    fs::create_symlink(CORVANA_FAKE_LLAMA, exe);
    const auto model = dir_ / "assets" / "gemma.gguf";
    std::ofstream(model) << "record=" << (dir_ / "record.jsonl").string() << "\nstate=" << (dir_ / "state").string()
                         << "\n" << knobs << "\n";
    nmt::NmtTimings t;
    t.health_timeout = 5s;
    t.health_poll = 10ms;
    t.request_timeout = 3s;
    auto engine = run(nmt::start_nmt(exe, model, "CPU", dir_ / "logs" / "nmt_cpu.log", 4, 0, t));
    ASSERT_TRUE(engine) << engine.error().text;
    state().nmt_engine = *engine;
  }
  // Chat requests the stand-in received, warm-up included.
  int chat_requests() const {
    // Counts the log lines that hold this exact fragment, so other events are left out and a log
    // that does not exist yet gives 0. Tests take the count after start_engine() as their
    // baseline.
    std::ifstream in(dir_ / "record.jsonl");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(R"("event":"request")") != std::string::npos;
    return n;
  }

  void start_worker() {
    auto [stop_tx, stop_rx] = rt::make_watch(false);
    stop_tx_.emplace(std::move(stop_tx));
    auto rows = take_translate_rx();
    done_ = asio::co_spawn(asio::make_strand(io()), run_translation_worker(shared_state(), std::move(*rows), stop_rx),
                           asio::use_future);
  }
  // Stores the row as recognition would, then queues it.
  void recognise(const SubtitleRow& row) {
    // Stored first, because the worker looks the row up by seq and skips one it does not find.
    // Tests that want the store and the queue to disagree call store_rows() and queue()
    // separately.
    store_rows({row});
    queue(row);
  }
  void queue(const SubtitleRow& row) { ASSERT_TRUE(run(state().translate_tx.send(row))); }
  // The row events of the next n rows the worker publishes.
  std::vector<nlohmann::json> published(size_t n) {
    // Events are gathered across polls because row_events() hands each one out only once. On a
    // timeout the result is shorter than n, so callers check the size before indexing.
    std::vector<nlohmann::json> out;
    wait_until([&] {
      for (auto& r : row_events()) out.push_back(r);
      return out.size() >= n;
    });
    EXPECT_EQ(out.size(), n);
    return out;
  }
  void set_live(std::string mode, std::string target) {
    // The strings go in as parameters, which the coroutine copies into its own frame; captures
    // would stay behind in the lambda object.
    run([](app::AppState& s, std::string m, std::string t) -> asio::awaitable<void> {
      auto live = co_await s.live.lock();
      live->mode = std::move(m);
      live->target_lang = std::move(t);
    }(state(), std::move(mode), std::move(target)));
  }
  // This member hides the free function of the same name, so the call has to be qualified.
  void handle_one(const SubtitleRow& row) { pipeline::handle_one(*this, row); }
  std::optional<SubtitleRow> stored(uint64_t seq) {
    for (auto& r : rows())
      if (r.seq == seq) return r;
    return std::nullopt;
  }

  fs::path dir_ = make_dir();
  std::optional<rt::WatchSender<bool>> stop_tx_;
  std::future<void> done_;

 private:
  // Static because it runs from a member initialiser, before the object is complete. The random
  // suffix keeps tests running at the same time out of each other's logs and model files.
  static fs::path make_dir() {
    auto d = fs::temp_directory_path() / ("corvana-worker-" + rt::random_hex(6));
    fs::create_directories(d);
    return d;
  }
};

TEST_F(Worker, TranslatesIntoTheTargetAndFillsTheLanguageColumns) {
  start_engine("reply=Good morning everyone");
  start_worker();
  struct Case {
    const char* live_target;
    SubtitleRow row;
    const char* target;
    const char* vi;
    const char* en;
  };
  // The source text must reach its own column even when recognition left that column empty.
  SubtitleRow vi_without_column = recognised(1, "vi", "Chào buổi sáng cả nhóm");
  vi_without_column.vi.clear();
  // Neither column belongs to a Japanese source: the translation fills "vi", and the English text
  // already there must survive.
  SubtitleRow ja = recognised(2, "ja", "おはようございます");
  ja.en = "kept";
  const Case cases[] = {
      {"auto", vi_without_column, "en", "Chào buổi sáng cả nhóm", "Good morning everyone"},
      {"auto", ja, "vi", "Good morning everyone", "kept"},
      {"en", recognised(3, "en", "Good morning team"), "vi", "Good morning everyone", "Good morning team"},
      {"auto", recognised(4, "auto", "Hello there"), "vi", "Good morning everyone", "Hello there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.seq);
    set_live("local", c.live_target);
    recognise(c.row);
    auto rows = published(1);
    ASSERT_EQ(rows.size(), 1u);
    // Starting from the queued row means that every field not set below must come back unchanged.
    // Row 4, for one, is treated as English but keeps its lang "auto".
    SubtitleRow want = c.row;
    want.target_lang = c.target;
    want.translated = "Good morning everyone";
    want.vi = c.vi;
    want.en = c.en;
    want.status = "done";
    want.provider = "Dịch offline (CPU)";
    EXPECT_EQ(rows[0], session::row_to_json_value(want));
    EXPECT_EQ(stored(c.row.seq), want);
  }
}

TEST_F(Worker, MissingNumbersAndAcronymsMarkTheRowForReview) {
  start_engine("reply=The total covers the systems");
  start_worker();
  // The reply contains neither "12" nor "MEP", so both are listed. The translation is still kept
  // and the row still counts as done.
  recognise(recognised(1, "vi", "Tổng 12 hệ MEP"));
  auto rows = published(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "Cần đối chiếu số/thuật ngữ: 12, MEP");
  EXPECT_EQ(rows[0]["review"], true);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["translated"], "The total covers the systems");
}

TEST_F(Worker, SkipsWhatNeedsNoTranslation) {
  start_engine("reply=Good morning everyone");
  start_worker();
  const int warm_up = chat_requests();
  SubtitleRow blank = recognised(1, "vi", "   ");
  SubtitleRow gap = recognised(2, "vi", "Xin chào");
  gap.gap = true;
  gap.status = "gap";
  SubtitleRow done = recognised(3, "vi", "Xin chào");
  // The queued copy still says "source" while the stored one is done, so the worker has to go by
  // the store or it would overwrite the typed text.
  SubtitleRow done_version = done;
  done_version.status = "done";
  done_version.translated = "typed in the browser";
  recognise(blank);
  recognise(gap);
  store_rows({done_version});
  queue(done);
  queue(recognised(4, "vi", "Không còn trong phiên"));  // its seq is not stored
  // Handled in order: once this one is published, the others have been looked at.
  recognise(recognised(5, "vi", "Xin chào cả nhóm"));
  auto rows = published(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["seq"], 5);
  // One request beyond the warm-up: none of the four skipped rows reached the engine.
  EXPECT_EQ(chat_requests(), warm_up + 1);
  EXPECT_EQ(stored(1), blank);
  EXPECT_EQ(stored(2), gap);
  EXPECT_EQ(stored(3), done_version);
  EXPECT_FALSE(stored(4).has_value());
}

// Rows go through a queue of one: once the second row is in, the worker has taken the first, and a
// stop sent then ends the worker right after that first row.
TEST_F(Worker, TranscriptModeTranslatesNothing) {
  // The engine is up, so the mode alone keeps the row from being translated.
  start_engine("reply=Good morning everyone");
  const int warm_up = chat_requests();
  set_live("transcript", "auto");
  const auto row = recognised(1, "vi", "Xin chào cả nhóm");
  store_rows({row});
  handle_one(row);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(chat_requests(), warm_up);
  EXPECT_EQ(stored(1), row);
}

// Having no engine is not a failed translation: the row gets no error and no review mark.
TEST(WorkerWithoutEngine, LeavesRowsAsTheyAre) {
  Pipeline p;
  const auto row = recognised(1, "vi", "Xin chào cả nhóm");
  p.store_rows({row});
  handle_one(p, row);
  EXPECT_TRUE(p.events().empty());
  EXPECT_EQ(p.rows(), std::vector<SubtitleRow>{row});
}

// The user edits the row while its translation runs: the edit stays, the translation is dropped.
TEST_F(Worker, RowChangedMeanwhileKeepsItsNewContent) {
  start_engine("reply=Good morning everyone");
  start_worker();
  const auto row = recognised(1, "vi", "Xin chào cả nhóm");
  {
    auto live = run(state().live.lock());  // the worker waits here, after its first look at the store
    recognise(row);
    // The edit keeps both seq and status, so only a comparison that includes the text can tell the
    // two versions apart.
    SubtitleRow edited = row;
    edited.raw = "Xin chào cả đội";
    store_rows({edited});
  }
  recognise(recognised(2, "vi", "Xin chào"));
  auto rows = published(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["seq"], 2);
  EXPECT_EQ(stored(1)->raw, "Xin chào cả đội");
  EXPECT_EQ(stored(1)->status, "source");
}

TEST_F(Worker, FailedTranslationIsStoredForReview) {
  start_engine("status=404");
  start_worker();
  const auto row = recognised(1, "vi", "Xin chào cả nhóm");
  recognise(row);
  auto rows = published(1);
  ASSERT_EQ(rows.size(), 1u);
  // A failure changes only the error and the review flag. The status stays "source" and the
  // provider is still the recogniser's.
  SubtitleRow want = row;
  want.error = "Lỗi dịch offline: nmt HTTP 404 Not Found";
  want.review = true;
  EXPECT_EQ(rows[0], session::row_to_json_value(want));
  EXPECT_EQ(stored(1), want);
}

// A failed translation must not bring back a row that was cleared or replaced meanwhile, nor write
// over one that was edited.
TEST_F(Worker, FailedTranslationOnlyMarksTheVersionItWasMadeFrom) {
  start_engine("status=404");
  start_worker();
  struct Case {
    const char* what;
    void (*meanwhile)(Worker&, const SubtitleRow&);
    // Empty when the row must be gone from the store afterwards.
    std::optional<std::string> raw_after;
  };
  const Case cases[] = {
      {"cleared", [](Worker& w, const SubtitleRow&) { w.clear_session(); }, std::nullopt},
      {"cleared and a new row took the seq",
       [](Worker& w, const SubtitleRow& r) {
         // The new row has the same seq, so finding that number in the store does not prove it is
         // the row that was translated.
         w.clear_session();
         w.store_rows({recognised(r.seq, "vi", "Một câu mới")});
       },
       "Một câu mới"},
      {"edited",
       [](Worker& w, const SubtitleRow& r) {
         SubtitleRow e = r;
         e.raw = "Sửa tay";
         e.status = "done";
         w.store_rows({e});
       },
       "Sửa tay"},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto row = recognised(++seq, "vi", "Xin chào cả nhóm");
    {
      auto live = run(state().live.lock());
      recognise(row);
      c.meanwhile(*this, row);
    }
    // The probe fails with the same 404, and its event shows that the worker is past the row under
    // test. Adding 100 keeps its seq apart from those of the cases.
    const auto probe = recognised(100 + seq, "vi", "Câu kiểm tra");
    recognise(probe);
    auto rows = published(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["seq"], probe.seq);  // the probe's failure is stored; the row's is not
    auto after = stored(row.seq);
    EXPECT_EQ(after.has_value(), c.raw_after.has_value());
    if (after && c.raw_after) {
      EXPECT_EQ(after->raw, *c.raw_after);
      EXPECT_EQ(after->error, "");
    }
  }
}

TEST_F(Worker, FinishesTheRowInHandThenStops) {
  start_engine("delay_ms=300\nreply=Good morning everyone");
  start_worker();
  const int warm_up = chat_requests();
  recognise(recognised(1, "vi", "Xin chào cả nhóm"));
  // The request is logged while the reply is still held back by the 300 ms delay, so the stop
  // arrives in the middle of the translation.
  ASSERT_TRUE(wait_until([&] { return chat_requests() == warm_up + 1; }));
  stop_tx_->send(true);
  done_.get();
  auto rows = row_events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
}

TEST_F(Worker, EndsWhenTheStopSignalIsGoneOrTheQueueIsClosed) {
  // Nobody can send the stop any more: waking on the closed signal again and again would spin.
  start_worker();
  stop_tx_.reset();
  done_.get();

  auto [tx, rx] = rt::make_channel<SubtitleRow>(4);
  // This sender stays alive and silent, so only the closing of the queue can end the second
  // worker.
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto ended = asio::co_spawn(asio::make_strand(io()), run_translation_worker(shared_state(), std::move(rx), stop_rx),
                              asio::use_future);
  { auto closed = std::move(tx); }
  ended.get();
}

TEST_F(Worker, AStopThatIsStillFalseKeepsItWorking) {
  start_engine("reply=Good morning everyone");
  start_worker();
  // A send on the watch is not itself a stop; the worker has to read the value.
  stop_tx_->send(false);
  recognise(recognised(1, "vi", "Xin chào cả nhóm"));
  EXPECT_EQ(published(1).size(), 1u);
}

}  // namespace
}  // namespace corvana::pipeline
