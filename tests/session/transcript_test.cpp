/*
 * Checks that a transcript keeps its rows, journal, published events and counters in step when
 * several coroutines change it at once. The fixture gives each test an empty journal directory and
 * a receiver that subscribes before the transcript exists. Tests call operations one at a time
 * through `run` or against each other through `race`, then compare the events with the journal and
 * the rows. Work carries the generation of the session it began in, and a clear ends that session,
 * so work arriving later must change nothing. Reading events consumes them, so tests drain those
 * of their set-up first.
 */
#include "session/transcript.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime/random.h"
#include "session/session_journal.h"

namespace corvana::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// `replace_gap` matches on the start time as well as the seq, so a row meant to replace a gap must
// be built with both numbers of that gap.
SubtitleRow make_row(uint64_t seq, uint64_t start_ms, std::string status = "source", std::string raw = "xin chào") {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  r.end_ms = start_ms + 900;
  r.source = "Mic";
  r.lang = "vi";
  r.raw = std::move(raw);
  r.vi = r.raw;
  r.status = std::move(status);
  r.provider = "Local ASR";
  return r;
}

// A gap row has no text in `raw` or `vi`. Its provider string is part of how `replace_gap` finds
// it, so it must stay equal to the literal the tests pass there.
SubtitleRow held_gap(uint64_t seq, uint64_t start_ms) {
  auto r = make_row(seq, start_ms, "gap", "");
  r.vi.clear();
  r.gap = true;
  r.provider = "Đang chờ xử lý bù";
  return r;
}

