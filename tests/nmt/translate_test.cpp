/*
 * Runs translate_text against a fake llama server whose answers are set by request number, then
 * checks the result and the requests sent. The first reply is tested for an echo of the source,
 * which may cost a retry, then for missing numbers and acronyms, which may cost another; empty
 * text or the wrong script is refused. A retry that fails or does not pass leaves the earlier text
 * in place, while a failure of the first request ends the call with its error.
 */
#include "nmt/translate.h"

#include "fake_llama_fixture.h"
#include "nmt/nmt_chat.h"
#include "nmt/prompts.h"

namespace corvana::nmt {
namespace {

using namespace corvana::nmt::testing;

// Turns knobs into one call and its records into a list of requests. Knob numbers count from 1 and
// include the warm-up, indexes count from 0: reply.2 answers records("request")[1], which is
// call_requests()[0].
class TranslateTest : public FakeLlamaTest {
 protected:
  // Starts the engine with the given knobs (request 1 is the warm-up, so the call under test
  // sends request 2, then 3 and 4 for its retries) and translates `text` from Vietnamese.
  Result<Translation> translate(const std::string& knob_lines, const std::string& text, const std::string& target = "en",
                                const std::string& domain = "general", const std::string& glossary = "") {
    // Must come before start(), which already sends request 1.
    knobs(knob_lines);
    auto engine = start();
    // EXPECT, not ASSERT: a gtest ASSERT leaves the function with a plain return, which does not
    // compile where a Result is due. The failure is recorded here, and the return below keeps
    // *engine from being used.
    EXPECT_TRUE(engine.has_value()) << engine.error().text;
    if (!engine) return make_error("no engine");
    return run(translate_text(*engine, text, "vi", target, domain, glossary));
  }

  // The chat requests of the call under test (the warm-up left out).
  std::vector<nlohmann::json> call_requests() const {
    auto all = records("request");
    std::vector<nlohmann::json> out;
    // The body was recorded as a string, so it is parsed a second time. Tests that depend on exact
    // bytes read records() instead, since parsing loses the spelling of numbers.
    for (std::size_t i = 1; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i]["body"].get<std::string>()));
    return out;
  }
};

TEST_F(TranslateTest, OneRequestWithTheInterpreterPromptsWhenTheReplyIsGood) {
  auto r = translate("reply.2=Hello everyone", "Xin chào mọi người", "en", "finance", "a=b\n\nc=d");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->text, "Hello everyone");
  EXPECT_EQ(r->model, "gemma-3-1b-it-Q4_K_M");
  EXPECT_EQ(r->backend, "CPU");
  auto requests = call_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as raw text, so member order and number format count too. Four words give 4 * 4 + 28
  // = 44, raised to the minimum of 48 tokens.
  EXPECT_EQ(records("request")[1]["body"],
            chat_request_body(interpreter_system_prompt("Vietnamese", "English", build_glossary("finance", "a=b\n\nc=d")),
                              "Vietnamese: \"Xin chào mọi người\"", 0.0f, 48));
  // The user's lines follow the domain's own, and the blank line between them is still there as an
  // empty item.
  EXPECT_TRUE(requests[0]["messages"][0]["content"].get<std::string>().ends_with(
      "(OPEX)=operating expenditure (OPEX); tổng mức đầu tư=total investment cost; a=b; ; c=d. Reply with ONLY the "
      "English translation."));
}

TEST_F(TranslateTest, AnEchoedReplyIsAskedForAgain) {
  const std::string source = "Chúng ta bắt đầu cuộc họp";
  // The reply differs from the source in its quotes, first letter and exclamation mark, so the
  // echo test has to see past all three. The source has six content words, enough for a retry,
  // which needs four.
  auto r = translate("reply.2=\\\"chúng ta bắt đầu cuộc họp!\\\"\nreply.3=Let us begin the meeting", source);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->text, "Let us begin the meeting");
  auto requests = call_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["messages"][0]["content"], "Translate to English ONLY (never output Vietnamese).");
  EXPECT_EQ(requests[1]["messages"][1]["content"], "Vietnamese: \"" + source + "\"");
  // 0.2f widened to double prints with these digits; the closing brace shows that temperature is
  // the last member of its object.
  EXPECT_EQ(records("request")[2]["body"].get<std::string>().find("\"temperature\":0.20000000298023224}") !=
                std::string::npos,
            true);
  EXPECT_EQ(requests[1]["max_tokens"], requests[0]["max_tokens"]);
}

