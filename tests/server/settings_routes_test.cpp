/*
 * Tests two settings routes, /api/language and /api/preferences, by posting to a running server
 * and then looking at its shared state directly. A request's effect can show up in four places:
 * the live run, the stored preferences, the backlog of held clips, and preferences.json in the
 * test's home directory. The tests seed the first three through locked helpers, post a body, then
 * compare status, text and state. Refused requests must leave state and disk untouched, while a
 * failed save still leaves the new values in memory.
 */
#include "server/settings_routes.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/preferences.h"
#include "local_api_fixture.h"
#include "support/test_files.h"

namespace corvana::testing {
namespace {
namespace fs = std::filesystem;

using test_files::read_file;

// Each helper takes the lock for one short access and drops it on return. A test must not hold
// such a guard while it posts, since the handler needs the same state to answer.
class SettingsRoutes : public LocalApiTest {
 protected:
  void SetUp() override {
    LocalApiTest::SetUp();
    serve();
  }

  // Returns a copy made under the lock, so a test compares a snapshot. Call it again after each
  // request to see new values.
  app::LiveState live() {
    auto g = await_now(state().live.lock());
    return *g;
  }
  config::UserPreferences prefs() {
    auto g = await_now(state().preferences.read());
    return *g;
  }
  void set_live_target(std::string t) {
    auto g = await_now(state().live.lock());
    g->target_lang = std::move(t);
  }
  void set_pref_target(std::string t) {
    auto g = await_now(state().preferences.write());
    g->target_lang = std::move(t);
  }
  // Appends to whatever is already held, so a later count is exact only if the backlog was empty
  // before. Default-made clips are enough because only their number is checked.
  void hold_clips(size_t n) {
    auto g = await_now(state().backlog.lock());
    for (size_t i = 0; i < n; ++i) g->push_back(app::HeldClip{});
  }
  size_t held_clips() {
    auto g = await_now(state().backlog.lock());
    return g->size();
  }
  // Gives the raw file text, so comparisons also cover formatting and field order, not just the
  // parsed values.
  std::string saved() { return read_file(home_ / "preferences.json"); }
};

TEST_F(SettingsRoutes, LanguageSetsTheLiveRunAndTheSavedPreferences) {
  struct Case {
    const char* body;
    const char* language;
    const char* target;  // what both targets become
  };
  // An absent or null target_lang keeps the current target, here "fr", while an empty string is a
  // real value and overwrites it. The array form is positional, language then target, and needs
  // both elements, though the second may be null. Unknown fields and surrounding whitespace are
  // accepted.
  const Case cases[] = {
      {R"({"language":"en"})", "en", "fr"},
      {R"({"language":"ja","target_lang":null})", "ja", "fr"},
      {R"({"language":"","target_lang":""})", "", ""},
      {R"({"language":"vi-en","target_lang":"en","other":[1,{"x":2}]})", "vi-en", "en"},
      {R"(["en","vi"])", "en", "vi"},
      {R"(["ko",null])", "ko", "fr"},
      {" {\"language\":\"en\"} \n", "en", "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Both targets are reset each round because cases that keep the target depend on it. Without
    // this, the "ko" case would find "vi" left by the array case before it, not "fr".
    set_live_target("fr");
    set_pref_target("fr");
    // Removing the file proves that this request wrote it, not an earlier round.
    fs::remove(home_ / "preferences.json");
    auto r = post_json("/api/language", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(live().language, c.language);
    EXPECT_EQ(live().target_lang, c.target);
    EXPECT_EQ(prefs().language, c.language);
    EXPECT_EQ(prefs().target_lang, c.target);
    EXPECT_EQ(saved(), config::preferences_file_text(prefs()));
  }
  // Nothing else of the live run changed.
  app::LiveState defaults = app::live_state_defaults(0);
  EXPECT_EQ(live().source, defaults.source);
  EXPECT_EQ(live().domain, defaults.domain);
  EXPECT_EQ(live().mode, defaults.mode);
}

struct Refusal {
  const char* name;
  std::string headers;  // after Host
  std::string body;
  int status;
  std::string text;
};

// Most cases carry no token, yet get the body's own error and not the guard's 403, which shows
// that the body is checked first. The first two differ only in the token and must get the same
// answer.
TEST_F(SettingsRoutes, LanguageBodyFaultsAreRefusedBeforeTheGuard) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string token = "X-Corvana-Token: " + state().session_token + "\r\n";
  // Columns count from 1 and point at where parsing stopped. In the duplicate case the second key
  // spans columns 18 to 27, so the error names 27. Well-formed JSON of the wrong shape gives 422,
  // while broken syntax or trailing text gives 400. An array with a third element counts as
  // trailing text, reported at column 12 where that element starts. The last body is one byte over
  // 2 MiB (2,097,152).
  const Refusal cases[] = {
      {"missing language", json + token, R"({"target_lang":"en"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `language` at line 1 column 20"},
      {"missing language, no token", json, R"({"target_lang":"en"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `language` at line 1 column 20"},
      {"duplicate", json, R"({"language":"en","language":"vi"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `language` at line 1 column 27"},
      {"short array", json, R"(["en"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct LangReq with 2 "
       "elements at line 1 column 6"},
      {"long array", json, R"(["en","vi","x"])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 12"},
      {"wrong type", json, R"({"language":5})", 422,
       "Failed to deserialize the JSON body into the target type: language: invalid type: integer `5`, expected a "
       "string at line 1 column 13"},
      {"not a record", json, R"("en")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"en\", expected struct "
       "LangReq at line 1 column 4"},
      {"text after the value", json, R"({"language":"en"} x)", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 19"},
      {"malformed", json, R"({"language":)", 400,
       "Failed to parse the request body as JSON: language: EOF while parsing a value at line 1 column 12"},
      {"no content type", token, R"({"language":"en"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text content type", "Content-Type: text/plain\r\n" + token, R"({"language":"en"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"too long", json, std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/language", host_and(c.headers), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // "vi" is the live run's starting language; no case sends it as a complete valid request, so any
  // applied body would show here.
  EXPECT_EQ(live().language, "vi");
  EXPECT_FALSE(fs::exists(home_ / "preferences.json"));
}

TEST_F(SettingsRoutes, AGoodBodyWithoutTheRightTokenGetsTheGuardsRefusal) {
  for (const char* path : {"/api/language", "/api/preferences"}) {
    SCOPED_TRACE(path);
    auto r = post(path, host_and("Content-Type: application/json\r\nX-Corvana-Token: nope\r\n"),
                  R"({"language":"en"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Invalid session token");
    // This request has no token either, yet the answer names the host, so the host is checked
    // before the token.
    auto h = post(path, "Host: localhost:8776\r\nContent-Type: application/json\r\n", R"({"language":"en"})");
    EXPECT_EQ(h.body, "Invalid host");
    auto o = post(path, auth() + "Origin: null\r\nContent-Type: application/json\r\n", R"({"language":"en"})");
    EXPECT_EQ(o.body, "Invalid origin");
  }
  EXPECT_EQ(live().language, "vi");
  EXPECT_EQ(prefs(), config::UserPreferences{});
  EXPECT_FALSE(fs::exists(home_ / "preferences.json"));
}

TEST_F(SettingsRoutes, PreferencesReplaceTheRecordAndApplyTargetAndDomainToTheLiveRun) {
  hold_clips(3);
  // A value other than the default makes the later "auto" evidence that the request was applied to
  // the live run.
  set_live_target("fr");
  auto r = post_json("/api/preferences", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(prefs(), config::UserPreferences{});
  // Turning recovery off also drops clips already held, so the three added above are gone.
  EXPECT_EQ(held_clips(), 0u);  // the default of save_audio_recovery is false
  EXPECT_EQ(live().target_lang, "auto");
  EXPECT_EQ(live().domain, "design");
  EXPECT_EQ(saved(), config::preferences_file_text(config::UserPreferences{}));

  // The backlog is empty at this point, so the count of 2 below is exact. The body sets every
  // compared field and adds an unknown one, which must be ignored.
  hold_clips(2);
  r = post_json("/api/preferences",
                R"({"perf_profile":"eco","source":"partner","language":"en","target_lang":"ja","domain":"finance",)"
                R"("view":"single","primary_lang":"en","theme":"light","font_size":40,"save_audio_recovery":true,)"
                R"("custom_glossary":"a=b","unknown":{"deep":[1,2]}})");
  EXPECT_EQ(r.status, 200);
  config::UserPreferences want;
  want.perf_profile = config::PerfProfile::eco;
  want.source = "partner";
  want.language = "en";
  want.target_lang = "ja";
  want.domain = "finance";
  want.view = "single";
  want.primary_lang = "en";
  want.theme = "light";
  want.font_size = 40;
  want.save_audio_recovery = true;
  want.custom_glossary = "a=b";
  EXPECT_EQ(prefs(), want);
  EXPECT_EQ(held_clips(), 2u);  // recovery on: the held clips stay
  EXPECT_EQ(live().target_lang, "ja");
  EXPECT_EQ(live().domain, "finance");
  // The spoken language and source of the live run change only through their own routes.
  EXPECT_EQ(live().language, "vi");
  EXPECT_EQ(live().source, "mic");
  EXPECT_EQ(saved(), config::preferences_file_text(want));

  // The array form, and text after the value is not examined.
  r = post_json("/api/preferences", R"(["accuracy","mic","vi"] and more)");
  EXPECT_EQ(r.status, 200);
  // Elements fill perf_profile, source and language in that order, and missing ones take their
  // defaults. "mic" and "vi" are the defaults already, so only the profile differs. The language
  // route is stricter: it refuses a short array and trailing text.
  config::UserPreferences arr;
  arr.perf_profile = config::PerfProfile::accuracy;
  EXPECT_EQ(prefs(), arr);
}

TEST_F(SettingsRoutes, PreferencesBodyFaultsAreRefused) {
  const std::string json = "Content-Type: application/json\r\n";
  // font_size must fit an unsigned 16-bit integer, so 70000 is over the limit of 65535 and -1 is
  // below zero. Profile names are case-sensitive: "Eco" is refused although "eco" is valid.
  const Refusal cases[] = {
      {"font size too large", json, R"({"font_size":70000})", 422,
       "Failed to deserialize the JSON body into the target type: font_size: invalid value: integer `70000`, "
       "expected u16 at line 1 column 18"},
      {"font size negative", json, R"({"font_size":-1})", 422,
       "Failed to deserialize the JSON body into the target type: font_size: invalid value: integer `-1`, expected "
       "u16 at line 1 column 15"},
      {"unknown profile", json, R"({"perf_profile":"Eco"})", 422,
       "Failed to deserialize the JSON body into the target type: perf_profile: unknown variant `Eco`, expected one "
       "of `auto`, `accuracy`, `eco` at line 1 column 21"},
      {"duplicate", json, R"({"theme":"a","theme":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `theme` at line 1 column 20"},
      {"no content type", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  // None of these bodies turns recovery on, so a refused one that still got applied would empty
  // the backlog. The held clip makes that visible.
  hold_clips(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/preferences", host_and(c.headers), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(held_clips(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "preferences.json"));
}

// A save that fails must not be reported as success: the settings are in use but would be lost at the
// next start.
TEST_F(SettingsRoutes, AFailedSaveAnswers500AndPrintsOneLine) {
  fs::create_directories(home_ / "preferences.json");  // the rename over it fails, also for root
  struct Case {
    const char* path;
    const char* body;
  };
  // The two requests run in order against the same state, and the checks after the loop depend on
  // both.
  const Case cases[] = {{"/api/language", R"({"language":"en","target_lang":"ja"})"},
                        {"/api/preferences", R"({"language":"de","theme":"light"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    // Capture covers just the request and must end before the next round, since GoogleTest allows
    // one stderr capture at a time.
    auto r = post_json(c.path, c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"Failed to save preferences: Is a directory"})");
    // Exact equality means one line per failed save and nothing else on stderr.
    EXPECT_EQ(err, "[preferences] Failed to save preferences: Is a directory\n");
  }
  // The new values are in use nevertheless.
  EXPECT_EQ(prefs().language, "de");
  EXPECT_EQ(prefs().theme, "light");
  // This value comes from the first request. The second stored "de" in the preferences but does
  // not touch the live language.
  EXPECT_EQ(live().language, "en");
  // The failed save must leave what stood at the target path in place.
  EXPECT_TRUE(fs::is_directory(home_ / "preferences.json"));
}

}  // namespace
}  // namespace corvana::testing
