/*
 * Checks how a session survives on disk: rows appended to a JSON-lines journal, read back after a
 * restart, and kept in memory when a write fails. Many tests put raw bytes into the file, call
 * load_session, and examine the rows, their order, the finished set and the next number. Others go
 * the opposite way, storing rows with upsert_row and comparing the file's exact bytes, often
 * followed by a second load as a restart. The failure tests bring about real system errors through
 * limits, mounts and permissions, and must undo them because these affect the whole process. The
 * fixture gives each test its own temporary home folder.
 */
#include "session/session_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>
#include <string>
#include <vector>

#include "session/session_store.h"
#include "support/small_filesystems.h"

namespace corvana::session {
namespace {

namespace fs = std::filesystem;

// The text carries the seq, so mixed-up rows show up in a comparison.
SubtitleRow make_row(uint64_t seq, uint64_t start_ms, uint64_t end_ms, std::string status = "source") {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  r.end_ms = end_ms;
  r.source = "Mic";
  r.lang = "vi";
  r.raw = "dòng " + std::to_string(seq);
  r.vi = r.raw;
  r.status = std::move(status);
  r.provider = "Local ASR";
  r.model = "whisper";
  return r;
}

// The result has no line feed. Tests add "\n", "\r\n" or nothing themselves, because the line
// ending is often the very thing under test.
std::string line(const SubtitleRow& r) { return row_to_json_line(r); }

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvana-journal-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name afterwards. The sessions folder is not made here, as some tests check
    // that load_session makes it.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    path_ = home_ / "sessions" / "current_session.jsonl";
  }
  void TearDown() override {
    // Passing an error_code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void write_journal(const std::string& bytes) {
    fs::create_directories(path_.parent_path());
    // Truncation lets one test write several journals in turn, and binary mode keeps bytes such as
    // CR as given. The stream closes on return, so the bytes are in the file before a load.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Gives an empty string when the file cannot be opened, so a missing and an empty journal look
  // alike here.
  std::string journal() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<uint64_t> seqs(const SessionStore& s) {
    std::vector<uint64_t> out;
    for (const auto& r : s.rows) out.push_back(r.seq);
    return out;
  }
  // The index maps a seq to its position in rows. Equal sizes plus a correct position for each row
  // rule out leftover entries and duplicate seqs.
  static void expect_index_consistent(const SessionStore& s) {
    ASSERT_EQ(s.index.size(), s.rows.size());
    for (size_t i = 0; i < s.rows.size(); ++i) EXPECT_EQ(s.index.at(s.rows[i].seq), i);
  }

  fs::path home_;
  fs::path path_;
};

TEST_F(JournalTest, NoJournalGivesAnEmptyStoreAndMakesTheFolderButNoFile) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto store = load_session(home_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(store.next_seq, 1u);
  EXPECT_EQ(last_end_ms(store), 0u);
  EXPECT_EQ(store.path, path_);
  EXPECT_TRUE(fs::is_directory(home_ / "sessions"));
  // Loading makes the folder but leaves the file to the first append, so a run that stores nothing
  // leaves no journal behind.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(JournalTest, LaterVersionsWinAndRowsAreSortedByStartThenSeq) {
  auto first3 = make_row(3, 5000, 6000);
  auto one = make_row(1, 1000, 2000);
  auto second3 = make_row(3, 2000, 2500, "done");
  // Seq 3 is written twice, first starting at 5000 and then at 2000. The later line replaces the
  // earlier one, so it sorts at 2000, behind seq 1 at 1000. The next number is the highest seq
  // plus one, 4.
  write_journal(line(first3) + "\n" + line(one) + "\n" + line(second3) + "\n");
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(store.rows[1], second3);
  EXPECT_EQ(store.done, (std::unordered_set<uint64_t>{3}));
  EXPECT_EQ(store.next_seq, 4u);
  expect_index_consistent(store);
}

TEST_F(JournalTest, FinishedRowsStayFinishedAcrossLaterVersions) {
  auto a = make_row(5, 0, 100);
  auto b = make_row(5, 0, 100, "done");
  // The last version is back to "source". Its content wins, but the finished mark from the line
  // before must stay, or a restart would let a late unforced writer replace a finished row.
  auto c = make_row(5, 0, 100, "source");
  c.raw = "caught up";
  write_journal(line(a) + "\n" + line(b) + "\n" + line(c) + "\n");
  auto store = load_session(home_);
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows[0], c);
  EXPECT_TRUE(store.done.contains(5));
  EXPECT_EQ(store.next_seq, 6u);
  // The finished mark keeps refusing unforced writers after the restart.
  EXPECT_FALSE(upsert_row(store, make_row(5, 0, 100), false));
}

