#include "knowledge/acronyms.h"

#include <algorithm>
#include <bitset>
#include <cstdint>

#include "knowledge/unicode.h"

namespace corvana::knowledge {
namespace {

// Lower-cases a text written (almost) all in capitals and gives it a capital first character.
// Returns the text unchanged otherwise.
std::string sentence_case_if_shouted(std::string_view text) {
  std::uint64_t letters = 0;
  std::uint64_t upper = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (is_alphabetic(d.cp)) {
      ++letters;
      if (is_uppercase(d.cp)) ++upper;
    }
    i += d.size;
  }
  // Integer division on purpose: 17 of 20 (85) qualifies, 11 of 13 (84.6) does not.
  if (letters == 0 || upper * 100 / letters <= 84) return std::string(text);
  const std::string lower = to_lower(text);
  const Decoded first = decode_at(lower, 0);
  std::string out;
  out.reserve(lower.size() + 4);
  if (first.cp == 0xFFFD)
    out.append(lower, 0, first.size);
  else
    append_upper(out, first.cp);
  out.append(lower, first.size);
  return out;
}

bool is_core_char(char32_t cp) noexcept { return cp == '/' || is_alphanumeric(cp); }

// The token without its leading and trailing characters that are neither alphanumeric nor "/".
std::string_view token_core(std::string_view token, std::size_t& core_begin) noexcept {
  std::size_t begin = 0;
  while (begin < token.size()) {
    const Decoded d = decode_at(token, begin);
    if (is_core_char(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = token.size();
  while (end > begin) {
    const Decoded d = decode_before(token, end);
    if (is_core_char(d.cp)) break;
    end -= d.size;
  }
  core_begin = begin;
  return token.substr(begin, end - begin);
}

bool is_asr_acronym(std::string_view text) noexcept {
  if (text.size() < 3 || text.size() > 6) return false;
  for (std::string_view known : ASR_ACRONYMS)
    if (known.size() == text.size() && known == text) return true;
  return false;
}

// The code points above ASCII whose full upper-case mapping is ASCII only (ß, ı, ſ, the ﬀ-ﬆ
// ligatures, ...), sorted. Only those can be part of a core that upper-cases to an acronym. A code
// point that upper-cases to itself is no candidate, so the search runs over the ones that change.
// Runs once; kept out of line so that it does not weigh on the per-token code around it.
[[gnu::cold, gnu::noinline]] std::vector<char32_t> build_uppercasing_to_ascii() {
  std::vector<char32_t> out;
  for (const char32_t c : changed_by_upper()) {
    if (c < 0x80) continue;
    std::string upper;
    append_upper(upper, c);
    if (std::all_of(upper.begin(), upper.end(), [](char b) { return (b & 0x80) == 0; }))
      out.push_back(c);
  }
  return out;
}

// Built once, then shared read-only.
const std::vector<char32_t>& uppercasing_to_ascii() {
  static const std::vector<char32_t> table = build_uppercasing_to_ascii();
  return table;
}

// True when the core could upper-case to an ASR_ACRONYMS entry; false only when it surely cannot.
bool may_be_acronym(std::string_view core) {
  if (core.empty()) return false;
  // Every code point maps to at least one byte, so a core of more than six code points can never
  // give a 3-to-6-byte acronym.
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < core.size();) {
    const Decoded d = decode_at(core, i);
    if (++code_points > 6) return false;
    if (d.cp >= 0x80) {
      const auto& table = uppercasing_to_ascii();
      if (!std::binary_search(table.begin(), table.end(), d.cp)) return false;
    } else if (d.cp != '/' && !detail::is_ascii_letter(d.cp)) {
      return false;
    }
    i += d.size;
  }
  return true;
}

// The upper-case form of the core when that form is one of ASR_ACRONYMS.
std::optional<std::string> restored_acronym(std::string_view core) {
  if (!may_be_acronym(core)) return std::nullopt;
  std::string upper = to_upper(core);
  if (!is_asr_acronym(upper)) return std::nullopt;
  return upper;
}

void append_token(std::string& out, std::string_view token) {
  std::size_t core_begin = 0;
  const std::string_view core = token_core(token, core_begin);
  const std::optional<std::string> acronym = restored_acronym(core);
  if (!acronym) {
    out.append(token);
    return;
  }
  // The core's own place: what was trimmed off in front of it cannot begin it.
  out.append(token.substr(0, core_begin));
  out.append(*acronym);
  out.append(token.substr(core_begin + core.size()));
}

// For each index i, the bytes at which one of the patterns i, i+1, ... can start. Built once,
// beside the pattern list, then shared read-only.
const std::vector<std::bitset<256>>& pattern_start_bytes() {
  static const std::vector<std::bitset<256>> table = [] {
    const auto& patterns = spoken_acronym_regexes();
    std::vector<std::bitset<256>> out(patterns.size() + 1);
    for (std::size_t i = patterns.size(); i-- > 0;) {
      out[i] = out[i + 1];
      for (unsigned b = 0; b < 256; ++b)
        if (patterns[i].pattern.can_start_with(static_cast<unsigned char>(b))) out[i].set(b);
    }
    return out;
  }();
  return table;
}

struct FirstHit {
  std::size_t pattern;  // patterns.size() when none matches
  std::size_t at;       // where its leftmost match starts
};

// The lowest index in [from, patterns.size()) of a pattern that matches somewhere in `text`, and
// where its first match starts; one pass over the text.
FirstHit first_matching_pattern(const std::vector<SpokenAcronymPattern>& patterns, std::size_t from,
                                std::string_view text) {
  const std::bitset<256>& starts = pattern_start_bytes()[from];
  FirstHit best{patterns.size(), 0};
  for (std::size_t at = 0; at < text.size() && best.pattern > from; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!starts[byte]) continue;
    for (std::size_t i = from; i < best.pattern; ++i) {
      if (patterns[i].pattern.can_start_with(byte) && patterns[i].pattern.match_at(text, at)) {
        best = {i, at};
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::optional<SpokenAcronymPattern> compile_spoken_acronym(std::string_view spelling,
                                                           std::string_view acronym) {
  auto pattern = LiteralPattern::compile(spelling, LiteralPattern::Bounds::word);
  if (!pattern) return std::nullopt;
  return SpokenAcronymPattern{std::move(*pattern), std::string(acronym)};
}

std::vector<SpokenAcronymPattern> build_spoken_acronym_regexes() {
  std::vector<SpokenAcronymPattern> out;
  out.reserve(SPOKEN_ACRONYMS.size());
  for (const SpokenAcronym& row : SPOKEN_ACRONYMS)
    if (auto p = compile_spoken_acronym(row.spelling, row.acronym)) out.push_back(std::move(*p));
  return out;
}

const std::vector<SpokenAcronymPattern>& spoken_acronym_regexes() {
  static const std::vector<SpokenAcronymPattern> patterns = build_spoken_acronym_regexes();
  return patterns;
}

std::string normalize_acronyms(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  std::string current = sentence_case_if_shouted(trimmed);

  // The patterns apply in table order, each to the output of the one before; one that matches
  // nowhere changes nothing. So rather than scanning once per pattern, one scan finds the first
  // pattern (from `next` on) that matches anywhere, that one replaces, and the scan resumes with
  // the patterns after it on the new text.
  const auto& patterns = spoken_acronym_regexes();
  for (std::size_t next = 0; next < patterns.size();) {
    const FirstHit hit = first_matching_pattern(patterns, next, current);
    if (hit.pattern == patterns.size()) break;
    const SpokenAcronymPattern& p = patterns[hit.pattern];
    current = p.pattern.replace_all(current, p.acronym, hit.at);
    next = hit.pattern + 1;
  }

  std::string out;
  out.reserve(current.size());
  const std::string_view s = current;
  std::size_t at = 0;
  while (at < s.size()) {
    // Skip a run of white space, then take the token up to the next one.
    Decoded d = decode_at(s, at);
    if (is_white_space(d.cp)) {
      at += d.size;
      continue;
    }
    const std::size_t begin = at;
    while (at < s.size() && !is_white_space((d = decode_at(s, at)).cp)) at += d.size;
    if (!out.empty()) out.push_back(' ');
    append_token(out, s.substr(begin, at - begin));
  }
  return out;
}

}  // namespace corvana::knowledge
