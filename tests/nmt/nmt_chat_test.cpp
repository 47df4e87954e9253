#include "nmt/nmt_chat.h"

#include <cmath>
#include <limits>

#include "fake_llama_fixture.h"

namespace corvana::nmt {
namespace {

using namespace corvana::nmt::testing;

TEST(ChatRequestBody, CompactWithKeysInByteOrderAndTheTemperatureWidened) {
  struct Case {
    const char* name;
    float temperature;
    std::string temperature_text;
  };
  // The float is widened to double before it is printed, so 0.2f comes out as 0.20000000298023224
  // and not as 0.2. JSON has no way to write NaN or infinity, so both become null.
  const Case cases[] = {
      {"zero", 0.0f, "0.0"},
      {"0.2", 0.2f, "0.20000000298023224"},
      {"0.15", 0.15f, "0.15000000596046448"},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), "null"},
      {"infinite", std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_request_body("Sys \"q\" ü\n", "Vietnamese: \"Tổng\"", c.temperature, 52),
              "{\"cache_prompt\":true,\"max_tokens\":52,\"messages\":[{\"content\":\"Sys \\\"q\\\" ü\\n\",\"role\":"
              "\"system\"},{\"content\":\"Vietnamese: \\\"Tổng\\\"\",\"role\":\"user\"}],\"stop\":[\"\\n\\n\"],"
              "\"temperature\":" +
                  c.temperature_text + "}");
  }
}

TEST(ChatReply, TheFirstChoicesContentAndWhetherItWasCutOffOrNothingForAnythingElse) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content;  // nothing: not a chat completion
    bool cut_off = false;
  };
  // An empty choices list is still a valid reply with empty content, while a missing, null or
  // wrongly typed field on the path to the content makes the whole reply nothing. The array form
  // gives the same fields by position: reply, choices, choice and message are one bracket level
  // each. White space may follow the JSON, other text may not.
  const Case cases[] = {
      {"usual shape", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hi"}},{"message":{"content":"2nd"}}]})",
       "Hi"},
      {"no choices", R"({"choices":[]})", ""},
      {"empty content", R"({"choices":[{"message":{"content":""}}]})", ""},
      {"array forms", R"([[[["Hi"]]]])", "Hi"},
      {"white space after", "{\"choices\":[]} \n", ""},
      {"finished", R"({"choices":[{"finish_reason":"stop","message":{"content":" Hi"}}]})", " Hi"},
      {"finish_reason null", R"({"choices":[{"finish_reason":null,"message":{"content":"Hi"}}]})", "Hi"},
      {"cut off at the length limit", R"({"choices":[{"finish_reason":"length","message":{"content":" Hi, the"}}]})",
       " Hi, the", true},
      {"only the first choice counts", R"({"choices":[{"message":{"content":"a"}},{"finish_reason":"length","message":{"content":"b"}}]})",
       "a"},
      {"missing choices", R"({"object":"chat.completion"})", std::nullopt},
      {"missing message", R"({"choices":[{"index":0}]})", std::nullopt},
      {"missing content", R"({"choices":[{"message":{"role":"assistant"}}]})", std::nullopt},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {"content of the wrong type", R"({"choices":[{"message":{"content":5}}]})", std::nullopt},
      {"finish_reason of the wrong type", R"({"choices":[{"finish_reason":1,"message":{"content":"Hi"}}]})", std::nullopt},
      {"duplicate key", R"({"choices":[],"choices":[]})", std::nullopt},
      {"trailing text", R"({"choices":[]}x)", std::nullopt},
      {"broken", R"({"choices":[{"message":)", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = chat_reply(c.body);
    // Has to be an assertion: the lines below dereference both optionals, and they may do so only
    // once the two are known to agree.
    ASSERT_EQ(reply.has_value(), c.content.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->content, *c.content);
    EXPECT_EQ(reply->cut_off, c.cut_off);
  }
}

