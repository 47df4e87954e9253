/*
 * Answers property tests and case mappings by reading one table record per code point, with ASCII
 * mostly settled by plain comparisons first. A record carries property flags and its mappings,
 * stored as differences or as indexes into a table of longer mappings. The whole-text mappings
 * decode forward and append the result code point by code point; lower-casing also looks both ways
 * in the source text to pick the form of a sigma. The tables are constant, so no call depends on
 * an earlier one.
 */
#include "knowledge/unicode.h"

#include <algorithm>
#include <array>

#include "knowledge/unicode_tables.h"

namespace corvana::knowledge {
namespace {

namespace ut = unicode_tables;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

using detail::is_ascii_letter;

// Past U+10FFFF nothing is assigned: such values read record 0, which has no property and maps
// to itself.
const ut::Record& record(char32_t cp) noexcept {
  if (cp > ut::kMaxCodePoint) return ut::kRecords[0];
  // For U+0416 the block is 4 and the low part 0x16. The run's start has its low eight bits clear,
  // so the OR adds the two.
  const std::size_t run = std::size_t{ut::kBlockNumber[cp >> ut::kBlockShift]} << ut::kBlockShift;
  return ut::kRecords[ut::kRecordIndex[run | (cp & ut::kBlockMask)]];
}

// `flag` may combine several bits; one of them being set is enough, which is how the alphanumeric
// test asks for a letter or a number in one lookup.
bool has(char32_t cp, std::uint8_t flag) noexcept { return (record(cp).flags & flag) != 0; }

// Signed, because a mapping can go down as well as up: é (U+00E9) minus 0x20 gives É (U+00C9). A
// difference of 0 gives the code point itself.
char32_t shifted(char32_t cp, std::int32_t delta) noexcept {
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + delta);
}

// `value` is an index when `special` is set and a difference otherwise, so the flag must come from
// the same record and the same direction (lower or upper) as the value.
void append_mapping(std::string& out, char32_t cp, std::int32_t value, bool special) {
  if (!special) {
    append_utf8(out, shifted(cp, value));
    return;
  }
  const ut::SpecialMapping& m = ut::kSpecialMappings[value];
  for (std::size_t k = 0; k < m.size; ++k) append_utf8(out, m.cps[k]);
}

bool is_ascii(std::string_view text) noexcept {
  for (unsigned char b : text)
    if (b >= 0x80) return false;
  return true;
}

// Whether a cased letter lies next to `at` in one direction, with only case-ignorable characters
// between. A character that is both cased and case-ignorable (a modifier letter, U+0345) is
// skipped like the others, as ICU does. Ill-formed bytes read as U+FFFD, which is neither, and so
// end the search as the text's end does.
bool cased_letter_before(std::string_view text, std::size_t at) noexcept {
  while (at > 0) {
    const Decoded d = decode_before(text, at);
    const std::uint8_t f = record(d.cp).flags;
    // The first character that is not case-ignorable decides, cased or not; the search never goes
    // beyond it.
    if (!(f & ut::kCaseIgnorable)) return (f & ut::kCased) != 0;
    at -= d.size;
  }
  return false;
}

bool cased_letter_after(std::string_view text, std::size_t at) noexcept {
  while (at < text.size()) {
    const Decoded d = decode_at(text, at);
    const std::uint8_t f = record(d.cp).flags;
    if (!(f & ut::kCaseIgnorable)) return (f & ut::kCased) != 0;
    at += d.size;
  }
  return false;
}

// A capital sigma at the end of a word becomes the final form: after a cased letter and not
// before one, looking past case-ignorable characters both ways.
bool is_final_sigma(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  // In "ΟΔΟΣ" the sigma follows Ο and nothing comes after it, so it is final; a Σ standing alone
  // has no cased letter before it and is not.
  return cased_letter_before(text, begin) && !cased_letter_after(text, end);
}

}  // namespace

Decoded decode_before(std::string_view text, std::size_t at) noexcept {
  if (at == 0 || at > text.size()) return {kReplacement, 0};
  std::size_t start = at - 1;
  // Steps back over continuation bytes to a possible lead byte, at most four bytes before `at`,
  // the longest UTF-8 form.
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const Decoded d = decode_at(text, start);
  // The forward decode must end exactly at `at`. For "é" (C3 A9) it starts at 0 and takes 2 bytes,
  // which fits; for "a" followed by a stray 80 it takes only the "a", so the stray byte is
  // reported alone as U+FFFD.
  if (start + d.size == at) return d;
  return {kReplacement, 1};
}

bool detail::is_alphabetic_slow(char32_t cp) noexcept { return has(cp, ut::kAlphabetic); }

bool is_uppercase(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return has(cp, ut::kUppercase);
}

bool detail::is_white_space_slow(char32_t cp) noexcept { return has(cp, ut::kWhiteSpace); }

bool is_decimal_digit(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return has(cp, ut::kDecimalDigit);
}

