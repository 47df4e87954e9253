#include "knowledge/fact_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "knowledge/unicode.h"
#include "runtime/json_writer.h"

namespace corvana::knowledge {
namespace {

bool is_separator(char c) noexcept { return c == '.' || c == ','; }

// True when the token splits at its separators into at least two parts, the first at most three
// bytes long and every later one exactly three: then every separator groups thousands.
bool is_thousands_grouped(std::string_view token) noexcept {
  const std::size_t first_sep =
      std::find_if(token.begin(), token.end(), is_separator) - token.begin();
  if (first_sep == token.size() || first_sep > 3) return false;
  std::size_t part_start = first_sep + 1;
  for (std::size_t i = part_start; i <= token.size(); ++i) {
    if (i == token.size() || is_separator(token[i])) {
      if (i - part_start != 3) return false;
      part_start = i + 1;
    }
  }
  return true;
}

// Reads ASCII digits with at most one "." as a correctly rounded double; too large a value is
// infinity and too small a one zero. Anything else is no number.
std::optional<double> parse_decimal(std::string_view text) {
  bool any_digit = false;
  bool nonzero_before_dot = false;
  std::size_t dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      if (dots == 0 && c != '0') nonzero_before_dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit || dots > 1) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range)
    // from_chars leaves the value alone when it is out of range: a whole part other than zero
    // overflowed, a zero whole part underflowed.
    return nonzero_before_dot ? std::numeric_limits<double>::infinity() : 0.0;
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string whole_digits(double value) {
  // Truncation toward zero, saturating; values here are never negative or NaN.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const std::int64_t n = value >= kTwoTo63 ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(value);
  return std::to_string(n);
}

std::string shortest_positional(double value) {
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "inf";  // not reached: only finite fractions come here
  return std::string(buf, end);
}

bool is_known_acronym(std::string_view text) noexcept {
  for (std::string_view known : KNOWN_ACRONYMS)
    if (known.size() == text.size() && known == text) return true;
  return false;
}

}  // namespace

std::string normalize_number(std::string_view token) {
  std::string candidate;
  candidate.reserve(token.size());
  if (is_thousands_grouped(token)) {
    for (char c : token)
      if (!is_separator(c)) candidate.push_back(c);
  } else {
    for (char c : token) candidate.push_back(c == ',' ? '.' : c);
  }
  const std::optional<double> value = parse_decimal(candidate);
  if (!value) return candidate;
  const double v = *value;
  // One-sided on purpose: 1.0000000001 counts as 1, 2.9999999999 keeps its fraction. Infinity
  // fails the test (inf - inf is NaN) and is written "inf".
  if (std::fabs(v - std::trunc(v)) < 1e-9) return whole_digits(v);
  if (std::isinf(v)) return "inf";
  return shortest_positional(v);
}

FactCheck check_facts(std::string_view source, std::string_view translation) {
  FactCheck result;

  // The translation's tokens are only ever looked up, so they are kept sorted: a long text
  // (a request body may hold megabytes) costs n log n rather than source times translation.
  std::vector<std::string> translation_numbers;
  for_each_match(NUMBER_RE, translation,
                 [&](std::string_view m) { translation_numbers.push_back(normalize_number(m)); });
  std::sort(translation_numbers.begin(), translation_numbers.end());
  for_each_match(NUMBER_RE, source, [&](std::string_view m) {
    if (!std::binary_search(translation_numbers.begin(), translation_numbers.end(),
                            normalize_number(m)))
      result.missing_numbers.emplace_back(m);
  });

  // The translation may write an acronym in any case, so its acronyms are read from its
  // upper-cased form. That form is only made once the source turns out to hold a known acronym.
  std::optional<std::string> upper;
  std::vector<std::string_view> translation_acronyms;
  for_each_match(ACRONYM_RE, source, [&](std::string_view m) {
    if (!is_known_acronym(m)) return;
    if (!upper) {
      upper = to_upper(translation);
      translation_acronyms = find_all(ACRONYM_RE, *upper);
      std::sort(translation_acronyms.begin(), translation_acronyms.end());
    }
    if (!std::binary_search(translation_acronyms.begin(), translation_acronyms.end(), m))
      result.missing_acronyms.emplace_back(m);
  });

  result.passed = result.missing_numbers.empty() && result.missing_acronyms.empty();
  return result;
}

void write_json(json::Writer& out, const FactCheck& check) {
  const auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    out.key(key);
    out.begin_array();
    for (const std::string& item : items) out.string(item);
    out.end_array();
  };
  out.begin_object();
  out.key("passed");
  out.boolean(check.passed);
  list("missing_numbers", check.missing_numbers);
  list("missing_acronyms", check.missing_acronyms);
  out.end_object();
}

std::string to_json(const FactCheck& check) {
  std::string text;
  json::Writer writer(text);
  write_json(writer, check);
  return text;
}

}  // namespace corvana::knowledge
