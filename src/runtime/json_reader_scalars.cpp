// The scalar reads of the JSON reader: strings, booleans, numbers of each width, optional values
// and enumerations.
#include "runtime/json_reader.h"

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/json_reader_detail.h"

namespace corvana::json {

namespace {

// The wording depends on the count: `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c`
// from three on. An empty list would leave a bare "one of ", so unknown_variant deals with that
// case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
}

}  // namespace

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '"') return invalid_type_here(expected);
  ++pos_;
  // Parsed into a local, so `out` keeps its old value when the body turns out to be malformed.
  std::string s;
  if (!parse_string_body(s)) return false;
  out = std::move(s);
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  switch (peek_byte()) {
    case 't':
      // The first letter alone decides which word is meant; parse_ident then has to match the rest
      // of it.
      ++pos_;
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    default: return invalid_type_here(expected);
  }
}

// The number ahead, for a read expecting `expected`; any other value is an "invalid type" fault.
bool Reader::number_ahead(Number& n, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  // Only a minus sign or a digit can start a number, so +1 and .5 never get as far as
  // parse_number.
  if (peek_byte() != '-' && !is_digit(peek_byte())) return invalid_type_here(expected);
  return parse_number(n);
}

// `what` is "invalid type" (a float where an integer is expected) or "invalid value" (out of range).
bool Reader::number_fault(std::string_view what, const Number& n, std::string_view expected) {
  // The number has been consumed by now, hence fail_at and not the fail_at_peek used for the byte
  // ahead. With 70000 read by read_u16 and `expected` "u16" the text is: invalid value: integer
  // `70000`, expected u16.
  return fail_at(FaultKind::data, std::string(what) + ": " + n.shown() + ", expected " + std::string(expected));
}

bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
  Number n;
  if (!number_ahead(n, expected)) return false;
  // A number parsed as f64 is refused even when its value is whole; there is no rounding to an
  // integer.
  if (n.kind == Number::Kind::f64) return number_fault("invalid type", n, expected);
  // The kind has to be tested as well as the range: for an i64 the value is in n.i, and n.u at its
  // default of 0 would pass the comparison with max.
  if (n.kind == Number::Kind::i64 || n.u > max) return number_fault("invalid value", n, expected);
  out = n.u;
  return true;
}

bool Reader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  Number n;
  if (!number_ahead(n, expected)) return false;
  if (n.kind == Number::Kind::f64) return number_fault("invalid type", n, expected);
  // A u64 is compared as unsigned, so 9223372036854775808 is refused for read_i64 instead of
  // wrapping to a negative number. This relies on max not being negative, as the cast would make
  // it huge, and on min not being above zero, as min is checked only for the i64 kind.
  bool fits = n.kind == Number::Kind::u64 ? n.u <= static_cast<uint64_t>(max) : (n.i >= min && n.i <= max);
  if (!fits) return number_fault("invalid value", n, expected);
  out = n.kind == Number::Kind::u64 ? static_cast<int64_t>(n.u) : n.i;
  return true;
}

