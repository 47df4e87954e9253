/*
 * Tests how the speech server is launched, which command line it gets, when it falls back to a
 * plainer mode and how a running one is kept or replaced. The scratch folder supplies a program in
 * the server's place; knobs decide how successive starts behave, and it records the arguments of
 * each start. A usable vocabulary file selects the hot-word mode, and a failed launch in that mode
 * is followed by a greedy one. The last test builds an engine from a launched process and follows
 * its generation number through restarts, where the order of calls matters because the knobs are
 * used up one per start.
 */
#include "asr/zipformer_engine.h"

#include "asr_fixture.h"
#include "support/port_owners.h"

namespace corvana::asr {
namespace {

using namespace testing_support;

// The model folder as the server is given it: relative to the program's folder, with the system's
// own separators.
#ifdef _WIN32
const std::string kModelArg = "..\\..\\..\\assets\\zipformer\\";
#else
const std::string kModelArg = "../../../assets/zipformer/";
#endif

ZipformerTimings fast() {
  ZipformerTimings t;
  t.ready_timeout = std::chrono::seconds(20);
  t.ready_poll = std::chrono::milliseconds(20);
  return t;
}

// Three valid entries of piece, tab and score with CR LF endings, one score having an exponent.
// Giving this text to zipformer_model is what puts a test in hot-word mode.
constexpr const char* kVocab = "<blk>\t0\r\n▁TH\t-1.5\r\n▁NG\t-2.25e1\r\n";
constexpr const char* kFallbackLine = "[asr] Zipformer hotwords startup failed; falling back to greedy_search\n";

struct Started {
  Result<AsrProcess> process;
  std::string err;
};

// Captures standard error during the launch alone, so err can be compared whole: empty for a
// launch without fallback, or exactly the fallback line.
Started start(const ScratchHome& home, const fs::path& model_dir, uint64_t threads = 4, ZipformerTimings t = fast()) {
  ::testing::internal::CaptureStderr();
  auto r = run(start_zipformer(home.sherpa_exe(), model_dir, home.logs() / "zipformer.log", threads, t));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// Seven arguments, compared in order with what the server recorded. The port is a parameter
// because it is chosen during the launch and has to be read back from the started process.
std::vector<std::string> greedy_args(const std::string& port, const std::string& threads) {
  const std::string& m = kModelArg;
  return {"--port=" + port, "--num-work-threads=" + threads, "--tokens=" + m + "tokens.txt",
          "--encoder=" + m + "encoder.int8.onnx", "--decoder=" + m + "decoder.onnx", "--joiner=" + m + "joiner.int8.onnx",
          "--max-batch-size=4"};
}

// The greedy arguments stay in front and five more follow, which makes twelve.
std::vector<std::string> hotword_args(const std::string& port, const std::string& threads) {
  auto args = greedy_args(port, threads);
  const std::string& m = kModelArg;
  for (std::string a : std::vector<std::string>{"--decoding-method=modified_beam_search", "--modeling-unit=bpe", "--bpe-vocab=" + m + "bpe.vocab",
                        "--hotwords-file=" + m + "hotwords_vi.txt", "--hotwords-score=1.6"}) {
    args.push_back(a);
  }
  return args;
}

TEST(BpeVocab, DecidesTheHotWordMode) {
  struct Case { const char* name; std::optional<std::string> vocab; bool want; };
  // Blank lines are ignored, but at least one entry is needed, and a single bad line or byte
  // spoils the whole file. An entry is a piece, one tab and a number that may have blanks around
  // it. Numbers are read generously: +.5, 5., inf and -NaN pass, while 3x, 1e and a lone dot do
  // not.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"not UTF-8", std::string("a\t-1\n\xff\t-2\n"), false},
      {"blank lines only", std::string("\n  \r\n\t\n"), false},
      {"CR LF, negative scores", std::string(kVocab), true},
      {"no final line feed", std::string("a\t-1\nb\t-2"), true},
      {"blank separator", std::string("a -1\n"), false},
      {"two tabs", std::string("a\t-1\t2\n"), false},
      {"tab and nothing", std::string("a\t\n"), false},
      {"padded score", std::string("a\t  3.5 \n"), true},
      {"blank lines between", std::string("a\t1\n\n   \nb\t2\n"), true},
      {"not a number", std::string("a\t3x\n"), false},
      {"exponent without digits", std::string("a\t1e\n"), false},
      {"inf and nan", std::string("a\tinf\nb\t-NaN\nc\t+.5\nd\t5.\n"), true},
      {"lone dot", std::string("a\t.\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto dir = home.zipformer_model("", c.vocab);
    EXPECT_EQ(bpe_vocab_supports_hotwords(dir), c.want);
  }
}

TEST(HotwordsVi, NineLinesOf177Bytes) {
  // The size is in bytes. HotWordCommandLineAndFile compares the file written for the server with
  // this same text.
  EXPECT_EQ(HOTWORDS_VI.size(), 177u);
  EXPECT_EQ(lines_of(std::string(HOTWORDS_VI)).size(), 9u);
  EXPECT_EQ(HOTWORDS_VI.find('\r'), std::string_view::npos);
}

TEST(StartZipformer, GreedyCommandLineAndThreadClamp) {
  struct Case { uint64_t threads; const char* work; };
  // The requested thread count is held between 2 and 4: 1 is raised to 2, 3 stays as it is and 8
  // is lowered to 4.
  const Case cases[] = {{1, "2"}, {3, "3"}, {4, "4"}, {8, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    ScratchHome home;
    auto s = start(home, home.zipformer_model(""), c.threads);
    ASSERT_TRUE(s.process) << s.process.error().text;
    EXPECT_EQ(s.err, "");
    const std::string port = std::to_string(s.process->port);
    EXPECT_EQ(s.process->url, "ws://127.0.0.1:" + port);
    EXPECT_EQ(lines_of(home.record("start.0.args")), greedy_args(port, c.work));
    // Greedy mode must not leave a hot-words file in the model folder.
    EXPECT_FALSE(fs::exists(home.root() / "assets" / "zipformer" / "hotwords_vi.txt"));
  }
}

TEST(StartZipformer, HotWordCommandLineAndFile) {
  ScratchHome home;
  auto dir = home.zipformer_model("", std::string(kVocab));
  // A file left by an earlier run is replaced whole, neither kept nor appended to.
  write_file(dir / "hotwords_vi.txt", "old content that is replaced");
  auto s = start(home, dir);
  ASSERT_TRUE(s.process) << s.process.error().text;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(lines_of(home.record("start.0.args")), hotword_args(std::to_string(s.process->port), "4"));
  EXPECT_EQ(read_file(dir / "hotwords_vi.txt"), std::string(HOTWORDS_VI));
}

TEST(StartZipformer, HotWordFailureFallsBackToGreedyWithItsLine) {
  ScratchHome home;
  // The vocabulary is good, so hot-word mode is tried first and the server exits. Start 0 is that
  // attempt and start 1 the greedy one, whose port is the one in the result.
  auto dir = home.zipformer_model("hotwords=exit\n", std::string(kVocab));
  auto s = start(home, dir);
  ASSERT_TRUE(s.process) << s.process.error().text;
  EXPECT_EQ(s.err, kFallbackLine);
  EXPECT_EQ(lines_of(home.record("start.1.args")), greedy_args(std::to_string(s.process->port), "4"));
  // The log holds the greedy attempt's output only.
  EXPECT_EQ(read_file(home.logs() / "zipformer.log").find("hotwords not supported"), std::string::npos);
}

TEST(StartZipformer, UnwritableHotWordFileStillPassesTheHotWordArguments) {
  ScratchHome home;
  // The first start is made to exit so that one test sees both command lines: start 0 with the
  // hot-word arguments, although their file could not be written, and start 1 with the greedy
  // ones.
  auto dir = home.zipformer_model("starts=exit,ok\n", std::string(kVocab));
  fs::create_directories(dir / "hotwords_vi.txt");  // a folder in the way: the write fails
  auto s = start(home, dir);
  ASSERT_TRUE(s.process) << s.process.error().text;
  EXPECT_EQ(s.err, kFallbackLine);
  auto first = lines_of(home.record("start.0.args"));
  ASSERT_EQ(first.size(), 12u);
  // Counted from 0, the greedy arguments take 0 to 6 and the hot-word ones 7 to 11, with the file
  // at 10.
  EXPECT_EQ(first[10], "--hotwords-file=" + kModelArg + "hotwords_vi.txt");
  EXPECT_EQ(lines_of(home.record("start.1.args")).size(), 7u);
}

TEST(StartZipformer, Failures) {
  ZipformerTimings slow_ready = fast();
  // Long enough for the stand-in to record its start even on a loaded machine or under the sanitizers.
  slow_ready.ready_timeout = std::chrono::milliseconds(1500);
  struct Case { const char* name; const char* knobs; bool vocab; ZipformerTimings t; std::string want; std::string err; int starts; };
  // The number of starts tells the kinds of retry apart. A greedy launch that exits or does not
  // listen ends after one try, a failed hot-word launch adds a greedy try, and a port held by
  // another program earns one more try. The fallback line belongs to the change of mode alone, so
  // the port case expects no output.
  const Case cases[] = {
      {"exits at once", "starts=exit\n", false, fast(), "sherpa-onnx exited early", "", 1},
      {"never listens", "starts=nolisten\n", false, slow_ready, "sherpa-onnx Zipformer-VI server failed to start", "", 1},
      {"both modes fail", "starts=exit,exit\n", true, fast(), "sherpa-onnx exited early", kFallbackLine, 2},
      {"another program on the port twice", "starts=foreign,foreign\n", false, fast(),
       "sherpa-onnx Zipformer-VI server failed to start", "", 2},
  };
  const bool owners_named = corvana::testing::listener_owners_named();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Telling another program's listener from the child's own needs a system table that names
    // owners, so these rows are passed over where there is none.
    if (std::string_view(c.knobs).find("foreign") != std::string_view::npos && !owners_named) continue;
    ScratchHome home;
    auto dir = home.zipformer_model(c.knobs, c.vocab ? std::optional<std::string>(kVocab) : std::nullopt);
    auto s = start(home, dir, 4, c.t);
    ASSERT_FALSE(s.process);
    EXPECT_EQ(s.process.error().text, c.want);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(home.count("start"), c.starts);
  }
}

TEST(StartZipformer, AnotherProgramOnThePortIsLeftForAFreshPort) {
  if (!corvana::testing::listener_owners_named()) GTEST_SKIP() << "this system's listener table names no owners";
  ScratchHome home;
  auto s = start(home, home.zipformer_model("starts=foreign,ok\n"));
  ASSERT_TRUE(s.process) << s.process.error().text;
  EXPECT_EQ(home.count("start"), 2);
  // A port that answers is not enough: the listener must belong to the child that was returned.
  EXPECT_TRUE(child_serves_port(s.process->child, s.process->port));
}

TEST(StartZipformer, SpawnFailures) {
  ScratchHome home;
  auto dir = home.zipformer_model("");
  struct Case { fs::path exe; fs::path log; std::string want; };
  // Model paths are given relative to the program's folder, so a bare program name, which has no
  // folder, is refused. The other two rows lack just the program or just the log's folder, and the
  // prefix of the message tells which.
  const Case cases[] = {
      {"sherpa-onnx-offline-websocket-server", home.logs() / "z.log", "sherpa exe has no parent"},
      {home.root() / "none" / "server", home.logs() / "z.log", "spawn sherpa-onnx-ws: No such file or directory (os error 2)"},
      {home.sherpa_exe(), home.root() / "missing" / "z.log", "create sherpa log: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = run(spawn_sherpa_server(c.exe, dir, c.log, 4, false, fast()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(EnsureZipformerAlive, KeepsRestartsAndRetries) {
  ScratchHome home;
  // One entry per start: the launch, the forced restart, two restarts that fail and one that
  // works.
  auto dir = home.zipformer_model("starts=ok,ok,exit,exit,ok\n");
  auto s = start(home, dir);
  ASSERT_TRUE(s.process);
  auto engine = make_zipformer_engine(home.sherpa_exe(), dir, home.logs() / "zipformer.log", 4, std::move(*s.process), fast());
  EXPECT_EQ(engine->model_label, "zipformer-vi-30M-int8");

  ::testing::internal::CaptureStderr();
  // Without a snapshot the call only checks: a running server is returned as it is, with no
  // output.
  auto first = run(ensure_zipformer_alive(engine, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);

  ::testing::internal::CaptureStderr();
  // Handing back the snapshot that is still current demands a restart even though the server is
  // running.
  auto forced = run(ensure_zipformer_alive(engine, *first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Zipformer-VI...\n");
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->url, first->url);
  EXPECT_EQ(forced->generation, 2u);

  // Two callers may have seen the same server fail. Comparing the snapshot with the current
  // process keeps the later caller from replacing the new server as well.
  auto stale = run(ensure_zipformer_alive(engine, *first));  // already replaced: no second restart
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->url, forced->url);

  ::testing::internal::CaptureStderr();
  auto failed = run(ensure_zipformer_alive(engine, *forced));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "sherpa-onnx exited early");
  auto again = run(ensure_zipformer_alive(engine, std::nullopt));  // the killed old one: restart again
  ASSERT_FALSE(again);
  auto third = run(ensure_zipformer_alive(engine, std::nullopt));
  ASSERT_TRUE(third) << third.error().text;
  // Failed restarts do not advance the generation: it goes from 2 to 3 although three starts were
  // tried in between.
  EXPECT_EQ(third->generation, 3u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[watchdog] Respawning Zipformer-VI...\n"
                                                      "[watchdog] Respawning Zipformer-VI...\n"
                                                      "[watchdog] Respawning Zipformer-VI...\n");
  // Five starts match the five knob entries, which also proves that the stale call started
  // nothing.
  EXPECT_EQ(home.count("start"), 5);
}

}  // namespace
}  // namespace corvana::asr
