#include "knowledge/fact_check.h"

#include "runtime/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvana::knowledge {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

struct FindCase {
  std::string_view text;
  Views want;
};

TEST(NumberRe, DigitRunsJoinedByDotsAndCommas) {
  const FindCase cases[] = {
      {"", {}},
      {"no digits", {}},
      {"HVAC 2024", {"2024"}},
      {"1,000 và 1.234.567", {"1,000", "1.234.567"}},
      {"192.168.1.1", {"192.168.1.1"}},
      {"-5 +6 1e9", {"5", "6", "1", "9"}},          // no sign, no exponent
      {".5 ,7", {"5", "7"}},                         // no leading separator
      {"5. 6, 7.,8", {"5", "6", "7", "8"}},          // a separator needs a digit after it
      {"1 000", {"1", "000"}},                       // no space inside
      {"12,5%", {"12,5"}},
      {"１２３ and ٣٤٥,٦", {"１２３", "٣٤٥,٦"}},        // any Nd digit
      {"1١2", {"1١2"}},
      {"½ Ⅻ ①", {}},                                // No and Nl are no decimal digits
      {"v2.0.1-rc3", {"2.0.1", "3"}},
      {"1..2", {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_all(NUMBER_RE, c.text), c.want);
  }
}

TEST(AcronymRe, CapitalRunsOfTwoToEightWithOptionalSlashPart) {
  const FindCase cases[] = {
      {"", {}},
      {"HVAC and QA/QC", {"HVAC", "QA/QC"}},
      {"A B C", {}},
      {"AI", {"AI"}},
      {"AIs", {"AI"}},
      {"HVACR", {"HVACR"}},
      {"CAPEX/OPEX", {"CAPEX/OPEX"}},
      {"QA / QC", {"QA", "QC"}},
      {"ABCDEFGHIJ", {"ABCDEFGH", "IJ"}},              // cut at eight
      {"ABCDEFGHI", {"ABCDEFGH"}},                     // a last piece of one letter is no match
      {"ABCDEFGHIJKLMNOPQRS", {"ABCDEFGH", "IJKLMNOP", "QRS"}},
      {"ABCDEFGHIJ/KL", {"ABCDEFGH", "IJ/KL"}},
      {"AB/CDEFGHIJKL", {"AB/CDEFGHIJ", "KL"}},
      {"AB/C", {"AB"}},
      {"AB/", {"AB"}},
      {"A/BC", {"BC"}},
      {"AB/CD/EF", {"AB/CD", "EF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_all(ACRONYM_RE, c.text), c.want);
  }
  // Only the 26 ASCII capitals count: É and Đ end a run.
  EXPECT_EQ(find_all(ACRONYM_RE, "HVÉAC ĐBIM ＡＢＣ"), (Views{"HV", "AC", "BIM"}));
}

struct NumberCase {
  std::string_view token;
  std::string_view want;
};

TEST(NormalizeNumber, GroupingCommaAndParsingRules) {
  const NumberCase cases[] = {
      {"1,000", "1000"},
      {"1.000", "1000"},
      {"1.234.567", "1234567"},
      {"3.141", "3141"},
      {"0.001", "1"},
      {"1,000.000", "1000000"},
      {"1.5", "1.5"},
      {"12,5", "12.5"},
      {"2,50", "2.5"},
      {"3.0", "3"},
      {"1,234.56", "1.234.56"},
      {"1.234,56", "1.234.56"},
      {"1234,000", "1234"},
      {"192.168.1.1", "192.168.1.1"},
      {"007", "7"},
      {"1.0000000001", "1"},
      {"2.9999999999", "2.9999999999"},
      {"9007199254740993", "9007199254740992"},        // 2^53 + 1 reads as the nearest double
      {"99999999999999999999", "9223372036854775807"},  // saturates
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854774784", "9223372036854774784"},    // largest double below 2^63
      {"0", "0"},
      {"0.5", "0.5"},
      {"0,1", "0.1"},
      {"0.0000001", "0.0000001"},                        // positional, never 1e-7
      {"0.0000000001", "0"},                             // within 1e-9 of a whole number
      {"123456.7", "123456.7"},
      {"1,2,3", "1.2.3"},
      {"１２", "１２"},                                   // other digits: the candidate as it is
      {"１,２", "１２"},                                  // three bytes after the comma: grouped
      {"٣,٤", "٣.٤"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(normalize_number(c.token), c.want);
  }
}

TEST(NormalizeNumber, HugeAndTinyDigitRuns) {
  EXPECT_EQ(normalize_number(std::string(400, '7')), "inf");
  EXPECT_EQ(normalize_number(std::string(308, '9')), "9223372036854775807");  // still finite
  EXPECT_EQ(normalize_number(std::string(5000, '1')), "inf");
  std::string tiny = "0.";
  tiny.append(400, '0').push_back('1');
  EXPECT_EQ(normalize_number(tiny), "0");  // underflows to zero
  EXPECT_EQ(normalize_number(std::string(400, '0')), "0");
  std::string padded(399, '0');
  padded.push_back('5');
  EXPECT_EQ(normalize_number(padded), "5");
}

TEST(NormalizeNumber, AnyTokenIsAccepted) {
  // Not NUMBER_RE matches, but the function must still answer for any text.
  const NumberCase cases[] = {
      {"", ""}, {".", "."}, {",", "."}, {"1.", "1"}, {".5", "0.5"}, {"..", ".."},
      {",123", "123"}, {"abc", "abc"}, {"1e5", "1e5"}, {"-1", "-1"}, {"+1", "+1"},
      {"inf", "inf"}, {"nan", "nan"}, {" 1", " 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(normalize_number(c.token), c.want);
  }
}

struct CheckCase {
  std::string_view source;
  std::string_view translation;
  Strings numbers;
  Strings acronyms;
};

TEST(CheckFacts, ReportsMissingNumbersAndKnownAcronyms) {
  const CheckCase cases[] = {
      {"", "", {}, {}},
      {"", "HVAC 2024 whatever", {}, {}},
      {"HVAC 2024", "", {"2024"}, {"HVAC"}},
      {"giá 1.000 USD", "price 1,000 usd", {}, {}},
      {"12,5 %", "12.5%", {}, {}},
      {"1,234.56", "1234.56", {"1,234.56"}, {}},
      {"1,234.56", "1.234,56", {}, {}},
      {"5 và 5", "five and five", {"5", "5"}, {}},
      {"5 và 5", "5", {}, {}},
      {"IRR 5% NPV 7", "", {"5", "7"}, {"IRR", "NPV"}},
      {"１２ tầng", "12 floors", {"１２"}, {}},
      {"１２ tầng", "１２ floors", {}, {}},
      {"12 tầng", "１２ floors", {"12"}, {}},
      {"hvac", "", {}, {}},
      {"HVAC", "hvac", {}, {}},
      {"HVAC", "Hvac", {}, {}},
      {"QA/QC", "qa/qc", {}, {}},
      {"QA/QC", "QA / QC", {}, {"QA/QC"}},
      {"CAPEX/OPEX", "", {}, {}},
      {"AI", "AIs", {}, {"AI"}},
      {"AI", "AI's", {}, {}},
      {"ABC XYZ", "", {}, {}},
      {"HVACR", "", {}, {}},
      {"HVAC", "HVACR", {}, {"HVAC"}},
      {"CCTV và TV", "cctv and tv", {}, {}},
      {"TV TV", "", {}, {"TV", "TV"}},
      {"USD", "ｕｓｄ", {}, {"USD"}},             // full-width letters upper-case to full-width
      {"PCCC", "pccc", {}, {}},
      {"GFA 3.141 m2", "GFA 3141 m2", {}, {}},   // three decimals read as a thousands group
      {"2.50", "2.5", {}, {}},
      {"3.0", "3", {}, {}},
      {"192.168.1.1", "192.168.1.1", {}, {}},
      {"192.168.1.1", "192.168.1.2", {"192.168.1.1"}, {}},
      {"99999999999999999999", "99999999999999999998", {}, {}},  // both saturate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " | " + std::string(c.translation));
    const FactCheck got = check_facts(c.source, c.translation);
    EXPECT_EQ(got.missing_numbers, c.numbers);
    EXPECT_EQ(got.missing_acronyms, c.acronyms);
    EXPECT_EQ(got.passed, c.numbers.empty() && c.acronyms.empty());
  }
}

TEST(CheckFacts, UpperCasesTheTranslationWithFullMappings) {
  // ß upper-cases to SS, so "ßl" becomes the run SSL.
  EXPECT_TRUE(check_facts("SSL", "ßl").passed);
  EXPECT_TRUE(check_facts("FFL", "\uFB04").passed);  // the ﬄ ligature upper-cases to FFL
}

TEST(CheckFacts, LongTextsStayFast) {
  // Many numbers and acronyms on both sides: a pairwise comparison would take minutes.
  std::string source;
  std::string translation;
  for (int i = 0; i < 200000; ++i) {
    source += std::to_string(i) + " AI ";
    translation += std::to_string(199999 - i) + " ai ";
  }
  source += "7777777 HVAC";
  const FactCheck got = check_facts(source, translation);
  EXPECT_EQ(got.missing_numbers, Strings{"7777777"});
  EXPECT_EQ(got.missing_acronyms, Strings{"HVAC"});
}

TEST(KnownAcronyms, HoldsTheTwentyEightTradeAcronyms) {
  EXPECT_EQ(KNOWN_ACRONYMS.size(), 28u);
  // Each one is reported when missing, and only capital runs count.
  for (std::string_view a : KNOWN_ACRONYMS) {
    SCOPED_TRACE(a);
    EXPECT_EQ(check_facts(std::string(a) + ".", "").missing_acronyms, Strings{std::string(a)});
  }
  EXPECT_TRUE(check_facts("IFC2", "").missing_acronyms == Strings{"IFC"});
}

TEST(FactCheckJson, KeysInDeclaredOrder) {
  EXPECT_EQ(to_json(check_facts("", "")),
            R"({"passed":true,"missing_numbers":[],"missing_acronyms":[]})");
  EXPECT_EQ(to_json(check_facts("IRR 5% NPV 7 và 5", "")),
            R"({"passed":false,"missing_numbers":["5","7","5"],"missing_acronyms":["IRR","NPV"]})");
  EXPECT_EQ(to_json(check_facts("1.234,56 \"x\" １２", "")),
            R"({"passed":false,"missing_numbers":["1.234,56","１２"],"missing_acronyms":[]})");
  // As a member of a larger reply, with the pretty form too.
  std::string text;
  json::Writer writer(text, true);
  writer.begin_object();
  writer.key("check");
  write_json(writer, check_facts("HVAC", ""));
  writer.end_object();
  EXPECT_EQ(text,
            "{\n"
            "  \"check\": {\n"
            "    \"passed\": false,\n"
            "    \"missing_numbers\": [],\n"
            "    \"missing_acronyms\": [\n"
            "      \"HVAC\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace corvana::knowledge
