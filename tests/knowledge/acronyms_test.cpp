#include "knowledge/acronyms.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace corvana::knowledge {
namespace {

struct Case {
  std::string_view text;
  std::string_view want;
};

void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    EXPECT_EQ(normalize_acronyms(c->text), c->want);
  }
}

TEST(NormalizeAcronyms, TrimsAndCollapsesWhiteSpace) {
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"\u00A0\u3000\u2028", ""},                   // Unicode White_Space
      {"  xin   chào  ", "xin chào"},
      {"tầng\nmột\tvà\r\nhai", "tầng một và hai"},
      {"a\u00A0b\u2003c\u3000d", "a b c d"},
      {"a\u200Bb", "a\u200Bb"},                     // zero-width space is no White_Space
      {"123 456", "123 456"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(NormalizeAcronyms, SentenceCaseFromEightyFivePercentCapitals) {
  const Case cases[] = {
      {"TỔNG CHI PHÍ CAPEX", "Tổng chi phí CAPEX"},
      {"ABCDEFGHIJKLMNOPQ abc", "Abcdefghijklmnopq abc"},   // 17 of 20: 85
      {"ABCDEF g", "Abcdef g"},                             // 6 of 7: 85.7
      {"ABCDEFGHIJK ab", "ABCDEFGHIJK ab"},                 // 11 of 13: 84.6
      {"ABCDEFGHIJKLMNOP abcd", "ABCDEFGHIJKLMNOP abcd"},   // 16 of 20: 80
      {"\"HELLO WORLD\"", "\"hello world\""},               // the quotation mark takes the capital
      {"100 USD VÀ HVAC", "100 USD và HVAC"},
      {"ĐÀ NẴNG 2024!", "Đà nẵng 2024!"},
      {"ΟΔΟΣ ΣΑΣ", "Οδος σας"},                             // final sigma
      {"İSTANBUL", "I\u0307stanbul"},                       // full mapping, root locale
      {"ǄEMAL", "Ǆemal"},                                   // first letter gets its upper-case form
      {"Hello World", "Hello World"},
      {"hello", "hello"},
      {"A", "A"},
      {"ÉP", "Ép"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(NormalizeAcronyms, SpokenSpellingsBecomeAcronyms) {
  const Case cases[] = {
      {"ÉP ÉP EO", "FFL"},
      {"tầng ép ép lờ", "tầng FFL"},
      {"em i pi", "MEP"},
      {"ét ét eo và ét ét lờ", "SSL và SSL"},
      {"mờ e pê", "MEP"},
      {"hệ thống hát vê a xê", "hệ thống HVAC"},
      {"bê ô quy", "BOQ"},
      {"gửi rờ ép i", "gửi RFI"},
      {"a hát u, ép xê u", "AHU, FCU"},
      {"xê a pê e ích", "CAPEX"},
      {"Ép Ép Eo", "FFL"},
      {"ép ép eo ép ép eo", "FFL FFL"},
      {"(ép ép eo).", "(FFL)."},
      {"rờ ép ép eo", "rờ FFL"},
      // Whole words only.
      {"xép ép eo", "xép ép eo"},
      {"ép ép eoa", "ép ép eoa"},
      {"ép ép eo1", "ép ép eo1"},
      {"_ép ép eo", "_ép ép eo"},
      {"ha hát u", "ha hát u"},
      // Only the exact spelling: decomposed diacritics and other spacing do not match.
      {"e\u0301p e\u0301p eo", "e\u0301p e\u0301p eo"},
      {"ép  ép eo", "ép ép eo"},
      {"ép\tép eo", "ép ép eo"},
      {"ép ép eo\u0301", "ép ép eo\u0301"},                // a combining mark is a word character
      {"ép ép eo\u200D", "ép ép eo\u200D"},                // so is a join control
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(NormalizeAcronyms, KnownAcronymsRestoredInTheirTokens) {
  const Case cases[] = {
      {"hvac, qa/qc và (bim).", "HVAC, QA/QC và (BIM)."},
      {"/mep/", "/mep/"},
      {"mep's", "mep's"},
      {"tv", "tv"},
      {"ai", "ai"},
      {"100usd", "100usd"},
      {"Hvac", "HVAC"},
      {"«opex»", "«OPEX»"},
      {"¿capex?", "¿CAPEX?"},
      {"ebitda:", "EBITDA:"},
      {"\"pccc\"", "\"PCCC\""},
      {"hvacr", "hvacr"},
      {"qa/qc/", "qa/qc/"},
      {"hvac-", "HVAC-"},
      {"-hvac-hvac", "-hvac-hvac"},
      {"\uFB04", "FFL"},   // the ﬄ ligature upper-cases to FFL
      {"ßl", "SSL"},       // ß upper-cases to SS
      {"bım", "BIM"},      // dotless ı upper-cases to I
      {"ſſl", "SSL"},      // long s upper-cases to S
      {"bİm", "bİm"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

TEST(NormalizeAcronyms, EveryRestoredAcronymFromLowerCase) {
  for (std::string_view a : ASR_ACRONYMS) {
    std::string lower(a);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    SCOPED_TRACE(lower);
    EXPECT_EQ(normalize_acronyms("x " + lower + ", y"), "x " + std::string(a) + ", y");
  }
  EXPECT_EQ(ASR_ACRONYMS.size(), 26u);
}

TEST(NormalizeAcronyms, StepsRunInOrder) {
  // Sentence case lowers HVAC, the token step raises it again; a spelling in capitals is found
  // after sentence case; an inserted acronym passes the token step unchanged.
  EXPECT_EQ(normalize_acronyms("LẮP HVAC CHO TẦNG 5"), "Lắp HVAC cho tầng 5");
  EXPECT_EQ(normalize_acronyms("KIỂM TRA BÊ Ô QUY"), "Kiểm tra BOQ");
  EXPECT_EQ(normalize_acronyms("ép ép eo/ssl"), "FFL/ssl");
}

TEST(NormalizeAcronyms, SpellingsApplyOneAfterAnotherInTableOrder) {
  // Texts built from the spellings and their syllables: in lower case with single spaces, so sentence
  // case, trimming and the token step change nothing, and the result must equal applying every
  // pattern to the output of the one before.
  const std::string_view syllables[] = {"ép", "ét", "eo", "lờ", "mờ", "e",  "pê", "em", "i",
                                        "pi", "hát", "vê", "a", "xê", "bê", "ô", "quy", "rờ",
                                        "u",  "ích", "xép", "1", ",", "(", "tầng"};
  std::mt19937 gen(20240317);
  int changed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int words = 1 + static_cast<int>(gen() % 14);
    for (int w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      if (gen() % 3 == 0)
        text += SPOKEN_ACRONYMS[gen() % SPOKEN_ACRONYMS.size()].spelling;
      else
        text += syllables[gen() % std::size(syllables)];
    }
    std::string want = text;
    for (const SpokenAcronymPattern& p : spoken_acronym_regexes()) want = p.pattern.replace_all(want, p.acronym);
    SCOPED_TRACE(text);
    ASSERT_EQ(normalize_acronyms(text), want);
    if (want != text) ++changed;
  }
  EXPECT_GT(changed, 1000);
  // Where the order shows: a later row's spelling standing before an earlier row's.
  EXPECT_EQ(normalize_acronyms("ép xê u ép ép eo"), "FCU FFL");
  EXPECT_EQ(normalize_acronyms("rờ ép ép eo rờ ép i"), "rờ FFL RFI");
}

TEST(SpokenAcronymRegexes, AllTwelveRowsCompileInTableOrder) {
  const auto& patterns = spoken_acronym_regexes();
  ASSERT_EQ(patterns.size(), SPOKEN_ACRONYMS.size());
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    SCOPED_TRACE(SPOKEN_ACRONYMS[i].spelling);
    EXPECT_EQ(patterns[i].acronym, SPOKEN_ACRONYMS[i].acronym);
    EXPECT_TRUE(patterns[i].pattern.find(SPOKEN_ACRONYMS[i].spelling));
  }
  EXPECT_EQ(&patterns, &spoken_acronym_regexes());
}

TEST(CompileSpokenAcronym, MatchesLiterallyAsWholeWords) {
  // Characters that would be special in a regular expression are plain text here.
  auto p = compile_spoken_acronym("a.b [c", "X");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pattern.replace_all("a.b [c axb [c a.b [cd", "X"), "X axb [c a.b [cd");
  EXPECT_FALSE(compile_spoken_acronym("", "X"));
  EXPECT_FALSE(compile_spoken_acronym("\xFF", "X"));
}

}  // namespace
}  // namespace corvana::knowledge
