// One transcript row, the unit of the session store, the journal, the API and the live events.
//
// A row travels as JSON in two forms:
//  - the record form: the 17 keys in declared order, compact (journal lines, the list reply);
//  - the value form: a generic JSON object whose keys print in byte order (the row event, the edit reply).
// Both readers accept the object form and the array form of the 17 values in declared order.
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtime/json_reader.h"

namespace corvana::session {

// Fields in declared order; that order is also the key order wherever a row is written field by field.
struct SubtitleRow {
  uint64_t seq = 0;       // row identity
  uint64_t start_ms = 0;  // session clock
  uint64_t end_ms = 0;
  std::string source;     // speaker or channel label
  std::string lang;
  std::string raw;
  std::string vi;
  std::string en;
  std::string target_lang;
  std::string translated;
  std::string status;     // "source", "done" or "gap"
  std::string provider;
  std::string model;
  uint64_t stt_ms = 0;
  bool review = false;
  bool gap = false;
  std::string error;

  friend bool operator==(const SubtitleRow&, const SubtitleRow&) = default;
};

// Every seq a row may carry is below this. Keeping seq under 2^63 means seq + 1 (the next number after a
// restored row) can never wrap to 0; a larger seq is refused by both readers as a data fault.
inline constexpr uint64_t kSeqLimit = uint64_t{1} << 63;

// The field number (1 to 17, declared order) of a key, compared byte for byte; nullopt for any other key.
[[nodiscard]] std::optional<int> subtitle_row_field(std::string_view key);

// The record form as one compact line: 17 members in declared order, no white space, no line break.
[[nodiscard]] std::string row_to_json_line(const SubtitleRow& row);

// Appends the record form of `row` to `out` (the same bytes as row_to_json_line).
void append_row_json(std::string& out, const SubtitleRow& row);

// A JSON array of the rows in the given order, each in the record form: "[]" for none.
[[nodiscard]] std::string rows_json_array(std::span<const SubtitleRow> rows);

// The value form: a generic object of the 17 members (keys print in byte order).
[[nodiscard]] nlohmann::json row_to_json_value(const SubtitleRow& row);

// The live event that announces a stored version of a row: {"row":<value form>,"type":"row"}, compact.
[[nodiscard]] std::string row_event_text(const SubtitleRow& row);

// Reads one row at the reader's place (object or array form) into `out`, which should start as a
// default row. For request bodies (framework body reader) and for the two whole-text readers below.
bool read_subtitle_row_value(json::Reader& reader, SubtitleRow& out);

// One journal line (line ending already removed): the row, with only white space allowed around it.
[[nodiscard]] boost::system::result<SubtitleRow, json::Fault> subtitle_row_from_line(std::string_view line);

// A request body: the row; text after the row's JSON value is not examined.
[[nodiscard]] boost::system::result<SubtitleRow, json::Fault> read_subtitle_row(std::string_view body);

// A full copy of the row. The store keeps its own copy of what it is given: a writer that still needs
// the row after storing it hands the store a clone.
[[nodiscard]] inline SubtitleRow clone_row(const SubtitleRow& row) { return row; }

}  // namespace corvana::session
