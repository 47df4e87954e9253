// The engine clients against the real engine programs: whisper.cpp's whisper-server and llama.cpp's
// llama-server, built from source by scripts/build-engines.sh, on the random-weight models of
// make_models.py (the whisper model hears " xin chào" in any clip and calls it Vietnamese; the
// Gemma model answers " Hello" to any prompt). tests/engines/run.sh sets the four paths:
//   CORVANA_WHISPER_SERVER, CORVANA_LLAMA_SERVER, CORVANA_WHISPER_MODEL, CORVANA_GEMMA_MODEL.
// The Windows build of this suite runs the Windows programs (whisper-server.exe, llama-server.exe)
// under Wine: tests/engines/windows/run.sh sets the same four.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asr/wav.h"
#include "asr/whisper_client.h"
#include "asr/whisper_engine.h"
#include "nmt/nmt_chat.h"
#include "nmt/nmt_engine.h"
#include "nmt/nmt_process.h"
#include "nmt/translate.h"
#include "platform/child_process.h"
#include "runtime/http_client.h"
#include "runtime/random.h"
#include "support/process_state.h"
#include "support/test_files.h"

namespace corvana {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Engine threads: the least the program gives. The suite runs on two cores in CI, and engine
// threads beyond the cores spin against each other.
constexpr size_t kThreads = 2;

// A request time-out for the hang tests: far above a request's own time on a busy two-core
// machine, so only the hang runs into it.
constexpr auto kHangTimeout = std::chrono::seconds(10);

fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name << " is not set: run the suite through tests/engines/run.sh";
    return {};
  }
  return v;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";

std::string command_line(int pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}
#endif

// The program's lines from its log, without the carriage returns a Windows program ends them with.
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Two seconds of a tone, as the pipeline would hand a clip to recognition.
std::vector<uint8_t> clip() {
  std::vector<float> samples(32000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0));
  return asr::encode_wav(samples);
}

// A data folder of its own, with the engine programs and models put in under their own names as an
// archive would unpack them (test_files::install_program).
class EngineHome {
 public:
  EngineHome() : root_(fs::temp_directory_path() / ("corvana-engines-" + rt::random_hex(6))) {
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "assets");
  }
  // An engine that was just ended may still hold its files for a moment on Windows.
  ~EngineHome() { test_files::remove_all_patiently(root_); }
  fs::path link(const fs::path& target, const fs::path& relative) const {
    fs::path p = root_ / relative;
    if (!fs::exists(p)) test_files::install_program(target, p);
    return p;
  }
  fs::path logs() const { return root_ / "logs"; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// ------------------------------------------------------------------------------------------------
// whisper-server

class RealWhisper : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = home_.link(from_env("CORVANA_WHISPER_SERVER"), std::string("runtimes/whisper-cpu/whisper-server") + kExe);
    model_ = home_.link(from_env("CORVANA_WHISPER_MODEL"), "assets/ggml-tiny-test.bin");
  }

  Result<std::shared_ptr<asr::WhisperEngine>> start(bool vi_only = false, asr::WhisperTimings t = {},
                                                    fs::path model = {}) {
    return run(asr::start_whisper(exe_, model.empty() ? model_ : model, "BLAS",
                                  home_.logs() / (vi_only ? "whisper_pho.log" : "whisper_cpu.log"), kThreads, gate_,
                                  vi_only, t));
  }

  static int pid_of(asr::WhisperEngine& engine) {
    auto record = engine.process.try_lock();
    return (*record)->current->child.id();
  }

  struct Outcome {
    Result<asr::AsrResult> result;
    std::string err;
  };
  static Outcome transcribe(const std::shared_ptr<asr::WhisperEngine>& engine, std::vector<uint8_t> wav,
                            const std::string& lang) {
    ::testing::internal::CaptureStderr();
    auto r = run(asr::whisper_transcribe(std::move(wav), engine, lang, "design"));
    return {std::move(r), ::testing::internal::GetCapturedStderr()};
  }

  EngineHome home_;
  fs::path exe_, model_;
  std::shared_ptr<rt::PriorityGate> gate_ = std::make_shared<rt::PriorityGate>();
};

