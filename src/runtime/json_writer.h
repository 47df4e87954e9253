// JSON text writers: a streaming Writer for records written field by field (declared order), and
// to_text for generic values built with nlohmann::json (keys in byte order at every level).
//
// The output matches what our peers expect byte for byte:
//   - strings escape only `"` `\` as \" \\, U+0008 U+0009 U+000A U+000C U+000D as \b \t \n \f \r and
//     the other bytes below 0x20 as \u00xx (lower-case hex); `/` and non-ASCII bytes are written as
//     they are (callers hand in UTF-8);
//   - f64 is the shortest text that reads back to the same double, integral values with ".0"
//     ("26.0"), plain decimal from 1e-5 up to below 1e16 and scientific outside ("1e16", "1.5e-7",
//     no "+", no leading exponent zeros); NaN and infinities are written as null;
//   - compact form: no white space at all; pretty form: two-space indentation, "key": value, one
//     member or element per line, empty containers as {} and [].
//
// A Writer appends to a string owned by the caller, which must outlive it; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvana::json {

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Commas, colons and (pretty) line breaks and indentation are put in automatically. Inside an
  // object every value must follow a key(); calls out of that order are a bug (asserted).
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite -> null
  void boolean(bool v);
  void null();
  // A value that is already JSON text (e.g. a compact record), put in unchanged.
  void raw(std::string_view json_text);

 private:
  void before_value();

  struct Level {
    bool object;
    bool empty = true;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

// Compact text of a generic value: objects iterate their keys in byte order (nlohmann::json keeps
// them in a std::map), numbers are written as Writer writes them, non-finite floats as null.
[[nodiscard]] std::string to_text(const nlohmann::json& generic);

namespace detail {
// Shortest decimal digits that read back to `v` (finite, > 0): v = 0.d1d2...dn * 10^point.
struct ShortestDecimal {
  char digits[17];
  int count;
  int point;
};
ShortestDecimal shortest_decimal(double v);
}  // namespace detail

}  // namespace corvana::json
