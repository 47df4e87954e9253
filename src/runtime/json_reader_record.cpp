// The record reader: the object form and the array form of a record, driven by its table of
// fields.
#include "runtime/json_reader.h"

#include <string>
#include <vector>

#include "runtime/json_reader_detail.h"

namespace corvana::json {

// The close of a record's array form once every field has its element: anything but `]` is an
// element too many.
bool Reader::end_record_array() {
  leave();
  skip_ws();
  if (at_end()) return fail_at_peek(FaultKind::syntax, kEofList);
  if (peek_byte() == ']') {
    ++pos_;
    return true;
  }
  if (peek_byte() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek_byte() == ']') return fail_at_peek(FaultKind::syntax, kTrailingComma);
  }
  return fail_at_peek(FaultKind::syntax, kTrailingCharacters);
}

namespace detail {

bool read_record(Reader& r, std::string_view struct_name, std::span<const FieldInfo> fields, ReadFieldAt read,
                 void* ctx) {
  using Kind = Reader::FrameKind;
  if (!r.start_value()) return false;
  r.skip_ws();
  if (r.at_end()) return r.fail_at_peek(FaultKind::syntax, kEofValue);
  const unsigned char c = r.peek_byte();
  if (c == '{') {
    if (!r.enter(Kind::object)) return false;
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    while (r.next_member(key)) {
      size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (seen[i]) return r.data_fault("duplicate field `" + key + "`");
      seen[i] = true;
      if (!read(r, ctx, i)) {
        if (r.ok()) r.data_fault("invalid value");  // a field reader failed without saying why: a bug
        return false;
      }
    }
    if (!r.ok()) return false;
    // After the closing brace, which is already read: the first missing required field in order.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return r.fail_at(FaultKind::data, "missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return true;
  }
  if (c == '[') {
    if (!r.enter(Kind::array)) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!r.next_element()) {
        if (!r.ok()) return false;
        // The array ended early (its `]` is read): later fields keep their values unless one of
        // them must be given.
        for (size_t j = i; j < fields.size(); ++j) {
          if (fields[j].required || fields[j].needed_in_array) {
            return r.fail_at(FaultKind::data, "invalid length " + std::to_string(j) + ", expected " +
                                                  std::string(struct_name) + " with " +
                                                  std::to_string(fields.size()) + " elements");
          }
        }
        return true;
      }
      if (!read(r, ctx, i)) {
        if (r.ok()) r.data_fault("invalid value");
        return false;
      }
    }
    return r.end_record_array();
  }
  return r.invalid_type_here(struct_name);
}

}  // namespace detail

}  // namespace corvana::json
