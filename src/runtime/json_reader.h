// The one JSON reader of the system: a pull tokenizer over a text held by the caller, and a
// field-table reader for records. Every JSON text we read goes through it (request bodies, the
// preferences file, journal lines, engine replies), so every fault reads the same way.
//
// Fault texts: "<message> at line L column C". Lines count from 1; the column counts the bytes of
// that line up to and including the last byte the reader looked at (0 for an empty text). A fault
// inside the value of an object member or of an array element is preceded by the path to it and
// ": " (keys joined by ".", element indexes as "[i]", e.g. "font_size: ..." or "items[2].name: ...");
// a fault about an object or array as a whole (duplicate or missing field, array length, text
// after the document) carries no path of its own.
//
// Faults have a kind: syntax (the text is not well-formed JSON, ends early, nests deeper than 128
// containers, or holds a number out of range; HTTP 400) or data (well-formed JSON of the wrong
// shape; HTTP 422).
//
// A Reader is used by one thread at a time; the text must stay alive and unchanged while it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace corvana::json {

enum class FaultKind {
  syntax,  // malformed text, early end, nesting too deep, number out of range
  data,    // well-formed JSON that does not fit the type read
};

struct Fault {
  FaultKind kind = FaultKind::syntax;
  std::string text;

  friend bool operator==(const Fault&, const Fault&) = default;
};

// Lets result<T, Fault>::value() compile; reaching it is a bug (callers test first).
[[noreturn]] void throw_exception_from_error(const Fault& f, const boost::source_location& loc);

class Reader;

namespace detail {
struct FieldInfo {
  std::string_view key;
  bool required;
  bool needed_in_array;
};
using ReadFieldAt = bool (*)(Reader&, void* ctx, size_t index);
// The non-template body of read_record below.
bool read_record(Reader& r, std::string_view struct_name, std::span<const FieldInfo> fields, ReadFieldAt read,
                 void* ctx);
}  // namespace detail

// Most calls skip white space (space, tab, line feed, carriage return) first. Every call returns
// false once a fault is set; the first fault sticks and later calls change nothing. A `bool` call
// that returns false has set a fault, except next_member/next_element, which also return false at
// the end of their container, and peek_null (test ok()).
//
// Inside an object, each value read (scalar, container, skip_value, read_enum, peek_null) first
// takes the `:` after the key that next_member returned; a member whose value was never read is
// skipped by the next next_member call. Likewise an element after next_element.
class Reader {
 public:
  // Containers may nest this deep; one more opening bracket is "recursion limit exceeded".
  static constexpr size_t kMaxDepth = 128;

  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] bool ok() const { return !fault_.has_value(); }
  // The fault; only meaningful when !ok().
  [[nodiscard]] const Fault& fault() const;

  // Scalars. `expected` is the wording of the "invalid type"/"invalid value" faults
  // ("invalid type: string \"x\", expected u16").
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Integers: only a JSON integer in range; a number with a fraction or an exponent, and -0,
  // are "invalid type: floating point ..."; an integer out of range is "invalid value: integer ...".
  bool read_u64(uint64_t& out, std::string_view expected = "u64");
  bool read_u32(uint32_t& out, std::string_view expected = "u32");
  bool read_u16(uint16_t& out, std::string_view expected = "u16");
  bool read_i64(int64_t& out, std::string_view expected = "i64");
  bool read_i32(int32_t& out, std::string_view expected = "i32");
  // Any JSON number.
  bool read_f64(double& out, std::string_view expected = "f64");
  bool read_f32(float& out, std::string_view expected = "f32");
  // null gives nullopt; anything else is read as the plain type.
  bool read_optional_string(std::optional<std::string>& out, std::string_view expected = "a string");
  bool read_optional_u64(std::optional<uint64_t>& out, std::string_view expected = "u64");
  bool read_optional_bool(std::optional<bool>& out, std::string_view expected = "a boolean");

  // A field-less enumeration value: its name as a string ("eco"), or an object of exactly one
  // member whose key is the name and whose value is null ({"eco": null}). `index` is the position
  // of the name in `names`. Faults: "unknown variant `X`, expected one of `a`, `b`, `c`" (data);
  // a value that is neither a string nor an object, or an object not holding exactly one member,
  // is the syntax fault "expected value"; a non-null member value is
  // "<path>.<name>: invalid type: ..., expected unit".
  bool read_enum(size_t& index, std::span<const std::string_view> names);

  // Reads and drops any well-formed value.
  bool skip_value();
  // True when the next value is null; consumes nothing of the value (but the `:` before it).
  [[nodiscard]] bool peek_null();

  // Containers for hand-written readers:
  //   if (!r.begin_object()) return false;
  //   std::string key;
  //   while (r.next_member(key)) { if (key == "a") { if (!r.read_u64(out.a)) return false; } else if (!r.skip_value()) return false; }
  //   return r.ok();
  bool begin_object(std::string_view expected = "a map");
  // The next member's key (unescaped), or false at the closing `}` (consumed) or on a fault.
  bool next_member(std::string& key);
  bool begin_array(std::string_view expected = "a sequence");
  // True when another element follows, false at the closing `]` (consumed) or on a fault.
  bool next_element();

  // Sets a fault at the current place (after the last token read and the white space after it)
  // with the current path; returns false so a reader can `return r.data_fault(...)`.
  bool data_fault(std::string msg);
  bool syntax_fault(std::string msg);

  // Only white space may remain; else the syntax fault "trailing characters".
  bool expect_end();

 private:
  friend bool detail::read_record(Reader&, std::string_view, std::span<const detail::FieldInfo>,
                                  detail::ReadFieldAt, void*);

  enum class FrameKind : uint8_t { object, array, variant };
  enum class Slot : uint8_t {
    none,     // no member or element under way (before the first, or a key just returned)
    key,      // reading the separator or key of the next member
    colon,    // key returned; its `:` and value not read yet
    value,    // inside the value of `name` / element `index`
  };
  struct Frame {
    FrameKind kind = FrameKind::object;
    Slot slot = Slot::none;
    bool first = true;
    size_t index = 0;
    std::string name;
  };

  bool fail(FaultKind kind, std::string_view msg, size_t upto);
  bool fail_at(FaultKind kind, std::string_view msg);        // up to the last byte read
  bool fail_at_peek(FaultKind kind, std::string_view msg);   // including the byte looked at
  bool invalid_type_here(std::string_view expected);
  std::string path_prefix() const;

  void skip_ws();
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] unsigned char peek_byte() const { return static_cast<unsigned char>(text_[pos_]); }

  bool start_value();
  bool enter(FrameKind kind);
  void leave();
  bool parse_ident(std::string_view rest);
  bool parse_string_body(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex4(uint16_t& out);
  bool ignore_string_body();
  struct Number;
  bool parse_number(Number& n);
  bool ignore_number();
  bool number_ahead(Number& n, std::string_view expected);
  bool number_fault(std::string_view what, const Number& n, std::string_view expected);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expected);
  bool read_signed(int64_t& out, int64_t min, int64_t max, std::string_view expected);
  bool read_float(double& out, std::string_view expected);
  template <class T, class ReadPlain>
  bool read_nullable(std::optional<T>& out, ReadPlain read_plain);
  bool end_record_array();

  std::string_view text_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<Frame> frames_;
  std::optional<Fault> fault_;
};

