/*
 * Pins the text that goes into a translation request and the small counts that go with it.
 * Language codes and domain names choose fixed strings, the user's own lines are joined to the
 * chosen glossary, and the prompt builders wrap names, glossary and source text. The two word
 * counters are checked apart: one sets the reply's token limit, the other gives the number of
 * content words. Strings are compared as UTF-8 bytes, so a changed space or accent in a fully
 * quoted text fails a test.
 */
#include "nmt/prompts.h"

#include <gtest/gtest.h>

namespace corvana::nmt {
namespace {

// Items are joined with "; " and none follows the last, so added user lines must bring their own
// "; " in front. The 114 bytes expected for the general domain below are the size of this text.
constexpr std::string_view kGeneral =
    "chủ đầu tư=Client; nhà thầu=Contractor; cuộc họp=meeting; nghiệm thu=acceptance; bàn giao=handover";

TEST(LanguageName, KnownCodesAndEnglishForEverythingElse) {
  // Codes match exactly: upper case and a pair such as vi-en fall through to English, and so does
  // the empty code.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"vi", "Vietnamese"}, {"en", "English"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"zh", "Chinese (Simplified)"},
      {"it", "Italian"}, {"es", "Spanish"}, {"auto", "English"}, {"", "English"}, {"vi-en", "English"},
      {"VI", "English"}, {"fr", "English"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(language_name(code), name);
  }
}

TEST(DomainGlossary, ExactDomainNamesChooseTheirGlossaryAnythingElseTheGeneralOne) {
  struct Case {
    std::string_view domain;
    // UTF-8 bytes, not letters: an accented Vietnamese letter takes two or three.
    std::size_t bytes;
    std::string_view starts;
  };
  const Case cases[] = {
      {"design", 353, "chủ đầu tư=Client; mặt bằng tầng điển hình=typical floor plan;"},
      {"finance", 329, "dòng tiền thuần=net cash flow;"},
      {"contracts", 301, "chủ đầu tư=Client; hồ sơ mời thầu=tender documents;"},
      {"construction", 286, "nhà thầu=Contractor; nhà thầu cơ điện (MEP)=MEP contractor;"},
      {"general", 114, kGeneral},
      {"Design", 114, kGeneral},
      {" design", 114, kGeneral},
      {"contract", 114, kGeneral},
      {"", 114, kGeneral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // The length catches an item added or lost past the quoted opening; finance is also compared
    // in full below.
    EXPECT_EQ(domain_glossary(c.domain).size(), c.bytes);
    EXPECT_TRUE(domain_glossary(c.domain).starts_with(c.starts));
  }
  EXPECT_EQ(domain_glossary("finance"),
            "dòng tiền thuần=net cash flow; giá trị hiện tại ròng (NPV)=net present value (NPV); tỷ suất hoàn vốn nội bộ "
            "(IRR)=internal rate of return (IRR); chi phí đầu tư (CAPEX)=capital expenditure (CAPEX); chi phí vận hành "
            "(OPEX)=operating expenditure (OPEX); tổng mức đầu tư=total investment cost");
  EXPECT_EQ(domain_glossary("general"), kGeneral);
}

TEST(BuildGlossary, UserLinesAreAddedWithinTheirLineAndByteBudget) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "k" + std::to_string(i) + "=v\n";
  std::string fifteen;
  for (int i = 1; i <= 15; ++i) fifteen += std::string(i > 1 ? "; " : "") + "k" + std::to_string(i) + "=v";
  // The budget is 900 bytes: 890 fit, 20 more would make 910 and are left out, and 901 are too
  // many by themselves.
  const std::string line890(890, 'a');
  const std::string line901(901, 'b');
  const std::string line20(20, 'c');
  struct Case {
    const char* name;
    std::string custom;
    std::string added;  // what follows the general glossary
  };
  // Reading stops at the first line that does not fit: after the 901-byte line, x=y is dropped
  // though it is short. The last case counts 3 + 895 + 3 = 901 bytes before trimming, so c=d is
  // left out although it is three bytes once trimmed.
  const Case cases[] = {
      {"empty", "", ""},
      {"white space only", " \n\t\r\n ", ""},
      {"one pair, trimmed", "  a=b  \n", "; a=b"},
      {"an empty line leaves an empty item", "a=b\n\nc=d", "; a=b; ; c=d"},
      {"blank line and carriage returns", "a=b\r\n   \r\nc=d", "; a=b; ; c=d"},
      {"only the first 15 lines", twenty, "; " + fifteen},
      {"first line over 900 bytes", line901 + "\nx=y", ""},
      {"second line over the budget", line890 + "\n" + line20, "; " + line890},
      {"untrimmed length counts", "a=b\n" + std::string(895, ' ') + "c=d", "; a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_glossary("general", c.custom), std::string(kGeneral) + c.added);
  }
}

TEST(Prompts, TemplatesAreFilledByteForByte) {
  EXPECT_EQ(interpreter_system_prompt("Vietnamese", "English", "x=y"),
            "You are a professional simultaneous interpreter. Translate Vietnamese into natural English. Do NOT repeat "
            "Vietnamese. Keep all numbers, units, and acronyms (FFL, SSL, GFA, NFA, BIM, MEP, HVAC, AHU, FCU, RFI, BOQ, "
            "IFC, IRR, NPV, CAPEX, OPEX) exact. Glossary: x=y. Reply with ONLY the English translation.");
  EXPECT_EQ(interpreter_user_prompt("Vietnamese", "Xin chào."), "Vietnamese: \"Xin chào.\"");
  // 12 bytes for the label and its space, 2 for the quotes and 10 for the text, where à takes two.
  EXPECT_EQ(interpreter_user_prompt("Vietnamese", "Xin chào.").size(), 24u);
  // Quotes and the line break inside the text go in as they are, neither escaped nor trimmed.
  EXPECT_EQ(interpreter_user_prompt("English", "say \"hi\"\n"), "English: \"say \"hi\"\n\"");
  EXPECT_EQ(echo_retry_prompt("English", "Vietnamese"), "Translate to English ONLY (never output Vietnamese).");
  // The tokens arrive as one joined string, so the comma inside 12,5 and the one after it are
  // passed on alike.
  EXPECT_EQ(fact_retry_prompt("Vietnamese", "English", "12,5, CAPEX"),
            "Translate Vietnamese to English. You MUST include these exact tokens unchanged: 12,5, CAPEX. Output ONLY "
            "English.");
}

TEST(ReplyMaxTokens, FourPerWordPlus28Within48And160) {
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
  };
  // Five words give 4 * 5 + 28 = 48, the lower bound; 33 give 160, the upper; 34 would give 164
  // and are held at 160. The last text has six words parted by an ideographic space, a no-break
  // space, a tab, a line feed and a carriage return, hence 52. The keys own their strings because
  // words() returns temporaries.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 48},          {"   ", 48},         {words(5), 48},    {words(6), 52},  {words(33), 160},
      {words(34), 160},  {words(1000), 160}, {"a\u3000b\u00A0c\td\ne\rf", 52},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reply_max_tokens(text), want);
  }
}

TEST(ContentWordCount, AcronymsAndPlainNumbersDoNotCount) {
  // Letters and digits outside ASCII still count: ĐB is one word beside the plain number 2024, and
  // the Arabic-Indic digits and the Roman numeral sign make two. Marks alone count nothing.
  // translate_text skips its echo retry below four such words.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"CAPEX OPEX IRR NPV", 0}, {"Xin chào các bạn", 4}, {"12,5 m2 QA/QC", 1}, {"ĐB 2024", 1},
      {"١٢ Ⅻ", 2},               {"", 0},                 {"- ... !!", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(content_word_count(text), want);
  }
}

}  // namespace
}  // namespace corvana::nmt
