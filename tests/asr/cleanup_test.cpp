/*
 * Table tests of the text cleaning applied after recognition, and of the two word helpers next to
 * it. The CleanAsrText cases go through one helper that cleans a result in place, checks that its
 * other fields survived and hands back the text. Between them they cover the two ways a text is
 * emptied, by a known phrase or by a run of repeats, and the language-dependent tidying of what is
 * left.
 */
#include "asr/cleanup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr/asr_result.h"

namespace corvana::asr {
namespace {

std::string clean(const std::string& text, const std::string& lang = "vi") {
  // The other fields get recognisable values, so each call also shows that cleaning changes
  // nothing but the text.
  AsrResult r{text, lang, "m", 7, true};
  clean_asr_text(r);
  EXPECT_EQ(r.lang, lang);
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.stt_ms, 7u);
  EXPECT_TRUE(r.review);
  return r.text;
}

TEST(HasTechnicalTerm, Rules) {
  struct Case { const char* text; bool want; };
  // Near misses mark the borders: eight capitals (ABCDEFGH) count, nine (ABCDEGHIK) or a lone A do
  // not; km/h counts, km/h2 does not. Punctuation around a word is ignored, as in "(API),".
  const Case cases[] = {
      {"/", true},          {"ABCDEFGH", true},     {"A", false},           {"video", false},
      {"Zalo", true},       {"COVID-19", false},    {"HELLOTHERE", false},  {"km/h", true},
      {"AI", true},         {"API", true},          {"Facebook", true},     {"xin chào các bạn", false},
      {"(API),", true},     {"km/h2", false},       {"//", true},           {"ABCDEGHIK", false},
      {"jazz", true},       {"fax", false},         {"WiFi", true},         {"Đà/Nẵng", false},
      {"họp về BIM nhé", true}, {"", false},        {"  \t ", false},       {"chiều cao thông thủy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_technical_term(c.text), c.want);
  }
}

TEST(NextCleanWord, SplitsAtWhiteSpaceAndTrimsNonAlphanumericEdges) {
  struct Case { const char* text; std::vector<std::string> words; };
  // Inner hyphens stay, so x-y is one word; the no-break and ideographic spaces split like a plain
  // one. A chunk of punctuation alone yields no word, not an empty one.
  const Case cases[] = {
      {"Không, không, không.", {"Không", "không", "không"}},
      {"  ...  -- x-y  ", {"x-y"}},
      {"Hà-Nội\u00a0hà-nội\u3000HÀ-NỘI", {"Hà-Nội", "hà-nội", "HÀ-NỘI"}},
      {"\"(12)\" ½", {"12", "½"}},
      {"...", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each call shortens this view past the word it returns, so the loop ends once nothing but
    // separators remains.
    std::string_view rest = c.text;
    std::vector<std::string> got;
    while (auto w = next_clean_word(rest)) got.push_back(*w);
    EXPECT_EQ(got, c.words);
  }
}

TEST(CleanAsrText, HallucinationPhrasesEmptyTheText) {
  const char* cases[] = {
      "Thank you for watching!",
      "Cảm ơn các bạn đã theo dõi.",
      "Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn",
      "nhớ SUBSCRIBE CHO KÊNH nhé",
      "Please subscribe.",
      "MBC 뉴스 이덕영입니다",
      "ご視聴ありがとうございました",
      "字幕提供: 某某",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(clean(text, "vi"), "");
    // Repeated under a language that is otherwise just trimmed: the phrase check must not depend
    // on the language.
    EXPECT_EQ(clean(text, "ja"), "");
  }
}

TEST(CleanAsrText, RepetitionsSaidThreeTimesEmptyTheText) {
  struct Case { const char* text; bool emptied; };
  // A repeat is one to four words said three times in a row, anywhere in the text. Case and edge
  // punctuation are ignored but accents are not, so "xin chao" breaks the run of "xin chào".
  const Case cases[] = {
      {"không không không", true},
      {"Không, không, không.", true},
      {"một hai một hai một hai", true},
      {"một hai một hai", false},
      {"không không", false},
      {"a b c d a b c d a b c d", true},                 // four words three times
      {"a b c d e a b c d e a b c d e", false},          // five words three times
      {"a b c d e a b c d e a b c d e x x x", true},     // a shorter run inside repeats
      {"Hà-Nội hà-nội HÀ-NỘI", true},
      {"xin chào xin chao xin chào", false},
      {"...", false},
      {"ừ ừ", false},
      {"tôi nói là là là được", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = clean(c.text, "ja");  // trim only, so the text itself is comparable
    EXPECT_EQ(out.empty(), c.emptied) << out;
    if (!c.emptied) {
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(CleanAsrText, LatinLanguagesGoThroughAcronymNormalisationOthersAreTrimmed) {
  struct Case { const char* text; const char* lang; const char* want; };
  // On the normalised path inner double spaces collapse too, while ja, ko and zh keep them. "auto"
  // counts as Latin.
  const Case cases[] = {
      {"  hệ thống  mờ e pê  ", "vi", "hệ thống MEP"},
      {"  the  bim model ", "en", "the BIM model"},
      {"  the  bim model ", "auto", "the BIM model"},
      {"  the  bim model ", "it", "the BIM model"},
      {"  the  bim model ", "es", "the BIM model"},
      {"  the  bim model ", "ja", "the  bim model"},
      {"  the  bim model ", "ko", "the  bim model"},
      {"  the  bim model ", "zh", "the  bim model"},
      {" \t\n", "vi", ""},
      {" \t\n", "zh", ""},
      {"...", "vi", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + ": " + c.text);
    EXPECT_EQ(clean(c.text, c.lang), c.want);
  }
}

TEST(CleanAsrText, TheReturnedTextKeepsCaseAndPunctuation) {
  // Words are compared without case or edge punctuation, but that folding must not leak into the
  // result.
  EXPECT_EQ(clean("Xin chào, các bạn!", "vi"), "Xin chào, các bạn!");
}

}  // namespace
}  // namespace corvana::asr
