/*
 * Tests listing, posting, editing, clearing and exporting subtitle rows at three levels. Most
 * cases call a handler directly as a coroutine on a temporary io_context, then compare four views
 * of the result: the response, the rows in memory, the journal file and the events published. The
 * edit rules are tested as a pure function on a single row. The last group sends real requests
 * through the loopback router, which is where content type, body size and method are enforced.
 */
#include "server/session_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "runtime/json_writer.h"
#include "server/local_router.h"
#include "session/session_store.h"
#include "support/http_test_client.h"
#include "support/small_filesystems.h"
#include "support/test_server.h"

namespace corvana::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using session::SubtitleRow;

// Given both to the state and to make_request, so a request passes the token check unless its
// Headers switch that off.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Marks the end of the queue in events(). It must differ from each real event text, and those are
// JSON objects.
constexpr std::string_view kSentinel = "sentinel";

// The default is a recognised Vietnamese row that is not finished: status is "source" and vi
// repeats raw. With another language vi stays empty. The end is always 1500 ms after the start, so
// tests that need another length set end_ms themselves.
SubtitleRow make_row(uint64_t seq, uint64_t start_ms, std::string lang = "vi") {
  SubtitleRow r;
  r.seq = seq;
  r.start_ms = start_ms;
  r.end_ms = start_ms + 1500;
  r.source = "Mic";
  r.lang = std::move(lang);
  r.raw = "Xin chào";
  r.vi = r.lang == "vi" ? r.raw : "";
  r.status = "source";
  r.provider = "Local ASR";
  r.model = "whisper-base";
  r.stt_ms = 420;
  return r;
}

// The defaults describe a request that the guard accepts. A test switches off or adds one thing to
// get one particular refusal; an empty origin means that the header is not sent.
struct Headers {
  bool host = true;
  bool token = true;
  std::string_view origin{};
};

// Builds what a handler would receive from the server, without a socket. Posts are always marked
// as JSON, so content type refusals cannot be tested through this helper and are covered by the
// wire tests.
Request make_request(http::verb method, std::string target, std::string body = "", Headers h = {}) {
  Request req;
  req.msg.method(method);
  req.msg.target(target);
  req.msg.version(11);
  if (h.host) req.msg.set(http::field::host, "127.0.0.1:8776");
  if (!h.origin.empty()) req.msg.set(http::field::origin, h.origin);
  if (h.token) req.msg.set("x-corvana-token", kToken);
  if (method == http::verb::post) req.msg.set(http::field::content_type, "application/json");
  req.msg.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body assignment.
  req.msg.prepare_payload();
  // Handlers are given the path and the query apart from the message, and without this split an
  // export request would arrive with no format.
  split_target(target, req.path, req.query);
  return req;
}