TEST(ChatRefusalText, AContextOverflowNamesTheLimitAnyOtherRefusalItsStatus) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string want;
  };
  // The overflow wording needs both status 400 and the error type exceed_context_size_error. The
  // limit is read from n_ctx, so 2048 there gives "2048 tokens", and 1024 stands in when the field
  // is absent. The same type on status 500 falls back to the plain status text.
  const Case cases[] = {
      {"llama-server's context overflow", 400,
       R"({"error":{"code":400,"message":"request (1500 tokens) exceeds the available context size (1024 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":1500,"n_ctx":1024}})",
       "nmt text too long for the context of 1024 tokens"},
      {"the limit as the engine gives it", 400, R"({"error":{"type":"exceed_context_size_error","n_ctx":2048}})",
       "nmt text too long for the context of 2048 tokens"},
      {"without the limit: the one we start the engine with", 400, R"({"error":{"type":"exceed_context_size_error"}})",
       "nmt text too long for the context of 1024 tokens"},
      {"another 400", 400, R"({"error":{"code":400,"message":"bad","type":"invalid_request_error"}})",
       "nmt HTTP 400 Bad Request"},
      {"a body that is no error object", 400, "Invalid request", "nmt HTTP 400 Bad Request"},
      {"no body", 400, "", "nmt HTTP 400 Bad Request"},
      {"the error type on another status", 500, R"({"error":{"type":"exceed_context_size_error"}})",
       "nmt HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_refusal_text(c.status, c.body), c.want);
  }
}

using NmtChatTest = FakeLlamaTest;

// What one chat call left behind: its text or error, and what was written to stderr while it ran,
// which is where a restart announces itself.
struct Outcome {
  Result<std::string> result;
  std::string stderr_text;
};

// Request 1 always is the start's warm-up; the call under test sends request 2 and maybe 3.
Outcome chat_once(const std::shared_ptr<NmtEngine>& engine) {
  ::testing::internal::CaptureStderr();
  // "CAPEX 5" is the reference text the reply is cleaned against; 0.2f and 60 are the temperature
  // and the token limit that reach the request body.
  auto r = run(nmt_chat(engine, "system text", "Vietnamese: \"Tổng mức đầu tư\"", "CAPEX 5", 0.2f, 60));
  return {r, ::testing::internal::GetCapturedStderr()};
}

TEST_F(NmtChatTest, TheRequestGoesOutOnceCleanedRepliesComeBack) {
  knobs("reply.2=Sure, here it is:\\n\\\"The capital expenditure is 5\\\"");
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto out = chat_once(*engine);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text;
  // Cleaning dropped the lead-in line and the quotes, and put the acronym from the reference,
  // which the reply had only spelled out, in brackets after its long form.
  EXPECT_EQ(*out.result, "The capital expenditure (CAPEX) is 5");
  auto requests = records("request");
  // The warm-up and this call: a good first answer must not cause a second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], chat_request_body("system text", "Vietnamese: \"Tổng mức đầu tư\"", 0.2f, 60));
  EXPECT_EQ(requests[1]["content_type"], "application/json");
  EXPECT_EQ(out.stderr_text, "");
}

TEST_F(NmtChatTest, EveryRequestCarriesTheKeyOfTheProcessItGoesTo) {
  // Request 2 gets a 500 and the server stops answering /health from then on, so the call restarts
  // it and sends request 3 to the new process.
  knobs("status.2=500\nunhealthy.2=1");  // the second process gets the retry
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto out = chat_once(*engine);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text;

  auto starts = records("start");
  auto requests = records("request");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(requests.size(), 3u);
  const std::string first = starts[0]["api_key"], second = starts[1]["api_key"];
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);  // a fresh key for every start
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + first);   // the warm-up
  EXPECT_EQ(requests[1]["authorization"], "Bearer " + first);
  EXPECT_EQ(requests[2]["authorization"], "Bearer " + second);  // after the restart
  for (const auto& s : starts) {
    // The key must not appear in any argument, since a command line can be read by other processes
    // on the machine.
    for (const auto& arg : s["args"]) EXPECT_EQ(arg.get<std::string>().find(s["api_key"].get<std::string>()), std::string::npos);
  }
}