TEST_F(JournalTest, CrLfLinesReadLikeLfLines) {
  const std::string lf = line(make_row(1, 0, 10)) + "\n" + line(make_row(2, 20, 30, "done")) + "\n";
  const std::string crlf = line(make_row(1, 0, 10)) + "\r\n" + line(make_row(2, 20, 30, "done")) + "\r\n";
  write_journal(lf);
  auto a = load_session(home_);
  write_journal(crlf);
  auto b = load_session(home_);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.next_seq, b.next_seq);
  // Two empty results would also compare equal, so the count proves that the CRLF lines were
  // really read.
  EXPECT_EQ(b.rows.size(), 2u);
}

TEST_F(JournalTest, LastLineWithoutLineFeedIsRead) {
  write_journal(line(make_row(1, 0, 10)) + "\n" + line(make_row(2, 20, 30)));
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2}));
}

TEST_F(JournalTest, UnreadableLinesAreSkippedAndReadingGoesOn) {
  struct Case {
    const char* what;
    std::string bad;
  };
  // Several bad lines carry seq 9. If one were accepted, or merely counted, the next number would
  // be 10 and not 5.
  const Case cases[] = {
      {"empty line", ""},
      {"blank line", " \t "},
      {"other text", "hello"},
      {"truncated row", line(make_row(9, 0, 1)).substr(0, 40)},
      {"text after the row", line(make_row(9, 0, 1)) + "x"},
      {"missing key", R"({"seq":9})"},
      {"wrong type", R"({"seq":"9"})"},
      {"not UTF-8", line(make_row(9, 0, 1)).substr(0, 30) + "\xff\xfe" + "\"}"},
      {"not UTF-8 inside a well-formed row", [] {
         // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue
         // it. The JSON around it is intact, so this line is refused for its encoding alone.
         auto r = make_row(9, 0, 1);
         r.raw = "\xc3\x28";
         return line(r);
       }()},
      {"seq of 2^63", [] {
         // Accepted seqs end below 2^63. At 2^64 - 1, the next case, adding one for the next
         // number would wrap to 0.
         auto r = make_row(9223372036854775808ull, 0, 1);
         return line(r);
       }()},
      {"seq of 2^64 - 1", line(make_row(18446744073709551615ull, 0, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_journal(line(make_row(1, 0, 10)) + "\n" + line(make_row(2, 20, 30)) + "\n" + c.bad + "\n" +
                  line(make_row(4, 40, 50)) + "\n");
    auto store = load_session(home_);
    EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(store.next_seq, 5u);
  }
}

TEST_F(JournalTest, HighestSeqBelowTwoToTheSixtyThirdIsKept) {
  // This is 2^63 - 1, the largest seq accepted. The next number then becomes 2^63, one past the
  // usable range, which is stored as it is and does not wrap.
  write_journal(line(make_row(9223372036854775807ull, 0, 1)) + "\n");
  auto store = load_session(home_);
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.next_seq, 9223372036854775808ull);
}

TEST_F(JournalTest, ByteOrderMarkSpoilsOnlyTheFirstLine) {
  // The three mark bytes become part of the first line, which then does not parse, so row 1 is
  // dropped. Reading resumes after the line feed and row 2 is kept.
  write_journal("\xef\xbb\xbf" + line(make_row(1, 0, 10)) + "\n" + line(make_row(2, 20, 30)) + "\n");
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2}));
}

