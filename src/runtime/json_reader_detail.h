// Shared by the parts of the JSON reader, and included by them only: the fault texts, the
// character classes and the number a value was read as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/json_reader.h"

namespace corvana::json {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Exactly the four bytes JSON allows between tokens. The standard isspace also accepts vertical
// tab and form feed, so it can't stand in here.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A float inside a fault: the shortest digits in plain decimal, always with a decimal point.
std::string float_shown(double v);

// `kind` says which one of `u`, `i` and `f` holds the value; the scalar reads test it before they
// use a field. read_unsigned refuses every i64 without looking at its value, so an integer that
// should be readable as unsigned has to arrive as u64.
struct Reader::Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // The value as a fault quotes it: kind u64 with u = 70000 gives "integer `70000`".
  std::string shown() const {
    switch (kind) {
      case Kind::u64: return "integer `" + std::to_string(u) + "`";
      case Kind::i64: return "integer `" + std::to_string(i) + "`";
      // Leaves the switch for the float text below, so that every path through the function ends
      // in a return.
      case Kind::f64: break;
    }
    return "floating point `" + float_shown(f) + "`";
  }
};

}  // namespace corvana::json