TEST_F(RealWhisper, StartsRecognisesAndMapsTheFullLanguageNames) {
  auto general = start();
  ASSERT_TRUE(general) << general.error().text;
  auto pho = start(/*vi_only=*/true);
  ASSERT_TRUE(pho) << pho.error().text;
  EXPECT_EQ((*general)->model_label, "tiny-test");

  struct Case {
    const char* name;
    bool vi_only;
    const char* lang;
    const char* want_lang;  // from the server's "language", a full English name
  };
  const Case cases[] = {
      {"auto detects Vietnamese", false, "auto", "vi"},
      {"auto-all is sent as auto", false, "auto-all", "vi"},
      {"English asked for, english reported", false, "en", "en"},
      {"Japanese asked for, japanese reported", false, "ja", "ja"},
      {"the Vietnamese engine always asks for Vietnamese", true, "en", "vi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = transcribe(c.vi_only ? *pho : *general, clip(), c.lang);
    ASSERT_TRUE(out.result) << out.result.error().text;
    EXPECT_EQ(out.result->text, "xin chào");
    EXPECT_EQ(out.result->lang, c.want_lang);
    EXPECT_EQ(out.result->model, "tiny-test");
    EXPECT_EQ(out.err, "");
  }
}

// The form's last part spares the server its language-probability pass; the language it detected
// is still in the reply.
TEST_F(RealWhisper, TheFormLeavesLanguageProbabilitiesOutAndKeepsTheLanguage) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  auto target = run(asr::ensure_whisper_alive(*engine, std::nullopt));
  ASSERT_TRUE(target) << target.error().text;

  const std::string part = "name=\"no_language_probabilities\"\r\n\r\ntrue\r\n";
  for (bool with_part : {true, false}) {
    SCOPED_TRACE(with_part ? "as sent" : "without the part");
    auto form = asr::whisper_inference_form(clip(), "auto", asr::domain_prompt("design"));
    if (!with_part) {
      // Drop the part: from its boundary line to the next one.
      const auto at = form.body.find(part);
      ASSERT_NE(at, std::string::npos);
      const auto start = form.body.rfind("--", form.body.rfind("\r\nContent-Disposition", at));
      form.body.erase(start, at + part.size() - start);
    }
    rt::HttpRequest req;
    req.method = "POST";
    req.port = target->port;
    req.target = "/inference";
    req.headers = {{"Content-Type", form.content_type}};
    req.body = std::move(form.body);
    auto reply = run((*engine)->client.send(std::move(req)));
    ASSERT_TRUE(reply) << reply.error().text;
    ASSERT_EQ(reply->status, 200u) << reply->body;
    auto j = nlohmann::json::parse(reply->body);
    EXPECT_EQ(j["language"], "vietnamese");
    EXPECT_EQ(j.contains("language_probabilities"), !with_part);
  }
}

// Audio the server cannot read is refused with 400. A refusal from a server whose /health still answers is the clip's fault, not the server's: it is
// sent once more to the same process, then reported.
TEST_F(RealWhisper, RefusedAudioIsSentTwiceThenReportedWithoutARestart) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  const int pid = pid_of(**engine);
  const std::string garbage = "this is no WAV file at all";
  auto out = transcribe(*engine, std::vector<uint8_t>(garbage.begin(), garbage.end()), "auto");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text, "whisper HTTP 400 Bad Request");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(pid_of(**engine), pid);
  const std::string log = read_file(home_.logs() / "whisper_cpu.log");
  const auto first = log.find("failed to read audio data");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("failed to read audio data", first + 1), std::string::npos) << "sent twice";
}

TEST_F(RealWhisper, AKilledServerIsReplacedOnTheNextCall) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  const int old_pid = pid_of(**engine);
  ASSERT_TRUE(testing::kill_process(old_pid));
  ASSERT_TRUE(testing::process_ends(old_pid));
  auto out = transcribe(*engine, clip(), "auto");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "xin chào");
  EXPECT_EQ(out.err, "[watchdog] Respawning Whisper (tiny-test)...\n");
  EXPECT_NE(pid_of(**engine), old_pid);
}

