// The few fixed text patterns of the terminology rules, as small matchers.
//
// Every search follows the usual scan: leftmost match first, greedy, and the next search starts
// where the previous match ended, so matches never overlap. Offsets are byte offsets into the
// UTF-8 text; a `from` offset must lie on a code-point boundary. A search may look at the text
// before `from` (word boundaries do), as a regular-expression search from an offset would.
//
// The matchers are immutable once built and hold no per-search state: one instance may be used by
// any number of threads at once.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvana::knowledge {

// One match: the bytes [begin, end) of the searched text.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// Calls f(std::string_view) for every match of `pattern` in `text`, left to right.
template <class Pattern, class F>
void for_each_match(const Pattern& pattern, std::string_view text, F&& f) {
  std::size_t at = 0;
  while (auto m = pattern.find(text, at)) {
    f(text.substr(m->begin, m->end - m->begin));
    at = m->end;
  }
}

// Every match of `pattern` in `text`, left to right, as views into `text`.
template <class Pattern>
[[nodiscard]] std::vector<std::string_view> find_all(const Pattern& pattern, std::string_view text) {
  std::vector<std::string_view> out;
  for_each_match(pattern, text, [&](std::string_view m) { out.push_back(m); });
  return out;
}

// A number: a run of decimal digits (any code point of general category Nd), then any number of
// groups, each one "." or "," followed by another run of digits. No sign, exponent, space or
// leading separator. (As a regular expression: \d+(?:[.,]\d+)*)
class NumberPattern {
 public:
  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from = 0) const noexcept;
};

// An acronym: two to eight ASCII capitals A-Z, optionally followed by "/" and two to eight more.
// A longer run of capitals is cut into consecutive matches of at most eight (a last piece of one
// letter is no match). No word boundaries. (As a regular expression: [A-Z]{2,8}(?:/[A-Z]{2,8})?)
class AcronymPattern {
 public:
  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from = 0) const noexcept;
};

// A literal text matched case-insensitively: code point by code point under Unicode simple case
// folding (so "é" matches "É", "k" matches the Kelvin sign, but "ss" never matches "ß"). Nothing
// is normalised: a letter written with combining marks does not match its precomposed form.
// With Bounds::word a match must also start and end on a word boundary, where a word character
// is one for which is_word_char holds and the text's ends count as non-word.
// (As a regular expression: (?i)literal, or (?i)\bliteral\b, with the literal escaped.)
class LiteralPattern {
 public:
  enum class Bounds { none, word };

  // nullopt for an empty literal (it would match between every two characters) or for a literal
  // that is not well-formed UTF-8.
  [[nodiscard]] static std::optional<LiteralPattern> compile(std::string_view literal, Bounds bounds);

  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from = 0) const;

  // The text with every match that starts at or after `from` replaced by `replacement`, taken
  // literally.
  [[nodiscard]] std::string replace_all(std::string_view text, std::string_view replacement,
                                        std::size_t from = 0) const;

  // For scanning one text with several patterns at once. A match can only start at a byte for
  // which can_start_with holds; match_at gives the end of the match that starts exactly at `at`
  // (a code-point boundary; at or past the end there is none), word boundaries included, or
  // nullopt.
  [[nodiscard]] bool can_start_with(unsigned char byte) const noexcept { return first_bytes_[byte]; }
  [[nodiscard]] std::optional<std::size_t> match_at(std::string_view text, std::size_t at) const;

 private:
  LiteralPattern() = default;

  std::u32string folded_;  // the literal's code points, case-folded; never empty
  Bounds bounds_ = Bounds::none;
  // The UTF-8 forms of every code point that folds like the literal's first one, and their first
  // bytes: a search only decodes where one of those bytes stands.
  struct Form {
    char bytes[4];
    std::size_t size;
  };
  std::vector<Form> first_forms_;
  std::bitset<256> first_bytes_;
};

}  // namespace corvana::knowledge