// A transcript over a journal of its own, a subscriber of its bus, and four threads to race on.
class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    // The transcript is destroyed before its journal directory is deleted. The error code keeps a
    // failed delete from throwing.
    transcript_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The race tests call this every round, so that no row, journal line or event of one round is
  // seen in the next.
  void fresh() {
    transcript_.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
    home_ = fs::temp_directory_path() / ("corvana-transcript-" + rt::random_hex(6));
    fs::create_directories(home_ / "sessions");
    auto [tx, rx] = rt::make_broadcast<std::string>(4096);
    rx_.emplace(std::move(rx));
    // The sender must be copied before it is moved into the transcript below; `published` sends
    // its end mark through this copy.
    tx_.emplace(tx);
    SessionStore store;
    store.path = journal_path(home_);
    transcript_ = std::make_unique<Transcript>(std::move(store), std::move(tx));
  }

  // `fresh` replaces the transcript, so a reference kept across it dangles; call this again
  // instead.
  Transcript& t() { return *transcript_; }

  template <class T>
  T run(asio::awaitable<T> op) {
    // `io.run()` returns once the coroutine has finished and no work is left, so the future is
    // ready by then; `get()` hands over the result or rethrows what the coroutine threw.
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
  }
  void run(asio::awaitable<void> op) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    f.get();
  }

  // Runs `copies` of each operation at the same time on four threads, each on a strand of its own.
  void race(std::function<asio::awaitable<void>()> a, std::function<asio::awaitable<void>()> b, int copies = 1) {
    asio::io_context io;
    std::vector<std::future<void>> done;
    for (int i = 0; i < copies; ++i) {
      // Nothing runs until the threads below call `io.run()`, so every operation is queued before
      // the first one starts. A separate strand keeps each coroutine serial and still lets
      // different ones overlap.
      done.push_back(asio::co_spawn(asio::make_strand(io), a(), asio::use_future));
      done.push_back(asio::co_spawn(asio::make_strand(io), b(), asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    // Done after the joins, so a rethrown exception leaves no thread running on `io`.
    for (auto& f : done) f.get();
  }

  // The bus texts published since the last call: row events as their rows, the clear as "cleared".
  std::vector<std::string> published() {
    static constexpr std::string_view kEnd = "end of the list";
    // The mark follows the events already on the bus, so the loop ends there and does not wait for
    // an event that may never come.
    tx_->send(std::string(kEnd));
    std::vector<std::string> out;
    for (;;) {
      auto got = run(rx_->recv());
      auto* text = std::get_if<std::string>(&got);
      // The mark is not JSON and has to be caught before the parse. A result that is not text also
      // ends the list.
      if (!text || *text == kEnd) break;
      auto e = nlohmann::json::parse(*text);
      if (e["type"] == "session_cleared") {
        out.push_back("cleared");
      } else {
        // An event holds its row with keys in byte order; reading it and writing the record form
        // makes it comparable, as a string, with a journal line.
        out.push_back(row_to_json_line(*read_subtitle_row(e["row"].dump())));
      }
    }
    return out;
  }

  std::vector<std::string> journal_lines() const {
    std::vector<std::string> out;
    read_journal_lines(journal_path(home_), [&](std::string_view line) { out.emplace_back(line); });
    return out;
  }

  fs::path home_;
  std::optional<rt::BroadcastReceiver<std::string>> rx_;
  std::optional<rt::BroadcastSender<std::string>> tx_;
  std::unique_ptr<Transcript> transcript_;
};

// Two writers of one row at the same time: whatever order the transcript took them in, its events go
// out in the order of its journal lines, so the last version a page shows is the one a restart restores.
TEST_F(TranscriptTest, RacingWritersAnnounceInTheOrderOfTheJournal) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Transcript&)> first;
    std::function<asio::awaitable<void>(Transcript&)> second;
  };
  // The inner lambda is a coroutine that reads `text` through its closure, so the closure must
  // outlive the coroutine. The `cases` array holds it until `race` has joined its threads.
  auto edit = [](std::string text) {
    return [text](Transcript& tr) -> asio::awaitable<void> {
      RowEdit e;
      e.seq = 1;
      e.raw = text;
      (void)co_await tr.edit(e);
    };
  };
  // The finished row carries the first `raw` text, like a translation begun before the edit.
  auto translate = [](Transcript& tr) -> asio::awaitable<void> {
    auto row = make_row(1, 1000);
    row.translated = "Hello";
    row.en = "Hello";
    row.target_lang = "en";
    (void)co_await tr.complete_translation(std::move(row));
  };
  auto fail = [](Transcript& tr) -> asio::awaitable<void> {
    auto row = make_row(1, 1000);
    row.error = "Lỗi dịch offline: nmt request: timed out";
    row.review = true;
    (void)co_await tr.fail_translation(std::move(row));
  };
  auto put = [](Transcript& tr) -> asio::awaitable<void> {
    auto row = make_row(1, 1000, "done", "từ trang");
    (void)co_await tr.put(std::move(row));
  };
  const Case cases[] = {
      {"edit and edit", edit("một"), edit("hai")},
      {"edit and a finished translation", edit("một"), translate},
      {"edit and a failed translation", edit("một"), fail},
      {"a row from the page and an edit", put, edit("hai")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 100; ++round) {
      fresh();
      ASSERT_TRUE(run(t().store(make_row(1, 1000), t().generation())));
      // Four copies of each writer make eight operations on four threads, all on row 1.
      race([&] { return c.first(t()); }, [&] { return c.second(t()); }, 4);
      const auto events = published();
      // The event of the first store was not drained, so both lists begin with that row. Equal
      // lists mean the same versions in the same order.
      ASSERT_EQ(events, journal_lines()) << "round " << round;
      const auto rows = run(t().rows());
      ASSERT_EQ(rows.size(), 1u);
      // The row in memory must be the version announced last, which the check above showed is also
      // the last journal line.
      ASSERT_EQ(row_to_json_line(rows[0]), events.back());
    }
  }
}

// A clear racing work of the session it ends: the work lands wholly before the clear (and is cleared
// with it) or finds its session gone; either way the new session starts with no row and no count of
// the old one, and the clear's event comes after every event of the old session.
TEST_F(TranscriptTest, AClearRacingOldWorkLeavesTheNewSessionEmpty) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Transcript&, uint64_t)> work;
  };
  // Each piece of work gets the generation read before the race, which is how the transcript can
  // tell, once the clear has run, that its session is over.
  const Case cases[] = {
      {"a held clip recovered by the catch-up pass",
       [](Transcript& tr, uint64_t old) -> asio::awaitable<void> {
         Tally recovered;
         recovered.recovered = true;
         (void)co_await tr.replace_gap(make_row(2, 2000), "Đang chờ xử lý bù", old, recovered);
       }},
      {"a failed clip's lost seconds",
       [](Transcript& tr, uint64_t old) -> asio::awaitable<void> {
         Tally lost;
         lost.dropped_seconds = 2.4;
         co_await tr.count(old, lost);
       }},
      {"an overload row",
       [](Transcript& tr, uint64_t old) -> asio::awaitable<void> {
         Tally lost;
         lost.dropped_seconds = 2.4;
         auto row = make_row(3, 3000, "gap", "");
         row.provider = "Quá tải";
         (void)co_await tr.store(std::move(row), old, lost);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 100; ++round) {
      fresh();
      const uint64_t old = t().generation();
      // Gives the catch-up case a gap row to replace; its provider and start time match what that
      // case passes.
      ASSERT_TRUE(run(t().store(held_gap(2, 2000), old)));
      (void)published();
      race([&] { return c.work(t(), old); }, [&] { return t().clear(); });
      EXPECT_NE(t().generation(), old);
      EXPECT_TRUE(run(t().rows()).empty());
      const auto stats = run(t().stats());
      // Work that lost the race but was still counted would show here as 2.4 seconds.
      ASSERT_EQ(stats.dropped_seconds, 0.0) << "round " << round;
      ASSERT_EQ(stats.recovered_clips, 0u) << "round " << round;
      const auto events = published();
      ASSERT_FALSE(events.empty());
      // An event of the work may come before the clear but not after it, or a page would show a
      // row that no longer exists.
      ASSERT_EQ(events.back(), "cleared") << "round " << round;
      EXPECT_TRUE(journal_lines().empty());
    }
  }
}