// Integers are accepted too and converted. Above 2^53 a double can't hold each integer, so
// 9007199254740993 comes out as 9007199254740992, without a fault.
bool Reader::read_float(double& out, std::string_view expected) {
  Number n;
  if (!number_ahead(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::u64: out = static_cast<double>(n.u); break;
    case Number::Kind::i64: out = static_cast<double>(n.i); break;
    case Number::Kind::f64: out = n.f; break;
  }
  return true;
}

bool Reader::read_u64(uint64_t& out, std::string_view expected) { return read_unsigned(out, UINT64_MAX, expected); }

bool Reader::read_u32(uint32_t& out, std::string_view expected) {
  // Read at full width first: the range check sees the whole number, the cast below can't lose
  // bits, and `out` is untouched on failure. The other narrow integer reads work the same way.
  uint64_t v = 0;
  if (!read_unsigned(v, UINT32_MAX, expected)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Reader::read_u16(uint16_t& out, std::string_view expected) {
  uint64_t v = 0;
  if (!read_unsigned(v, UINT16_MAX, expected)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool Reader::read_i64(int64_t& out, std::string_view expected) {
  return read_signed(out, INT64_MIN, INT64_MAX, expected);
}

bool Reader::read_i32(int32_t& out, std::string_view expected) {
  int64_t v = 0;
  if (!read_signed(v, INT32_MIN, INT32_MAX, expected)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool Reader::read_f64(double& out, std::string_view expected) { return read_float(out, expected); }

bool Reader::read_f32(float& out, std::string_view expected) {
  double v = 0;
  if (!read_float(v, expected)) return false;
  out = static_cast<float>(v);
  return true;
}

// Consumes white space only and judges by one byte. False also covers the end of input, which the
// plain read that follows then reports. A value that isn't null passes through start_value twice,
// here and in that read, so start_value must bear the second call.
bool Reader::peek_null() {
  if (!start_value()) return false;
  skip_ws();
  return !at_end() && peek_byte() == 'n';
}

// null, or the plain value that `read_plain` reads.
template <class T, class ReadPlain>
bool Reader::read_nullable(std::optional<T>& out, ReadPlain read_plain) {
  // Once an n is seen the read is committed to null: a word such as nope fails in parse_ident and
  // never reaches read_plain.
  if (peek_null()) {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // A separate value, so a failed plain read leaves `out` as it was, whether empty or set.
  T v{};
  if (!read_plain(v)) return false;
  out = std::move(v);
  return true;
}

bool Reader::read_optional_string(std::optional<std::string>& out, std::string_view expected) {
  return read_nullable(out, [&](std::string& v) { return read_string(v, expected); });
}

bool Reader::read_optional_u64(std::optional<uint64_t>& out, std::string_view expected) {
  return read_nullable(out, [&](uint64_t& v) { return read_u64(v, expected); });
}

bool Reader::read_optional_bool(std::optional<bool>& out, std::string_view expected) {
  return read_nullable(out, [&](bool& v) { return read_bool(v, expected); });
}

// Accepts "name" or {"name": null} and gives the position in `names`. With the names on and off,
// both "off" and {"off": null} give 1. `index` is written only on success.
bool Reader::read_enum(size_t& index, std::span<const std::string_view> names) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  auto find = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    // The size of the list, which is no valid index, stands for not found.
    return names.size();
  };
  std::string name;
  if (peek_byte() == '"') {
    ++pos_;
    if (!parse_string_body(name)) return false;
    size_t i = find(name);
    // The string itself is well-formed JSON, so this is a data fault and not a syntax one. For
    // "up" with the names on and off it reads: unknown variant `up`, expected `on` or `off`.
    if (i == names.size()) return fail_at(FaultKind::data, unknown_variant(name, names));
    index = i;
    return true;
  }
  if (peek_byte() != '{') return fail_at_peek(FaultKind::syntax, kExpectedValue);

  // {"name": null}
  if (!enter(FrameKind::variant)) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '"') return invalid_type_here("variant identifier");
  ++pos_;
  if (!parse_string_body(name)) return false;
  size_t i = find(name);
  // Checked before the colon is looked for, so an unknown name is reported even if the text after
  // it is broken.
  if (i == names.size()) return fail_at(FaultKind::data, unknown_variant(name, names));
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
  if (peek_byte() != ':') return fail_at_peek(FaultKind::syntax, kExpectedColon);
  ++pos_;
  // `f` refers to the frame on top of frames_, so its last use has to come before leave(). The
  // slot and name are set ahead of the checks on the value, so a fault there finds them in place,
  // and the slot is cleared once null has been read.
  Frame& f = frames_.back();
  f.slot = Slot::value;
  f.name = name;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != 'n') return invalid_type_here("unit");
  ++pos_;
  if (!parse_ident("ull")) return false;
  f.slot = Slot::none;
  skip_ws();
  if (at_end()) return fail_at(FaultKind::syntax, kEofObject);
  // Just one member is allowed: {"on": null, "off": null} stops at the comma with this fault.
  if (peek_byte() != '}') return fail_at(FaultKind::syntax, kExpectedValue);
  ++pos_;
  leave();
  index = i;
  return true;
}

}  // namespace corvana::json