TEST_F(JournalTest, SeqZeroIsRestoredLikeAnyOther) {
  write_journal(line(make_row(0, 0, 10)) + "\n");
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{0}));
  // Highest seq plus one gives 1 here, the same value an empty store starts with.
  EXPECT_EQ(store.next_seq, 1u);
}

TEST_F(JournalTest, EqualStartsComeOutBySeq) {
  write_journal(line(make_row(7, 100, 200)) + "\n" + line(make_row(2, 100, 200)) + "\n" +
                line(make_row(5, 100, 200)) + "\n");
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{2, 5, 7}));
  expect_index_consistent(store);
}

TEST_F(JournalTest, ShuffledJournalWithRepeatedVersionsComesOutSorted) {
  // 500 rows, each written twice, in a scrambled order; the second version of every third row has
  // another start time.
  std::vector<SubtitleRow> last(500);
  std::string text;
  for (uint64_t i = 0; i < 1000; ++i) {
    // 7919 shares no factor with 500, so i from 0 to 499 reaches each seq from 1 to 500 once, and
    // i + 500 reaches the same seq again as its second version.
    const uint64_t seq = (i * 7919) % 500 + 1;
    // 500 rows share at most 101 start times, so there are many ties for the seq to settle.
    auto row = make_row(seq, ((seq * 37) % 101) * 1000, ((seq * 37) % 101) * 1000 + 10);
    // For seq 3 the first version starts at 10000 ms and the second at 9 ms, so the row has to be
    // sorted by its final start.
    if (i >= 500 && seq % 3 == 0) row.start_ms = seq * 3;
    row.raw = "v" + std::to_string(i);
    // Overwriting the slot leaves the version written last, which is the one the loader must keep.
    last[seq - 1] = row;
    text += line(row) + "\n";
  }
  write_journal(text);
  auto store = load_session(home_);
  ASSERT_EQ(store.rows.size(), 500u);
  std::vector<SubtitleRow> want = last;
  std::sort(want.begin(), want.end(), [](const SubtitleRow& a, const SubtitleRow& b) {
    return std::tie(a.start_ms, a.seq) < std::tie(b.start_ms, b.seq);
  });
  EXPECT_EQ(store.rows, want);
  EXPECT_EQ(store.next_seq, 501u);
  expect_index_consistent(store);
}

TEST_F(JournalTest, ClockContinuesAfterTheHighestEndOfAnyRestoredRow) {
  // Row 1 ends last although row 2 starts later. Taking the end of the last row in order would
  // give 3000 and let new times overlap row 1.
  write_journal(line(make_row(1, 1000, 9000)) + "\n" + line(make_row(2, 2000, 3000)) + "\n");
  auto store = load_session(home_);
  EXPECT_EQ(last_end_ms(store), 9000u);
}

