/*
 * Checks how a raw model reply becomes plain translation text. clean_reply goes line by line:
 * labels are cut, preambles, blank lines and echoes of the source are dropped, and the kept lines
 * are joined with a space; if nothing is kept, it falls back to the whole reply. Outer quotes are
 * stripped before acronyms from the source are put back behind their spelled-out terms. The label
 * and line steps are also tested alone, as is the table of terms.
 */
#include "nmt/reply_cleanup.h"

#include <gtest/gtest.h>

namespace corvana::nmt {
namespace {

// One row for both clean_reply tests. The reference is the source text, not a model translation:
// it serves to spot echoes and to tell which acronyms are due.
struct CleanCase {
  const char* name;
  std::string reply;
  std::string reference;
  std::string want;
};

// Quotes are peeled in layers and at each end separately: "'Hello'" loses both layers, and "the
// owners'" loses its last apostrophe with no partner in front.
TEST(CleanReply, LinesLabelsPreamblesEchoesAndQuotes) {
  // An echo is recognised without regard to letter case, commas or exclamation marks, so "xin
  // chào, các bạn!" equals "Xin chào các bạn". When no line is kept the reply is not lost: the
  // fallback returns it with its leading label cut and its line breaks in place. An echo-only
  // reply thus stays visible as an echo, which translate_text needs in order to ask again.
  const CleanCase cases[] = {
      {"preamble in any case, then the translation", "SURE, HERE is your text:\nHello there", "Xin chào", "Hello there"},
      {"here is the translation preamble", "Here is the translation of the sentence: Hi\nGood morning", "x",
       "Good morning"},
      {"label in capitals keeps the rest's case", "TRANSLATION (ENGLISH): Good Morning", "x", "Good Morning"},
      {"each label", "Vietnamese: Xin chào\nEnglish: Hello\nbản dịch: Chào", "x", "Xin chào Hello Chào"},
      {"bare labels are dropped", "translation:\nBản dịch:\nTranslation (Korean):\nenglish:\nHello", "x", "Hello"},
      {"blank lines and surrounding white space", "\n  \t\nHello\u3000\n\n", "x", "Hello"},
      {"two kept lines joined with one space", "Line one\r\nLine two\n", "x", "Line one Line two"},
      {"a line echoing the source is dropped", "xin chào, các bạn!\nHello everyone", "Xin chào các bạn", "Hello everyone"},
      {"an echo-only reply comes back as the echo", "Xin chào các bạn", "Xin chào các bạn", "Xin chào các bạn"},
      {"a preamble-only reply comes back as it is", "Here is the translation:", "x", "Here is the translation:"},
      {"nothing kept: the whole reply, label stripped, lines kept", "Translation: xin chào\nXIN CHÀO", "Xin chào",
       "xin chào\nXIN CHÀO"},
      {"empty content", "", "x", ""},
      {"curly double quotes", "\u201CHello\u201D", "x", "Hello"},
      {"nested quotes", "\"'Hello'\"", "x", "Hello"},
      {"backticks", "`Hello`", "x", "Hello"},
      {"a trailing apostrophe goes", "the owners'", "x", "the owners"},
      {"single curly quotes stay", "\u2018Hello\u2019", "x", "\u2018Hello\u2019"},
      {"quotes then white space", "\" Hello \"", "x", "Hello"},
      {"a bare carriage return is part of the line", "Hello\rWorld", "x", "Hello\rWorld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_reply(c.reply, c.reference), c.want);
  }
}

// The acronym is added when the source has it and the reply does not, both checked without regard
// to case. A reply that already says (capex) is therefore left alone instead of gaining a second
// one.
TEST(CleanReply, SpelledOutTermsGainTheSourceAcronym) {
  // The insertion goes right behind the matched phrase, even inside a longer word: capital
  // expenditures becomes capital expenditure (CAPEX)s. Letters written as a base plus combining
  // marks differ in bytes from the composed ones, so such a reply passes unchanged.
  const CleanCase cases[] = {
      {"first occurrence only", "The capital expenditure rose; capital expenditure again", "CAPEX tăng",
       "The capital expenditure (CAPEX) rose; capital expenditure again"},
      {"source acronym in any case", "capital expenditure rose", "capex tăng", "capital expenditure (CAPEX) rose"},
      {"match keeps the reply's letter case", "Capital Expenditure rose", "CAPEX", "Capital Expenditure (CAPEX) rose"},
      {"reply already holds it, in any case", "capital expenditure (capex) rose", "CAPEX", "capital expenditure (capex) rose"},
      {"not bound to word edges", "capital expenditures", "CAPEX", "capital expenditure (CAPEX)s"},
      {"longer phrase tried first (IRR)", "tỷ suất hoàn vốn nội bộ cao", "IRR",
       "tỷ suất hoàn vốn nội bộ (IRR) cao"},
      {"longer phrase tried first (SSL)", "cao độ sàn kết cấu", "SSL", "cao độ sàn kết cấu (SSL)"},
      {"shorter phrase when the longer is absent", "hoàn vốn nội bộ", "IRR", "hoàn vốn nội bộ (IRR)"},
      {"decomposed letters do not match", "to\u0302\u0309ng mu\u031B\u0301c \u0111a\u0302\u0300u tu\u031B", "CAPEX",
       "to\u0302\u0309ng mu\u031B\u0301c \u0111a\u0302\u0300u tu\u031B"},
      {"several rows", "capital expenditure and operating expense", "CAPEX và OPEX",
       "capital expenditure (CAPEX) and operating expense (OPEX)"},
      {"acronym not in the source", "capital expenditure", "OPEX", "capital expenditure"},
      {"PCCC", "hệ thống phòng cháy chữa cháy", "PCCC", "hệ thống phòng cháy chữa cháy (PCCC)"},
      {"after the quotes are stripped", "\"net present value\"", "NPV", "net present value (NPV)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_reply(c.reply, c.reference), c.want);
  }
}

TEST(StripAnswerPrefix, RemovesOneLabelAndTrims) {
  // Case is ignored beyond ASCII too, as BẢN DỊCH shows, and a colon alone makes no label: "Hello:
  // world" stays. The Kelvin sign is three bytes and its lower-case k one, so a cut position
  // measured in a lower-cased copy would fall two bytes early.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Translation (Spanish): Hola ", "Hola"},
      {"  english:Hello", "english:Hello"},  // the label must stand at the very start
      {"ENGLISH:  Hello", "Hello"},
      {"bản dịch: Xin chào", "Xin chào"},
      {"BẢN DỊCH: Xin chào", "Xin chào"},
      {"Hello: world", "Hello: world"},
      // The Kelvin sign lower-cases to a one-byte k: the cut still falls after the colon.
      {"Translation (\u212Aorean): \uC548\uB155", "\uC548\uB155"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(strip_answer_prefix(text), want);
  }
}

TEST(PickReplyLine, DropsWhatIsNoTranslation) {
  // nullopt means the line gives nothing to keep, which includes a label with no text behind it.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"   ", std::nullopt},
      {"Sure, here it is", std::nullopt},
      {"bản dịch:", std::nullopt},
      {"Translation:", std::nullopt},
      {"Vietnamese:", std::nullopt},
      {"xin chào!", std::nullopt},  // equals the reference "Xin chào"
      {" Hello ", "Hello"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    // The reference is given already reduced, in lower case and without its space, whereas
    // clean_reply takes the source as it is. "xin chào!" reduces to the same "xinchào" and so
    // counts as an echo.
    EXPECT_EQ(pick_reply_line(line, "xinchào"), want);
  }
}

TEST(TermGroups, FourteenRowsOf42Phrases) {
  // Empty entries are not phrases, so blank slots in a row stay out of the total.
  std::size_t phrases = 0;
  for (const auto& g : kTermGroups)
    for (auto p : g.phrases) phrases += p.empty() ? 0 : 1;
  EXPECT_EQ(phrases, 42u);
  // A row put before the first or after the last fails here, besides changing the phrase total.
  EXPECT_EQ(kTermGroups.front().acronym, "CAPEX");
  EXPECT_EQ(kTermGroups.back().acronym, "PCCC");
}

}  // namespace
}  // namespace corvana::nmt