TEST_F(TranslateTest, EchoRetryRules) {
  struct Case {
    const char* name;
    std::string knobs;
    std::string source;
    std::string want;
    std::size_t requests;
  };
  // A failed or empty retry is no error: the echo is returned as the translation. "Chào buổi sáng"
  // has three content words and the acronym line none, so both stay below four and the echo is
  // accepted after one request.
  const Case cases[] = {
      {"an empty retry keeps the echo", "echo=1\nreply.3=", "Chúng ta bắt đầu cuộc họp", "Chúng ta bắt đầu cuộc họp", 2},
      {"a failed retry keeps the echo", "echo=1\nstatus.3=400", "Chúng ta bắt đầu cuộc họp", "Chúng ta bắt đầu cuộc họp",
       2},
      {"fewer than four content words: no retry", "echo=1", "Chào buổi sáng", "Chào buổi sáng", 1},
      {"acronyms and numbers only: no retry", "echo=1", "CAPEX OPEX IRR NPV", "CAPEX OPEX IRR NPV", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count and the records must start afresh, or reply.3 would no longer mean the
    // second request of this call and requests of earlier cases would be counted. On the first
    // round the files may be missing, which fs::remove accepts.
    for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
    auto r = translate(c.knobs, c.source);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(call_requests().size(), c.requests);
  }
}

TEST_F(TranslateTest, MissingNumbersAndAcronymsAreAskedForOnce) {
  const std::string source = "Diện tích 12,5 ha và CAPEX 300 tỷ";
  struct Case {
    const char* name;
    std::string knobs;
    std::string want;
  };
  // CAPEX is in the first reply, so 12,5 and 300 are what is missing. A decimal point satisfies
  // the comma: 12.5 counts as 12,5. A retry is taken whole or not at all: with 12.5 and CAPEX but
  // no 300 it holds more than the first reply and is still discarded.
  const Case cases[] = {
      {"the retry has them all", "reply.2=Area and CAPEX\nreply.3=Area 12.5 ha and CAPEX 300 billion",
       "Area 12.5 ha and CAPEX 300 billion"},
      {"the retry still lacks a number: first reply kept",
       "reply.2=Area and CAPEX\nreply.3=Area 12.5 ha and CAPEX billion", "Area and CAPEX"},
      {"the retry in the wrong script: first reply kept", "reply.2=Area and CAPEX\nreply.3=面积 12.5 ha CAPEX 300",
       "Area and CAPEX"},
      {"the retry empty: first reply kept", "reply.2=Area and CAPEX\nreply.3=", "Area and CAPEX"},
      {"the retry fails: first reply kept", "reply.2=Area and CAPEX\nstatus.3=500\nstatus.4=500", "Area and CAPEX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
    auto r = translate(c.knobs, source);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->text, c.want);
    auto requests = call_requests();
    // At least two, because the last case also sets an answer for request 4 and may send more.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1]["messages"][0]["content"],
              "Translate Vietnamese to English. You MUST include these exact tokens unchanged: 12,5, 300. Output ONLY "
              "English.");
    // 0.15f as a double. It differs from the echo retry's 0.2, so the body shows which retry was
    // sent.
    EXPECT_NE(records("request")[2]["body"].get<std::string>().find("\"temperature\":0.15000000596046448}"),
              std::string::npos);
  }
}

TEST_F(TranslateTest, BothRetriesInOneCallEchoFirst) {
  const std::string source = "Chúng ta chốt phương án 3 hôm nay";
  // Request 2 returns the source, which holds the 3, so no number is missing yet and the echo is
  // what sets off request 3. Its answer drops the 3 and sets off request 4. If the numbers were
  // checked just once, before the echo retry, the loss would go unnoticed.
  auto r = translate("echo.2=1\nreply.3=We settle the option today\nreply.4=We settle option 3 today", source);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->text, "We settle option 3 today");
  auto requests = call_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["messages"][0]["content"], "Translate to English ONLY (never output Vietnamese).");
  EXPECT_EQ(requests[2]["messages"][0]["content"],
            "Translate Vietnamese to English. You MUST include these exact tokens unchanged: 3. Output ONLY English.");
}

TEST_F(TranslateTest, EmptyOrForeignScriptResultsAreRefused) {
  struct Case {
    const char* name;
    std::string knobs;
    std::string target;
    std::size_t requests;
  };
  // None of these sets off a retry: they are no echo, and the source has no number or acronym that
  // could be missing. They are refused after one request.
  const Case cases[] = {
      {"an empty reply, nothing to retry", "reply.2=", "en", 1},
      {"Chinese characters for English", "reply.2=你好，各位", "en", 1},
      {"Hangul for Japanese", "reply.2=안녕하세요", "ja", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
    auto r = translate(c.knobs, "Xin chào mọi người", c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "nmt produced empty or invalid-script output");
    EXPECT_EQ(call_requests().size(), c.requests);
  }
  // Han characters, refused for English above, pass for Japanese, here beside kana.
  for (auto f : {"record.jsonl", "state.starts", "state.requests"}) fs::remove(root_ / f);
  auto japanese = translate("reply.2=皆さん、こんにちは", "Xin chào mọi người", "ja");
  ASSERT_TRUE(japanese.has_value()) << japanese.error().text;
  EXPECT_EQ(japanese->text, "皆さん、こんにちは");
}

// Without a first reply there is no text to fall back on, so the error goes to the caller; the 400
// is not followed by another attempt.
TEST_F(TranslateTest, TheFirstRequestsErrorIsReturnedUnchanged) {
  auto r = translate("status.2=400", "Xin chào mọi người");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "nmt HTTP 400 Bad Request");
  EXPECT_EQ(call_requests().size(), 1u);
}

TEST_F(TranslateTest, UnknownLanguagesAreNamedEnglishAndTheTimeCoversTheRequests) {
  knobs("reply.2=Hello\ndelay_ms.2=60");
  auto engine = start();
  ASSERT_TRUE(engine.has_value()) << engine.error().text;
  // Called directly because the helper fixes the source language to vi. Neither "auto" nor "vi-en"
  // is a known code, and "Finance" with a capital is no known domain, so the prompt reads English
  // to English with the general glossary.
  auto r = run(translate_text(*engine, "Xin chào", "auto", "vi-en", "Finance", ""));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // A lower bound: the answer is held back for 60 ms, and a slow machine may add to that.
  EXPECT_GE(r->ms, 60u);
  auto requests = call_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["messages"][0]["content"],
            interpreter_system_prompt("English", "English", domain_glossary("general")));
  EXPECT_EQ(requests[0]["messages"][1]["content"], "English: \"Xin chào\"");
}

}  // namespace
}  // namespace corvana::nmt