TEST_F(JournalTest, LinesLongerThanTheReadBufferAreRead) {
  auto big = make_row(1, 0, 10);
  // The long line must be put together from several reads, with a multi-byte character at its end
  // to show that no byte is lost. The shorter line after it has no line feed, so the end of the
  // file has to complete it.
  big.raw = std::string(20000, 'a') + "ế";
  write_journal(line(make_row(2, 5, 10)) + "\n" + line(big) + "\n" + line(make_row(3, 20, 30)));
  auto store = load_session(home_);
  ASSERT_EQ(seqs(store), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(store.rows[0].raw, big.raw);
}

TEST_F(JournalTest, EmptyFileGivesNoRows) {
  write_journal("");
  auto store = load_session(home_);
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(store.next_seq, 1u);
}

TEST_F(JournalTest, AppendWritesTheRecordFormAndALineFeed) {
  auto store = load_session(home_);
  auto r = make_row(1, 0, 10);
  r.raw = "Xin chào\n\"bạn\"\t\x01";
  ASSERT_TRUE(upsert_row(store, r, false));
  EXPECT_EQ(journal(),
            "{\"seq\":1,\"start_ms\":0,\"end_ms\":10,\"source\":\"Mic\",\"lang\":\"vi\","
            "\"raw\":\"Xin chào\\n\\\"bạn\\\"\\t\\u0001\",\"vi\":\"dòng 1\",\"en\":\"\",\"target_lang\":\"\","
            "\"translated\":\"\",\"status\":\"source\",\"provider\":\"Local ASR\",\"model\":\"whisper\","
            "\"stt_ms\":0,\"review\":false,\"gap\":false,\"error\":\"\"}\n");
  auto again = load_session(home_);
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_EQ(again.rows[0], r);
}

TEST_F(JournalTest, AppendAfterALastLineWithoutLineFeedKeepsBothRows) {
  write_journal(line(make_row(1, 0, 10)));  // ended without its line feed
  auto store = load_session(home_);
  ASSERT_TRUE(upsert_row(store, make_row(2, 20, 30), false));
  // The append has to supply the missing line feed first. Otherwise both objects would share one
  // line, which the loader skips because of the text after the first row, and both rows would be
  // lost.
  EXPECT_EQ(journal(), line(make_row(1, 0, 10)) + "\n" + line(make_row(2, 20, 30)) + "\n");
  EXPECT_EQ(seqs(load_session(home_)), (std::vector<uint64_t>{1, 2}));
}

TEST_F(JournalTest, TornLineDoesNotSwallowTheNextRow) {
  const std::string torn = line(make_row(2, 20, 30)).substr(0, 50);
  write_journal(line(make_row(1, 0, 10)) + "\n" + torn);
  auto store = load_session(home_);
  EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(upsert_row(store, make_row(3, 40, 50), false));
  // The torn half stays in the file, closed off by a line feed, so it spoils its own line and
  // nothing after it.
  EXPECT_EQ(journal(), line(make_row(1, 0, 10)) + "\n" + torn + "\n" + line(make_row(3, 40, 50)) + "\n");
  EXPECT_EQ(seqs(load_session(home_)), (std::vector<uint64_t>{1, 3}));
}

TEST_F(JournalTest, FailedWritePrintsOneLineAndKeepsTheRowInMemory) {
  testing::internal::CaptureStderr();
  // On Linux, /dev/full can be opened for writing but fails writes with "No space left on device",
  // so no disk has to be filled.
  auto appended = append_session_line("/dev/full", make_row(1, 0, 10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[session] Journal write failed: No space left on device (/dev/full)\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "Journal write failed: No space left on device (/dev/full)");

  // Built by hand, not by load_session, so that its path can point at the device. Storing still
  // succeeds, and the error comes back beside the result.
  SessionStore store;
  store.path = "/dev/full";
  testing::internal::CaptureStderr();
  UpsertResult stored = upsert_row(store, make_row(1, 0, 10), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[session] Journal write failed: No space left on device (/dev/full)\n");
  EXPECT_TRUE(stored.stored);
  EXPECT_EQ(stored.journal_error, "Journal write failed: No space left on device (/dev/full)");
  EXPECT_EQ(store.rows.size(), 1u);
}

TEST_F(JournalTest, ShortWriteIsTakenBackAndReported) {
  auto store = load_session(home_);
  ASSERT_TRUE(upsert_row(store, make_row(1, 0, 10), false));
  const auto size = fs::file_size(path_);
  const std::string second = line(make_row(2, 20, 30));

  // Let the file grow by 25 bytes only, so the next write stops short.
  struct sigaction ignore {}, old {};
  // Writing past the file size limit raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored, the write call reports the problem instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered, and the hard limit stays, so the saved value can be put back
  // without special rights.
  limited.rlim_cur = size + 25;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  const UpsertResult stored = upsert_row(store, make_row(2, 20, 30), false);
  const std::string err = testing::internal::GetCapturedStderr();
  // Limit and signal action are restored before the checks, so a failed expectation cannot leave
  // the limit on later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  EXPECT_TRUE(stored.stored);
  EXPECT_TRUE(stored.journal_error.has_value());
  // The total is one more than the JSON text because the line feed is part of the same write.
  EXPECT_EQ(err, "[session] Journal write failed: wrote 25 of " + std::to_string(second.size() + 1) + " bytes (" +
                     path_.string() + ")\n");
  EXPECT_EQ(store.rows.size(), 2u);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(upsert_row(store, make_row(3, 40, 50), false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The 25 bytes of the row reported lost are gone: the journal holds exactly the rows that were kept.
  EXPECT_EQ(journal(), line(make_row(1, 0, 10)) + "\n" + line(make_row(3, 40, 50)) + "\n");
  EXPECT_EQ(seqs(load_session(home_)), (std::vector<uint64_t>{1, 3}));
}


TEST_F(JournalTest, RemovedSessionsFolderIsMadeAgainAndNothingIsLost) {
  auto store = load_session(home_);
  ASSERT_TRUE(upsert_row(store, make_row(1, 0, 10), false));
  // The folder disappears between two writes of a running session, so the second append has to
  // create folder and file again.
  fs::remove_all(home_ / "sessions");
  testing::internal::CaptureStderr();
  const UpsertResult stored = upsert_row(store, make_row(2, 20, 30), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(stored.stored);
  EXPECT_EQ(stored.journal_error, std::nullopt);
  // An append writes the row being stored and does not repeat earlier ones. The new file therefore
  // starts with seq 2, and a reload finds that row alone.
  EXPECT_EQ(journal(), line(make_row(2, 20, 30)) + "\n");
  EXPECT_EQ(seqs(load_session(home_)), (std::vector<uint64_t>{2}));
}

// Each way the journal can refuse a line: the line printed and the failure handed back name the
// reason and the file, and the row stays stored in memory.
TEST_F(JournalTest, EveryWriteFailureIsPrintedAndHandedBack) {
  struct Case {
    const char* name;
    std::string reason;
    // Sets the failure up, runs `append`, and undoes what it set up.
    std::function<void(const std::function<void()>& append)> around;
  };
  const fs::path sessions = home_ / "sessions";
  const Case cases[] = {
      {"no right to create the file", "Permission denied",
       [&](const auto& append) {
         // Takes away the write bit for everyone. Permission bits do not stop root, so the append
         // also goes through run_as_nobody.
         fs::permissions(sessions, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         test_fs::run_as_nobody(append);
       }},
      {"read-only file system", "Read-only file system",
       [&](const auto& append) {
         // The object lives until the end of this lambda, so the append runs while the small file
         // system, 1 MiB in size, is in place over the sessions folder.
         test_fs::Tmpfs disk(sessions, 1 << 20);
         ASSERT_TRUE(disk.mounted());
         disk.make_read_only();
         append();
       }},
      {"full disk", "No space left on device",
       [&](const auto& append) {
         test_fs::Tmpfs disk(sessions, 1 << 20);
         ASSERT_TRUE(disk.mounted());
         disk.fill("filler");
         append();
       }},
      {"no descriptor left", "Too many open files",
       [&](const auto& append) {
         rlimit saved{};
         ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
         rlimit low = saved;
         // A low soft limit lets the loop below use up the descriptors after a few dozen opens.
         low.rlim_cur = 64;
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
         std::vector<int> held;
         for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
         append();
         // The descriptors are given back before the lambda returns, since the following cases
         // have to open files again.
         for (int fd : held) ::close(fd);
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a removed folder keeps one case's permissions or files from reaching the next.
    // load_session makes it again while everything still works, so the failure hits the append and
    // not the load.
    fs::remove_all(sessions);
    SessionStore store = load_session(home_);
    ASSERT_TRUE(fs::is_directory(sessions));
    UpsertResult stored;
    std::string err;
    // Standard error is captured before the failure is set up: capturing needs a descriptor too.
    testing::internal::CaptureStderr();
    // around returns nothing, so the result leaves through the captured variable.
    c.around([&] { stored = upsert_row(store, make_row(1, 0, 10), false); });
    err = testing::internal::GetCapturedStderr();
    // The printed line is the returned text with "[session] " before it and a line feed after it,
    // so one expected string serves both checks.
    const std::string text = "Journal write failed: " + c.reason + " (" + path_.string() + ")";
    EXPECT_EQ(err, "[session] " + text + "\n");
    EXPECT_TRUE(stored.stored);
    EXPECT_EQ(stored.journal_error, text);
    EXPECT_EQ(seqs(store), (std::vector<uint64_t>{1}));
  }
}

}  // namespace
}  // namespace corvana::session
