/*
 * Exercises the in-memory session store and the journal it feeds: placing and replacing rows,
 * protecting finished ones, drawing numbers, completing translations and clearing. The fixture
 * loads a store from an empty temporary folder, so the tests work with a real journal path. They
 * change the store through upsert_row, draw_seq, complete_translation and reset_session_store,
 * then compare the rows, index and finished set with the lines on disk. Two rules run through
 * them: rows stay ordered by start and then seq with the index in step, and a refused change
 * leaves both memory and file as they were.
 */
#include "session/session_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "session/session_journal.h"
#include "support/test_files.h"

namespace corvana::session {
namespace {

namespace fs = std::filesystem;

// Takes the store as an argument, for tests that restore a second store beside the fixture's own.
std::vector<uint64_t> seqs_of(const SessionStore& store) {
  std::vector<uint64_t> seqs;
  for (const auto& r : store.rows) seqs.push_back(r.seq);
  return seqs;
}

// A fresh data folder per test, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = test_files::new_temp_dir("corvana-store");
    // Loading from the empty folder sets the journal path and makes the sessions folder, which the
    // tests need before their first write.
    store_ = load_session(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::string journal() const {
    std::ifstream in(store_.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> journal_lines() const {
    std::vector<std::string> lines;
    std::string text = journal();
    size_t start = 0;
    for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
      lines.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    // start stands just past the last line feed, so it equals the size when the text is empty or
    // ends with one. An unfinished last line would not be in the returned list, so it is reported
    // here.
    EXPECT_EQ(start, text.size()) << "journal must end with a line feed";
    return lines;
  }
  std::vector<uint64_t> order() const {
    std::vector<uint64_t> seqs;
    for (const auto& r : store_.rows) seqs.push_back(r.seq);
    return seqs;
  }
  void expect_index_consistent() const {
    ASSERT_EQ(store_.index.size(), store_.rows.size());
    // at() throws for a seq without an entry, so a row the index has lost fails the test as surely
    // as a wrong position does.
    for (size_t i = 0; i < store_.rows.size(); ++i) EXPECT_EQ(store_.index.at(store_.rows[i].seq), i);
  }

  fs::path home_;
  SessionStore store_;
};

SubtitleRow make_row(uint64_t seq, uint64_t start_ms, std::string status = "source", std::string raw = "text") {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  // Rows last one second, so tests about order need to give a start time only.
  r.end_ms = start_ms + 1000;
  r.source = "Mic";
  r.lang = "vi";
  r.raw = std::move(raw);
  r.vi = r.raw;
  r.status = std::move(status);
  r.provider = "Local ASR";
  r.model = "whisper";
  return r;
}

TEST_F(StoreTest, StartsEmptyWithItsJournalPathAndNoFile) {
  EXPECT_EQ(store_.path, home_ / "sessions" / "current_session.jsonl");
  EXPECT_TRUE(fs::is_directory(home_ / "sessions"));
  EXPECT_FALSE(fs::exists(store_.path));
  EXPECT_TRUE(store_.rows.empty());
  EXPECT_EQ(store_.next_seq, 1u);
  EXPECT_EQ(last_end_ms(store_), 0u);
}

TEST_F(StoreTest, RowsKeepStartThenSeqOrderAndTheIndexFollows) {
  EXPECT_TRUE(upsert_row(store_, make_row(1, 1000), false));
  EXPECT_TRUE(upsert_row(store_, make_row(2, 3000), false));
  EXPECT_TRUE(upsert_row(store_, make_row(3, 5000), false));
  EXPECT_TRUE(upsert_row(store_, make_row(4, 2000), false));  // out of time order: lands at its place
  EXPECT_TRUE(upsert_row(store_, make_row(9, 3000), false));  // same start as seq 2: after it
  EXPECT_TRUE(upsert_row(store_, make_row(0, 3000), false));  // same start, lower seq: before it
  // By start time: seq 1 at 1000, seq 4 at 2000, then 0, 2 and 9 together at 3000 in seq order,
  // and seq 3 at 5000.
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 4, 0, 2, 9, 3}));
  expect_index_consistent();
  // The file is in order of storing, not of time. A row placed in the middle is still appended,
  // and sorting is left to the next load.
  EXPECT_EQ(journal_lines().size(), 6u);
}

TEST_F(StoreTest, ReplacementWithAnotherStartMovesTheRowAndWithTheSameStartKeepsItsPlace) {
  for (uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(upsert_row(store_, make_row(s, s * 1000), false));

  auto same = make_row(3, 3000, "source", "changed");
  EXPECT_TRUE(upsert_row(store_, same, false));
  EXPECT_EQ(order(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(store_.rows[2].raw, "changed");

  // Seq 4 goes from position 3 to 0, which pushes seqs 1, 2 and 3 back by one. Their index entries
  // have to change too, not just that of the moved row.
  EXPECT_TRUE(upsert_row(store_, make_row(4, 500), false));  // moves to the front
  EXPECT_EQ(order(), (std::vector<uint64_t>{4, 1, 2, 3, 5}));
  expect_index_consistent();
  EXPECT_TRUE(upsert_row(store_, make_row(1, 9000), false));  // moves to the back
  EXPECT_EQ(order(), (std::vector<uint64_t>{4, 2, 3, 5, 1}));
  expect_index_consistent();
  // 2500 falls between seq 2 at 2000 and seq 3 at 3000, so the row moves forward from position 3
  // to 2.
  EXPECT_TRUE(upsert_row(store_, make_row(5, 2500), false));  // moves into the middle
  EXPECT_EQ(order(), (std::vector<uint64_t>{4, 2, 5, 3, 1}));
  expect_index_consistent();
}

TEST_F(StoreTest, UnforcedVersionOfAFinishedRowIsRefusedAndNotJournalled) {
  // The status "done" is what puts the seq into the finished set; force matters only once it is
  // there.
  ASSERT_TRUE(upsert_row(store_, make_row(7, 1000, "done", "edited"), true));
  EXPECT_TRUE(store_.done.contains(7));
  const size_t lines = journal_lines().size();

  // A refusal must leave no journal line, because on the next load the last line for a seq wins
  // and the late text would replace the edit.
  EXPECT_FALSE(upsert_row(store_, make_row(7, 1000, "source", "late"), false));
  EXPECT_EQ(store_.rows[0].raw, "edited");
  EXPECT_EQ(journal_lines().size(), lines);

  // Forced: stored and journalled, and the seq stays finished.
  EXPECT_TRUE(upsert_row(store_, make_row(7, 1000, "source", "caught up"), true));
  EXPECT_EQ(store_.rows[0].raw, "caught up");
  EXPECT_TRUE(store_.done.contains(7));
  EXPECT_EQ(journal_lines().size(), lines + 1);

  // So a later unforced version is still refused.
  EXPECT_FALSE(upsert_row(store_, make_row(7, 1000, "source", "again"), false));
  EXPECT_EQ(store_.rows[0].raw, "caught up");
}

TEST_F(StoreTest, EveryStoredVersionIsOneJournalLineInTheRecordForm) {
  auto r = make_row(1, 0);
  ASSERT_TRUE(upsert_row(store_, r, false));
  r.status = "done";
  ASSERT_TRUE(upsert_row(store_, r, true));
  // The second version is added after the first, not written over it, so the file keeps the
  // history and its last line is the current state.
  EXPECT_EQ(journal_lines(), (std::vector<std::string>{row_to_json_line(make_row(1, 0)), row_to_json_line(r)}));
}

TEST_F(StoreTest, PostedSeqAboveNextSeqIsStoredAndDrawSeqSkipsIt) {
  EXPECT_EQ(draw_seq(store_), 1u);
  ASSERT_TRUE(upsert_row(store_, make_row(1, 0), false));
  ASSERT_TRUE(upsert_row(store_, make_row(2, 100), true));  // posted by the page
  ASSERT_TRUE(upsert_row(store_, make_row(3, 200), true));
  ASSERT_TRUE(upsert_row(store_, make_row(5, 300), true));
  EXPECT_EQ(store_.next_seq, 2u);  // upsert never moves it
  // The counter stands at 2, but seqs 2 and 3 are held, so 4 is drawn. The next draw passes over 5
  // and gives 6.
  EXPECT_EQ(draw_seq(store_), 4u);
  EXPECT_EQ(draw_seq(store_), 6u);
  EXPECT_EQ(draw_seq(store_), 7u);
}

TEST_F(StoreTest, RowLeftFromBeforeAClearIsNotOverwrittenByANewUtterance) {
  // draw_seq returns an optional, empty when the numbers run out, which cannot happen with three
  // draws from a fresh store.
  for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(upsert_row(store_, make_row(*draw_seq(store_), s * 100), false));
  reset_session_store(store_);
  // After the clear the counter is back at 1 while seq 2 is taken again by a finished row. Drawing
  // 2 for a new utterance would make the two collide, so the second draw must give 3.
  ASSERT_TRUE(upsert_row(store_, make_row(2, 200, "done"), true));  // the page posts an old row
  const auto a = draw_seq(store_);
  const auto b = draw_seq(store_);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
}

TEST_F(StoreTest, DrawSeqStaysBelowTwoToTheSixtyThirdAndFailsWhenNoneIsLeft) {
  // kSeqLimit is the first number not to be used, so this is the largest seq that can be drawn.
  constexpr uint64_t last = kSeqLimit - 1;
  struct Case {
    const char* name;
    uint64_t next_seq;
    std::vector<uint64_t> held;                      // seqs the store holds
    std::vector<std::optional<uint64_t>> want;       // successive draws
  };
  // In the second case the counter starts at last - 3, with last - 2 and last held. The draws give
  // last - 3, skip one, give last - 1, and then find nothing. Once exhausted, a draw keeps
  // returning nothing and does not wrap to low numbers, as the first case shows with two empty
  // draws.
  const Case cases[] = {
      {"the last number, then none", last - 1, {}, {last - 1, last, std::nullopt, std::nullopt}},
      {"held numbers at the top are skipped, then none", last - 3, {last - 2, last}, {last - 3, last - 1, std::nullopt}},
      {"the last number held", last, {last}, {std::nullopt}},
      {"restored after a row numbered 2^63 - 1", kSeqLimit, {}, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store;
    store.path = store_.path;
    for (uint64_t seq : c.held) ASSERT_TRUE(upsert_row(store, make_row(seq, 0), true));
    // Set after the held rows are stored, so the case's counter value is what the first draw sees.
    store.next_seq = c.next_seq;
    for (const auto& want : c.want) EXPECT_EQ(draw_seq(store), want);
  }
}

TEST_F(StoreTest, RowNumberedTwoToTheSixtyThirdMinusOneLeavesNoNumberAfterARestart) {
  constexpr uint64_t last = kSeqLimit - 1;
  ASSERT_TRUE(upsert_row(store_, make_row(1, 0), false));
  ASSERT_TRUE(upsert_row(store_, make_row(last, 100), true));  // posted by the page
  EXPECT_EQ(draw_seq(store_), 2u);  // numbers below it are still free in this run
  // Loading sets the counter to the highest seq plus one, here the limit itself. The low numbers
  // that were free before the restart are therefore out of reach, and a draw reports that none is
  // left.
  SessionStore restored = load_session(home_);
  EXPECT_EQ(seqs_of(restored), (std::vector<uint64_t>{1, last}));
  EXPECT_EQ(draw_seq(restored), std::nullopt);
  // Nothing was stored over the rows that are there.
  EXPECT_EQ(seqs_of(restored), (std::vector<uint64_t>{1, last}));
}

TEST_F(StoreTest, CompleteTranslationStoresOnlyOverTheRowItWasMadeFrom) {
  ASSERT_TRUE(upsert_row(store_, make_row(1, 1000), false));
  // Built with the same seq, start and raw text as the stored row, as if the translation had been
  // made from a copy taken earlier. Its status is still "source"; complete_translation sets
  // "done".
  auto translated = make_row(1, 1000);
  translated.target_lang = "en";
  translated.translated = "Hello";
  translated.en = "Hello";
  translated.provider = "Dịch offline (CPU)";

  auto stored = complete_translation(store_, translated);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "done");
  EXPECT_EQ(stored->translated, "Hello");
  EXPECT_EQ(store_.rows[0], *stored);
  EXPECT_TRUE(store_.done.contains(1));
  // The completed row must reach the journal in its final form, with the new status, or a restart
  // would bring back the untranslated version.
  EXPECT_EQ(journal_lines().back(), row_to_json_line(*stored));
}

TEST_F(StoreTest, CompleteTranslationIsDroppedWhenTheRowChangedMeanwhile) {
  struct Case {
    const char* what;
    SubtitleRow later;  // the version stored after the row was queued; seq 0 = none (never stored / cleared)
    bool reset;
  };
  // Each version differs from the queued row in one way that matters: another text in the first
  // two, and the same text with another start in the third. The cleared case stores an identical
  // row, so there the reset alone makes the difference.
  auto edited = make_row(1, 1000, "done", "edited");
  auto caught_up = make_row(1, 1000, "source", "other words");
  auto moved = make_row(1, 1200);
  const Case cases[] = {
      {"edited", edited, false},
      {"replaced by catch-up", caught_up, false},
      {"start moved", moved, false},
      {"cleared", make_row(1, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_session_store(store_);
    ASSERT_TRUE(upsert_row(store_, make_row(1, 1000), false));
    // Forced, as an edit or catch-up has to replace whatever is stored.
    ASSERT_TRUE(upsert_row(store_, c.later, true));
    if (c.reset) reset_session_store(store_);
    // After a reset there is no file, so absence is compared as an empty string. This also catches
    // a dropped translation that creates the journal anew.
    const std::string before = fs::exists(store_.path) ? journal() : "";
    const auto rows_before = store_.rows;

    auto translated = make_row(1, 1000);
    translated.translated = "Hello";
    EXPECT_FALSE(complete_translation(store_, translated).has_value());
    EXPECT_EQ(store_.rows, rows_before);
    EXPECT_EQ(fs::exists(store_.path) ? journal() : "", before);
  }
  reset_session_store(store_);
  // A seq the store has never held has no row to compare with, so it is dropped in the same way.
  auto never = make_row(42, 0);
  EXPECT_FALSE(complete_translation(store_, never).has_value());
}

TEST_F(StoreTest, ResetEmptiesTheStoreAndDeletesTheJournal) {
  for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(upsert_row(store_, make_row(*draw_seq(store_), s, "done"), false));
  ASSERT_TRUE(fs::exists(store_.path));
  reset_session_store(store_);
  EXPECT_TRUE(store_.rows.empty());
  EXPECT_TRUE(store_.index.empty());
  EXPECT_TRUE(store_.done.empty());
  // The file is deleted, not just emptied, so a restart after a clear begins with no old rows.
  EXPECT_FALSE(fs::exists(store_.path));
  EXPECT_EQ(draw_seq(store_), 1u);
  // A finished seq of the old session no longer blocks unforced writers.
  EXPECT_TRUE(upsert_row(store_, make_row(1, 0), false));
  EXPECT_TRUE(fs::exists(store_.path));
}

TEST_F(StoreTest, ResetWithoutAJournalFileSucceedsSilently) {
  // A clear before the first row finds no file to delete. That is a normal case and must not print
  // an error.
  testing::internal::CaptureStderr();
  reset_session_store(store_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(draw_seq(store_), 1u);
}

TEST_F(StoreTest, FindRowCopiesAndSnapshotKeepsStoreOrder) {
  ASSERT_TRUE(upsert_row(store_, make_row(2, 2000), false));
  ASSERT_TRUE(upsert_row(store_, make_row(1, 1000), false));
  auto found = find_row(store_, 2);
  ASSERT_TRUE(found.has_value());
  // Changes the returned row to show that it is a copy. The stored one, at position 1 because it
  // starts later, keeps its text.
  found->raw = "changed";
  EXPECT_EQ(store_.rows[1].raw, "text");
  EXPECT_FALSE(find_row(store_, 3).has_value());
  auto snapshot = snapshot_rows(store_);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].seq, 1u);
  EXPECT_EQ(snapshot[1].seq, 2u);
}

TEST_F(StoreTest, LastEndIsTheHighestEndOfAnyRow) {
  auto a = make_row(1, 1000);
  // The earlier row outlasts the later one, so the result has to come from comparing the ends of
  // both rows and not from the last position.
  a.end_ms = 9000;
  auto b = make_row(2, 2000);
  b.end_ms = 3000;
  ASSERT_TRUE(upsert_row(store_, a, false));
  ASSERT_TRUE(upsert_row(store_, b, false));
  EXPECT_EQ(last_end_ms(store_), 9000u);
}

}  // namespace
}  // namespace corvana::session
