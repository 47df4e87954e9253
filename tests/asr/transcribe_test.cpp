#include "asr/transcribe.h"

#include "asr/whisper_engine.h"
#include "asr/zipformer_engine.h"
#include "asr_fixture.h"
#include "asr/wav.h"

namespace corvana::asr {
namespace {

using namespace testing_support;

// Stand-in engines in one scratch folder each; a knob text of nullopt leaves the engine out.
struct Engines {
  // Members are destroyed in reverse order, so set gives up its engine references before the
  // scratch homes their processes use are destroyed. Keep the homes declared first.
  ScratchHome whisper_home, pho_home, zip_home;
  std::shared_ptr<const AsrEngines> set;

  Engines(std::optional<std::string> whisper, std::optional<std::string> zipformer, std::optional<std::string> pho) {
    // Both whisper engines share this gate, so their requests take turns. Zipformer is started
    // without it.
    auto gate = std::make_shared<rt::PriorityGate>();
    WhisperTimings wt;
    wt.health_poll = std::chrono::milliseconds(20);
    ZipformerTimings zt;
    zt.ready_poll = std::chrono::milliseconds(20);
    AsrEngines e;
    if (whisper) {
      auto r = run(start_whisper(whisper_home.whisper_exe(), whisper_home.whisper_model(*whisper), "BLAS",
                                 whisper_home.logs() / "whisper.log", 2, gate, false, wt));
      EXPECT_TRUE(r);
      if (r) e.whisper = *r;
    }
    if (pho) {
      // A CUDA start must find its backend confirmed in the server log, so the confirming line is
      // added to the knobs. It is appended directly, which means the caller's knob text has to end
      // in a newline, as reply() makes sure. The file name matters too: the label
      // phowhisper-small-q5_0 is derived from it.
      auto r = run(start_whisper(pho_home.whisper_exe(), pho_home.whisper_model(*pho + "log=using CUDA0 backend\n", "ggml-phowhisper-small-q5_0.bin"),
                                 "CUDA", pho_home.logs() / "pho.log", 2, gate, true, wt));
      EXPECT_TRUE(r);
      if (r) e.pho = *r;
    }
    if (zipformer) {
      auto dir = zip_home.zipformer_model(*zipformer);
      auto p = run(start_zipformer(zip_home.sherpa_exe(), dir, zip_home.logs() / "zipformer.log", 4, zt));
      EXPECT_TRUE(p);
      // The engine takes over the process that was just started, along with the same program,
      // model folder, log and thread count that started it.
      if (p) e.zipformer = make_zipformer_engine(zip_home.sherpa_exe(), dir, zip_home.logs() / "zipformer.log", 4,
                                                 std::move(*p), zt);
    }
    set = std::make_shared<const AsrEngines>(std::move(e));
  }
  int whisper_requests() const { return whisper_home.count("inference"); }
  int pho_requests() const { return pho_home.count("inference"); }
  int zip_requests() const { return zip_home.count("message"); }
};

// The text goes into the JSON unescaped, so a quote or backslash in it would change or break the
// reply.
std::string reply(const std::string& text, const std::string& lang) {
  return "reply={\"text\":\"" + text + "\",\"language\":\"" + lang + "\"}\n";
}

const std::vector<float> kClip = {0.1f, 0.2f, -0.3f, 0.0f};

// An empty Interim is what turns the second opinion off; nullopt asks for a final transcription.
// The stderr check is an EXPECT because ASSERT cannot be used in a function that returns a value.
Result<AsrResult> go(const Engines& e, const std::string& lang, bool no_rerun = false) {
  ::testing::internal::CaptureStderr();
  auto r = run(transcribe(kClip, lang, "design", e.set, no_rerun ? std::optional<Interim>(Interim{}) : std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing printed on these paths
  return r;
}

// The measured time differs from run to run. Zeroing it lets a test compare the whole result with
// ==, so a wrong label or flag cannot slip through.
AsrResult without_time(AsrResult r) {
  r.stt_ms = 0;
  return r;
}

TEST(Transcribe, NoEngineAtAll) {
  Engines e(std::nullopt, std::nullopt, std::nullopt);
  for (const char* lang : {"vi", "en", "ja", "ko", "zh", "it", "es", "auto", "auto-all"}) {
    SCOPED_TRACE(lang);
    auto r = go(e, lang);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No ASR engine available");
  }
  // A missing set must give the same error as a set with no engines in it, not a crash.
  auto null_set = run(transcribe(kClip, "vi", "design", nullptr));
  ASSERT_FALSE(null_set);
  EXPECT_EQ(null_set.error().text, "No ASR engine available");
}

TEST(Transcribe, OnlyPhoWhisperServesVietnameseOnly) {
  Engines e(std::nullopt, std::nullopt, reply("xin chào", "vi"));
  auto vi = go(e, "vi");
  ASSERT_TRUE(vi) << vi.error().text;
  EXPECT_EQ(without_time(*vi), (AsrResult{"xin chào", "vi", "phowhisper-small-q5_0", 0, false}));
  auto en = go(e, "en");
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().text, "No ASR engine available");
  // Two calls but one request: the English one is refused without being sent to the Vietnamese
  // engine.
  EXPECT_EQ(e.pho_requests(), 1);
}

TEST(Transcribe, VietnameseRoutePrefersZipformerThenPhoThenWhisper) {
  // Three engines are present here; the next sets drop the preferred one in turn, and the model
  // label shows who answered.
  Engines all(reply("whisper", "vi"), "reply_text=zipformer\n", reply("pho", "vi"));
  EXPECT_EQ(go(all, "vi")->model, "zipformer-vi-30M-int8");
  Engines no_zip(reply("whisper", "vi"), std::nullopt, reply("pho", "vi"));
  EXPECT_EQ(go(no_zip, "vi")->model, "phowhisper-small-q5_0");
  // Only the general engine: asked for "vi", no script check and no second opinion.
  Engines only_whisper(reply("привет", "vi"), std::nullopt, std::nullopt);
  auto r = go(only_whisper, "vi");
  ASSERT_TRUE(r);
  EXPECT_EQ(without_time(*r), (AsrResult{"привет", "vi", "base-q5_1", 0, false}));
  const std::string body = only_whisper.whisper_home.record("request.0.body");
  // In a multipart form the value follows a blank line, so this matches the language field's exact
  // content and not just its name.
  EXPECT_NE(body.find("name=\"language\"\r\n\r\nvi\r\n"), std::string::npos);
  const auto wav = encode_wav(kClip);
  EXPECT_NE(body.find(std::string(wav.begin(), wav.end())), std::string::npos);  // the clip as a WAV file
}

TEST(Transcribe, OtherLanguagesFallBackToZipformer) {
  Engines e(std::nullopt, "reply_text=chào\n", std::nullopt);
  auto r = go(e, "en");
  ASSERT_TRUE(r);
  // The caller asked for "en", but the result is labelled with the language Zipformer serves,
  // "vi".
  EXPECT_EQ(without_time(*r), (AsrResult{"chào", "vi", "zipformer-vi-30M-int8", 0, false}));
}

TEST(Transcribe, ScriptCheckAndSecondOpinion) {
  // Each case pairs a whisper reply with Zipformer's behaviour. Plain Vietnamese found under
  // "auto" gets a second opinion, which replaces the whisper text only if it succeeds and is not
  // empty. Technical terms and units keep the whisper text without asking. Cyrillic text is
  // rejected: under "auto" Zipformer's answer stands in for it, even when empty, and elsewhere the
  // text is emptied and the last AsrResult field is true.
  struct Case {
    const char* name;
    std::string whisper_reply;
    std::optional<std::string> zipformer;  // knobs; nullopt: no Zipformer engine
    const char* lang;
    bool no_rerun;
    AsrResult want;
    // Needed because a failed or empty second opinion gives the same result as none at all: both
    // keep the whisper text, but the first costs one request and the second none.
    int zip_requests;
  };
  const Case cases[] = {
      {"auto, vi, technical term", reply("họp về API nhé", "vi"), "reply_text=khác\n", "auto", false,
       {"họp về API nhé", "vi", "base-q5_1", 0, false}, 0},
      {"auto, vi, km/h", reply("chạy 60 km/h", "vi"), "reply_text=khác\n", "auto", false,
       {"chạy 60 km/h", "vi", "base-q5_1", 0, false}, 0},
      {"auto, vi, plain: second opinion wins", reply("xin chào các bạn", "vi"), "reply_text=chào buổi sáng\n", "auto",
       false, {"chào buổi sáng", "vi", "zipformer-vi-30M-int8", 0, false}, 1},
      {"auto, vi, second opinion empty", reply("xin chào các bạn", "vi"), "reply_text=\n", "auto", false,
       {"xin chào các bạn", "vi", "base-q5_1", 0, false}, 1},
      {"auto, vi, second opinion fails", reply("xin chào các bạn", "vi"), "actions=badjson\n", "auto", false,
       {"xin chào các bạn", "vi", "base-q5_1", 0, false}, 1},
      {"auto, vi, no rerun", reply("xin chào các bạn", "vi"), "reply_text=khác\n", "auto", true,
       {"xin chào các bạn", "vi", "base-q5_1", 0, false}, 0},
      {"auto, en detected", reply("hello there", "en"), "reply_text=khác\n", "auto", false,
       {"hello there", "en", "base-q5_1", 0, false}, 0},
      {"auto, Cyrillic: Zipformer replaces it", reply("привет мир", "ru"), "reply_text=xin chào\n", "auto", false,
       {"xin chào", "vi", "zipformer-vi-30M-int8", 0, true}, 1},
      {"auto, Cyrillic, Zipformer empty", reply("привет мир", "ru"), "reply_text=\n", "auto", false,
       {"", "vi", "zipformer-vi-30M-int8", 0, true}, 1},
      {"auto, Cyrillic, no rerun", reply("привет мир", "ru"), "reply_text=xin chào\n", "auto", true,
       {"", "auto", "base-q5_1", 0, true}, 0},
      {"auto, Cyrillic, no Zipformer", reply("привет мир", "ru"), std::nullopt, "auto", false,
       {"", "auto", "base-q5_1", 0, true}, 0},
      {"en, Cyrillic", reply("привет мир", "ru"), "reply_text=xin chào\n", "en", false,
       {"", "auto", "base-q5_1", 0, true}, 0},
      {"auto-all, Cyrillic", reply("привет мир", "ru"), "reply_text=xin chào\n", "auto-all", false,
       {"", "auto", "base-q5_1", 0, true}, 0},
      {"ja, kana fits, only trimmed", reply("  こんにちは  世界 ", "japanese"), "reply_text=x\n", "ja", false,
       {"こんにちは  世界", "ja", "base-q5_1", 0, false}, 0},
      {"en, hallucination emptied", reply("Thank you for watching!", "en"), std::nullopt, "en", false,
       {"", "en", "base-q5_1", 0, false}, 0},
      {"en, acronyms", reply("the  bim model", "en"), std::nullopt, "en", false,
       {"the BIM model", "en", "base-q5_1", 0, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh engines per case start the request count at zero and keep one case's knobs out of the
    // next.
    Engines e(c.whisper_reply, c.zipformer, std::nullopt);
    auto r = go(e, c.lang, c.no_rerun);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(without_time(*r), c.want);
    EXPECT_EQ(e.zip_requests(), c.zip_requests);
  }
}

TEST(Transcribe, FailuresArePassedOnUnchanged) {
  {
    SCOPED_TRACE("Zipformer script fallback fails: the whisper text is lost");
    // The same bad JSON is harmless as a second opinion, where usable whisper text remains. Here
    // the Cyrillic text was already rejected, so nothing is left to return but Zipformer's error.
    Engines e(reply("привет мир", "ru"), "actions=badjson\n", std::nullopt);
    auto r = go(e, "auto");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "sherpa json: expected value at line 1 column 10");
  }
  {
    SCOPED_TRACE("whisper refuses twice; no other engine is tried");
    // Two refusals are needed because a final clip is sent twice; with one, the retry would
    // succeed.
    Engines e("actions=500,500\n", "reply_text=x\n", std::nullopt);
    ::testing::internal::CaptureStderr();
    auto r = run(transcribe(kClip, "en", "design", e.set));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // refused, but its /health answers
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "whisper HTTP 500 Internal Server Error");
    EXPECT_EQ(e.zip_requests(), 0);
  }
}

}  // namespace
}  // namespace corvana::asr
