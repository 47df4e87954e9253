// The tokenizer of the JSON reader: positions and faults, strings, numbers, and the walk through
// objects and arrays.
#include "runtime/json_reader.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "runtime/json_reader_detail.h"
#include "runtime/json_writer.h"
#include "runtime/text.h"

namespace corvana::json {

void throw_exception_from_error(const Fault& f, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(f.text), loc);
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one code point of valid UTF-8 at s[i], advancing i; returns 0xFFFFFFFF on a bad
// sequence (overlong forms, surrogates and values above U+10FFFF included).
uint32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {  // most of a document: no call for it
    ++i;
    return b0;
  }
  const rt::Utf8Char c = rt::decode_utf8(s, i);
  if (!c.valid) return 0xFFFFFFFF;
  i += c.size;
  return c.cp;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (next_code_point(s, i) == 0xFFFFFFFF) return false;
  }
  return true;
}

bool in_ranges(uint32_t cp, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// Combining marks that a debug rendering escapes so they cannot attach to the quotation mark.
// The common blocks only; rarer scripts are shown as they are.
bool is_grapheme_extend(uint32_t cp) {
  return in_ranges(cp, {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
                        {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
                        {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
                        {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
                        {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},
                        {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECE}, {0x1AB0, 0x1ACE}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
                        {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
                        {0xFF9E, 0xFF9F}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}});
}

// Separators other than the space, controls, format characters, private use and non-characters.
bool is_printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp < 0x7F) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return !in_ranges(cp, {{0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
                         {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
                         {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
                         {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
                         {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
                         {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
                         {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}});
}

// A string shown inside a fault, between quotation marks with debug escapes:
// \" \\ \n \r \t \0, and \u{hex} for controls, invisible characters and leading combining marks.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    if (cp == 0xFFFFFFFF) {  // not reached: strings are checked before they are shown
      cp = 0xFFFD;
      i = start + 1;
    }
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (is_grapheme_extend(cp) || !is_printable(cp)) {
      out += "\\u{";
      int shift = 20;
      while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      out.push_back('}');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// The order of magnitude of a non-zero number literal of checked form (optional minus, digits,
// optional fraction, optional exponent): k where its first significant digit stands for 10^k. Only
// its sign matters to the caller, so the exponent is read with saturation.
int64_t decimal_magnitude(std::string_view literal) {
  const size_t begin = literal.starts_with('-') ? 1 : 0;
  const size_t exp_at = std::min(literal.find_first_of("eE", begin), literal.size());
  const size_t point = std::min(literal.find('.', begin), exp_at);
  int64_t magnitude = 0;
  for (size_t k = begin; k < exp_at; ++k) {
    if (literal[k] == '.' || literal[k] == '0') continue;
    // Left of the point the digit k stands for 10^(point-1-k); right of it for 10^(point-k).
    magnitude = k < point ? static_cast<int64_t>(point - 1 - k) : -static_cast<int64_t>(k - point);
    break;
  }
  int64_t exponent = 0;
  size_t k = exp_at + 1;
  const bool negative = k < literal.size() && literal[k] == '-';
  if (k < literal.size() && (literal[k] == '-' || literal[k] == '+')) ++k;
  for (; k < literal.size(); ++k) exponent = std::min<int64_t>(exponent * 10 + (literal[k] - '0'), INT32_MAX);
  return magnitude + (negative ? -exponent : exponent);
}

// The double nearest to a number literal of checked form, as strtod gives it in the C locale (and
// in any locale: no decimal comma here): past the largest double it is infinite, below the smallest
// it is zero, both with the literal's sign.
double decimal_to_double(std::string_view literal) {
  double v = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc::result_out_of_range) return v;
  // Out of range leaves the value unset: whether it overflowed or underflowed is in the literal.
  const double limit = decimal_magnitude(literal) >= 0 ? HUGE_VAL : 0.0;
  return literal.starts_with('-') ? -limit : limit;
}

}  // namespace

std::string float_shown(double v) {
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  auto d = detail::shortest_decimal(v);
  std::string_view digits(d.digits, static_cast<size_t>(d.count));
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= d.count) {
    out += digits;
    out.append(static_cast<size_t>(d.point - d.count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(d.point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

Reader::Reader(std::string_view text) : text_(text) {}

const Fault& Reader::fault() const {
  static const Fault kNone{};
  return fault_ ? *fault_ : kNone;
}

// ---- faults and their places ------------------------------------------------------------------

std::string Reader::path_prefix() const {
  struct Segment {
    std::string text;
    bool index;
    bool unknown;
  };
  std::vector<Segment> segments;
  for (const Frame& f : frames_) {
    if (f.kind == FrameKind::array) {
      if (f.slot == Slot::none) break;
      segments.push_back({"[" + std::to_string(f.index) + "]", true, false});
    } else if (f.slot == Slot::value) {
      segments.push_back({f.name, false, false});
    } else if (f.slot == Slot::key) {
      // The key of the member being read is not known yet.
      segments.push_back({"?", false, true});
    } else {
      break;
    }
  }
  bool named = false;
  for (const auto& s : segments) named = named || !s.unknown;
  if (!named) return {};
  std::string out;
  std::string_view sep;
  for (const auto& s : segments) {
    if (!s.index) out += sep;
    out += s.text;
    sep = ".";
  }
  return out + ": ";
}

bool Reader::fail(FaultKind kind, std::string_view msg, size_t upto) {
  if (fault_) return false;
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < upto && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  fault_ = Fault{kind, path_prefix() + std::string(msg) + " at line " + std::to_string(line) + " column " +
                           std::to_string(column)};
  return false;
}

bool Reader::fail_at(FaultKind kind, std::string_view msg) { return fail(kind, msg, pos_); }

bool Reader::fail_at_peek(FaultKind kind, std::string_view msg) {
  return fail(kind, msg, std::min(pos_ + 1, text_.size()));
}

bool Reader::data_fault(std::string msg) {
  if (fault_) return false;
  skip_ws();
  return fail_at(FaultKind::data, msg);
}

bool Reader::syntax_fault(std::string msg) {
  if (fault_) return false;
  skip_ws();
  return fail_at(FaultKind::syntax, msg);
}

// The value ahead (white space skipped, text not at its end) does not have the expected type:
// read it far enough to name it ("integer `5`", "string \"x\"", "map", ...).
bool Reader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek_byte()) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = n.shown();
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string_body(s)) return false;
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_at_peek(FaultKind::syntax, kExpectedValue);
  }
  return fail_at(FaultKind::data, "invalid type: " + found + ", expected " + std::string(expected));
}

// ---- tokens -----------------------------------------------------------------------------------

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(peek_byte())) ++pos_;
}

bool Reader::start_value() {
  if (fault_) return false;
  if (frames_.empty()) return true;
  Frame& f = frames_.back();
  if (f.slot != Slot::colon) return true;
  f.slot = Slot::value;
  if (f.kind != FrameKind::object) return true;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
  if (peek_byte() != ':') return fail_at_peek(FaultKind::syntax, kExpectedColon);
  ++pos_;
  return true;
}

bool Reader::enter(FrameKind kind) {
  if (depth_ >= kMaxDepth) return fail_at_peek(FaultKind::syntax, kRecursionLimit);
  ++depth_;
  ++pos_;
  Frame f;
  f.kind = kind;
  frames_.push_back(std::move(f));
  return true;
}

void Reader::leave() {
  frames_.pop_back();
  --depth_;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return fail_at(FaultKind::syntax, kEofValue);
    if (text_[pos_++] != want) return fail_at(FaultKind::syntax, kExpectedIdent);
  }
  return true;
}

bool Reader::decode_hex4(uint16_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_at(FaultKind::syntax, kEofString);
  }
  int v = 0;
  bool good = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
    good = good && h >= 0;
    v = (v << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!good) return fail_at(FaultKind::syntax, kInvalidEscape);
  out = static_cast<uint16_t>(v);
  return true;
}

// After the backslash.
bool Reader::parse_escape(std::string& out) {
  if (at_end()) return fail_at(FaultKind::syntax, kEofString);
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at(FaultKind::syntax, kInvalidEscape);
  }
  uint16_t n1 = 0;
  if (!decode_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_at(FaultKind::syntax, kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    rt::append_utf8(out, n1);
    return true;
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  if (at_end()) return fail_at(FaultKind::syntax, kEofString);
  if (text_[pos_++] != '\\') return fail_at(FaultKind::syntax, kEndOfHexEscape);
  if (at_end()) return fail_at(FaultKind::syntax, kEofString);
  if (text_[pos_++] != 'u') return fail_at(FaultKind::syntax, kEndOfHexEscape);
  uint16_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at(FaultKind::syntax, kLoneSurrogate);
  rt::append_utf8(out, ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// After the opening quotation mark; leaves the position after the closing one.
bool Reader::parse_string_body(std::string& out) {
  out.clear();
  size_t start = pos_;
  for (;;) {
    while (pos_ < text_.size()) {
      unsigned char c = peek_byte();
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return fail_at(FaultKind::syntax, kEofString);
    unsigned char c = peek_byte();
    out.append(text_.substr(start, pos_ - start));
    ++pos_;
    if (c == '"') {
      // Checked whole, once complete, so the place is after the closing quotation mark.
      if (!valid_utf8(out)) return fail_at(FaultKind::syntax, kInvalidCodePoint);
      return true;
    }
    if (c != '\\') return fail_at(FaultKind::syntax, kControlCharacter);
    if (!parse_escape(out)) return false;
    start = pos_;
  }
}

// A string inside a skipped value: escapes are checked for form only, and the bytes are not
// decoded, because nothing will use them.
bool Reader::ignore_string_body() {
  for (;;) {
    while (pos_ < text_.size()) {
      unsigned char c = peek_byte();
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return fail_at(FaultKind::syntax, kEofString);
    unsigned char c = peek_byte();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_at(FaultKind::syntax, kControlCharacter);
    ++pos_;
    if (at_end()) return fail_at(FaultKind::syntax, kEofString);
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        uint16_t ignored = 0;
        if (!decode_hex4(ignored)) return false;
        break;
      }
      default: return fail_at(FaultKind::syntax, kInvalidEscape);
    }
  }
}

// A number whose value is used. An integer literal is an integer when it fits u64 (or, negative,
// i64), else a float; -0 is the float -0.0; a float beyond the double range is refused.
bool Reader::parse_number(Number& n) {
  const size_t start = pos_;
  bool positive = true;
  if (peek_byte() == '-') {
    ++pos_;
    positive = false;
  }
  if (at_end()) return fail_at(FaultKind::syntax, kEofValue);
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  uint64_t significand = 0;
  bool overflow = false;  // more integer digits than u64 holds: the number becomes a float
  bool is_float = false;
  auto add_digit = [&](unsigned char d) {
    uint64_t digit = d - '0';
    if (significand > (UINT64_MAX - digit) / 10) {
      overflow = true;
    } else {
      significand = significand * 10 + digit;
    }
  };
  if (c == '0') {
    if (!at_end() && is_digit(peek_byte())) return fail_at_peek(FaultKind::syntax, kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (!at_end() && is_digit(peek_byte())) {
      if (!overflow) add_digit(peek_byte());
      ++pos_;
    }
  } else {
    return fail_at(FaultKind::syntax, kInvalidNumber);
  }
  is_float = overflow;
  if (!at_end() && peek_byte() == '.') {
    is_float = true;
    ++pos_;
    bool any = false;
    while (!at_end() && is_digit(peek_byte())) {
      if (!overflow) add_digit(peek_byte());
      ++pos_;
      any = true;
    }
    if (!any) return fail_at_peek(FaultKind::syntax, at_end() ? kEofValue : kInvalidNumber);
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) {
      positive_exp = peek_byte() == '+';
      ++pos_;
    }
    if (at_end()) return fail_at(FaultKind::syntax, kEofValue);
    c = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(c)) return fail_at(FaultKind::syntax, kInvalidNumber);
    int exp = c - '0';
    while (!at_end() && is_digit(peek_byte())) {
      int digit = peek_byte() - '0';
      ++pos_;
      if (exp > (INT_MAX - digit) / 10) {
        // An exponent beyond any double: infinite is refused, zero and tiny values are zero.
        if (significand != 0 && positive_exp) return fail_at(FaultKind::syntax, kNumberOutOfRange);
        while (!at_end() && is_digit(peek_byte())) ++pos_;
        n.kind = Number::Kind::f64;
        n.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
  }
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::u64;
      n.u = significand;
    } else if (significand == 0 || significand > uint64_t{1} << 63) {
      n.kind = Number::Kind::f64;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::i64;
      n.i = static_cast<int64_t>(0 - significand);
    }
    return true;
  }
  double v = decimal_to_double(text_.substr(start, pos_ - start));
  if (std::isinf(v)) return fail_at(FaultKind::syntax, kNumberOutOfRange);
  n.kind = Number::Kind::f64;
  n.f = v;
  return true;
}

// A number inside a skipped value: its form is checked, its size is not.
bool Reader::ignore_number() {
  if (peek_byte() == '-') ++pos_;
  if (at_end()) return fail_at(FaultKind::syntax, kInvalidNumber);
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  if (c == '0') {
    if (!at_end() && is_digit(peek_byte())) return fail_at_peek(FaultKind::syntax, kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (!at_end() && is_digit(peek_byte())) ++pos_;
  } else {
    return fail_at(FaultKind::syntax, kInvalidNumber);
  }
  if (!at_end() && peek_byte() == '.') {
    ++pos_;
    bool any = false;
    while (!at_end() && is_digit(peek_byte())) {
      ++pos_;
      any = true;
    }
    if (!any) return fail_at_peek(FaultKind::syntax, kInvalidNumber);
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    ++pos_;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) ++pos_;
    if (at_end()) return fail_at(FaultKind::syntax, kInvalidNumber);
    if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) return fail_at(FaultKind::syntax, kInvalidNumber);
    while (!at_end() && is_digit(peek_byte())) ++pos_;
  }
  return true;
}

// ---- containers -------------------------------------------------------------------------------

bool Reader::skip_value() {
  if (!start_value()) return false;
  // Open containers of the skipped value, innermost last; no path is kept inside it.
  std::vector<char> open;
  for (;;) {
    skip_ws();
    if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
    char opened = 0;
    switch (peek_byte()) {
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!ignore_string_body()) return false;
        break;
      case '[':
      case '{':
        if (depth_ + open.size() >= kMaxDepth) return fail_at_peek(FaultKind::syntax, kRecursionLimit);
        opened = text_[pos_++];
        open.push_back(opened);
        break;
      default:
        if (peek_byte() != '-' && !is_digit(peek_byte())) return fail_at_peek(FaultKind::syntax, kExpectedValue);
        if (!ignore_number()) return false;
        break;
    }
    if (open.empty()) return true;
    // After an opening bracket or a complete value: close containers until another member or
    // element starts.
    bool after_value = opened == 0;
    for (;;) {
      char frame = open.back();
      char close = frame == '[' ? ']' : '}';
      skip_ws();
      if (at_end()) return fail_at_peek(FaultKind::syntax, frame == '[' ? kEofList : kEofObject);
      unsigned char c = peek_byte();
      if (after_value && c == ',') {
        ++pos_;
        break;
      }
      if (c == static_cast<unsigned char>(close)) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return true;
        after_value = true;
        continue;
      }
      if (after_value) {
        return fail_at_peek(FaultKind::syntax, frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (open.back() == '{') {
      skip_ws();
      if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
      if (peek_byte() != '"') return fail_at_peek(FaultKind::syntax, kKeyMustBeString);
      ++pos_;
      if (!ignore_string_body()) return false;
      skip_ws();
      if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
      if (peek_byte() != ':') return fail_at_peek(FaultKind::syntax, kExpectedColon);
      ++pos_;
    }
  }
}

bool Reader::begin_object(std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '{') return invalid_type_here(expected);
  return enter(FrameKind::object);
}

bool Reader::begin_array(std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '[') return invalid_type_here(expected);
  return enter(FrameKind::array);
}

bool Reader::next_member(std::string& key) {
  if (fault_) return false;
  assert(!frames_.empty() && frames_.back().kind == FrameKind::object);
  if (frames_.back().slot == Slot::colon && !skip_value()) return false;
  Frame& f = frames_.back();
  f.slot = Slot::key;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
  if (peek_byte() == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (!f.first) {
    if (peek_byte() != ',') return fail_at_peek(FaultKind::syntax, kExpectedObjectCommaOrEnd);
    ++pos_;
    skip_ws();
    if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
    if (peek_byte() == '}') return fail_at_peek(FaultKind::syntax, kTrailingComma);
  }
  f.first = false;
  if (peek_byte() != '"') return fail_at_peek(FaultKind::syntax, kKeyMustBeString);
  ++pos_;
  std::string k;
  if (!parse_string_body(k)) return false;
  f.name = k;
  f.slot = Slot::colon;
  key = std::move(k);
  return true;
}

bool Reader::next_element() {
  if (fault_) return false;
  assert(!frames_.empty() && frames_.back().kind == FrameKind::array);
  if (frames_.back().slot == Slot::colon && !skip_value()) return false;
  Frame& f = frames_.back();
  if (f.slot != Slot::none) ++f.index;
  f.slot = Slot::key;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofList);
  if (peek_byte() == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!f.first) {
    if (peek_byte() != ',') return fail_at_peek(FaultKind::syntax, kExpectedListCommaOrEnd);
    ++pos_;
    skip_ws();
    if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
    if (peek_byte() == ']') return fail_at_peek(FaultKind::syntax, kTrailingComma);
  }
  f.first = false;
  f.slot = Slot::colon;
  return true;
}

bool Reader::expect_end() {
  if (fault_) return false;
  skip_ws();
  if (!at_end()) return fail_at_peek(FaultKind::syntax, kTrailingCharacters);
  return true;
}

}  // namespace corvana::json