bool is_numeric(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return has(cp, ut::kNumeric);
}

bool detail::is_alphanumeric_slow(char32_t cp) noexcept { return has(cp, ut::kAlphabetic | ut::kNumeric); }

bool is_word_char(char32_t cp) noexcept {
  if (cp < 0x80) return is_ascii_letter(cp) || (cp >= '0' && cp <= '9') || cp == '_';
  return has(cp, ut::kWordChar);
}

char32_t detail::simple_fold_slow(char32_t cp) noexcept { return shifted(cp, record(cp).fold); }

std::vector<char32_t> simple_fold_orbit(char32_t cp) {
  const char32_t folded = simple_fold(cp);
  const ut::FoldPair* pairs = ut::kFoldPairs;
  // The comparison ignores `cp`, so the range spans all pairs with this folded form; it relies on
  // the table being sorted by that field.
  const auto [first, last] = std::equal_range(
      pairs, pairs + ut::kFoldPairCount, ut::FoldPair{folded, 0},
      [](const ut::FoldPair& a, const ut::FoldPair& b) { return a.folded < b.folded; });
  // The pairs list only code points that fold to another one, so the folded form itself is added
  // here.
  std::vector<char32_t> orbit{folded};
  for (const ut::FoldPair* p = first; p != last; ++p) orbit.push_back(p->cp);
  // The folded form need not be the lowest: for k the list starts as U+006B, U+004B, U+212A and
  // must end up as U+004B, U+006B, U+212A.
  std::sort(orbit.begin(), orbit.end());
  return orbit;
}

std::vector<char32_t> changed_by_upper() {
  // Most blocks hold no code point with an upper-case mapping; look at each distinct block once.
  std::array<signed char, 256> block_changes{};  // 0 not looked at yet, 1 yes, -1 no
  std::vector<char32_t> out;
  for (std::size_t b = 0; b < ut::kBlockCount; ++b) {
    const std::uint8_t n = ut::kBlockNumber[b];
    const std::uint16_t* index = ut::kRecordIndex + (std::size_t{n} << ut::kBlockShift);
    if (block_changes[n] == 0) {
      const bool any = std::any_of(index, index + ut::kBlockMask + 1, [](std::uint16_t r) {
        const ut::Record& rec = ut::kRecords[r];
        // Both tests are needed: with the special bit set, `upper` is an index, and index 0 is a
        // real mapping.
        return (rec.special & ut::kUpperIsSpecial) || rec.upper != 0;
      });
      block_changes[n] = any ? 1 : -1;
    }
    if (block_changes[n] < 0) continue;
    // Blocks that share a run are still walked one by one, as their code points differ; going up
    // through blocks and low parts keeps the result ascending.
    for (char32_t low = 0; low <= ut::kBlockMask; ++low) {
      const ut::Record& rec = ut::kRecords[index[low]];
      if ((rec.special & ut::kUpperIsSpecial) || rec.upper != 0)
        out.push_back(static_cast<char32_t>(b << ut::kBlockShift) | low);
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
  }
  std::string out;
  // Only a first guess at the size, as a mapping may take more bytes than its source; the string
  // still grows if needed.
  out.reserve(text.size() + text.size() / 8 + 4);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp < 0x80) {
      out.push_back(static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp + 0x20 : d.cp));
    } else if (d.cp == kReplacement) {
      // A genuine U+FFFD in the text takes this branch too and comes out the same.
      out.append(text.substr(i, d.size));  // ill-formed bytes pass unchanged
    } else if (d.cp == kCapitalSigma) {
      // The neighbours are read from the source text, not from the output built so far.
      append_utf8(out, is_final_sigma(text, i, i + d.size) ? kFinalSigma : kSmallSigma);
    } else {
      append_lower(out, d.cp);
    }
    i += d.size;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return out;
  }
  // Upper-casing in the root locale has no context rule: each code point maps on its own.
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 4);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.cp < 0x80)
      out.push_back(static_cast<char>(d.cp >= 'a' && d.cp <= 'z' ? d.cp - 0x20 : d.cp));
    else if (d.cp == kReplacement)
      out.append(text.substr(i, d.size));
    else
      append_upper(out, d.cp);
    i += d.size;
  }
  return out;
}

void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp));
    return;
  }
  const ut::Record& r = record(cp);
  append_mapping(out, cp, r.lower, (r.special & ut::kLowerIsSpecial) != 0);
}

void append_upper(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp));
    return;
  }
  const ut::Record& r = record(cp);
  // ß has the special bit set, so its `upper` picks the entry holding S and S.
  append_mapping(out, cp, r.upper, (r.special & ut::kUpperIsSpecial) != 0);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  // Stopping at `begin` matters for a text of white space alone: the first loop has then reached
  // the end, and the result is an empty view.
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!is_white_space(d.cp)) break;
    end -= d.size;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvana::knowledge