// A server that hangs (stopped: SIGSTOP, or every thread suspended on Windows) is given up when the
// request times out and its /health does not answer either, killed, and the clip goes to a new process.
TEST_F(RealWhisper, AStoppedServerTimesOutAndIsReplaced) {
  asr::WhisperTimings t;
  t.request_timeout = kHangTimeout;
  t.health_probe_timeout = std::chrono::seconds(1);
  auto engine = start(false, t);
  ASSERT_TRUE(engine) << engine.error().text;
  const int old_pid = pid_of(**engine);
  ASSERT_TRUE(testing::stop_process(old_pid));
  auto out = transcribe(*engine, clip(), "auto");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "xin chào");
  EXPECT_EQ(out.err, "[watchdog] Respawning Whisper (tiny-test)...\n");
  EXPECT_TRUE(testing::process_ends(old_pid));
  EXPECT_NE(pid_of(**engine), old_pid);
}

// whisper-server gives up at once on a model it cannot open; the start does not wait out the
// 45 s health check.
TEST_F(RealWhisper, AMissingModelFailsTheStartAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto engine = start(false, {}, home_.root() / "assets" / "ggml-missing.bin");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text.rfind("whisper-server (BLAS) failed healthcheck. Log: ", 0), 0u) << engine.error().text;
  EXPECT_NE(engine.error().text.find("ggml-missing.bin"), std::string::npos) << engine.error().text;
  EXPECT_LT(took, 10s);
}

// ------------------------------------------------------------------------------------------------
// llama-server

class RealLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = home_.link(from_env("CORVANA_LLAMA_SERVER"), std::string("runtimes/llama-cpu/llama-server") + kExe);
    model_ = home_.link(from_env("CORVANA_GEMMA_MODEL"), "assets/gemma-3-1b-it-Q4_K_M.gguf");
    log_ = home_.logs() / "nmt_cpu.log";
  }

  Result<std::shared_ptr<nmt::NmtEngine>> start(nmt::NmtTimings t = {}, fs::path model = {}) {
    return run(nmt::start_nmt(exe_, model.empty() ? model_ : model, "CPU", log_, kThreads, 0, t));
  }

  static nmt::NmtTarget target_of(nmt::NmtEngine& engine) {
    auto record = engine.supervisor->process.try_lock();
    return {(*record)->current->port, (*record)->generation, (*record)->current->api_key};
  }
  static int pid_of(nmt::NmtEngine& engine) {
    auto record = engine.supervisor->process.try_lock();
    return (*record)->current->child.id();
  }

  // Chat requests the engine has answered since its last start: it logs the timing of each. Its log
  // is written by a thread of its own, after the reply may have gone out: wait until `at_least`
  // are there (up to 5 s), then a moment longer, so that one request too many shows as well.
  size_t chat_requests(size_t at_least) const {
    for (int i = 0; i < 500 && count_of(read_file(log_), "prompt eval time =") < at_least; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    return count_of(read_file(log_), "prompt eval time =");
  }

  struct Outcome {
    Result<nmt::Translation> result;
    std::string err;
  };
  static Outcome translate(const std::shared_ptr<nmt::NmtEngine>& engine, const std::string& text) {
    ::testing::internal::CaptureStderr();
    auto r = run(nmt::translate_text(engine, text, "vi", "en", "design", ""));
    return {std::move(r), ::testing::internal::GetCapturedStderr()};
  }

  EngineHome home_;
  fs::path exe_, model_, log_;
};

TEST_F(RealLlama, StartsWarmsUpAndTranslates) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_EQ(chat_requests(1u), 1u);  // the warm-up

  auto out = translate(*engine, "Xin chào các bạn");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "Hello");
  EXPECT_EQ(out.result->model, "gemma-3-1b-it-Q4_K_M");
  EXPECT_EQ(out.result->backend, "CPU");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(chat_requests(2u), 2u);
}

// The reply leaves the source's numbers out, so a fact retry goes out; its reply lacks them too and
// is dropped, and the first reply stands.
TEST_F(RealLlama, MissingNumbersBringOneFactRetry) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  auto out = translate(*engine, "Tầng 12 có 3 phòng họp");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "Hello");
  EXPECT_EQ(chat_requests(3u), 3u);  // warm-up, first request, fact retry
}

