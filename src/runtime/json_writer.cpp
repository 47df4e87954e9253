/*
 * Builds JSON text by appending straight to the caller's string. Between calls it remembers one
 * Level for each open container and whether a key still waits for its value. Each value,
 * containers included, first goes through before_value, which adds the separator and indentation
 * unless key() has already done so. Begin calls push a Level and end calls pop it, so they must
 * nest properly; the asserts that check this vanish when NDEBUG is defined. Doubles get their
 * digits from shortest_decimal and their layout from append_f64. to_text walks a generic value
 * recursively and feeds it to a compact Writer.
 */
#include "runtime/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace corvana::json {

namespace detail {

// For 1234.5 the buffer holds 1.2345e+03, which gives the digits 12345, a count of 5 and a point
// of 4, that is 0.12345 * 10^4. The digits are not null-terminated; use `count`.
ShortestDecimal shortest_decimal(double v) {
  // std::to_chars without a precision gives the shortest round-trip digits, nearest to the exact
  // value: "d.ddde±XX" in scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  assert(res.ec == std::errc{});
  ShortestDecimal d{};
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p >= '0' && *p <= '9' && d.count < 17) d.digits[d.count++] = *p;
    ++p;
  }
  int exp = 0;
  // std::from_chars takes a minus sign but no plus, so a plus after the e is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  d.point = exp + 1;
  return d;
}

}  // namespace detail

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied. Plain bytes are appended in whole runs: for a"b the quote
  // flushes a, and b goes out after the loop.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and look like control
    // characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + from, s.size() - from);
  out.push_back('"');
}

// The layout of the shortest digits: plain decimal while the decimal exponent lies in [-5, 16),
// otherwise d.ddde<exp>.
void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // signbit and not v < 0, so that negative zero keeps its sign and becomes -0.0.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  auto d = detail::shortest_decimal(v);
  std::string_view digits(d.digits, static_cast<size_t>(d.count));
  const int length = d.count;
  const int kk = d.point;  // 10^(kk-1) <= v < 10^kk
  // Whole numbers: 1200 has the digits 12 and kk = 4, so two zeros are filled in before ".0".
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00012 has the digits 12 and kk = -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace

Writer::Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

void Writer::before_value() {
  if (after_key_) {
    // key() has already written the comma and the indentation for this member.
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(!level.object && "a value inside an object needs a key first");
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
  }
}

void Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
  }
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  // Has to come before the push, since the comma and indentation belong to the enclosing
  // container.
  before_value();
  out_.push_back('{');
  levels_.push_back({true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false});
}

void Writer::end_object() {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  // Read before the pop destroys the level. After the pop the indentation is one step less, which
  // lines the brace up with the line that opened the object.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
  }
  out_.push_back('}');
}

void Writer::end_array() {
  // No test of after_key_ is needed: key() demands an object on top, and begin_array clears the
  // flag through before_value.
  assert(!levels_.empty() && !levels_.back().object);
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) {
    out_.push_back('\n');
    out_.append(levels_.size() * 2, ' ');
  }
  out_.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void Writer::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

// The text counts as one value for the commas. Line breaks inside it are not re-indented in pretty
// form.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

namespace {

// Recurses once for each level of nesting, so stack use grows with the depth of the value.
void write_generic(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // Written as null so that a key or list position still gets a value.
    case T::discarded: w.null(); break;
    case T::boolean: w.boolean(v.get<bool>()); break;
    case T::number_integer: w.i64(v.get<int64_t>()); break;
    case T::number_unsigned: w.u64(v.get<uint64_t>()); break;
    case T::number_float: w.f64(v.get<double>()); break;
    case T::string: w.string(v.get_ref<const std::string&>()); break;
    case T::array:
      w.begin_array();
      for (const auto& e : v) write_generic(w, e);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_generic(w, it.value());
      }
      w.end_object();
      break;
    case T::binary:
      // Bytes are written as a list of numbers.
      w.begin_array();
      for (uint8_t b : v.get_binary()) w.u64(b);
      w.end_array();
      break;
  }
}

}  // namespace

std::string to_text(const nlohmann::json& generic) {
  std::string out;
  Writer w(out);
  write_generic(w, generic);
  return out;
}

}  // namespace corvana::json
