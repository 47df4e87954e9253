#include "asr/whisper_engine.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "asr_fixture.h"
#include "support/port_owners.h"
#include "support/process_state.h"

namespace corvana::asr {
namespace {

using namespace testing_support;

// The model as the engine is given it: relative to the program's folder, in the system's own form.
#ifdef _WIN32
constexpr const char* kModelArg = "..\\..\\assets\\ggml-base-q5_1.bin";
#else
constexpr const char* kModelArg = "../../assets/ggml-base-q5_1.bin";
#endif

WhisperTimings fast() {
  WhisperTimings t;
  t.health_timeout = std::chrono::seconds(20);
  t.health_poll = std::chrono::milliseconds(20);
  t.request_timeout = std::chrono::seconds(5);
  t.health_probe_timeout = std::chrono::milliseconds(500);
  return t;
}

struct Started {
  Result<std::shared_ptr<WhisperEngine>> engine;
  std::string err;  // standard error while it ran
};

// An empty log path stands for the home's usual log file. Each call makes its own gate, so engines
// started here do not wait for each other.
Started start(const ScratchHome& home, const fs::path& model, const std::string& backend = "BLAS",
              bool vi_only = false, WhisperTimings t = fast(), const fs::path& log = {}) {
  ::testing::internal::CaptureStderr();
  auto r = run(start_whisper(home.whisper_exe(), model, backend, log.empty() ? home.logs() / "whisper_blas.log" : log,
                             4, std::make_shared<rt::PriorityGate>(), vi_only, t));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// Call this only while nothing else holds the process lock and a process is present, since neither
// is checked. The guard keeps the process from being swapped until its id has been read.
int child_pid(WhisperEngine& e) {
  auto g = e.process.try_lock();
  return (*g)->current->child.id();
}

TEST(WhisperModelLabel, Table) {
  struct Case { const char* path; const char* want; };
  // The label is the file name without its last extension and without leading "ggml-" prefixes,
  // however often they repeat: "ggml-ggml-x.bin" gives "x". In ".ggml-x" the prefix is not at the
  // start, so it stays. A path with no usable name, or one that is not UTF-8, falls back to
  // "whisper", but "ggml-.bin" gives an empty label.
  const Case cases[] = {
      {"/a/ggml-large-v3-turbo-q5_0.bin", "large-v3-turbo-q5_0"},
      {"/a/ggml-ggml-x.bin", "x"},
      {"/a/ggml-.bin", ""},
      {"/a/model", "model"},
      {"/a/.ggml-x", ".ggml-x"},
      {"/a/x.tar.bin", "x.tar"},
      {"ggml-base-q5_1.bin", "base-q5_1"},
      {"/a/..", "whisper"},
      {"", "whisper"},
      {"/a/\xff\xfe.bin", "whisper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(whisper_model_label(c.path), c.want);
  }
}

TEST(ReadLogTail, LastCharactersOfValidUtf8) {
  ScratchHome home;
  struct Case { const char* content; size_t n; const char* want; };
  // The limit counts characters, not bytes: the last 4 of "héllo" are "éllo", which take 5 bytes,
  // and the two-byte letter is not split. A limit beyond the length returns the whole text.
  // Invalid UTF-8 and a missing file both give an empty string.
  const Case cases[] = {
      {"héllo", 3, "llo"}, {"héllo", 4, "éllo"}, {"héllo", 10, "héllo"}, {"xyzé", 1, "é"}, {"", 5, ""},
      {"ab\xff", 2, ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(home.logs() / "t.log", c.content);
    EXPECT_EQ(read_log_tail(home.logs() / "t.log", c.n), c.want);
  }
  EXPECT_EQ(read_log_tail(home.logs() / "missing.log", 10), "");
}

TEST(StartWhisper, CommandLineEnvironmentAndFolder) {
  struct Case { const char* backend; bool vi_only; const char* lang; bool ng; };
  const Case cases[] = {{"BLAS", false, "auto", true}, {"CUDA", true, "vi", false}, {"CUDA", false, "auto", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + (c.vi_only ? " vi_only" : ""));
    ScratchHome home;
    // The CUDA cases would fail to start without this line; for BLAS it makes no difference.
    auto model = home.whisper_model("log=whisper_backend_init_gpu: using CUDA0 backend\n");
    auto s = start(home, model, c.backend, c.vi_only);
    ASSERT_TRUE(s.engine) << s.engine.error().text;
    EXPECT_EQ(s.err, "");
    auto& e = **s.engine;
    EXPECT_EQ(e.model_label, "base-q5_1");
    EXPECT_EQ(e.backend, c.backend);
    EXPECT_EQ(e.vi_only, c.vi_only);
    // The port is picked at launch, so it is read back from the URL to complete the expected
    // command line.
    const std::string port = e.process.try_lock().value()->current->url.substr(std::string("http://127.0.0.1:").size());
    std::vector<std::string> want = {"-m", kModelArg, "--host", "127.0.0.1", "--port", port,
                                     "-t", "4", "-l", c.lang, "-nt", "-sns"};
    // The BLAS build gets -ng as an extra last argument; the CUDA build must not.
    if (c.ng) want.push_back("-ng");
    EXPECT_EQ(lines_of(home.record("start.0.args")), want);
    // The child reports its working folder with symbolic links resolved, so the expected path has
    // to be resolved as well.
    const std::string exe_dir = fs::canonical(home.whisper_exe().parent_path()).string();
    auto env = lines_of(home.record("start.0.env"));
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0], "OPENBLAS_NUM_THREADS=4");
    EXPECT_EQ(env[1], "OMP_NUM_THREADS=4");
#ifndef _WIN32  // (Windows puts the program's folder in front of PATH, which the stand-in does not record)
    // Just the start is compared, because a search path inherited from the environment may follow
    // the program's own folder.
    EXPECT_EQ(env[2].rfind("LD_LIBRARY_PATH=" + home.whisper_exe().parent_path().string(), 0), 0u) << env[2];
#endif
    EXPECT_EQ(env[3], "cwd=" + exe_dir);
  }
}

TEST(StartWhisper, HealthIsAskedAgainWhileTheModelLoads) {
  ScratchHome home;
  // The first five health checks are refused. At one check per 20 ms that delays the start by
  // roughly a tenth of a second, far inside the 20-second limit.
  auto s = start(home, home.whisper_model("health_fail=5\n"));
  ASSERT_TRUE(s.engine) << s.engine.error().text;
}

TEST(StartWhisper, NoHealthyAnswerInTimeEndsTheProcessAndQuotesTheLogTail) {
  ScratchHome home;
  WhisperTimings t = fast();
  // Long enough for the stand-in to write its log even on a loaded machine or under the sanitizers.
  t.health_timeout = std::chrono::milliseconds(1500);
  t.request_timeout = std::chrono::milliseconds(100);
  auto s = start(home, home.whisper_model("health_stall=1\nlog=" + std::string(500, 'x') + "\n"), "BLAS", false, t);
  ASSERT_FALSE(s.engine);
  EXPECT_EQ(s.engine.error().text, "whisper-server (BLAS) failed healthcheck. Log: " + std::string(399, 'x') + "\n");
}

TEST(StartWhisper, AChildThatExitsFailsAtOnceWithoutWaitingOutTheDeadline) {
  ScratchHome home;
  WhisperTimings t = fast();
  t.health_timeout = std::chrono::hours(1);  // would hang the test if the exit went unnoticed
  auto s = start(home, home.whisper_model("starts=exit\n"), "BLAS", false, t);
  ASSERT_FALSE(s.engine);
  const std::string log = read_file(home.logs() / "whisper_blas.log");
  // This log is short enough to be quoted whole, unlike the one in the timeout test.
  EXPECT_EQ(s.engine.error().text, "whisper-server (BLAS) failed healthcheck. Log: " + log);
  EXPECT_NE(log.find("fake whisper-server: told to exit"), std::string::npos);
}

TEST(StartWhisper, CudaBuildMustConfirmItsBackendInTheLog) {
  ScratchHome home;
  auto s = start(home, home.whisper_model("log=whisper_backend_init: using BLAS backend\n"), "CUDA");
  ASSERT_FALSE(s.engine);
  EXPECT_EQ(s.engine.error().text, "CUDA backend was not confirmed in whisper-server log");
  // The backend name is matched without regard to case. The line about BLAS above shows that a
  // healthy server is still rejected when its log names a different backend.
  auto ok = start(home, home.whisper_model("log=ggml_init: USING cuda0 BACKEND\n"), "CUDA");
  EXPECT_TRUE(ok.engine);
}

TEST(StartWhisper, StartFailures) {
  ScratchHome home;
  auto model = home.whisper_model("");
  struct Case { fs::path exe; fs::path log; std::string want; };
  // The cases fail at different steps: a bare program name has no folder to run in, the second
  // program does not exist, and the third log's folder does not exist and is not created by the
  // start. Each message names the step that failed.
  const Case cases[] = {
      {"whisper-server", home.logs() / "w.log", "whisper exe has no parent dir"},
      {home.root() / "runtimes" / "none" / "whisper-server", home.logs() / "w.log",
       "spawn whisper-server: No such file or directory (os error 2)"},
      {home.whisper_exe(), home.root() / "no-such-folder" / "w.log",
       "create whisper log: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run(start_whisper(c.exe, model, "BLAS", c.log, 2, std::make_shared<rt::PriorityGate>(), false, fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(StartWhisper, AnotherProgramAnsweringOnThePortIsNotTakenForTheEngine) {
  // Telling the child from a stranger on the same port depends on knowing which process owns the
  // listener, so the test is skipped where the system does not reveal it.
  if (!corvana::testing::listener_owners_named()) GTEST_SKIP() << "this system's listener table names no owners";
  ScratchHome home;
  auto s = start(home, home.whisper_model("starts=foreign,ok\n"));
  ASSERT_TRUE(s.engine) << s.engine.error().text;
  EXPECT_EQ(home.count("start"), 2);  // the first child was dropped, the second serves
  auto guard = (*s.engine)->process.try_lock();
  ASSERT_TRUE(guard);
  // A healthy answer alone would not prove the point; this checks that the port belongs to the
  // engine's own child.
  EXPECT_TRUE(child_serves_port((*guard)->current->child, (*guard)->current->port));

  ScratchHome home2;
  // When the second attempt also meets a foreign program, the start gives up with the usual health
  // check error and log tail.
  auto f = start(home2, home2.whisper_model("starts=foreign,foreign\nlog=loading\n"));
  ASSERT_FALSE(f.engine);
  EXPECT_EQ(f.engine.error().text, "whisper-server (BLAS) failed healthcheck. Log: " +
                                       read_file(home2.logs() / "whisper_blas.log"));
}

TEST(EnsureWhisperAlive, RunningProcessIsKeptWithoutALine) {
  ScratchHome home;
  auto s = start(home, home.whisper_model(""));
  ASSERT_TRUE(s.engine);
  ::testing::internal::CaptureStderr();
  // nullopt means that no request has failed, so a process that is still running is enough and is
  // returned as it is.
  auto a = run(ensure_whisper_alive(*s.engine, std::nullopt));
  auto b = run(ensure_whisper_alive(*s.engine, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, b->url);
  // The count starts at 1 with the first process and goes up when a replacement succeeds.
  EXPECT_EQ(a->generation, 1u);
  EXPECT_EQ(home.count("start"), 1);
}

TEST(EnsureWhisperAlive, AFailedRequestToAProcessThatStillAnswersHealthKeepsIt) {
  ScratchHome home;
  auto s = start(home, home.whisper_model(""));
  ASSERT_TRUE(s.engine);
  auto engine = *s.engine;
  auto first = run(ensure_whisper_alive(engine, std::nullopt));
  ASSERT_TRUE(first);
  ::testing::internal::CaptureStderr();
  // Passing the target reports that a request to it failed. That alone does not condemn the
  // process: it still answers /health, so the same URL and generation come back.
  auto second = run(ensure_whisper_alive(engine, *first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->url, first->url);
  EXPECT_EQ(second->generation, 1u);
  EXPECT_EQ(home.count("start"), 1);
}

TEST(EnsureWhisperAlive, ForcedRestartKillsReplacesAndPrintsTheWatchdogLine) {
  ScratchHome home;
  // The start's health check is answered; every later one is refused, as by a broken server.
  auto s = start(home, home.whisper_model("log=first\nhealth_fail_after=1\n"));
  ASSERT_TRUE(s.engine);
  auto engine = *s.engine;
  // The id has to be read now, because after the restart the engine holds the new child and the
  // old one could no longer be looked up.
  const int old_pid = child_pid(*engine);
  auto first = run(ensure_whisper_alive(engine, std::nullopt));
  ASSERT_TRUE(first);
  ::testing::internal::CaptureStderr();
  auto second = run(ensure_whisper_alive(engine, *first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Whisper (base-q5_1)...\n");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE(second->url, first->url);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_FALSE(corvana::testing::process_runs(old_pid));  // the old process is gone
  EXPECT_EQ(home.count("start"), 2);
  // The log holds the latest start's output only.
  const std::string log = read_file(home.logs() / "whisper_blas.log");
  // Both processes write "first" once. Finding the same position from either end means one
  // occurrence, so the restart emptied the log and did not append to it.
  EXPECT_EQ(log.find("first"), log.rfind("first"));

  // A caller that failed on the old process gets the new one without another restart.
  ::testing::internal::CaptureStderr();
  // The target passed in is from generation 1 while the engine is at 2, so the failure is out of
  // date. Restarting here would kill a fresh process that other callers may be using.
  auto stale = run(ensure_whisper_alive(engine, *first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->url, second->url);
  EXPECT_EQ(home.count("start"), 2);
}

TEST(EnsureWhisperAlive, ADeadProcessIsReplacedOnTheNextRequest) {
  ScratchHome home;
  auto s = start(home, home.whisper_model(""));
  ASSERT_TRUE(s.engine);
  auto engine = *s.engine;
  auto first = run(ensure_whisper_alive(engine, std::nullopt));
  corvana::testing::kill_process(child_pid(*engine));
  // Waits up to 5 seconds, in 1000 steps of 5 ms. Without it the next call could still see the
  // process as running and keep it.
  for (int i = 0; i < 1000; ++i) {  // the exit becomes visible a moment after the signal
    // The lock is held just for this check and released before the sleep, so the loop does not
    // keep it from others.
    if (child_has_exited((*engine->process.try_lock())->current->child)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::testing::internal::CaptureStderr();
  // No failed target is needed here, since the exit itself is noticed and leads to the restart.
  auto next = run(ensure_whisper_alive(engine, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Whisper (base-q5_1)...\n");
  ASSERT_TRUE(next);
  EXPECT_NE(next->url, first->url);
  EXPECT_EQ(next->generation, 2u);
}

TEST(EnsureWhisperAlive, CallersFailingTogetherCauseOneRestart) {
  ScratchHome home;
  // The health count begins afresh in each process: the first check lets the start succeed, and a
  // later probe is refused. That makes the failure reported below lead to a restart.
  auto s = start(home, home.whisper_model("health_fail_after=1\n"));
  ASSERT_TRUE(s.engine);
  auto engine = *s.engine;
  auto failed = run(ensure_whisper_alive(engine, std::nullopt));
  ASSERT_TRUE(failed);
  boost::asio::io_context io;
  std::vector<Result<EngineTarget>> got;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // The references stay valid because io.run() returns before these locals go away. The
    // coroutines run on that one thread, so got needs no lock.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      got.push_back(co_await ensure_whisper_alive(engine, *failed));
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Whisper (base-q5_1)...\n");
  ASSERT_EQ(got.size(), 3u);
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->url, got[0]->url);
    // The three callers report the same generation 1 target. The first to get through replaces the
    // process; the others then find generation 2 and take it.
    EXPECT_EQ(g->generation, 2u);
  }
  EXPECT_EQ(home.count("start"), 2);
}

TEST(EnsureWhisperAlive, AFailedRestartIsReportedAndTriedAgainNextTime) {
  ScratchHome home;
  // The entries are used up in order, one per launch: the initial start works, the next two
  // restarts exit at once, and the last one succeeds.
  auto model = home.whisper_model("starts=ok,exit,exit,ok\nhealth_fail_after=1\n");
  auto s = start(home, model);
  ASSERT_TRUE(s.engine);
  auto engine = *s.engine;
  auto first = run(ensure_whisper_alive(engine, std::nullopt));
  ::testing::internal::CaptureStderr();
  auto failed = run(ensure_whisper_alive(engine, *first));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text.rfind("whisper-server (BLAS) failed healthcheck. Log: ", 0), 0u);
  auto again = run(ensure_whisper_alive(engine, std::nullopt));  // the old one was killed: restart again
  ASSERT_FALSE(again);
  auto third = run(ensure_whisper_alive(engine, std::nullopt));
  ASSERT_TRUE(third) << third.error().text;
  // Two failed restarts came before this one, yet the generation is 2: it counts processes that
  // became healthy, not attempts. The attempts show up in the three watchdog lines and the four
  // starts.
  EXPECT_EQ(third->generation, 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Whisper (base-q5_1)...\n"
                                                        "[watchdog] Respawning Whisper (base-q5_1)...\n"
                                                        "[watchdog] Respawning Whisper (base-q5_1)...\n");
  EXPECT_EQ(home.count("start"), 4);
}

}  // namespace
}  // namespace corvana::asr