// What the clients rely on in a raw reply, and what the stand-in must imitate: the content starts
// with a blank and a finished reply says "stop". Without the start's key neither serves anybody,
// and the key is not on the command line.
TEST_F(RealLlama, RepliesNeedTheKeyAndStartWithABlankAsTheStandInsDo) {
  const fs::path fake_exe = home_.link(CORVANA_FAKE_LLAMA, std::string("runtimes/llama-fake/llama-server") + kExe);
  const fs::path fake_model = home_.root() / "assets" / "knobs.gguf";
  std::ofstream(fake_model) << "# no knobs\n";
  struct Program {
    const char* name;
    fs::path exe, model;
  };
  const Program programs[] = {{"real llama-server", exe_, model_}, {"stand-in", fake_exe, fake_model}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    auto engine = run(nmt::start_nmt(p.exe, p.model, "CPU", log_, kThreads, 0));
    ASSERT_TRUE(engine) << engine.error().text;
    const auto target = target_of(**engine);
    EXPECT_EQ(target.api_key.size(), 64u);
#ifndef _WIN32
    // (Under Wine, tests/engines/windows reads the command lines of the Windows processes.)
    EXPECT_EQ(command_line(pid_of(**engine)).find(target.api_key), std::string::npos);
#endif

    struct Case {
      const char* name;
      std::optional<std::string> authorization;
      unsigned status;
    };
    const Case cases[] = {
        {"with the key", nmt::bearer(target.api_key), 200},
        {"without a key", std::nullopt, 401},
        {"with another key", nmt::bearer(rt::random_hex(32)), 401},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      rt::HttpRequest req;
      req.method = "POST";
      req.port = target.port;
      req.target = "/v1/chat/completions";
      req.headers = {{"Content-Type", "application/json"}};
      if (c.authorization) req.headers.push_back({"Authorization", *c.authorization});
      req.body = nmt::chat_request_body("system", "Vietnamese: \"Xin chào\"", 0.0f, 48);
      auto reply = run((*engine)->supervisor->client.send(std::move(req)));
      ASSERT_TRUE(reply) << reply.error().text;
      EXPECT_EQ(reply->status, c.status) << reply->body;
      if (c.status != 200) continue;
      auto j = nlohmann::json::parse(reply->body);
      const std::string content = j["choices"][0]["message"]["content"];
      EXPECT_EQ(content.substr(0, 1), " ") << content;
      EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    }
  }
}

// A text longer than the context is refused with 400: the translation fails with a text that names
// the limit, and the refusal leaves the engine alone.
TEST_F(RealLlama, ATextLongerThanTheContextNamesTheLimitWithoutARestart) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  const int pid = pid_of(**engine);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "xin chào ";
  auto out = translate(*engine, text);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text, "nmt text too long for the context of 1024 tokens");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(pid_of(**engine), pid);
}

// A reply cut off at its token limit (finish_reason "length") is a failed request, not a translation.
TEST_F(RealLlama, AReplyCutOffAtItsLimitIsNoTranslation) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  ::testing::internal::CaptureStderr();
  auto r = run(nmt::nmt_chat(*engine, "system", "Vietnamese: \"Xin chào\"", "Xin chào", 0.0f, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nmt reply cut off at the length limit");
}

TEST_F(RealLlama, AKilledServerIsReplacedOnTheNextCall) {
  auto engine = start();
  ASSERT_TRUE(engine) << engine.error().text;
  const int old_pid = pid_of(**engine);
  ASSERT_TRUE(testing::kill_process(old_pid));
  ASSERT_TRUE(testing::process_ends(old_pid));
  auto out = translate(*engine, "Xin chào các bạn");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "Hello");
  EXPECT_EQ(out.err, "[watchdog] Respawning Offline NMT (CPU)...\n");
  EXPECT_NE(pid_of(**engine), old_pid);
}

