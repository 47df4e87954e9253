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

bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '-' && !is_digit(peek_byte())) return invalid_type_here(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::f64) {
    return fail_at(FaultKind::data, "invalid type: " + n.shown() + ", expected " + std::string(expected));
  }
  if (n.kind == Number::Kind::i64 || n.u > max) {
    return fail_at(FaultKind::data, "invalid value: " + n.shown() + ", expected " + std::string(expected));
  }
  out = n.u;
  return true;
}

bool Reader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '-' && !is_digit(peek_byte())) return invalid_type_here(expected);
  Number n;
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::f64) {
    return fail_at(FaultKind::data, "invalid type: " + n.shown() + ", expected " + std::string(expected));
  }
  bool fits = n.kind == Number::Kind::u64 ? n.u <= static_cast<uint64_t>(max) : (n.i >= min && n.i <= max);
  if (!fits) return fail_at(FaultKind::data, "invalid value: " + n.shown() + ", expected " + std::string(expected));
  out = n.kind == Number::Kind::u64 ? static_cast<int64_t>(n.u) : n.i;
  return true;
}

bool Reader::read_float(double& out, std::string_view expected) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  if (peek_byte() != '-' && !is_digit(peek_byte())) return invalid_type_here(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::u64: out = static_cast<double>(n.u); break;
    case Number::Kind::i64: out = static_cast<double>(n.i); break;
    case Number::Kind::f64: out = n.f; break;
  }
  return true;
}

bool Reader::read_u64(uint64_t& out, std::string_view expected) { return read_unsigned(out, UINT64_MAX, expected); }

bool Reader::read_u32(uint32_t& out, std::string_view expected) {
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

bool Reader::peek_null() {
  if (!start_value()) return false;
  skip_ws();
  return !at_end() && peek_byte() == 'n';
}

bool Reader::read_optional_string(std::optional<std::string>& out, std::string_view expected) {
  if (peek_null()) {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  std::string v;
  if (!read_string(v, expected)) return false;
  out = std::move(v);
  return true;
}

bool Reader::read_optional_u64(std::optional<uint64_t>& out, std::string_view expected) {
  if (peek_null()) {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  uint64_t v = 0;
  if (!read_u64(v, expected)) return false;
  out = v;
  return true;
}

bool Reader::read_optional_bool(std::optional<bool>& out, std::string_view expected) {
  if (peek_null()) {
    ++pos_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  bool v = false;
  if (!read_bool(v, expected)) return false;
  out = v;
  return true;
}

bool Reader::read_enum(size_t& index, std::span<const std::string_view> names) {
  if (!start_value()) return false;
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofValue);
  auto find = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return names.size();
  };
  std::string name;
  if (peek_byte() == '"') {
    ++pos_;
    if (!parse_string_body(name)) return false;
    size_t i = find(name);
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
  if (i == names.size()) return fail_at(FaultKind::data, unknown_variant(name, names));
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofObject);
  if (peek_byte() != ':') return fail_at_peek(FaultKind::syntax, kExpectedColon);
  ++pos_;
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
  if (peek_byte() != '}') return fail_at(FaultKind::syntax, kExpectedValue);
  ++pos_;
  leave();
  index = i;
  return true;
}

}  // namespace corvana::json
