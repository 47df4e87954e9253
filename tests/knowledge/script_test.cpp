#include "knowledge/script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvana::knowledge {
namespace {

struct VietCase {
  std::string_view text;
  bool want;
};

TEST(IsVietnamese, MarkerLettersOnly) {
  const VietCase cases[] = {
      {"", false},
      {"Xin chào", false},        // à is no marker
      {"café", false},
      {"àáèéìíòóùúýãõ", false},   // Latin-1 letters with grave, acute or tilde
      {"ĩũ", false},
      {"Cảm ơn", true},
      {"ĐÀ NẴNG", true},
      {"Â", true}, {"â", true}, {"Ê", true}, {"ê", true}, {"Ô", true}, {"ô", true},
      {"Ă", true}, {"ă", true}, {"Đ", true}, {"đ", true}, {"Ơ", true}, {"ơ", true},
      {"Ư", true}, {"ư", true},
      {"\u1E00", true},           // first of Latin Extended Additional
      {"\u1EFF", true},           // last of it
      {"\u1DFF", false},
      {"\u1F00", false},          // Greek Extended
      {"e\u0302", false},         // ê written with a combining circumflex
      {"abc \xC3", false},        // ill-formed tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_vietnamese(c.text), c.want);
  }
}

struct FitCase {
  std::string_view text;
  std::string_view lang;
  bool want;
};

TEST(ScriptFitsLanguage, EachSettingAllowsItsScripts) {
  const FitCase cases[] = {
      // No letters: fits every setting.
      {"", "en", true}, {"", "ko", true}, {"", "", true},
      {"123, 456!", "en", true}, {"123, 456!", "ja", true}, {"123, 456!", "auto-all", true},
      {"😀 ½ ①", "vi", true},
      // CJK.
      {"東京", "zh", true}, {"東京", "ja", true}, {"東京", "auto-all", true},
      {"東京", "ko", false}, {"東京", "auto", false}, {"東京", "vi", false}, {"東京", "en", false},
      {"東京", "JA", false},  // codes are case-sensitive
      {"東京", "ja ", false},
      {"\u3400\u4DBF", "zh", true},  // CJK Extension A
      {"人々", "ja", false},         // U+3005 is a letter outside every range
      {"〇", "zh", false},           // U+3007
      {"\uF900", "zh", false},       // compatibility ideograph
      {"\U00020000", "auto-all", false},
      // Kana.
      {"ひらがな", "zh", false}, {"ひらがな", "ja", true}, {"カタカナ", "ja", true},
      {"カタカナ", "auto-all", true}, {"ひらがな", "ko", false}, {"ｶﾀｶﾅ", "ja", false},  // half-width
      // Hangul.
      {"한국어", "ja", false}, {"한국어", "ko", true}, {"한국어 OK", "auto-all", true},
      {"한국어 OK", "ko", true}, {"한국어", "zh", false}, {"한국어", "vi-en", false},
      {"\u1100\u3131", "ko", true},  // Hangul Jamo and Compatibility Jamo
      // Latin, Greek and the rest.
      {"Привет", "auto-all", false}, {"Привет", "en", false}, {"Привет", "ja", false},
      {"Καλημέρα", "en", true}, {"Tiếng Việt", "en", true}, {"Tiếng Việt", "ko", true},
      {"Tiếng Việt", "zh", true}, {"Tiếng Việt", "whatever", true},
      {"\u0250", "auto-all", false},  // IPA extensions
      {"\u02BC", "en", false},        // modifier letter apostrophe
      {"ＡＢＣ", "en", false},         // full-width Latin
      {"สวัสดี", "auto-all", false}, {"مرحبا", "auto-all", false}, {"नमस्ते", "auto-all", false},
      {"ª µ", "en", true},            // letters of the Latin range outside A-Z
      {"e\u0301", "en", true},         // the combining mark is no letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.lang));
    EXPECT_EQ(script_fits_language(c.text, c.lang), c.want);
  }
}

struct GuessCase {
  std::string_view text;
  std::optional<std::string_view> want;
};

TEST(GuessLangByScript, KanaThenHangulThenCjkThenVietnamese) {
  const GuessCase cases[] = {
      {"漢字とかな", "ja"},
      {"中文", "zh"},
      {"안녕 漢字", "ko"},
      {"Cảm ơn", "vi"},
      {"Hello", std::nullopt},
      {"", std::nullopt},
      {"中文か", "ja"},            // a single kana wins over Chinese
      {"한국어 カナ", "ja"},
      {"\u30FB", "ja"},            // Katakana middle dot counts: no letter test here
      {"\u30FC", "ja"},
      {"Đà Nẵng 中文", "zh"},
      {"Đà Nẵng 한국", "ko"},
      {"\u3131", "ko"},
      {"\u3005", std::nullopt},
      {"Привет", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(guess_lang_by_script(c.text), c.want);
  }
}

struct KeyCase {
  std::string_view text;
  std::string_view want;
};

TEST(ComparisonKey, LowerCasedLettersAndDigits) {
  const KeyCase cases[] = {
      {"Hello, World!", "helloworld"},
      {"A-1 b_2", "a1b2"},
      {"  . . ..  ", ""},
      {"", ""},
      {"ĐƯỜNG", "đường"},
      {"Tiếng Việt", "tiếngviệt"},
      {"\u1EBE", "\u1EBF"},                  // precomposed keeps its marks
      {"E\u0302\u0301", "e"},                // decomposed loses them
      {"İ", "i\u0307"},                      // full mapping: two code points
      {"ΣΑΣ", "σασ"},                        // no final-sigma form, ever
      {"Straße", "straße"},
      {"東京 タワー", "東京タワー"},
      {"½ Ⅻ ٣ ①", "½ⅻ٣①"},                  // No, Nl, Nd are kept (Ⅻ lower-cases to ⅻ)
      {"中文, English; 한국어.", "中文english한국어"},
      {"😀 ❤ ™", ""},
      {"a\u200Db", "ab"},                    // join controls are no letters
      {"ab\xFF" "cd", "abcd"},               // ill-formed byte dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(comparison_key(c.text), c.want);
  }
}

TEST(ComparisonKey, EchoWithOtherCaseAndPunctuationIsEqual) {
  EXPECT_EQ(comparison_key("Tổng chi phí CAPEX là 5 tỷ."), comparison_key("\"tổng CHI phí capex, là 5 tỷ\""));
  EXPECT_NE(comparison_key("xin chào"), comparison_key("xin chao"));
}

}  // namespace
}  // namespace corvana::knowledge