TEST_F(TranscriptTest, WorkOfAnOlderSessionStoresAndCountsNothing) {
  const uint64_t old = t().generation();
  // Ends the session `old` stands for, so each call below arrives too late.
  run(t().clear());
  (void)published();
  Tally lost;
  lost.dropped_seconds = 1.5;
  EXPECT_FALSE(run(t().store(make_row(1, 1000), old, lost)));
  EXPECT_FALSE(run(t().replace_gap(make_row(1, 1000), "Đang chờ xử lý bù", old, lost)));
  run(t().count(old, lost));
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(journal_lines().empty());
  EXPECT_EQ(run(t().stats()).dropped_seconds, 0.0);
}

TEST_F(TranscriptTest, ACatchUpRowReplacesOnlyItsOwnGapRow) {
  const uint64_t now = t().generation();
  ASSERT_TRUE(run(t().store(held_gap(1, 1000), now)));
  ASSERT_TRUE(run(t().store(held_gap(2, 2000), now)));
  // The edit leaves row 2 with the seq and start time of its gap, so the "edited meanwhile" case
  // can be refused only because of the edit.
  RowEdit edit;
  edit.seq = 2;
  edit.raw = "đã sửa";
  ASSERT_TRUE(run(t().edit(edit)));
  (void)published();
  Tally recovered;
  recovered.recovered = true;
  struct Case {
    const char* name;
    SubtitleRow row;
    std::string_view provider;
    bool replaced;
  };
  // The matching case comes last: once it has replaced row 1, the refusals before it would no
  // longer be tested against a gap row.
  const Case cases[] = {
      {"another start time", make_row(1, 1500), "Đang chờ xử lý bù", false},
      {"another provider", make_row(1, 1000), "Quá tải", false},
      {"edited meanwhile", make_row(2, 2000), "Đang chờ xử lý bù", false},
      {"no such row", make_row(3, 3000), "Đang chờ xử lý bù", false},
      {"its gap row", make_row(1, 1000), "Đang chờ xử lý bù", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(t().replace_gap(c.row, c.provider, now, recovered)), c.replaced);
  }
  EXPECT_EQ(published().size(), 1u);
  // All five calls carry the same tally, yet one clip is counted: a refused replacement must not
  // add its tally.
  EXPECT_EQ(run(t().stats()).recovered_clips, 1u);
  EXPECT_EQ(run(t().rows())[0].raw, "xin chào");
}

TEST_F(TranscriptTest, ClearKeepsTheRunsCountersAndAStartZeroesThemAll) {
  const uint64_t now = t().generation();
  Tally tally;
  tally.dropped_seconds = 2.0;
  tally.recovered = true;
  // One recognition of 500 thousandths against 1.0 gives the average of 0.5 expected below.
  tally.recognised = Tally::Recognition{500, 1.0};
  run(t().count(now, tally));
  // The clear drops the lost seconds and recovered clips, which belong to the session, and keeps
  // the clip count and average until `reset_run_stats`.
  run(t().clear());
  auto stats = run(t().stats());
  EXPECT_EQ(stats.dropped_seconds, 0.0);
  EXPECT_EQ(stats.recovered_clips, 0u);
  EXPECT_EQ(stats.clips_processed, 1u);
  EXPECT_EQ(stats.avg_rtf, 0.5);
  run(t().reset_run_stats());
  stats = run(t().stats());
  EXPECT_EQ(stats.clips_processed, 0u);
  EXPECT_EQ(stats.avg_rtf, 0.0);
}

}  // namespace
}  // namespace corvana::session
