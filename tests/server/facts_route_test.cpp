/*
 * Posts JSON bodies to /api/validate-facts on a loopback server and compares the status, the
 * content type and the exact body text. The fixture gives each test a fresh shared state, and
 * SetUp starts the server before the test body runs. The first two tests send the session token,
 * so their bodies reach the comparison of numbers and acronyms between source and translation. The
 * last test sends faulty bodies with no token, so the status it gets back shows that the body is
 * judged before the guard.
 */
#include "server/facts_route.h"

#include "local_api_fixture.h"

namespace corvana::testing {
namespace {

class FactsRoute : public LocalApiTest {
 protected:
  void SetUp() override { serve(); }
};

TEST_F(FactsRoute, AnswersTheCheckWithItsKeysInDeclaredOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Bodies are compared as text, so key order counts. In the repeats row HVAC and 2 each stand
  // twice in the source and not at all in "air", so both lists hold two entries. The array row is
  // read by position, source first, and "three" does not count as the digit 3.
  const Case cases[] = {
      {"empty texts", R"({"source":"","translated":""})", R"({"passed":true,"missing_numbers":[],"missing_acronyms":[]})"},
      {"all kept", R"({"source":"CAPEX 300 tỷ","translated":"CAPEX of 300 billion"})",
       R"({"passed":true,"missing_numbers":[],"missing_acronyms":[]})"},
      {"a number missing", R"({"source":"Diện tích 12,5 ha","translated":"Area of ha"})",
       R"({"passed":false,"missing_numbers":["12,5"],"missing_acronyms":[]})"},
      {"both missing, repeats kept", R"({"source":"HVAC 2 và HVAC 2","translated":"air"})",
       R"({"passed":false,"missing_numbers":["2","2"],"missing_acronyms":["HVAC","HVAC"]})"},
      {"array form", R"(["BIM 3","three"])", R"({"passed":false,"missing_numbers":["3"],"missing_acronyms":["BIM"]})"},
      {"unknown keys", R"({"x":[{"y":null}],"translated":"5","source":"5"})",
       R"({"passed":true,"missing_numbers":[],"missing_acronyms":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post_json("/api/validate-facts", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(FactsRoute, TheSameAnswerWithATranslationEngine) {
  const char* body = R"({"source":"CAPEX 300","translated":"300"})";
  // Taken before the engine is put into the state, so the second answer can be held against it.
  const std::string without = post_json("/api/validate-facts", body).body;
  ts_->state->nmt_engine = std::make_shared<nmt::NmtEngine>();
  EXPECT_EQ(post_json("/api/validate-facts", body).body, without);
  EXPECT_EQ(without, R"({"passed":false,"missing_numbers":[],"missing_acronyms":["CAPEX"]})");
}

TEST_F(FactsRoute, BodyFaultsComeBeforeTheGuard) {
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  // Columns count from 1. In the long array the second element ends at column 8, so the third one,
  // which begins at column 10, is trailing text and gives 400; a value of the wrong shape gives
  // 422.
  const Case cases[] = {
      {"no translated, no token", json, R"({"source":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `translated` at line 1 column 14"},
      {"short array", json, R"(["a"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct FactReq with 2 "
       "elements at line 1 column 5"},
      {"long array", json, R"(["a","b","c"])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 10"},
      {"text after the value", json, R"({"source":"a","translated":"b"}x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 32"},
      {"not a string", json, R"({"source":1,"translated":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: source: invalid type: integer `1`, expected a "
       "string at line 1 column 11"},
      {"neither object nor array", json, "true", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: boolean `true`, expected struct "
       "FactReq at line 1 column 4"},
      {"duplicate", json, R"({"source":"a","source":"b","translated":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `source` at line 1 column 22"},
      {"no content type", "", R"({"source":"a","translated":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"good body, wrong token", json + "X-Corvana-Token: x\r\n", R"({"source":"a","translated":"b"})", 403,
       "Invalid session token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not post_json, which would add the valid session token and hide which of the two checks
    // answered.
    auto r = post("/api/validate-facts", host_and(c.headers), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace corvana::testing