// One field of a record in declared order.
//   required: absent from the object form is "missing field `key`"; absent from the array form is
//             "invalid length i, expected <struct name> with N elements".
//   needed_in_array: an optional field without a default (absent from the object form it keeps its
//             value, may be null) whose element the array form must still hold.
// Fields that are neither keep the value the record already holds when absent.
template <class T>
struct Field {
  std::string_view key;
  bool (*read)(Reader&, T&);
  bool required;
  bool needed_in_array = false;
};

// Reads a record in object form (members in any order, unknown keys read and dropped, a key given
// twice is "duplicate field `key`") or array form (the fields in declared order; more than N
// elements is the syntax fault "trailing characters", or "trailing comma" when only `,` and `]`
// follow). Any other value is "invalid type: ..., expected <struct_name>". `struct_name` is the
// full expecting text, e.g. "struct UserPreferences". Fields not given keep the value `out`
// already holds (callers start from the default record).
template <class T, size_t N>
bool read_record(Reader& r, T& out, std::string_view struct_name, const std::array<Field<T>, N>& fields) {
  std::array<detail::FieldInfo, N> info{};
  for (size_t i = 0; i < N; ++i) info[i] = {fields[i].key, fields[i].required, fields[i].needed_in_array};
  struct Ctx {
    T& out;
    const std::array<Field<T>, N>& fields;
  } ctx{out, fields};
  return detail::read_record(
      r, struct_name, info,
      [](Reader& rd, void* c, size_t i) {
        auto& x = *static_cast<Ctx*>(c);
        return x.fields[i].read(rd, x.out);
      },
      &ctx);
}

// What may follow the document's value.
enum class After {
  ignore,           // nothing after the value is examined (request bodies that accept trailing text)
  whitespace_only,  // only white space; anything else is "trailing characters"
};

// Reads one whole document into a value-initialised T.
template <class T>
[[nodiscard]] boost::system::result<T, Fault> parse(std::string_view text, bool (*read)(Reader&, T&), After after) {
  Reader r(text);
  T value{};
  bool done = read(r, value);
  if (done && r.ok() && after == After::whitespace_only) done = r.expect_end();
  if (!done || !r.ok()) {
    if (r.ok()) r.data_fault("invalid value");  // a reader returned false without saying why: a bug
    return r.fault();
  }
  return value;
}

}  // namespace corvana::json
