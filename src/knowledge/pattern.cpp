#include "knowledge/pattern.h"

#include <algorithm>

#include "knowledge/unicode.h"

namespace corvana::knowledge {
namespace {

bool is_capital(char c) noexcept { return c >= 'A' && c <= 'Z'; }

std::size_t capital_run(std::string_view text, std::size_t at) noexcept {
  std::size_t end = at;
  while (end < text.size() && is_capital(text[end])) ++end;
  return end - at;
}

// Byte length of the decimal digit that starts at `at`, or 0.
std::size_t digit_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return b >= '0' && b <= '9' ? 1 : 0;
  const Decoded d = decode_at(text, at);
  return is_decimal_digit(d.cp) ? d.size : 0;
}

std::size_t digit_run_end(std::string_view text, std::size_t at) noexcept {
  while (std::size_t n = digit_at(text, at)) at += n;
  return at;
}

bool word_before(std::string_view text, std::size_t at) noexcept {
  return at > 0 && is_word_char(decode_before(text, at).cp);
}

bool word_at(std::string_view text, std::size_t at) noexcept {
  return at < text.size() && is_word_char(decode_at(text, at).cp);
}

bool is_boundary(std::string_view text, std::size_t at) noexcept {
  return word_before(text, at) != word_at(text, at);
}

}  // namespace

std::optional<Match> NumberPattern::find(std::string_view text, std::size_t from) const noexcept {
  for (std::size_t at = from; at < text.size();) {
    if (digit_at(text, at) == 0) {
      at += decode_at(text, at).size;
      continue;
    }
    std::size_t end = digit_run_end(text, at);
    // Each group needs a digit right after its separator; a separator without one ends the match
    // before the separator.
    while (end < text.size() && (text[end] == '.' || text[end] == ',') && digit_at(text, end + 1) > 0)
      end = digit_run_end(text, end + 1);
    return Match{at, end};
  }
  return std::nullopt;
}

std::optional<Match> AcronymPattern::find(std::string_view text, std::size_t from) const noexcept {
  // Capitals are ASCII, so a byte scan is safe: no byte of a multi-byte sequence is below 0x80.
  for (std::size_t at = from; at < text.size();) {
    const std::size_t run = capital_run(text, at);
    if (run < 2) {
      at += run == 0 ? 1 : run;
      continue;
    }
    std::size_t end = at + std::min<std::size_t>(run, 8);
    // The slash part can only follow a run that ended by itself; after eight capitals of a longer
    // run the next character is a capital, not "/".
    if (run <= 8 && end < text.size() && text[end] == '/') {
      const std::size_t tail = capital_run(text, end + 1);
      if (tail >= 2) end += 1 + std::min<std::size_t>(tail, 8);
    }
    return Match{at, end};
  }
  return std::nullopt;
}

std::optional<LiteralPattern> LiteralPattern::compile(std::string_view literal, Bounds bounds) {
  std::u32string folded;
  for (std::size_t i = 0; i < literal.size();) {
    const Decoded d = decode_at(literal, i);
    if (d.cp == 0xFFFD && literal.substr(i, 3) != "\xEF\xBF\xBD") return std::nullopt;
    folded.push_back(simple_fold(d.cp));
    i += d.size;
  }
  if (folded.empty()) return std::nullopt;
  return LiteralPattern(std::move(folded), bounds);
}

std::optional<Match> LiteralPattern::find(std::string_view text, std::size_t from) const {
  const char32_t first = folded_.front();
  for (std::size_t at = from; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (simple_fold(d.cp) == first) {
      std::size_t end = at + d.size;
      std::size_t k = 1;
      for (; k < folded_.size() && end < text.size(); ++k) {
        const Decoded e = decode_at(text, end);
        if (simple_fold(e.cp) != folded_[k]) break;
        end += e.size;
      }
      if (k == folded_.size() &&
          (bounds_ == Bounds::none || (is_boundary(text, at) && is_boundary(text, end))))
        return Match{at, end};
    }
    at += d.size;
  }
  return std::nullopt;
}

std::string LiteralPattern::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (auto m = find(text, at)) {
    out.append(text.substr(at, m->begin - at));
    out.append(replacement);
    at = m->end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace corvana::knowledge
