// The number and acronym fact check: does a translation still hold every number and every known
// trade acronym of its source text?
//
// Everything here is pure: no state is kept between calls and any thread may call at any time.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/pattern.h"

namespace corvana::json {
class Writer;
}

namespace corvana::knowledge {

// Numbers as written in running text: "2024", "1,000", "12,5", "192.168.1.1", "１２".
inline constexpr NumberPattern NUMBER_RE{};
// Acronyms in capitals: "HVAC", "QA/QC"; longer capital runs are cut into pieces of eight.
inline constexpr AcronymPattern ACRONYM_RE{};

// The trade acronyms whose presence is checked. A text is one of them when it equals an entry
// byte for byte.
inline constexpr std::array<std::string_view, 28> KNOWN_ACRONYMS = {
    "FFL", "SSL",  "GFA", "NFA", "BIM", "MEP", "HVAC",  "AHU",  "FCU",    "ELV",
    "RFI", "BOQ",  "IFC", "IRR", "NPV", "CAPEX", "OPEX", "EBITDA", "QA/QC", "TV",
    "USD", "VND", "PCCC", "CAD", "AI",  "LED",   "CCTV", "BMS"};

// The outcome of check_facts. JSON form: {"passed":..,"missing_numbers":[..],"missing_acronyms":[..]}
// with the keys in this order.
struct FactCheck {
  bool passed = true;                         // both lists are empty
  std::vector<std::string> missing_numbers;   // source number tokens as written, source order, repeats kept
  std::vector<std::string> missing_acronyms;  // known source acronyms as written, source order, repeats kept
  friend bool operator==(const FactCheck&, const FactCheck&) = default;
};

// The canonical form of one NUMBER_RE match, so that "1,000", "1.000" and "1000" compare equal:
//  - when the token has separators, its first part at most three bytes and every later part
//    exactly three, the separators are thousands separators and are dropped ("1.234.567",
//    "0.001" -> "1");
//  - otherwise every "," becomes "." ("12,5" -> "12.5").
// That candidate is read as a decimal number (ASCII digits and at most one "."; too large gives
// infinity). A whole value (less than 1e-9 above its truncation) gives its integer digits,
// saturating at 9223372036854775807; any other value its shortest round-trip decimal form without
// exponent ("2.5"), infinity "inf". A candidate that does not read as a number (other scripts'
// digits, two or more dots) is returned as it is.
[[nodiscard]] std::string normalize_number(std::string_view token);

// Checks `translation` against `source`. A source number is present when the canonical form of
// some translation number equals its own; a known source acronym (as written, in capitals) is
// present when it is a whole ACRONYM_RE match of the translation upper-cased.
[[nodiscard]] FactCheck check_facts(std::string_view source, std::string_view translation);

// Writes the JSON object {"passed":...,"missing_numbers":[...],"missing_acronyms":[...]}, keys in
// this order, as the next value of `out`.
void write_json(json::Writer& out, const FactCheck& check);
// The compact JSON text of write_json.
[[nodiscard]] std::string to_json(const FactCheck& check);

}  // namespace corvana::knowledge
