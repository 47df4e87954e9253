#include "server/translate_route.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "local_api_fixture.h"
#include "nmt/fake_llama_fixture.h"
#include "nmt/prompts.h"

namespace corvana::testing {
namespace {

// A requested language wins unless it is absent or "auto"; then the preference is used unless it
// is "auto" or equals the source; the last resort is "en" for a "vi" source and "vi" for others.
// For example, source "vi", request "auto" and preference "vi" fall through to "en".
TEST(ChooseTargetLang, FollowsTheRequestThenThePreferenceThenTheSource) {
  struct Case {
    const char* src;
    std::optional<std::string> requested;
    const char* preferred;
    const char* want;
  };
  const Case cases[] = {
      {"vi", std::nullopt, "en", "en"},
      {"vi", "", "auto", "en"},
      {"vi", "auto", "vi", "en"},  // the preference equals the source
      {"en", std::nullopt, "", "vi"},
      {"ja", std::nullopt, "auto", "vi"},
      {"vi", std::nullopt, "ja", "ja"},
      {"en", "en", "fr", "en"},  // a given target is not compared with the source
      {"en", std::nullopt, "en", "vi"},
      {"VI", std::nullopt, "auto", "vi"},  // only the exact text "vi" gives "en"
      {"vi", "AUTO", "ja", "AUTO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + c.requested.value_or("(none)") + " " + c.preferred);
    EXPECT_EQ(server::choose_target_lang(c.requested, c.preferred, c.src), c.want);
  }
}

class TranslateRoute : public LocalApiTest {
 protected:
  void SetUp() override {}
};

TEST_F(TranslateRoute, WithoutAnEngineAnswers503AfterTheBodyAndTheGuard) {
  serve();
  auto r = post_json("/api/translate", R"({"text":"Xin chào","src_lang":"vi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"Offline NMT unavailable"})");

  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  // Only the "no content type" row carries a token. The other malformed rows still get their 400,
  // 413 or 422, so the body is checked before the token, and the token before the engine. An array
  // is accepted in place of an object: too few values give 422, but a fifth is a parse error,
  // found at column 21. The last body is one byte over 2 MiB.
  const Case cases[] = {
      {"no token", json, R"({"text":"a","src_lang":"vi"})", 403, "Invalid session token"},
      {"no content type", "X-Corvana-Token: " + state().session_token + "\r\n", R"({"text":"a","src_lang":"vi"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"missing src_lang", json, R"({"text":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `src_lang` at line 1 column 12"},
      {"two values", json, R"(["a","vi"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct TranslateReq with 4 "
       "elements at line 1 column 10"},
      {"five values", json, R"(["a","vi",null,null,1])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 21"},
      {"text after the value", json, R"({"text":"a","src_lang":"vi"} {})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 30"},
      {"wrong type", json, R"({"text":"a","src_lang":"vi","tgt_lang":3})", 422,
       "Failed to deserialize the JSON body into the target type: tgt_lang: invalid type: integer `3`, expected a "
       "string at line 1 column 40"},
      {"a number", json, "7", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected struct "
       "TranslateReq at line 1 column 1"},
      {"too long", json, std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/api/translate", host_and(c.headers), c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
  }
}

// The route against the stand-in llama-server (request 1 is the engine's warm-up).
class TranslateWithEngine : public nmt::testing::FakeLlamaTest, public LocalApi {
 protected:
  void start_engine() {
    auto engine = start();
    ASSERT_TRUE(engine.has_value()) << engine.error().text;
    // The engine and the glossary are in place before serve(), so the first request already sees
    // them. The "a=b" entry lets a test see that the custom glossary reaches the prompt.
    ts_->state->nmt_engine = *engine;
    auto prefs = await_now(state().preferences.write());
    prefs->custom_glossary = "a=b";
    serve();
  }
  // The system prompt of chat request `n` as the stand-in received it.
  std::string system_prompt(size_t n) {
    // Requests count from 1 but the records from 0. The recorded body is itself a string of JSON,
    // hence the second parse; at() throws if the request was never made.
    auto body = nlohmann::json::parse(records("request").at(n - 1)["body"].get<std::string>());
    return body["messages"][0]["content"];
  }
};

TEST_F(TranslateWithEngine, PicksTargetAndDomainAndAnswersWithKeysInByteOrder) {
  knobs("reply.2=Area 12.5 ha and CAPEX 300 billion\nreply.3=こんにちは\nreply.4=Hello\nreply.5=Xin chào bạn");
  start_engine();
  struct Case {
    const char* body;
    const char* target;
    const char* domain;
    const char* source_name;
  };
  const Case cases[] = {
      {R"({"text":"Diện tích 12,5 ha và CAPEX 300 tỷ","src_lang":"vi"})", "en", "design", "Vietnamese"},
      {R"({"text":"Xin chào","src_lang":"vi","tgt_lang":"ja","domain":""})", "ja", "", "Vietnamese"},
      {R"(["Xin chào","vi",null,null])", "en", "design", "Vietnamese"},
      {R"({"text":"Hello","src_lang":"en","tgt_lang":"auto","domain":null})", "vi", "design", "English"},
  };
  // Request 1 was the warm-up. Each case must take exactly one chat request, since a retry would
  // use up the next case's reply; four cases therefore end with 5 records.
  size_t request = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post_json("/api/translate", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["target_lang"], c.target);
    // The expected prompt is built with the engine's own functions, so this pins the languages,
    // domain and glossary passed in, not the wording.
    EXPECT_EQ(system_prompt(request), nmt::interpreter_system_prompt(c.source_name, nmt::language_name(c.target),
                                                                     nmt::build_glossary(c.domain, "a=b")));
    ++request;
  }
  EXPECT_EQ(records("request").size(), 5u);
}

TEST_F(TranslateWithEngine, TheReplyCarriesTheTranslationAndItsCheck) {
  // The first translation uses reply 2 and passes, with "12.5" accepted for the source's "12,5".
  // The second uses reply 3, fails the check, and retries with reply 4, which lacks the same
  // facts.
  knobs("reply.2=Area 12.5 ha and CAPEX 300 billion\nreply.3=Area ha and billion\nreply.4=Area ha and billion");
  start_engine();
  auto r = post_json("/api/translate", R"({"text":"Diện tích 12,5 ha và CAPEX 300 tỷ","src_lang":"vi","tgt_lang":"en"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The elapsed time varies, so it is set to 0 to compare the whole body, key order included.
  const std::string no_ms = std::regex_replace(r.body, std::regex(R"("ms":[0-9]+,)"), R"("ms":0,)");
  EXPECT_EQ(no_ms,
            R"({"backend":"CPU","fact_check":{"missing_acronyms":[],"missing_numbers":[],"passed":true},)"
            R"("model":"gemma-3-1b-it-Q4_K_M","ms":0,"target_lang":"en","translated":"Area 12.5 ha and CAPEX 300 billion"})");

  // A reply still missing facts after the retry comes back with the check that says so.
  r = post_json("/api/translate", R"({"text":"Diện tích 12,5 ha và CAPEX 300 tỷ","src_lang":"vi","tgt_lang":"en"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["translated"], "Area ha and billion");
  EXPECT_EQ(j["fact_check"].dump(),
            R"({"missing_acronyms":["CAPEX"],"missing_numbers":["12,5","300"],"passed":false})");
  // Parsing sorts the keys again, so the dump above cannot show the order the server sent; only
  // this search of the raw body can.
  EXPECT_NE(r.body.find(R"("fact_check":{"missing_acronyms":["CAPEX"],"missing_numbers":["12,5","300"],"passed":false})"),
            std::string::npos);
}

TEST_F(TranslateWithEngine, AFailedTranslationIs502WithItsTextUnchanged) {
  // One chat request per case: requests 2, 3 and 4.
  knobs("reply.2=你好\ncontext_exceeded.3=1\nfinish.4=length");
  start_engine();
  const char* const errors[] = {
      R"({"error":"nmt produced empty or invalid-script output"})",
      // The engine's refusal of a text longer than its context says so, and names the limit.
      R"({"error":"nmt text too long for the context of 1024 tokens"})",
      // A reply the engine cut off is not passed on as a translation.
      R"({"error":"nmt reply cut off at the length limit"})",
  };
  // The same text is sent each time, and the request number alone selects the failure, so the
  // errors must stay in the order of the knobs.
  for (const char* error : errors) {
    SCOPED_TRACE(error);
    auto r = post_json("/api/translate", R"({"text":"Xin chào","src_lang":"vi","tgt_lang":"en"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, error);
  }
  EXPECT_EQ(records("start").size(), 1u);  // none of them restarted the engine
}

}  // namespace
}  // namespace corvana::testing