// A data folder, the shared state over it, and a page subscribed to the event bus.
class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the buffer must be writable and is
    // read back afterwards as the folder's name.
    std::string tmpl = (fs::temp_directory_path() / "corvana-routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    build_state(session::load_session(home_));
  }
  // The state goes first, so nothing is still using the folder when it is deleted. The error_code
  // overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    events_.reset();
    state_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Makes a new state over the given store and replaces the earlier channel ends. The receivers
  // are kept in members so that the senders inside the state stay connected. It is separate from
  // SetUp because one test has to load again after mounting a small disk over the folder.
  void build_state(session::SessionStore store) {
    auto [translate_tx, translate_rx] = rt::make_channel<SubtitleRow>(app::kTranslationQueueCapacity);
    translate_rx_.emplace(std::move(translate_rx));
    auto [events_tx, events_rx] = rt::make_broadcast<std::string>(app::kEventBusCapacity);
    events_.emplace(std::move(events_rx));
    auto [quit_tx, quit_rx] = rt::make_oneshot<std::monostate>();
    quit_rx_.emplace(std::move(quit_rx));
    state_ = std::make_shared<app::AppState>(std::string(kToken), home_, config::HardwareInfo{},
                                             std::make_shared<const asr::AsrEngines>(), std::move(translate_tx),
                                             std::move(events_tx), nullptr, config::UserPreferences{},
                                             std::move(store), app::live_state_defaults(0), std::move(quit_tx));
  }

  // Runs one handler to its end on the calling thread: run() returns when the coroutine has no
  // work left, and get() yields its response or rethrows what it threw. Nothing continues in the
  // background, so the state can be inspected straight after the call.
  template <class Handler>
  Response call(Handler handler, Request req) {
    asio::io_context io;
    auto done = asio::co_spawn(io, handler(state_, std::move(req)), asio::use_future);
    io.run();
    return done.get();
  }

  // Runs `fn` (a coroutine body) on an io_context and returns its value.
  template <class T, class Fn>
  T run(Fn fn) {
    asio::io_context io;
    auto done = asio::co_spawn(io, fn(), asio::use_future);
    io.run();
    return done.get();
  }

  // Every event published so far, in order. A sentinel sent last marks the end, so an empty list
  // proves that nothing was published.
  std::vector<std::string> events() {
    state_->events_tx.send(std::string(kSentinel));
    std::vector<std::string> out;
    for (;;) {
      auto got = run<rt::BroadcastRecv<std::string>>([this]() { return events_->recv(); });
      // Any outcome that is not a text, such as a closed bus, gives a null pointer and ends the
      // loop as the sentinel does.
      auto* text = std::get_if<std::string>(&got);
      if (!text || *text == kSentinel) break;
      out.push_back(*text);
    }
    return out;
  }

  // The rows in use for this run, in store order.
  std::vector<SubtitleRow> rows() {
    return run<std::vector<SubtitleRow>>([this]() { return state_->transcript.rows(); });
  }
  // The store a restart would rebuild from the journal.
  session::SessionStore restored() const { return session::load_session(home_); }

  // A journal that does not exist reads as an empty string, so use fs::exists where the difference
  // matters.
  std::string journal() const {
    std::ifstream in(session::journal_path(home_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Rows stored as the pipeline stores them; their events are not among those a test looks at.
  void seed(std::vector<SubtitleRow> rows) {
    // Rows are stored under the current generation, so they count as belonging to the session in
    // progress. The closing events() call drains what storing them published, and later checks see
    // just what the tested route sent.
    const uint64_t session = state_->transcript.generation();
    for (auto& r : rows) {
      ASSERT_TRUE(run<bool>([&]() { return state_->transcript.store(std::move(r), session); }));
    }
    (void)events();
  }

  fs::path home_;
  std::shared_ptr<app::AppState> state_;
  // Subscribed when the bus is created, so it misses nothing. Reading is destructive: a second
  // events() call returns only what came after the first.
  std::optional<rt::BroadcastReceiver<std::string>> events_;
  std::optional<rt::ChannelReceiver<SubtitleRow>> translate_rx_;
  std::optional<rt::OneshotReceiver<std::monostate>> quit_rx_;
};

std::string content_type(const Response& res) { return std::string(res[http::field::content_type]); }

// ---- list ----

TEST_F(SessionRoutesTest, EmptyStoreListsAsAnEmptyArray) {
  auto res = call(handle_session, make_request(http::verb::get, "/api/session"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.body(), "[]");
}

TEST_F(SessionRoutesTest, ListGivesEveryRowInStoreOrderInTheRecordForm) {
  // Seeded in reverse on purpose. The list follows start time, so the row at 1000 ms comes out
  // before the one at 5000 ms.
  seed({make_row(2, 5000), make_row(1, 1000)});
  auto res = call(handle_session, make_request(http::verb::get, "/api/session"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "[" + session::row_to_json_line(make_row(1, 1000)) + "," +
                            session::row_to_json_line(make_row(2, 5000)) + "]");
}

// ---- guard, on every route ----

TEST_F(SessionRoutesTest, EveryRouteRefusesARequestTheGuardRefuses) {
  // Each entry spoils one thing in an otherwise good request, so the text shows which check
  // refused it.
  const std::pair<Headers, std::string> refusals[] = {
      {Headers{.host = true, .token = false}, "Invalid session token"},
      {Headers{.host = false, .token = true}, "Missing host"},
      {Headers{.host = true, .token = true, .origin = "http://evil.example"}, "Invalid origin"},
  };
  seed({make_row(1, 1000)});
  // The body has to be valid, because a bad one is refused before the guard is reached and would
  // hide the guard's answer.
  const std::string row_body = session::row_to_json_line(make_row(9, 9000));
  for (const auto& [headers, text] : refusals) {
    SCOPED_TRACE(text);
    const Response replies[] = {
        call(handle_session, make_request(http::verb::get, "/api/session", "", headers)),
        call(handle_session_row, make_request(http::verb::post, "/api/session/row", row_body, headers)),
        call(handle_session_edit, make_request(http::verb::post, "/api/session/edit", R"({"seq":1,"raw":"x"})", headers)),
        call(handle_session_clear, make_request(http::verb::post, "/api/session/clear", "", headers)),
        call(handle_export, make_request(http::verb::get, "/api/export?format=srt", "", headers)),
    };
    for (const auto& res : replies) {
      EXPECT_EQ(res.result(), http::status::forbidden);
      EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
      EXPECT_EQ(res.body(), text);
    }
  }
  // Nothing changed: no row stored or edited, no clear, nothing published.
  EXPECT_EQ(state_->transcript.generation(), 1u);
  EXPECT_EQ(rows(), std::vector<SubtitleRow>{make_row(1, 1000)});
  EXPECT_EQ(journal(), session::row_to_json_line(make_row(1, 1000)) + "\n");
  EXPECT_TRUE(events().empty());
}

// ---- row ----

TEST_F(SessionRoutesTest, PostedRowIsStoredJournalledAndPublished) {
  seed({make_row(1, 1000)});
  // Starts at 500 ms, before the seeded row at 1000 ms, so its place in the list differs from its
  // place in the journal.
  auto posted = make_row(7, 500);
  posted.status = "done";
  posted.provider = "Dịch trình duyệt";
  posted.en = "Hello";
  auto res = call(handle_session_row, make_request(http::verb::post, "/api/session/row", session::row_to_json_line(posted)));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.body(), R"({"ok":true})");

  EXPECT_EQ(events(), std::vector<std::string>{session::row_event_text(posted)});
  auto rows = this->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], posted);  // at its place by start time
  EXPECT_TRUE(restored().done.contains(7));
  // A posted seq never moves the next one.
  EXPECT_EQ(run<std::optional<uint64_t>>([this]() { return state_->transcript.draw_seq(); }), std::optional<uint64_t>(2));
  // The journal is in order of arrival. Sorting by start time happens in the store, not in the
  // file.
  EXPECT_EQ(journal(), session::row_to_json_line(make_row(1, 1000)) + "\n" + session::row_to_json_line(posted) + "\n");
}

TEST_F(SessionRoutesTest, PostedRowReplacesAFinishedRow) {
  auto done = make_row(1, 1000);
  done.status = "done";
  seed({done});
  // Same seq, and its status is "source". The finished state of the stored row does not shield it
  // from a post.
  auto posted = make_row(1, 1000);
  posted.raw = "refined";
  auto res = call(handle_session_row, make_request(http::verb::post, "/api/session/row", session::row_to_json_line(posted)));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(rows()[0].raw, "refined");
}

TEST_F(SessionRoutesTest, RowBodyRefusalsComeBeforeTheGuardAndChangeNothing) {
  struct Case {
    const char* what;
    std::string body;
    http::status status;
    std::string text;
  };
  // Text that is not well-formed JSON gives 400, and well-formed JSON that does not fit a row
  // gives 422. The number in the second case is 2^63, the first value out of range; column 26 is
  // its last digit, after 7 characters of key and 19 of number. The empty body reports column 0,
  // since nothing was read.
  const Case cases[] = {
      {"only seq", R"({"seq":1})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: missing field `start_ms` at line 1 column 9"},
      {"seq of 2^63", R"({"seq":9223372036854775808})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: seq: invalid value: integer `9223372036854775808`, "
       "expected a row number below 2^63 at line 1 column 26"},
      {"not JSON", "row please", http::status::bad_request,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"empty", "", http::status::bad_request,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"array of 18", R"([1,2,3,"s","l","r","v","e","t","x","done","p","m",4,false,false,"",1])",
       http::status::bad_request, "Failed to parse the request body as JSON: trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The answers are the same with and without a token, which shows that the body is examined
    // before the guard runs.
    for (bool token : {true, false}) {
      auto res = call(handle_session_row,
                      make_request(http::verb::post, "/api/session/row", c.body, Headers{.token = token}));
      EXPECT_EQ(res.result(), c.status);
      EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
      EXPECT_EQ(res.body(), c.text);
    }
  }
  EXPECT_TRUE(rows().empty());
  // No file at all, not just an empty one: a refused body never gets as far as opening the
  // journal.
  EXPECT_FALSE(fs::exists(session::journal_path(home_)));
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionRoutesTest, TextAfterThePostedRowIsIgnored) {
  // Reading stops at the end of the first JSON value when that value is an object. The 18-element
  // array above ends differently, with a trailing characters error.
  auto res = call(handle_session_row, make_request(http::verb::post, "/api/session/row",
                                                   session::row_to_json_line(make_row(3, 0)) + " trailing"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(rows().size(), 1u);
}

// ---- edit ----

TEST_F(SessionRoutesTest, EditOfAnUnknownSeqIs404AndTouchesNothing) {
  seed({make_row(1, 1000)});
  const std::string before = journal();
  // Row 2 was never stored. The 404 carries a JSON body, unlike the plain text used for guard and
  // body refusals.
  auto res = call(handle_session_edit, make_request(http::verb::post, "/api/session/edit", R"({"seq":2,"raw":"x"})"));
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.body(), R"({"error":"Row not found"})");
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(rows()[0], make_row(1, 1000));
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionRoutesTest, EditIsStoredJournalledPublishedAndReturned) {
  // An English row already translated into Vietnamese, with a review mark and an error, so the
  // edit has something to clear as well as something to change.
  auto row = make_row(4, 2000, "en");
  row.raw = "Hello";
  row.en = "Hello";
  row.target_lang = "vi";
  row.translated = "Xin chào";
  row.vi = "Xin chào";
  row.review = true;
  row.error = "Lỗi dịch offline: timeout";
  seed({row});
  auto res = call(handle_session_edit, make_request(http::verb::post, "/api/session/edit",
                                                    R"({"seq":4,"raw":"  Hello all ","translated":"Chào mọi người\u3000"})"));
  ASSERT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(content_type(res), "application/json");

  // Both texts lose their outer spaces, the wide U+3000 space included. Because the row's target
  // is vi, the new translation is copied into vi too. The en text keeps "Hello", as editing raw
  // does not carry over to it.
  auto want = row;
  want.raw = "Hello all";
  want.translated = "Chào mọi người";
  want.vi = "Chào mọi người";
  want.status = "done";
  want.provider = "Đã chỉnh sửa";
  want.review = false;
  want.error = "";
  EXPECT_EQ(res.body(), R"({"ok":true,"row":)" + json::to_text(session::row_to_json_value(want)) + "}");
  EXPECT_EQ(events(), std::vector<std::string>{session::row_event_text(want)});
  EXPECT_EQ(rows()[0], want);
  EXPECT_TRUE(restored().done.contains(4));
  // An edit appends a second line for the same seq and leaves the first one in place. On loading,
  // the later line is the one that counts.
  EXPECT_EQ(journal(), session::row_to_json_line(row) + "\n" + session::row_to_json_line(want) + "\n");
}

// ---- journal failures ----

TEST_F(SessionRoutesTest, RowAndEditThatCannotBeJournalledAnswer500AndStayInUse) {
  seed({make_row(1, 1000)});
  // A folder where the journal file should be: it cannot be opened for appending.
  const fs::path journal_file = session::journal_path(home_);
  // The file has to go before a folder can take its name. Opening a folder for writing fails
  // whatever the user's rights, so this works for root as well, unlike taking away permissions.
  fs::remove(journal_file);
  fs::create_directories(journal_file);
  const std::string error = "Journal write failed: Is a directory (" + journal_file.string() + ")";

  auto posted = make_row(2, 2000);
  ::testing::internal::CaptureStderr();
  auto row_res =
      call(handle_session_row, make_request(http::verb::post, "/api/session/row", session::row_to_json_line(posted)));
  auto edit_res = call(handle_session_edit, make_request(http::verb::post, "/api/session/edit", R"({"seq":1,"raw":"sửa"})"));
  // Each failure is logged once, with the same text the caller receives.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[session] " + error + "\n[session] " + error + "\n");

  for (const Response* res : {&row_res, &edit_res}) {
    EXPECT_EQ(res->result(), http::status::internal_server_error);
    EXPECT_EQ(content_type(*res), "application/json");
    EXPECT_EQ(res->body(), json::to_text(nlohmann::json{{"error", error}}));
  }
  // Both stay in use for this run: stored and shown.
  auto edited = make_row(1, 1000);
  // The expected row is made with the same function the route relies on. Its rules are checked on
  // their own in ApplyRowEdit, so here only the storing and publishing are in question.
  session::apply_row_edit(edited, EditRowReq{.seq = 1, .raw = "sửa"});
  EXPECT_EQ(events(), (std::vector<std::string>{session::row_event_text(posted), session::row_event_text(edited)}));
  // The failed write does not undo the change in memory, so the rows on screen and the rows in the
  // store still agree until the program ends.
  EXPECT_EQ(rows(), (std::vector<SubtitleRow>{edited, posted}));
}

TEST_F(SessionRoutesTest, SessionsFolderRemovedWhileRunningIsMadeAgainForTheNextRow) {
  seed({make_row(1, 1000)});
  // Takes the journal and its folder away while the state is live. Row 1 remains in memory but no
  // longer on disk.
  fs::remove_all(home_ / "sessions");
  auto posted = make_row(2, 2000);
  auto row_res =
      call(handle_session_row, make_request(http::verb::post, "/api/session/row", session::row_to_json_line(posted)));
  auto edit_res = call(handle_session_edit, make_request(http::verb::post, "/api/session/edit", R"({"seq":2,"en":"Hi"})"));
  EXPECT_EQ(row_res.result(), http::status::ok);
  EXPECT_EQ(edit_res.result(), http::status::ok);
  // After a restart both are there (row 1 went with the removed folder).
  auto edited = posted;
  session::apply_row_edit(edited, EditRowReq{.seq = 2, .en = "Hi"});
  const auto restored = session::load_session(home_);
  // The two journal lines both concern row 2, and loading merges them into the one edited row.
  ASSERT_EQ(restored.rows.size(), 1u);
  EXPECT_EQ(restored.rows[0], edited);
}

TEST_F(SessionRoutesTest, OnAFullDataFolderEveryRowAnswered200SurvivesARestart) {
  // The state and its receiver are dropped before the mount, because the new file system covers
  // the folder they were built on. They are built again once it is in place.
  state_.reset();
  events_.reset();
  test_fs::Tmpfs disk(home_, 1 << 20);
  ASSERT_TRUE(disk.mounted());
  build_state(session::load_session(home_));
  // Room for a few rows only.
  disk.fill("filler", 12 * 1024);

  std::vector<uint64_t> kept, refused;
  ::testing::internal::CaptureStderr();
  for (uint64_t seq = 1; seq <= 40; ++seq) {
    auto row = make_row(seq, seq * 1000);
    // Forty rows with 1000 bytes of text each need more than 40,000 bytes, far beyond the small
    // space that is left. Some are therefore stored and others refused, and the checks below
    // require at least one of each.
    row.raw = std::string(1000, 'x');
    auto res = call(handle_session_row, make_request(http::verb::post, "/api/session/row", session::row_to_json_line(row)));
    if (res.result() == http::status::ok) {
      kept.push_back(seq);
    } else {
      EXPECT_EQ(res.result(), http::status::internal_server_error);
      EXPECT_TRUE(res.body().starts_with(R"({"error":"Journal write failed: )")) << res.body();
      refused.push_back(seq);
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(kept.empty());
  EXPECT_FALSE(refused.empty());
  // One log line for each refused row, and none for those that were kept.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<std::ptrdiff_t>(refused.size()));
  EXPECT_EQ(rows().size(), 40u);  // every row in use for this run

  // The restart has exactly the rows whose callers were told they were kept.
  std::vector<uint64_t> restored;
  for (const auto& r : session::load_session(home_).rows) restored.push_back(r.seq);
  // Equality rules out both kinds of mistake: a row reported as kept but lost, and a refused row
  // that comes back. It also shows that a write cut short does not spoil the reading of other
  // lines. The orders match because start times rise with seq.
  EXPECT_EQ(restored, kept);
  // Released here and not in TearDown, since the disk is a local object and goes away when this
  // function returns.
  state_.reset();
  events_.reset();
}

TEST_F(SessionRoutesTest, EditBodyRefusalsComeBeforeTheGuard) {
  struct Case {
    const char* what;
    std::string body;
    http::status status;
    std::string text;
  };
  // Columns point to where reading stopped. For the repeated field it is 24: 9 characters up to
  // the first comma, 10 for the first raw, and 5 for the second key, so the duplicate is reported
  // before its value is read. A bare number or an empty array is valid JSON of the wrong shape and
  // gives 422, while an unquoted key gives 400.
  const Case cases[] = {
      {"no seq", R"({"raw":"x"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: missing field `seq` at line 1 column 11"},
      {"seq as a string", R"({"seq":"1"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: seq: invalid type: string \"1\", expected u64 at "
       "line 1 column 10"},
      {"raw twice", R"({"seq":1,"raw":"a","raw":"b"})", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: duplicate field `raw` at line 1 column 24"},
      {"a number", "5", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected struct "
       "EditRowReq at line 1 column 1"},
      {"empty array", "[]", http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct EditRowReq with "
       "5 elements at line 1 column 2"},
      {"not JSON", "{seq:1}", http::status::bad_request,
       "Failed to parse the request body as JSON: key must be a string at line 1 column 2"},
  };
  seed({make_row(1, 1000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent without a token, yet each answer is about the body and not about the token.
    auto res = call(handle_session_edit,
                    make_request(http::verb::post, "/api/session/edit", c.body, Headers{.token = false}));
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), c.text);
  }
  EXPECT_EQ(rows()[0], make_row(1, 1000));
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionRoutesTest, EditBodyMayBeAnArrayAndMayHaveTextAfterIt) {
  seed({make_row(1, 1000)});
  // Array elements are taken by position: seq, vi, en, raw, translated. The null leaves en as not
  // given, and a missing last element does the same for translated.
  auto res = call(handle_session_edit,
                  make_request(http::verb::post, "/api/session/edit", R"([1, "Chào", null, " sửa "] and more)"));
  ASSERT_EQ(res.result(), http::status::ok);
  const auto row = rows()[0];
  EXPECT_EQ(row.vi, "Chào");
  EXPECT_EQ(row.raw, "sửa");          // raw was given, so vi does not replace it
  EXPECT_EQ(row.translated, "Chào");  // the row is not translated yet, so vi becomes its translation
}

// ---- edit rules (pure) ----

TEST(ApplyRowEdit, LanguageRules) {
  struct Case {
    const char* what;
    std::string lang, target_lang;
    EditRowReq edit;
    // expected texts
    std::string raw, vi, en, translated;
  };
  // Every row starts with the texts "raw", "vi", "en" and "tr", so a surviving default shows an
  // untouched field. An edit of vi on a Vietnamese row without a target corrects raw; if raw is
  // also given, vi becomes the translation instead. When the target is vi or en, an edited
  // translation is copied into that field, but a value given for the field itself wins, as with V
  // over T.
  const Case cases[] = {
      {"only seq marks the row and keeps its texts", "vi", "en", EditRowReq{.seq = 1}, "raw", "vi", "en", "tr"},
      {"raw of spaces becomes empty", "vi", "en", EditRowReq{.seq = 1, .raw = " \t\u00a0 "}, "", "vi", "en", "tr"},
      {"raw and translated never copy vi or en", "vi", "en",
       EditRowReq{.seq = 1, .vi = "V", .en = "E", .raw = "R", .translated = "T"}, "R", "V", "E", "T"},
      {"translated into vi also sets vi", "en", "vi", EditRowReq{.seq = 1, .translated = " T "}, "raw", "T", "en",
       "T"},
      {"translated into en also sets en", "vi", "en", EditRowReq{.seq = 1, .translated = "T"}, "raw", "vi", "T", "T"},
      {"vi on a vi row without target sets raw, not translated", "vi", "", EditRowReq{.seq = 1, .vi = "V"}, "V", "V",
       "en", "tr"},
      {"en on a vi row without target sets translated", "vi", "", EditRowReq{.seq = 1, .en = "E"}, "raw", "vi", "E",
       "E"},
      {"vi on an en row translated into vi sets translated", "en", "vi", EditRowReq{.seq = 1, .vi = "V"}, "raw", "V",
       "en", "V"},
      {"vi on an en row translated into ja sets only vi", "en", "ja", EditRowReq{.seq = 1, .vi = "V"}, "raw", "V",
       "en", "tr"},
      {"vi with translated on a row into vi: vi ends with vi", "en", "vi",
       EditRowReq{.seq = 1, .vi = "V", .translated = "T"}, "raw", "V", "en", "T"},
      {"vi with raw on a vi row leaves raw to raw", "vi", "", EditRowReq{.seq = 1, .vi = "V", .raw = "R"}, "R", "V",
       "en", "V"},
      {"zero-width space and BOM are not trimmed", "ja", "en", EditRowReq{.seq = 1, .raw = "\u200bR\ufeff"},
       "\u200bR\ufeff", "vi", "en", "tr"},
      {"every White_Space is trimmed", "ja", "en",
       EditRowReq{.seq = 1, .raw = "\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\x0b\x0cR S\r\n"}, "R S",
       "vi", "en", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Begins as a gap with a review mark, a provider and an error, so the checks below can tell
    // what an edit resets from what it leaves alone.
    SubtitleRow row;
    row.seq = 1;
    row.start_ms = 10;
    row.lang = c.lang;
    row.target_lang = c.target_lang;
    row.raw = "raw";
    row.vi = "vi";
    row.en = "en";
    row.translated = "tr";
    row.status = "gap";
    row.gap = true;
    row.provider = "Quá tải";
    row.review = true;
    row.error = "note";
    session::apply_row_edit(row, c.edit);
    EXPECT_EQ(row.raw, c.raw);
    EXPECT_EQ(row.vi, c.vi);
    EXPECT_EQ(row.en, c.en);
    EXPECT_EQ(row.translated, c.translated);
    // These four results hold for each case, even the one that gives nothing but a seq: any edit
    // marks the row as finished by hand.
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(row.provider, "Đã chỉnh sửa");
    EXPECT_FALSE(row.review);
    EXPECT_EQ(row.error, "");
    EXPECT_TRUE(row.gap);  // an edit keeps gap as it was
    EXPECT_EQ(row.lang, c.lang);
    EXPECT_EQ(row.target_lang, c.target_lang);
    EXPECT_EQ(row.start_ms, 10u);
  }
}

// ---- clear ----

TEST_F(SessionRoutesTest, ClearEmptiesTheSessionAndEveryPerSessionTable) {
  seed({make_row(1, 1000), make_row(2, 2000)});
  ASSERT_TRUE(fs::exists(session::journal_path(home_)));
  // Puts one entry into each per-session table. The coroutine returns an int only because run()
  // needs a value to hand back. Each guard has its own block, so no two of these locks are held
  // together.
  run<int>([this]() -> asio::awaitable<int> {
    app::HeldClip clip;
    clip.source = "Mic";
    clip.seq = 3;
    app::RecentText recent;
    recent.source = "Mic";
    recent.key = "xinchao";
    {
      auto backlog = co_await state_->backlog.lock();
      backlog->push_back(std::move(clip));
    }
    {
      auto texts = co_await state_->recent_texts.lock();
      texts->push_back(std::move(recent));
    }
    {
      auto finals = co_await state_->final_seq_by_source.lock();
      (*finals)["Mic"] = 2;
    }
    {
      auto profiles = co_await state_->speaker_profiles.lock();
      (*profiles)["Mic"].push_back(app::SpeakerProfile{});
    }
    auto live = co_await state_->live.lock();
    live->running = true;
    // An hour in the past, so a clear that forgot to restart the clock would be plain to see.
    live->started_at = std::chrono::steady_clock::now() - std::chrono::hours(1);
    live->elapsed_ms = 90'000;
    co_return 0;
  });
  // The session's and the run's counters.
  const uint64_t session = state_->transcript.generation();
  // One tally adds 2.5 dropped seconds and a recovered clip, which belong to the session. The
  // other is a recognition of 600 ms for 2.0 seconds, ratio 0.3, which belongs to the run and has
  // to survive the clear.
  for (const auto& tally : {session::Tally{2.5, true, std::nullopt},
                            session::Tally{0.0, false, session::Tally::Recognition{600, 2.0}}}) {
    run<int>([&]() -> asio::awaitable<int> {
      co_await state_->transcript.count(session, tally);
      co_return 0;
    });
  }
  // Taken just before the request. The new start instant must not be earlier than this.
  const auto before = std::chrono::steady_clock::now();

  auto res = call(handle_session_clear, make_request(http::verb::post, "/api/session/clear"));
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.body(), R"({"ok":true})");

  // The generation goes up by one, which separates work begun before the clear from the session
  // that follows.
  EXPECT_EQ(state_->transcript.generation(), 2u);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"session_cleared"})"});
  EXPECT_FALSE(fs::exists(session::journal_path(home_)));
  {
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(restored().done.empty());
    // Rows 1 and 2 are gone and numbering begins again at 1, not at 3.
    EXPECT_EQ(run<std::optional<uint64_t>>([this]() { return state_->transcript.draw_seq(); }),
              std::optional<uint64_t>(1));
  }
  run<int>([this, before]() -> asio::awaitable<int> {
    {
      auto backlog = co_await state_->backlog.lock();
      EXPECT_TRUE(backlog->empty());
    }
    {
      auto texts = co_await state_->recent_texts.lock();
      EXPECT_TRUE(texts->empty());
    }
    {
      auto finals = co_await state_->final_seq_by_source.lock();
      EXPECT_TRUE(finals->empty());
    }
    {
      auto profiles = co_await state_->speaker_profiles.lock();
      EXPECT_TRUE(profiles->empty());
    }
    auto live = co_await state_->live.lock();
    EXPECT_TRUE(live->running);  // capture goes on
    EXPECT_EQ(live->elapsed_ms, 0u);
    EXPECT_TRUE(live->started_at.has_value() && *live->started_at >= before);  // the clock counts from the clear
    co_return 0;
  });
  const auto stats = run<session::SessionStats>([this]() { return state_->transcript.stats(); });
  EXPECT_EQ(stats.dropped_seconds, 0.0);
  EXPECT_EQ(stats.recovered_clips, 0u);
  EXPECT_EQ(stats.clips_processed, 1u);  // the run's own
  EXPECT_EQ(stats.avg_rtf, 0.3);
}

TEST_F(SessionRoutesTest, ClearWhileStoppedAndWithoutAJournal) {
  // There is no journal to delete, and that is not an error. The body is not read as JSON, so any
  // text will do.
  auto res = call(handle_session_clear, make_request(http::verb::post, "/api/session/clear", "ignored body"));
  EXPECT_EQ(res.result(), http::status::ok);
  run<int>([this]() -> asio::awaitable<int> {
    auto live = co_await state_->live.lock();
    EXPECT_FALSE(live->running);
    // The clear must not give a stopped run a start instant, or its clock would seem to have
    // begun.
    EXPECT_FALSE(live->started_at.has_value());
    EXPECT_EQ(live->elapsed_ms, 0u);
    co_return 0;
  });
}

// ---- export ----

TEST_F(SessionRoutesTest, ExportChoosesTheFormFromTheQuery) {
  // 3,723,004 ms is 1 hour, 2 minutes, 3 seconds and 4 ms. The row lasts just 96 ms, which the
  // subtitle forms stretch to 300 ms: the end is written as 03,304 and not 03,100.
  auto row = make_row(1, 3'723'004);
  row.end_ms = 3'723'100;
  row.en = "Hello";
  seed({row});
  struct Case {
    std::string target;
    std::string body;
  };
  const std::string txt = "[01:02:03] [Mic] (Local ASR)\nXin chào\nHello\n\n";
  const std::string srt = "1\n01:02:03,004 --> 01:02:03,304\n[Mic] Xin chào\nHello\n\n";
  // Matching is case-sensitive, so "SRT" falls back to plain text, as an empty or absent format
  // does. Percent escapes are decoded first, which makes "s%72t" the same as "srt". Other
  // parameters may repeat or lack a value without harm.
  const Case cases[] = {
      {"/api/export", txt},
      {"/api/export?format=txt", txt},
      {"/api/export?format=", txt},
      {"/api/export?format=SRT", txt},
      {"/api/export?format=srt", srt},
      {"/api/export?format=s%72t", srt},
      {"/api/export?x=1&x=2&format=srt&y", srt},
      {"/api/export?format=vtt", "WEBVTT\n\n01:02:03.004 --> 01:02:03.304\n[Mic] Xin chào\nHello\n\n"},
      {"/api/export?format=mom",
       "# Biên bản cuộc họp (MOM) — Quillon_Tool_Corvana\n\n**Thành phần nói:** Mic\n\n## Nội dung chi tiết\n\n" + txt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = call(handle_export, make_request(http::verb::get, c.target));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(SessionRoutesTest, ExportFormatGivenTwiceIsRefusedBeforeTheGuard) {
  // A repeated format is refused as an unreadable query, with or without a token, so the query is
  // parsed ahead of the guard.
  for (bool token : {true, false}) {
    auto res = call(handle_export,
                    make_request(http::verb::get, "/api/export?format=srt&format=vtt", "", Headers{.token = token}));
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(content_type(res), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "Failed to deserialize query string: duplicate field `format`");
  }
}

// ---- over the wire, through the loopback router ----

class SessionRoutesWire : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::make_temp_dir("corvana-routes-wire");
    ASSERT_FALSE(home_.empty());
    test_.emplace(testing::make_test_state(home_));
    // The server shares the state made above it, and the headers take their token from that state,
    // so the three steps have to stay in this order.
    server_.emplace(build_local_router(test_->state));
    headers_ = "Host: 127.0.0.1:8776\r\nX-Corvana-Token: " + test_->state->session_token + "\r\n";
  }
  void TearDown() override {
    // The server stops before the state and the folder it works on are released.
    server_.reset();
    test_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  testing::HttpReply request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                             std::string_view body = {}, bool token = true) {
    // Extra headers are appended as they stand, so each must end with its own line break. Without
    // a token the Host line is still sent, which leaves the token as the only thing missing.
    const std::string headers = (token ? headers_ : std::string("Host: 127.0.0.1:8776\r\n")) + std::string(extra_headers);
    return testing::http_request(server_->port(), method, target, headers, body);
  }

  fs::path home_;
  std::optional<testing::TestState> test_;
  std::optional<testing::TestServer> server_;
  std::string headers_;
};

TEST_F(SessionRoutesWire, RowsGoInAndComeOutAsTheRoutesSay) {
  auto row = make_row(3, 3'723'004);
  row.end_ms = 3'723'100;
  auto posted = request("POST", "/api/session/row", "Content-Type: application/json\r\n", session::row_to_json_line(row));
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"ok":true})");

  auto listed = request("GET", "/api/session");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  EXPECT_EQ(listed.body, "[" + session::row_to_json_line(row) + "]");

  // A charset parameter after application/json is accepted.
  auto edited = request("POST", "/api/session/edit", "Content-Type: application/json; charset=utf-8\r\n",
                        R"({"seq":3,"vi":"Chào"})");
  EXPECT_EQ(edited.status, 200);
  // The first 18 characters cover the opening up to the brace of the row, enough to show the shape
  // without repeating the row's text.
  EXPECT_EQ(edited.body.substr(0, 18), R"({"ok":true,"row":{)");

  auto exported = request("GET", "/api/export?format=srt");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-type"), "text/plain; charset=utf-8");
  // The edit gave vi alone on a Vietnamese row without a target, so raw became "Chào" as well. The
  // export prints one line because the two texts are equal and en is empty.
  EXPECT_EQ(exported.body, "1\n01:02:03,004 --> 01:02:03,304\n[Mic] Chào\n\n");

  // Clear takes no body, so neither the content type nor the text is held against the request.
  auto cleared = request("POST", "/api/session/clear", "Content-Type: text/plain\r\n", "anything");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, R"({"ok":true})");
  EXPECT_EQ(request("GET", "/api/session").body, "[]");
}

TEST_F(SessionRoutesWire, BodyRoutesRefuseWhatIsNotAJsonBodyBeforeTheGuard) {
  // 2 × 1024 × 1024 is 2,097,152, so this is one byte over the limit.
  const std::string big(2'097'153, ' ');
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"row without a content type", "/api/session/row", "", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"row as text/plain", "/api/session/row", "Content-Type: text/plain\r\n", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"edit as text/plain", "/api/session/edit", "Content-Type: text/plain\r\n", R"({"seq":1})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"row over 2 MiB", "/api/session/row", "Content-Type: application/json\r\n", big, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"edit over 2 MiB", "/api/session/edit", "Content-Type: application/json\r\n", big, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"row of only a seq", "/api/session/row", "Content-Type: application/json\r\n", R"({"seq":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `start_ms` at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent without a token throughout, so a 403 in place of the expected status would mean that
    // the guard had run too early.
    auto reply = request("POST", c.target, c.headers, c.body, /*token=*/false);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, c.text);
  }
  // Reads the list with a valid token to confirm that none of the refused bodies stored a row.
  EXPECT_EQ(request("GET", "/api/session").body, "[]");
}

TEST_F(SessionRoutesWire, EachPathServesOnlyItsMethod) {
  // These requests carry a valid token, so 405 comes from the method alone. A path that is known
  // under another method is told apart from an unknown one, which gives 404.
  EXPECT_EQ(request("POST", "/api/session", "Content-Type: application/json\r\n", "{}").status, 405);
  EXPECT_EQ(request("GET", "/api/session/row").status, 405);
  EXPECT_EQ(request("GET", "/api/session/edit").status, 405);
  EXPECT_EQ(request("GET", "/api/session/clear").status, 405);
  EXPECT_EQ(request("POST", "/api/export").status, 405);
}

}  // namespace
}  // namespace corvana::server
