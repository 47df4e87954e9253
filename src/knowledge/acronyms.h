// Terminology clean-up of recognised speech: shouted text to sentence case, Vietnamese spoken
// spellings of trade acronyms to the acronyms, known acronyms back to capitals, white space
// collapsed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/pattern.h"

namespace corvana::knowledge {

// A Vietnamese spoken spelling of an acronym: precomposed UTF-8, lower case, one space between
// syllables.
struct SpokenAcronym {
  std::string_view spelling;
  std::string_view acronym;
};

// Applied in this order, each to the output of the one before.
inline constexpr std::array<SpokenAcronym, 12> SPOKEN_ACRONYMS = {{
    {"ép ép eo", "FFL"},
    {"ép ép lờ", "FFL"},
    {"ét ét eo", "SSL"},
    {"ét ét lờ", "SSL"},
    {"mờ e pê", "MEP"},
    {"em i pi", "MEP"},
    {"hát vê a xê", "HVAC"},
    {"bê ô quy", "BOQ"},
    {"rờ ép i", "RFI"},
    {"a hát u", "AHU"},
    {"ép xê u", "FCU"},
    {"xê a pê e ích", "CAPEX"},
}};

// The acronyms restored to capitals wherever one stands as a word (compared byte for byte after
// upper-casing). Unlike KNOWN_ACRONYMS it has no "TV" and no "AI": "ai" is also an everyday
// Vietnamese word ("who"), so these two are never raised to capitals.
inline constexpr std::array<std::string_view, 26> ASR_ACRONYMS = {
    "FFL", "SSL", "GFA",  "NFA", "BIM",   "MEP",  "HVAC",   "AHU",   "FCU", "ELV", "RFI", "BOQ", "IFC",
    "IRR", "NPV", "CAPEX", "OPEX", "EBITDA", "QA/QC", "USD", "VND", "PCCC", "CAD", "LED", "CCTV", "BMS"};

// A spoken spelling matched as whole words, case-insensitively, and the acronym that replaces it.
struct SpokenAcronymPattern {
  LiteralPattern pattern;
  std::string acronym;
};

// The spelling as a whole-word, case-insensitive literal pattern, paired with its acronym; nullopt
// when the spelling cannot be a pattern (empty, or not well-formed UTF-8).
[[nodiscard]] std::optional<SpokenAcronymPattern> compile_spoken_acronym(std::string_view spelling,
                                                                         std::string_view acronym);

// The SPOKEN_ACRONYMS rows that compile, in table order.
[[nodiscard]] std::vector<SpokenAcronymPattern> build_spoken_acronym_regexes();

// The process-wide list of build_spoken_acronym_regexes(), built on first use (safe under
// concurrent first use) and read-only afterwards; it lives until the process ends.
[[nodiscard]] const std::vector<SpokenAcronymPattern>& spoken_acronym_regexes();

// Cleans recognised text for display, in this order:
//  1. trims White_Space; nothing left gives "";
//  2. when at least 85 per cent of the letters are capitals (upper * 100 / letters, integer
//     division, above 84), lower-cases the text (full mapping, final sigma) and upper-cases its
//     first character, whatever that character is;
//  3. replaces each spoken spelling (SPOKEN_ACRONYMS order, whole words, any case) by its acronym;
//  4. in every White_Space-separated token, upper-cases the core (the token less its leading and
//     trailing characters that are neither alphanumeric nor "/") when the result is in
//     ASR_ACRONYMS;
//  5. joins the tokens with single spaces.
// Never fails; any thread may call it at any time.
[[nodiscard]] std::string normalize_acronyms(std::string_view text);

}  // namespace corvana::knowledge
