/*
 * Decides whether a recognised text is worth keeping, and tidies it if so. clean_asr_text first
 * normalises or trims the text, then runs its tests on a lower-cased copy, emptying the result on
 * the first hit. The word test and has_technical_term both split text with next_piece and strip
 * the edges with trim_edges, each with its own idea of which characters to keep.
 */
#include "asr/cleanup.h"

#include <algorithm>
#include <vector>

#include "asr/asr_result.h"
#include "knowledge/acronyms.h"
#include "knowledge/unicode.h"

namespace corvana::asr {
namespace {

using knowledge::decode_at;
using knowledge::decode_before;

// `piece` less its leading and trailing code points for which keep() is false.
template <class Keep>
std::string_view trim_edges(std::string_view piece, Keep keep) {
  // Moves by whole code points, so a multi-byte letter is never cut in half. If nothing is kept,
  // the first loop brings `b` up to `e` and the result is empty.
  size_t b = 0, e = piece.size();
  while (b < e) {
    auto d = decode_at(piece, b);
    if (keep(d.cp)) break;
    b += d.size;
  }
  while (e > b) {
    auto d = decode_before(piece, e);
    if (keep(d.cp)) break;
    e -= d.size;
  }
  return piece.substr(b, e - b);
}

// The next white-space separated piece of `rest` (empty pieces skipped), advancing `rest`.
std::optional<std::string_view> next_piece(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size()) {
    auto d = decode_at(rest, i);
    if (!knowledge::is_white_space(d.cp)) break;
    i += d.size;
  }
  if (i >= rest.size()) {
    rest = {};
    return std::nullopt;
  }
  size_t j = i;
  while (j < rest.size()) {
    auto d = decode_at(rest, j);
    if (knowledge::is_white_space(d.cp)) break;
    j += d.size;
  }
  std::string_view piece = rest.substr(i, j - i);
  // The white space after the piece stays in `rest`, and the next call skips it.
  rest.remove_prefix(j);
  return piece;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "CI/CD" passes by its slash, "API" by its capitals and "workflow" by its w; "design" fails all
// three tests. The letters F, J, W and Z are not in the Vietnamese alphabet, so they point to a
// foreign word. A non-ASCII letter fails every test.
bool is_technical_token(std::string_view t) {
  if (t.find('/') != std::string_view::npos &&
      std::all_of(t.begin(), t.end(), [](char c) { return c == '/' || ascii_letter(c); })) {
    return true;
  }
  if (t.size() >= 2 && t.size() <= 8 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return true;
  }
  if (t.size() >= 4 && std::all_of(t.begin(), t.end(), ascii_letter) &&
      std::any_of(t.begin(), t.end(), [](char c) {
        return c == 'F' || c == 'J' || c == 'W' || c == 'Z' || c == 'f' || c == 'j' || c == 'w' || c == 'z';
      })) {
    return true;
  }
  return false;
}

// Tries each run length n at each start j, comparing the run with the two that follow it. For "xin
// chào xin chào xin chào", n = 2 and j = 0 match words 0-1 with 2-3 and 4-5. Two repeats are not
// enough, and a repeated run of five different words is not found.
bool says_a_run_three_times(const std::vector<std::string>& words) {
  const size_t t = words.size();
  for (size_t n = 1; n <= 4; ++n) {
    if (t < 3 * n) continue;
    for (size_t j = 0; j + 3 * n <= t; ++j) {
      bool same = true;
      for (size_t k = 0; k < n && same; ++k) {
        same = words[j + k] == words[j + n + k] && words[j + k] == words[j + 2 * n + k];
      }
      if (same) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> next_clean_word(std::string_view& rest) {
  while (auto piece = next_piece(rest)) {
    // Punctuation standing alone, such as a dash, trims to nothing and is passed over, so it
    // cannot break up a repetition.
    auto word = trim_edges(*piece, knowledge::is_alphanumeric);
    if (!word.empty()) return std::string(word);
  }
  return std::nullopt;
}

bool has_technical_term(std::string_view text) {
  std::string_view rest = text;
  while (auto piece = next_piece(rest)) {
    auto token = trim_edges(*piece, [](char32_t cp) { return cp == U'/' || knowledge::is_alphanumeric(cp); });
    if (!token.empty() && is_technical_token(token)) return true;
  }
  return false;
}

void clean_asr_text(AsrResult& result) {
  const std::string& lang = result.lang;
  std::string text;
  if (lang == "auto" || lang == "vi" || lang == "en" || lang == "it" || lang == "es") {
    text = knowledge::normalize_acronyms(result.text);
  } else {
    text = std::string(knowledge::trim_white_space(result.text));
  }
  const std::string low = knowledge::to_lower(knowledge::trim_white_space(text));
  if (low.empty()) {
    result.text.clear();
    return;
  }
  // A phrase anywhere in the text empties all of it, including real speech around the phrase.
  for (std::string_view phrase : HALLUCINATION_PHRASES) {
    if (low.find(phrase) != std::string::npos) {
      result.text.clear();
      return;
    }
  }
  std::vector<std::string> words;
  std::string_view rest = low;
  while (auto w = next_clean_word(rest)) words.push_back(std::move(*w));
  // The words are already lower-cased and stripped of edge punctuation, so "No, no, NO!" counts as
  // one word said three times.
  if (says_a_run_three_times(words)) {
    result.text.clear();
    return;
  }
  // The text keeps its own letter case; `low` served only the tests.
  result.text = std::move(text);
}

}  // namespace corvana::asr