TEST_F(RealLlama, AStoppedServerTimesOutAndIsReplaced) {
  nmt::NmtTimings t;
  t.request_timeout = kHangTimeout;
  t.health_probe_timeout = std::chrono::seconds(1);
  auto engine = start(t);
  ASSERT_TRUE(engine) << engine.error().text;
  const int old_pid = pid_of(**engine);
  ASSERT_TRUE(testing::stop_process(old_pid));
  auto out = translate(*engine, "Xin chào các bạn");
  ASSERT_TRUE(out.result) << out.result.error().text;
  EXPECT_EQ(out.result->text, "Hello");
  EXPECT_EQ(out.err, "[watchdog] Respawning Offline NMT (CPU)...\n");
  EXPECT_TRUE(testing::process_ends(old_pid));
  EXPECT_NE(pid_of(**engine), old_pid);
}

// llama-server exits when it cannot load its model; the start reports that at once with the log's
// tail instead of waiting out the 35 s health check.
TEST_F(RealLlama, AMissingModelFailsTheStartAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto engine = start({}, home_.root() / "assets" / "missing.gguf");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().text.rfind("llama-server (0 ngl) failed healthcheck. Log: ", 0), 0u) << engine.error().text;
  EXPECT_NE(engine.error().text.find("missing.gguf"), std::string::npos) << engine.error().text;
  EXPECT_LT(took, 10s);
}

// ------------------------------------------------------------------------------------------------
// Health while loading, and the stand-ins beside the real programs

// Until a server can serve, /health is refused or answered 503, which the start treats as "not yet";
// once it answers 2xx it serves.
TEST(RealServers, HealthSaysNotYetUntilTheModelIsLoaded) {
  EngineHome home;
  struct Case {
    const char* name;
    fs::path exe;
    std::vector<std::string> args;  // after the port
  };
  const Case cases[] = {
      {"whisper-server", from_env("CORVANA_WHISPER_SERVER"),
       {"-m", from_env("CORVANA_WHISPER_MODEL").string(), "-t", "2", "-l", "auto", "-nt", "-sns", "-ng"}},
      {"llama-server", from_env("CORVANA_LLAMA_SERVER"),
       {"-m", from_env("CORVANA_GEMMA_MODEL").string(), "-c", "1024", "-np", "1", "-fa", "on", "-t", "2", "-ngl", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = asr::pick_free_port();
    ASSERT_TRUE(port) << port.error().text;
    platform::SpawnOptions o;
    o.program = c.exe;
    o.args = {"--host", "127.0.0.1", "--port", std::to_string(*port)};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.log_path = home.logs() / (std::string(c.name) + ".log");
    auto child = run(platform::spawn_child(o));
    ASSERT_TRUE(child) << child.error().text;

    rt::HttpClient client(rt::HttpClientOptions{2s});
    std::set<std::string> before_ready;
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
      rt::HttpRequest req;
      req.port = *port;
      req.target = "/health";
      auto r = run(client.send(req));
      if (r && r->status >= 200 && r->status <= 299) {
        ready = true;
      } else {
        before_ready.insert(r ? std::to_string(r->status) : std::string("no answer"));
        std::this_thread::sleep_for(2ms);
      }
    }
    ASSERT_TRUE(ready);
    for (const auto& seen : before_ready) EXPECT_TRUE(seen == "no answer" || seen == "503") << seen;
  }
}

// The stand-in whisper-server refuses an argument it does not know the way the real one does.
TEST(StandIns, RefuseAnUnknownArgumentLikeTheRealWhisperServer) {
  EngineHome home;
  const std::vector<std::string> args = {"-m", from_env("CORVANA_WHISPER_MODEL").string(), "--host", "127.0.0.1",
                                         "--port", "1", "--no-such-option", "-t", "2"};
  std::optional<int> codes[2];
  const fs::path programs[2] = {from_env("CORVANA_WHISPER_SERVER"), CORVANA_FAKE_WHISPER};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(programs[i].string());
    platform::SpawnOptions o;
    o.program = programs[i];
    o.args = args;
    o.log_path = home.logs() / ("refusal." + std::to_string(i) + ".log");
    auto child = run(platform::spawn_child(o));
    ASSERT_TRUE(child) << child.error().text;
    auto status = run(child->wait());
    ASSERT_TRUE(status) << status.error().text;
    codes[i] = status->code;
    const auto lines = log_lines(o.log_path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "error: unknown argument: --no-such-option");
  }
  EXPECT_EQ(codes[0], codes[1]);
}

}  // namespace
}  // namespace corvana
