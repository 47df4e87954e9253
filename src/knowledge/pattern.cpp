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

// Every code point whose simple case folding is `folded` (its case orbit), as UTF-8.
std::vector<std::string> case_orbit(char32_t folded) {
  std::vector<std::string> forms;
  for (const char32_t c : simple_fold_orbit(folded)) {
    std::string form;
    append_utf8(form, c);
    forms.push_back(std::move(form));
  }
  return forms;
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
  LiteralPattern p;
  for (const std::string& form : case_orbit(folded.front())) {
    Form f{{}, form.size()};
    std::copy(form.begin(), form.end(), f.bytes);
    p.first_forms_.push_back(f);
    p.first_bytes_.set(static_cast<unsigned char>(form[0]));
  }
  p.folded_ = std::move(folded);
  p.bounds_ = bounds;
  return p;
}

std::optional<std::size_t> LiteralPattern::match_at(std::string_view text, std::size_t at) const {
  if (at >= text.size()) return std::nullopt;
  std::size_t first_size = 0;
  for (const Form& f : first_forms_) {
    if (text.size() - at < f.size) continue;
    std::size_t k = 0;
    while (k < f.size && text[at + k] == f.bytes[k]) ++k;
    if (k == f.size) {
      first_size = f.size;
      break;
    }
  }
  if (first_size == 0) return std::nullopt;
  std::size_t end = at + first_size;
  for (std::size_t k = 1; k < folded_.size(); ++k) {
    if (end >= text.size()) return std::nullopt;
    const Decoded e = decode_at(text, end);
    if (simple_fold(e.cp) != folded_[k]) return std::nullopt;
    // Ill-formed bytes read as U+FFFD but are not the character U+FFFD.
    if (e.cp == 0xFFFD && text.substr(end, e.size) != "\xEF\xBF\xBD") return std::nullopt;
    end += e.size;
  }
  if (bounds_ == Bounds::word && !(is_boundary(text, at) && is_boundary(text, end)))
    return std::nullopt;
  return end;
}

std::optional<Match> LiteralPattern::find(std::string_view text, std::size_t from) const {
  // Only ASCII bytes and lead bytes begin a code point, and every first form begins with one, so
  // a byte scan never lands inside a code point.
  for (std::size_t at = from; at < text.size(); ++at) {
    if (!can_start_with(static_cast<unsigned char>(text[at]))) continue;
    if (const auto end = match_at(text, at)) return Match{at, *end};
  }
  return std::nullopt;
}

std::string LiteralPattern::replace_all(std::string_view text, std::string_view replacement,
                                        std::size_t from) const {
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, from));
  std::size_t at = from;
  while (auto m = find(text, at)) {
    out.append(text.substr(at, m->begin - at));
    out.append(replacement);
    at = m->end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace corvana::knowledge
