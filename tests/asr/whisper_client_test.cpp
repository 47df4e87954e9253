#include "asr/whisper_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "asr/whisper_engine.h"
#include "asr_fixture.h"
#include "asr/wav.h"

namespace corvana::asr {
namespace {

using namespace testing_support;

// The short poll keeps starts quick, while the 20-second health limit leaves room for a loaded
// machine. Tests that need a request to time out shorten request_timeout themselves.
WhisperTimings fast() {
  WhisperTimings t;
  t.health_timeout = std::chrono::seconds(20);
  t.health_poll = std::chrono::milliseconds(20);
  t.request_timeout = std::chrono::seconds(10);
  t.health_probe_timeout = std::chrono::milliseconds(300);
  return t;
}

// Without a gate given, the engine gets one of its own and cannot be held up by another. A failed
// start is recorded as a test failure and returns null, so the caller's next use of the engine
// needs a successful start.
std::shared_ptr<WhisperEngine> start(const ScratchHome& home, const std::string& knobs, bool vi_only = false,
                                     WhisperTimings t = fast(), std::shared_ptr<rt::PriorityGate> gate = nullptr) {
  if (!gate) gate = std::make_shared<rt::PriorityGate>();
  auto r = run(start_whisper(home.whisper_exe(), home.whisper_model(knobs), "BLAS", home.logs() / "whisper_blas.log", 4,
                             gate, vi_only, t));
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : nullptr;
}

// The samples form a repeating ramp of 64 steps from -0.5 to 0.484375, a tenth of a second at 16
// kHz. The clip is the same on each call, so a test can call clip() again to rebuild the bytes
// that were sent.
std::vector<uint8_t> clip() {
  std::vector<float> samples(1600);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 64) / 64.0f - 0.5f;
  return encode_wav(samples);
}

struct Outcome {
  Result<AsrResult> result;
  std::string err;
};

// The request has finished before the captured text is read, so a watchdog line printed during a
// retry is included.
Outcome transcribe_once(std::shared_ptr<WhisperEngine> e, const std::string& lang, const std::string& domain = "general",
                        std::optional<Interim> interim = std::nullopt) {
  ::testing::internal::CaptureStderr();
  auto r = run(whisper_transcribe(clip(), e, lang, domain, std::move(interim)));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

constexpr const char* kWatchdogLine = "[watchdog] Respawning Whisper (base-q5_1)...\n";

TEST(DomainPrompt, ChosenByExactDomainWithTheirByteLengths) {
  struct Case { const char* domain; size_t length; const char* starts; };
  // The match is exact: "Design" with a capital and "design " with a trailing space both get the
  // 107-byte general prompt, as does the empty domain.
  const Case cases[] = {
      {"design", 200, "Architecture, Interior Design"},
      {"contracts", 184, "Project Management and Contracts"},
      {"finance", 169, "Finance and Accounting"},
      {"construction", 183, "Construction, Structural Engineering"},
      {"general", 107, "Multilingual professional business meeting"},
      {"", 107, "Multilingual"},
      {"Design", 107, "Multilingual"},
      {"design ", 107, "Multilingual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(domain_prompt(c.domain).size(), c.length);
    // rfind with position 0 can match only at the start, so a result of 0 means the prompt begins
    // with this text.
    EXPECT_EQ(domain_prompt(c.domain).rfind(c.starts, 0), 0u);
  }
  EXPECT_EQ(domain_prompt("general"),
            "Multilingual professional business meeting: BIM, MEP, HVAC, FFL, SSL, GFA, RFI, BOQ, IRR, NPV, CAPEX, OPEX.");
}

TEST(NormalizeWhisperLang, Table) {
  struct Case { const char* in; const char* want; };
  // Spaces, tabs and newlines around the name are dropped and case is ignored; codes and English
  // names are both accepted. Cantonese, Mandarin and "yue" all become "zh". A language outside the
  // supported set, such as French, becomes "auto" and is not an error.
  const Case cases[] = {
      {"vi", "vi"},       {"Vietnamese", "vi"}, {" ENGLISH ", "en"}, {"en", "en"},       {"japanese", "ja"},
      {"ja", "ja"},       {"Korean", "ko"},     {"ko", "ko"},        {"zh", "zh"},       {"yue", "zh"},
      {"CANTONESE", "zh"}, {"Mandarin", "zh"},  {"chinese", "zh"},   {"it", "it"},       {"Italian", "it"},
      {"es", "es"},       {"SPANISH", "es"},    {"fr", "auto"},      {"French", "auto"}, {"auto", "auto"},
      {"", "auto"},       {"\tvi\n", "vi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_whisper_lang(c.in), c.want);
  }
}

TEST(ParseWhisperReply, AcceptedShapes) {
  struct Case { const char* body; std::optional<std::string> text, language; };
  // The parser returns the text untrimmed; trimming happens later, in whisper_transcribe. A
  // missing field and a null one both give nullopt, unknown fields are skipped, and whitespace
  // around the object is allowed.
  const Case cases[] = {
      {R"({"text":" hi ","language":"en"})", " hi ", "en"},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"text":null,"language":null})", std::nullopt, std::nullopt},
      {R"({"segments":[{"a":1}],"duration":1.5,"text":"x","detected_language_probability":0.9} )", "x", std::nullopt},
      {" \n{\"language\":\"vi\"}\r\n\t", std::nullopt, "vi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_whisper_reply(c.body);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->language, c.language);
  }
}

TEST(ParseWhisperReply, RefusedShapes) {
  struct Case { const char* body; const char* error; };
  // Columns count from 1 and point at the character where parsing stopped. In the duplicate case
  // the second "text" key fills columns 13 to 18, so the error names 18, its closing quote. Empty
  // input has no character to point at and reports column 0.
  const Case cases[] = {
      {"<html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":5})", "text: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"language":true})", "language: invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"text":"a"} x)", "trailing characters at line 1 column 14"},
      {R"("text")", "invalid type: string \"text\", expected struct WhisperResp at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_whisper_reply(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

// The twelve parts of the request form and, last, no_language_probabilities: without it the server
// spends an encoder and decoder pass per clip on probabilities nobody reads.
TEST(WhisperTranscribe, SendsThirteenPartsInOrderWithAKnownLength) {
  ScratchHome home;
  auto e = start(home, "");
  auto out = transcribe_once(e, "en", "design");
  ASSERT_TRUE(out.result) << out.result.error().text;

  const auto head = lines_of(home.record("request.0.head"));
  ASSERT_EQ(head.size(), 2u);  // Content-Type and Content-Length, no chunked transfer
  const std::string ct_prefix = "Content-Type: multipart/form-data; boundary=";
  ASSERT_EQ(head[0].rfind(ct_prefix, 0), 0u) << head[0];
  // The boundary cannot be known in advance, so it is taken from the recorded header and used to
  // rebuild the whole expected body.
  const std::string boundary = head[0].substr(ct_prefix.size());
  const std::string body = home.record("request.0.body");
  EXPECT_EQ(head[1], "Content-Length: " + std::to_string(body.size()));

  const auto wav = clip();
  // The WAV bytes contain zeros, so the string is built from iterators; a C-string conversion
  // would stop at the first zero.
  std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n" + std::string(wav.begin(), wav.end()) + "\r\n";
  const std::pair<const char*, std::string> fields[] = {
      {"response_format", "verbose_json"}, {"language", "en"}, {"temperature", "0.0"}, {"temperature_inc", "0.2"},
      {"no_timestamps", "true"}, {"translate", "false"}, {"audio_ctx", "0"}, {"best_of", "1"}, {"beam_size", "1"},
      {"suppress_nst", "true"}, {"prompt", std::string(domain_prompt("design"))}, {"no_language_probabilities", "true"}};
  // The comparison at the end covers the whole body, so adding, dropping or reordering a field in
  // the client means changing this list too.
  for (const auto& [name, value] : fields) {
    want += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // The last delimiter carries two extra dashes, which mark the end of the form.
  want += "--" + boundary + "--\r\n";
  EXPECT_EQ(body, want);
}

TEST(WhisperTranscribe, ResultFromTheReply) {
  // lang is what the caller asks for and sent is what must reach the server. They differ for a
  // vi_only engine, which sends "vi" whatever it was asked, and for "auto-all", which the server
  // receives as "auto".
  struct Case { const char* name; const char* reply; bool vi_only; const char* lang; const char* sent; AsrResult want; };
  // The result's language comes from the reply where it names one: a clip sent as "en" but
  // reported as French ends up as "auto". With no language in the reply, the vi_only engine still
  // reports "vi" and the "auto-all" request reports "auto".
  const Case cases[] = {
      {"trimmed text, language by name", R"({"text":"  Hello  World ","language":" ENGLISH "})", false, "auto", "auto",
       {"Hello  World", "en", "base-q5_1", 0, false}},
      {"vi_only engine asked for en", R"({"text":"xin chào"})", true, "en", "vi", {"xin chào", "vi", "base-q5_1", 0, false}},
      {"auto-all sends auto", R"({})", false, "auto-all", "auto", {"", "auto", "base-q5_1", 0, false}},
      {"null text", R"({"text":null,"language":"cantonese"})", false, "zh", "zh", {"", "zh", "base-q5_1", 0, false}},
      {"unknown language", R"({"text":"bonjour","language":"french"})", false, "en", "en",
       {"bonjour", "auto", "base-q5_1", 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto e = start(home, std::string("reply=") + c.reply + "\n", c.vi_only);
    auto out = transcribe_once(e, c.lang);
    ASSERT_TRUE(out.result) << out.result.error().text;
    AsrResult got = *out.result;
    got.stt_ms = 0;
    EXPECT_EQ(got, c.want);
    EXPECT_NE(home.record("request.0.body").find("name=\"language\"\r\n\r\n" + std::string(c.sent) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(out.err, "");
  }
}

// A failed request is sent once more (a final clip) or given up (a partial one); the engine is
// replaced only when its process is gone or no longer answers /health.
TEST(WhisperTranscribe, FailuresAndRetries) {
  // A want that ends in a space is just the beginning of the message, because what follows, such
  // as a log tail or a port, varies.
  struct Case {
    const char* name;
    const char* knobs;
    bool partial;
    std::string want;   // error text, or "" for success
    int requests;       // /inference requests the stand-ins received
    int starts;         // processes started
    int watchdog_lines;
  };
  // The list of actions carries on across a restart. With "die,ok" the first process dies on
  // request one and its replacement answers request two, giving two requests, two starts and one
  // watchdog line. In "restart fails" the second process exits while starting, so there is nothing
  // to send the retry to and the count stays at one request. Unreadable JSON is not retried, since
  // the server did answer.
  const Case cases[] = {
      // A refusal from a server that still answers /health is no reason to restart it.
      {"400 then 500", "actions=400,500\n", false, "whisper HTTP 500 Internal Server Error", 2, 1, 0},
      {"503 then ok", "actions=503,ok\n", false, "", 2, 1, 0},
      {"unknown status", "actions=599,599\n", false, "whisper HTTP 599 <unknown status code>", 2, 1, 0},
      {"dies then ok", "actions=die,ok\n", false, "", 2, 2, 1},
      {"not json, no retry", "actions=badjson\n", false, "whisper json: expected value at line 1 column 1", 1, 1, 0},
      {"duplicate text", "reply={\"text\":\"a\",\"text\":\"b\"}\n", false,
       "whisper json: duplicate field `text` at line 1 column 18", 1, 1, 0},
      {"restart fails", "actions=die\nstarts=ok,exit\n", false, "whisper-server (BLAS) failed healthcheck. Log: ", 1, 2, 1},
      // Interim text is worth one request, and never a restart.
      {"partial refused", "actions=500,ok\n", true, "whisper HTTP 500 Internal Server Error", 1, 1, 0},
      {"partial on a server that dies", "actions=die,ok\n", true, "whisper infer: ", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto e = start(home, c.knobs);
    auto out = transcribe_once(e, "en", "general", c.partial ? std::optional<Interim>(Interim{}) : std::nullopt);
    if (c.want.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().text;
      EXPECT_EQ(out.result->text, "hello");
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().text.substr(0, c.want.size()), c.want);
      // Messages with a fixed ending are compared in full, so extra text after the expected error
      // is also caught.
      if (c.want.back() != ' ') {
        EXPECT_EQ(out.result.error().text, c.want);
      }
    }
    EXPECT_EQ(home.count("inference"), c.requests);
    EXPECT_EQ(home.count("start"), c.starts);
    std::string lines;
    // Building the exact stderr text checks two things at once: the number of watchdog lines and
    // that nothing else was printed.
    for (int i = 0; i < c.watchdog_lines; ++i) lines += kWatchdogLine;
    EXPECT_EQ(out.err, lines);
  }
}

// A request that outlasts the time limit on a server whose /health still answers met a slow engine,
// not a dead one: killing it would throw its work away and make every later clip wait for a fresh
// start. Only a server that stopped answering /health is replaced.
TEST(WhisperTranscribe, RequestsThatOutlastTheTimeLimitRestartOnlyAServerThatNoLongerAnswersHealth) {
  // The wedged case differs from the slow ones in that /health goes unanswered as well, so it
  // alone expects a second start.
  struct Case {
    const char* name;
    const char* knobs;
    bool ok;
    int starts;
  };
  const Case cases[] = {
      {"slow once", "actions=stall,ok\n", true, 1},
      {"slow twice", "actions=stall,stall\n", false, 1},
      {"slow past the limit, then answers", "actions=slow,ok\nslow_ms=900\n", true, 1},
      {"wedged", "actions=hang,ok\n", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    WhisperTimings t = fast();
    // The limit must stay well below the slow case's 900 ms, or that request would succeed the
    // first time and the retry would go untested.
    t.request_timeout = std::chrono::milliseconds(300);
    auto e = start(home, c.knobs, false, t);
    auto out = transcribe_once(e, "en");
    if (c.ok) {
      ASSERT_TRUE(out.result) << out.result.error().text;
      EXPECT_EQ(out.result->text, "hello");
    } else {
      ASSERT_FALSE(out.result);
      // The port is chosen when the server starts, so the test asks the engine for it. With no
      // failed target passed, the call returns the process already running, whose port is the one
      // in the error.
      EXPECT_EQ(out.result.error().text, "whisper infer: error sending request for url (http://127.0.0.1:" +
                                             std::to_string(run(ensure_whisper_alive(e, std::nullopt))->port) +
                                             "/inference): operation timed out");
    }
    // Each case sends exactly two requests: the one that ran out of time and its single retry.
    EXPECT_EQ(home.count("inference"), 2);
    EXPECT_EQ(home.count("start"), c.starts);
    EXPECT_EQ(out.err, c.starts == 2 ? kWatchdogLine : "");
  }
}

TEST(WhisperTranscribe, OversizedReplyBodyIsRefused) {
  ScratchHome home;
  auto e = start(home, "actions=big\n");
  auto out = transcribe_once(e, "en");
  ASSERT_FALSE(out.result);
  // A body that is too big is reported as a JSON error, like other unusable replies, and does not
  // cost the server its process.
  EXPECT_EQ(out.result.error().text.rfind("whisper json: ", 0), 0u) << out.result.error().text;
  EXPECT_EQ(home.count("start"), 1);
}

TEST(WhisperTranscribe, SttMsCoversTheRequest) {
  ScratchHome home;
  auto e = start(home, "delay_ms=250\n");
  auto out = transcribe_once(e, "en");
  ASSERT_TRUE(out.result);
  EXPECT_GE(out.result->stt_ms, 250u);
}

TEST(WhisperTranscribe, OneRequestAtATimeAcrossEnginesSharingTheGate) {
  ScratchHome home_a, home_b;
  auto gate = std::make_shared<rt::PriorityGate>();
  auto a = start(home_a, "delay_ms=60\n", false, fast(), gate);
  auto b = start(home_b, "delay_ms=60\n", true, fast(), gate);
  boost::asio::io_context io;
  int ok = 0;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the coroutines do not run until io.run(), after the loop has
    // ended. The other captures are references to locals that outlive that call.
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      // Even numbers go to b and odd ones to a, so each engine gets three of the six requests and
      // they compete for the shared gate.
      auto r = co_await whisper_transcribe(clip(), i % 2 ? a : b, "en", "general");
      if (r) ++ok;
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(home_a.record("inference.most"), "1");
  EXPECT_EQ(home_b.record("inference.most"), "1");
  // Checks that the last request gave the gate back; one left closed would block later requests on
  // both engines.
  EXPECT_TRUE(gate->open());
}

}  // namespace
}  // namespace corvana::asr
