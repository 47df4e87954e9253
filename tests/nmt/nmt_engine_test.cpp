#include "nmt/nmt_engine.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fake_llama_fixture.h"
#include "nmt/nmt_chat.h"

namespace corvana::nmt {
namespace {

using namespace corvana::nmt::testing;
namespace asio = boost::asio;

using NmtEngineTest = FakeLlamaTest;

// Written out in full here instead of taken from the engine, so that a change to the prompt's
// wording fails the warm-up test.
constexpr std::string_view kWarmupSystem =
    "You are a professional simultaneous interpreter. Translate Vietnamese into natural English. Do NOT repeat "
    "Vietnamese. Keep all numbers, units, and acronyms (FFL, SSL, GFA, NFA, BIM, MEP, HVAC, AHU, FCU, RFI, BOQ, IFC, "
    "IRR, NPV, CAPEX, OPEX) exact. Reply with ONLY the English translation.";

// Reads the engine's port and generation through an unforced check, which leaves a running process
// alone. It would restart one that has ended, so call it only while the process is meant to be up.
NmtTarget current(const std::shared_ptr<NmtEngine>& engine) {
  auto t = run(ensure_nmt_alive(engine, std::nullopt));
  EXPECT_TRUE(t.has_value());
  // The failed expectation is already noted, so an empty target lets the calling test run on
  // instead of reading a missing value.
  return t ? *t : NmtTarget{};
}

std::string chat(const std::shared_ptr<NmtEngine>& engine, Result<std::string>* out = nullptr) {
  auto r = run(nmt_chat(engine, "sys", "Vietnamese: \"Xin chào\"", "Xin chào", 0.0f, 48));
  if (out) *out = r;
  return r ? *r : "ERROR: " + r.error().text;
}

TEST_F(NmtEngineTest, StartsTheRealCommandLineInTheProgramsOwnFolder) {
  struct Case {
    std::size_t threads;
    std::uint32_t ngl;
    std::string t_arg;
  };
  // The thread count is held between 2 and 6: 0 and 1 become 2, 4 and 6 pass unchanged, 8 becomes
  // 6. The ngl value is passed on as given.
  const Case cases[] = {{0, 0, "2"}, {1, 99, "2"}, {2, 0, "2"}, {4, 0, "4"}, {6, 0, "6"}, {8, 99, "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    fs::remove(root_ / "record.jsonl");
    auto engine = start(c.threads, c.ngl);
    ASSERT_TRUE(engine.has_value()) << engine.error().text;
    auto starts = records("start");
    ASSERT_EQ(starts.size(), 1u);
    // Asked of the running engine, so the comparison also shows that the port it reports is the
    // one the process was given.
    auto port = current(*engine).port;
    // The model path is relative to the program's folder, which is the working folder: two levels
    // up from runtimes/llama-cpu is the root that holds assets.
    EXPECT_EQ(starts[0]["args"], nlohmann::json({"-m", "../../assets/gemma.gguf", "--host", "127.0.0.1", "--port",
                                                 std::to_string(port), "-c", "1024", "-np", "1", "-fa", "on", "-t",
                                                 c.t_arg, "-ngl", std::to_string(c.ngl)}));
    // Canonical, because the temporary folder may be reached through a symbolic link while a
    // process reports its real working folder.
    EXPECT_EQ(starts[0]["cwd"], fs::canonical(root_ / "runtimes" / "llama-cpu").string());
    // Only the beginning is compared: the program's own folder must be searched first, whatever
    // follows it.
    EXPECT_TRUE(starts[0]["ld_library_path"].get<std::string>().starts_with((root_ / "runtimes" / "llama-cpu").string()));
    // Only stdin, stdout and stderr may reach the child; another inherited descriptor would keep a
    // file or socket of this program open for as long as the engine runs.
    EXPECT_EQ(starts[0]["open_fds"], nlohmann::json({0, 1, 2}));
    // A group id equal to the process id means the engine leads a process group of its own.
    EXPECT_EQ(starts[0]["pgid"], starts[0]["pid"]);
    EXPECT_EQ((*engine)->model_name, "gemma-3-1b-it-Q4_K_M");
    EXPECT_EQ((*engine)->backend, "CPU");
  }
}

TEST_F(NmtEngineTest, WarmUpSendsOneShortInterpreterRequest) {
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto requests = records("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  // Guards the copy above against a slip in its wording or in the joins between its string pieces.
  EXPECT_EQ(kWarmupSystem.size(), 288u);
  // Compared as raw text, so the key order and the temperature's "0.0" count as well. The warm-up
  // has the same shape as a real chat but asks for at most 24 tokens.
  EXPECT_EQ(requests[0]["body"], "{\"cache_prompt\":true,\"max_tokens\":24,\"messages\":[{\"content\":\"" +
                                     std::string(kWarmupSystem) +
                                     "\",\"role\":\"system\"},{\"content\":\"Vietnamese: \\\"Xin chào.\\\"\",\"role\":"
                                     "\"user\"}],\"stop\":[\"\\n\\n\"],\"temperature\":0.0}");
}

TEST_F(NmtEngineTest, ReadyAtTheFirstHealthyAnswer) {
  // The server is up but not yet healthy for 150 ms, so the 10 ms polling must go on past the
  // early answers without starting a second process or sending the warm-up too soon.
  knobs("loading_ms=150");
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  EXPECT_EQ(records("start").size(), 1u);
  EXPECT_EQ(records("request").size(), 1u);
}

TEST_F(NmtEngineTest, NoHealthyAnswerInTimeFailsAndEndsTheProcess) {
  knobs("health_status=503");
  // Long enough for the stand-in to come up and record its start even on a loaded machine.
  auto engine = start(4, 0, fast(1500ms));
  ASSERT_FALSE(engine.has_value());
  // The process was still running when the time ran out, so the text has no log part, unlike the
  // error for an engine that exited.
  EXPECT_EQ(engine.error().text, "llama-server (0 ngl) failed healthcheck");
  auto starts = records("start");
  ASSERT_EQ(starts.size(), 1u);
  // A failed start must not leave its process behind, since the caller gets no engine through
  // which to end it.
  EXPECT_TRUE(dies(starts[0]["pid"].get<int>()));
}

TEST_F(NmtEngineTest, AnEngineThatExitsWhileStartingFailsAtOnceWithItsLog) {
  struct Case {
    const char* name;
    std::string knobs;
    bool model_missing;
    std::uint32_t ngl;
    std::string log_tail;
  };
  // {port} and {model} are filled in after the start, because the port is chosen then and the
  // folder is different for each test.
  const Case cases[] = {
      {"exits after its first lines", "die_at_start=1", false, 99,
       "main: server is listening on http://127.0.0.1:{port}\nfake llama-server start 1\n"},
      {"model it cannot load", "", true, 0, "llama_model_load: error loading model: failed to open {model}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "record.jsonl");
    knobs(c.knobs);
    // Has to come after knobs, which writes the model file anew.
    if (c.model_missing) fs::remove(model_);
    // A deadline far beyond the stand-in's start: the failure must come from the exit.
    auto engine = start(4, c.ngl, fast(30s));
    ASSERT_FALSE(engine.has_value());
    std::string want = "llama-server (" + std::to_string(c.ngl) + " ngl) failed healthcheck. Log: " + c.log_tail;
    auto starts = records("start");
    if (auto at = want.find("{port}"); at != std::string::npos) {
      ASSERT_EQ(starts.size(), 1u);
      want.replace(at, 6, starts[0]["args"][5].get<std::string>());
    }
    // A model path that cannot be resolved reaches the engine as it was given.
    if (auto at = want.find("{model}"); at != std::string::npos) want.replace(at, 7, model_.string());
    EXPECT_EQ(engine.error().text, want);
  }
}

TEST_F(NmtEngineTest, StartFailuresNameTheirStep) {
  // A plain text file, created without execute permission, so it exists but cannot be run.
  std::ofstream(root_ / "runtimes" / "not-a-program") << "text";
  struct Case {
    const char* name;
    fs::path exe;
    fs::path log;
    std::string want;
  };
  // Each case breaks one step of the start: finding the program's folder, opening the log, running
  // the program. A bare file name has no folder part, and the system's error 2 (no such file) and
  // 13 (permission denied) are carried into the text.
  const Case cases[] = {
      {"program without a folder", "llama-server", log_, "llama-server has no parent dir"},
      {"log folder missing", exe_, root_ / "nowhere" / "nmt.log", "nmt log: No such file or directory (os error 2)"},
      {"program missing", root_ / "runtimes" / "missing" / "llama-server", log_,
       "spawn llama-server: No such file or directory (os error 2)"},
      {"program not executable", root_ / "runtimes" / "not-a-program", log_,
       "spawn llama-server: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = run(start_nmt(c.exe, model_, "CPU", c.log, 4, 0, fast()));
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().text, c.want);
  }
}

TEST_F(NmtEngineTest, AFailedWarmUpStillGivesAWorkingEngine) {
  // The warm-up is request 1; it fails and leaves the server unhealthy, so the engine is restarted
  // and the warm-up repeated as request 2, which fails too. The start still succeeds, and the chat
  // below is request 3, which no knob touches.
  knobs("status.1=500\nunhealthy.1=1\nstatus.2=500");
  ::testing::internal::CaptureStderr();
  auto engine = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  EXPECT_EQ(err, "[watchdog] Respawning Offline NMT (CPU)...\n");
  EXPECT_EQ(records("start").size(), 2u);
  EXPECT_EQ(chat(*engine), "Hello.");
}

TEST_F(NmtEngineTest, AnUnforcedCheckOfARunningProcessChangesNothing) {
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  ::testing::internal::CaptureStderr();
  auto a = current(*engine);
  auto b = current(*engine);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(b.generation, 1u);
}

TEST_F(NmtEngineTest, AForcedCheckOfAProcessThatStillAnswersHealthKeepsIt) {
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto before = current(*engine);
  ::testing::internal::CaptureStderr();
  // Passing a target says that a request to this very process failed, which is what makes the
  // check a forced one. The process still answers /health, so it stays, with the same port and
  // generation.
  auto after = run(ensure_nmt_alive(*engine, before));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->generation, 1u);
  EXPECT_EQ(after->port, before.port);
  EXPECT_EQ(records("start").size(), 1u);
}

TEST_F(NmtEngineTest, AForcedRestartReplacesTheProcessWithAFreshLog) {
  // The server turns unhealthy only at request 1, so the start's own health check has already
  // passed by then.
  knobs("unhealthy.1=1");  // broken since the warm-up
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto before = current(*engine);
  int old_pid = records("start")[0]["pid"];
  // Makes sure the first start's line was in the log, or its absence after the restart would prove
  // nothing.
  ASSERT_NE(read(log_).find("fake llama-server start 1"), std::string::npos);

  ::testing::internal::CaptureStderr();
  auto after = run(ensure_nmt_alive(*engine, before));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Offline NMT (CPU)...\n");
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->generation, 2u);
  EXPECT_TRUE(dies(old_pid));
  auto starts = records("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["args"][5], std::to_string(after->port));
  // The restart began the log anew instead of adding to it, so an error that quotes the log shows
  // only the latest process.
  EXPECT_EQ(read(log_).find("fake llama-server start 1"), std::string::npos);
  EXPECT_NE(read(log_).find("fake llama-server start 2"), std::string::npos);
}

TEST_F(NmtEngineTest, AProcessThatDiedIsRestartedByTheNextRequest) {
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  int pid = records("start")[0]["pid"];
  corvana::testing::kill_process(pid);
  // Waits until the process is really gone; otherwise the check inside the chat could still find
  // it running and send the request to it.
  ASSERT_TRUE(dies(pid));
  ::testing::internal::CaptureStderr();
  // The chat checks the process before it sends anything, so it succeeds on the new one and its
  // caller sees no error.
  EXPECT_EQ(chat(*engine), "Hello.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Offline NMT (CPU)...\n");
  EXPECT_EQ(records("start").size(), 2u);
}

TEST_F(NmtEngineTest, AFailedRestartIsTriedAgainByTheNextCall) {
  // Only the second start dies: the first serves until it is killed, and the third, made by the
  // second check, works.
  knobs("die_at_start.2=1");
  auto engine = start(4, 0, fast(1500ms));
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  int pid = records("start")[0]["pid"];
  corvana::testing::kill_process(pid);
  ASSERT_TRUE(dies(pid));

  ::testing::internal::CaptureStderr();
  // The failure leaves the engine without a process but still usable, so the next call simply
  // tries again, with a watchdog line of its own.
  auto failed = run(ensure_nmt_alive(*engine, std::nullopt));
  auto retried = run(ensure_nmt_alive(*engine, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[watchdog] Respawning Offline NMT (CPU)...\n[watchdog] Respawning Offline NMT (CPU)...\n");
  ASSERT_FALSE(failed.has_value());
  // The restart that died is reported at once, with what it wrote.
  const auto starts = records("start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(failed.error().text, "llama-server (0 ngl) failed healthcheck. Log: main: server is listening on "
                                 "http://127.0.0.1:" + starts[1]["args"][5].get<std::string>() +
                                 "\nfake llama-server start 2\n");
  ASSERT_TRUE(retried.has_value()) << retried.error().text;
  // The generation goes up only with a start that succeeded: the third process is generation 2,
  // because the second never became ready.
  EXPECT_EQ(retried->generation, 2u);
  EXPECT_EQ(records("start").size(), 3u);
}

TEST_F(NmtEngineTest, ACallerWhoseProcessWasAlreadyReplacedDoesNotKillTheNewOne) {
  knobs("unhealthy.1=1");
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto first = current(*engine);
  ::testing::internal::CaptureStderr();
  auto replaced = run(ensure_nmt_alive(*engine, first));  // one caller's failure restarts it
  // This caller still holds generation 1 while the engine is at 2, so it is handed the current
  // target without a health check or a restart.
  auto late = run(ensure_nmt_alive(*engine, first));      // another caller failed on the same old process
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Offline NMT (CPU)...\n");
  ASSERT_TRUE(replaced.has_value() && late.has_value());
  EXPECT_EQ(late->generation, replaced->generation);
  EXPECT_EQ(late->port, replaced->port);
  EXPECT_EQ(records("start").size(), 2u);
  // Looks at the process itself, since an equal generation and port alone would not show that it
  // was left running.
  EXPECT_TRUE(alive(records("start")[1]["pid"].get<int>()));
}

TEST_F(NmtEngineTest, TwoCallersFailingTogetherCauseOneRestart) {
  // Request 1 is the warm-up; 2 and 3 are the two callers' first attempts, answered together.
  knobs("status.2=500\nstatus.3=500\nunhealthy.2=1\ndelay_ms.2=150\ndelay_ms.3=150\nreply=Hi");
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  // Both calls share one io_context, run by this thread alone, so they overlap at their waits and
  // can fill results without a lock.
  asio::io_context io;
  std::vector<Result<std::string>> results;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, nmt_chat(*engine, "sys", "user", "ref", 0.0f, 48),
                   [&](std::exception_ptr e, Result<std::string> r) {
                     if (e) std::rethrow_exception(e);
                     results.push_back(std::move(r));
                   });
  }
  ::testing::internal::CaptureStderr();
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Offline NMT (CPU)...\n");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, "Hi");
  }
  EXPECT_EQ(records("start").size(), 2u);
  // One warm-up, two failed attempts and two repeats. The restart sends no warm-up of its own, or
  // there would be six.
  EXPECT_EQ(records("request").size(), 5u);
}

#ifndef _WIN32
// (Not on Windows: under Wine, whose table of listeners names no owners, a program that took the
// port passes for the engine. The owner decision itself is tested on tables in socket_owner_test.)

// Answers every request with 200 "{}" on a port it binds once another program has released it.
class Impostor {
 public:
  // Starts a thread that waits for a port number to appear in the file, then binds that port and
  // answers there until the destructor stops it.
  explicit Impostor(fs::path port_file) {
    thread_ = std::thread([this, port_file] {
      std::uint16_t port = 0;
      // Waits up to about 5 seconds, 2500 rounds of 2 ms, and less if the destructor sets stop_. A
      // file that is missing or still empty makes the read fail, which simply leads to another
      // round.
      for (int i = 0; i < 2500 && !stop_; ++i) {
        std::ifstream in(port_file);
        if (in >> port) break;
        std::this_thread::sleep_for(2ms);
      }
      if (!port) return;
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // If the port cannot be taken the thread ends with port_ still 0; the destructor closes the
      // socket.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
      // Published only once the socket listens, so a port other than 0 means the impostor really
      // holds it.
      port_ = port;
      for (;;) {
        // Blocks here between connections; the destructor's shutdown makes it return an error,
        // which is how the loop ends.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        // The request is read but not looked at: a /health probe gets the same 200 as anything
        // else, which is what makes this program pass for a healthy engine.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        (void)n;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
        ++answered_;
      }
    });
  }
  // The order matters: shutdown wakes the thread from accept, join waits for it, and only then is
  // the socket closed, so the thread cannot go on using a descriptor number that has been given to
  // something else.
  ~Impostor() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int answered() const { return answered_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Atomic, like the other members below the thread, because the impostor's thread and the test's
  // thread both use them.
  std::atomic<int> fd_{-1};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> answered_{0};
};

TEST_F(NmtEngineTest, AnotherProgramAnsweringOnThePortIsNotTakenForTheEngine) {
  for (std::string squat : {"exit", "stay"}) {
    SCOPED_TRACE(squat);
    fs::remove(root_ / "record.jsonl");
    fs::remove(root_ / "state.starts");
    fs::remove(root_ / "state.requests");
    // A port file left from the previous round would send the new impostor to the old port at
    // once.
    fs::remove(root_ / "state.squat");
    // The first start leaves its port to the impostor (exiting, or running without listening).
    knobs("squat.1=" + squat);
    // Has to be running before the start, since it must take the port while the engine is still
    // waiting for its first healthy answer.
    Impostor impostor(root_ / "state.squat");
    auto engine = start();
    ASSERT_TRUE(engine.has_value()) << engine.error().text;
    // Shows that the health checks really reached the impostor, so the second start came from
    // refusing its answers and not from a port nobody served.
    EXPECT_GT(impostor.answered(), 0);
    auto starts = records("start");
    // The start itself gave up the first process and tried again on another port, so its caller
    // gets a working engine and no error.
    ASSERT_EQ(starts.size(), 2u);
    auto port = current(*engine).port;
    EXPECT_NE(port, impostor.port());
    EXPECT_EQ(starts[1]["args"][5], std::to_string(port));
    EXPECT_TRUE(dies(starts[0]["pid"].get<int>()));
    EXPECT_EQ(chat(*engine), "Hello.");
  }
}
#endif

TEST_F(NmtEngineTest, ADefaultEngineHasNoProgramToStart) {
  // Its program path is empty, so the restart fails at the first step, finding the program's
  // folder, and comes back as an error before anything is run.
  auto engine = std::make_shared<NmtEngine>();
  engine->backend = "CPU";
  ::testing::internal::CaptureStderr();
  auto t = run(ensure_nmt_alive(engine, std::nullopt));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text, "llama-server has no parent dir");
}

}  // namespace
}  // namespace corvana::nmt