TEST_F(NmtChatTest, FailuresAndRestartsFollowTheReply) {
  struct Case {
    const char* name;
    std::string knobs;
    std::string want;        // the text, or "ERROR: " and the error text; PORT stands for the port
    std::size_t starts;      // processes started in all
    std::size_t requests;    // chat requests received in all
  };
  // A 5xx or a lost connection is tried once more, a 4xx or an unusable 200 reply is not. Before
  // the second attempt the process is replaced only if it has died or no longer answers /health.
  // For "status.2=500, unhealthy.2=1, reply.3=Fine" that makes two starts and three requests: the
  // warm-up, the failed attempt and the repeat.
  const Case cases[] = {
      {"5xx from a broken server, then a good answer after a restart", "status.2=500\nunhealthy.2=1\nreply.3=Fine",
       "Fine", 2, 3},
      // A server that still answers /health is kept: a reload would cost every later row its load time.
      {"5xx from a server still answering /health: sent again, no restart", "status.2=500\nreply.3=Fine", "Fine", 1, 3},
      {"5xx twice", "status.2=503\nstatus.3=503", "ERROR: nmt HTTP 503 Service Unavailable", 1, 3},
      {"a 4xx comes back at once, engine untouched", "status.2=413", "ERROR: nmt HTTP 413 Payload Too Large", 1, 2},
      {"a 4xx on the second attempt", "status.2=500\nunhealthy.2=1\nstatus.3=400", "ERROR: nmt HTTP 400 Bad Request", 2,
       3},
      {"an unnamed status", "status.2=599\nstatus.3=599", "ERROR: nmt HTTP 599 <unknown status code>", 1, 3},
      {"no answer twice", "die.2=1\ndie.3=1",
       "ERROR: nmt request: error sending request for url (http://127.0.0.1:PORT/v1/chat/completions): connection "
       "closed before message completed",
       2, 3},
      {"no answer, then a good one", "die.2=1\nreply.3=Fine", "Fine", 2, 3},
      {"a broken body is not retried", "broken_json.2=1", "ERROR: nmt json: error decoding response body", 1, 2},
      {"a text too long for the context names the limit, engine untouched", "context_exceeded.2=1",
       "ERROR: nmt text too long for the context of 1024 tokens", 1, 2},
      {"a reply cut off is no translation and is not retried", "finish.2=length\nreply.2=The capital",
       "ERROR: nmt reply cut off at the length limit", 1, 2},
      {"a broken body after a restart", "status.2=500\nunhealthy.2=1\nbroken_json.3=1",
       "ERROR: nmt json: error decoding response body", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record and the counters live in files so that they outlast a restarted process. Left
    // over from the previous case, they would add to the counts and shift the numbers the knobs
    // refer to.
    for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
    knobs(c.knobs);
    auto engine = start();
    ASSERT_TRUE(engine.has_value()) << engine.error().text;
    auto out = chat_once(*engine);
    auto starts = records("start");
    std::string want = c.want;
    // Argument 5 is the value after --port, chosen anew for each process. The last start is the
    // right one, because the error comes from the second attempt, which went to the restarted
    // process.
    if (auto p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, starts.back()["args"][5].get<std::string>());
    EXPECT_EQ(out.result ? *out.result : "ERROR: " + out.result.error().text, want);
    EXPECT_EQ(starts.size(), c.starts);
    EXPECT_EQ(records("request").size(), c.requests);
    // No case restarts more than once, so two starts mean exactly one watchdog line and one start
    // means silence.
    EXPECT_EQ(out.stderr_text, c.starts == 2 ? "[watchdog] Respawning Offline NMT (CPU)...\n" : "");
  }
}

// A request that outlasts the time limit met a slow engine while its /health still answers: it is
// sent again to the same process. Only a server that stopped answering /health is restarted.
TEST_F(NmtChatTest, ARequestThatTimesOutRestartsOnlyAServerThatNoLongerAnswersHealth) {
  struct Case {
    const char* name;
    const char* knobs;
    std::size_t starts;
  };
  // Request 2 is held for 2000 ms against a limit of 300 ms, so it times out in both cases. Only
  // the /health answer decides whether request 3 goes to the same process or to a second one.
  const Case cases[] = {{"slow", "delay_ms.2=2000\nreply.3=Fine", 1},
                        {"slow and broken", "delay_ms.2=2000\nunhealthy.2=1\nreply.3=Fine", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
    knobs(c.knobs);
    auto t = fast();
    t.request_timeout = 300ms;
    // The health probe needs its own short limit, as the broken server must be given up on quickly
    // too.
    t.health_probe_timeout = 300ms;
    auto engine = start(4, 0, t);
    ASSERT_TRUE(engine.has_value()) << engine.error().text;
    auto out = chat_once(*engine);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text;
    EXPECT_EQ(*out.result, "Fine");
    EXPECT_EQ(records("start").size(), c.starts);
    EXPECT_EQ(out.stderr_text, c.starts == 2 ? "[watchdog] Respawning Offline NMT (CPU)...\n" : "");
  }
}

TEST_F(NmtChatTest, AFailedRestartIsTheCallsError) {
  // Request 2 breaks the first process, and the second one exits during its start, so the call has
  // nothing to send its repeat to.
  knobs("status.2=500\nunhealthy.2=1\ndie_at_start.2=1");
  auto engine = start(4, 0, fast(1500ms));
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  auto out = chat_once(*engine);
  ASSERT_FALSE(out.result.has_value());
  // The restarted engine died while starting: its start failure, with its log, unchanged.
  const auto starts = records("start");
  ASSERT_EQ(starts.size(), 2u);
  // The log part holds only the second start's lines, since each start begins a fresh log.
  EXPECT_EQ(out.result.error().text, "llama-server (0 ngl) failed healthcheck. Log: main: server is listening on "
                                     "http://127.0.0.1:" + starts[1]["args"][5].get<std::string>() +
                                     "\nfake llama-server start 2\n");
  // The warm-up and the failed attempt; the repeat was never sent.
  EXPECT_EQ(records("request").size(), 2u);
}

}  // namespace
}  // namespace corvana::nmt
