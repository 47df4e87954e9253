/*
 * Converts transcript rows to JSON text or values and reads them back. Writing is spelled out
 * twice, in append_row_json for the record form and in row_to_json_value for the value form, while
 * both readers go through the kFields table. The key list, that table and the two writers are
 * separate lists that nothing ties together, so a change to a row's fields has to be made in all
 * four. The two whole-text readers share read_subtitle_row_value and differ only in what they
 * accept after the row.
 */
#include "session/subtitle_row.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/json_writer.h"

namespace corvana::session {
namespace {

// The position here plus one is the number subtitle_row_field returns, so "seq" is 1 and "error"
// is 17; moving a key renumbers it.
constexpr std::array<std::string_view, 17> kKeys = {
    "seq",        "start_ms", "end_ms", "source",   "lang",  "raw",    "vi",  "en",    "target_lang",
    "translated", "status",   "provider", "model", "stt_ms", "review", "gap", "error",
};

// seq is read as u64 and then held below 2^63 (see kSeqLimit).
bool read_seq(json::Reader& r, uint64_t& out) {
  uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  // 9223372036854775807 passes and 9223372036854775808 is refused. `out` is assigned only after
  // this test, so a refused number never reaches the row.
  if (v >= kSeqLimit) {
    r.data_fault("invalid value: integer `" + std::to_string(v) + "`, expected a row number below 2^63");
    return false;
  }
  out = v;
  return true;
}

// The member is a template argument, so each instance is a plain function with the same signature
// as the seq lambda in kFields and needs no captured state.
template <std::string SubtitleRow::*M>
bool read_text(json::Reader& r, SubtitleRow& row) {
  return r.read_string(row.*M);
}

template <uint64_t SubtitleRow::*M>
bool read_number(json::Reader& r, SubtitleRow& row) {
  return r.read_u64(row.*M);
}

template <bool SubtitleRow::*M>
bool read_flag(json::Reader& r, SubtitleRow& row) {
  return r.read_bool(row.*M);
}

// Declared order. Only target_lang and translated may be left out (they then stay "").
const std::array<json::Field<SubtitleRow>, 17> kFields = {{
    {"seq", [](json::Reader& r, SubtitleRow& row) { return read_seq(r, row.seq); }, true},
    {"start_ms", read_number<&SubtitleRow::start_ms>, true},
    {"end_ms", read_number<&SubtitleRow::end_ms>, true},
    {"source", read_text<&SubtitleRow::source>, true},
    {"lang", read_text<&SubtitleRow::lang>, true},
    {"raw", read_text<&SubtitleRow::raw>, true},
    {"vi", read_text<&SubtitleRow::vi>, true},
    {"en", read_text<&SubtitleRow::en>, true},
    {"target_lang", read_text<&SubtitleRow::target_lang>, false},
    {"translated", read_text<&SubtitleRow::translated>, false},
    {"status", read_text<&SubtitleRow::status>, true},
    {"provider", read_text<&SubtitleRow::provider>, true},
    {"model", read_text<&SubtitleRow::model>, true},
    {"stt_ms", read_number<&SubtitleRow::stt_ms>, true},
    {"review", read_flag<&SubtitleRow::review>, true},
    {"gap", read_flag<&SubtitleRow::gap>, true},
    {"error", read_text<&SubtitleRow::error>, true},
}};

}  // namespace

std::optional<int> subtitle_row_field(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // The comparison is exact: "raw" sits at index 5 and gives 6, while "Raw" gives nullopt.
    if (kKeys[i] == key) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Adds to whatever `out` already holds and never clears it, which lets rows_json_array write all
// its rows into one buffer.
void append_row_json(std::string& out, const SubtitleRow& row) {
  json::Writer w(out);
  w.begin_object();
  w.key("seq");
  w.u64(row.seq);
  w.key("start_ms");
  w.u64(row.start_ms);
  w.key("end_ms");
  w.u64(row.end_ms);
  w.key("source");
  w.string(row.source);
  w.key("lang");
  w.string(row.lang);
  w.key("raw");
  w.string(row.raw);
  w.key("vi");
  w.string(row.vi);
  w.key("en");
  w.string(row.en);
  w.key("target_lang");
  w.string(row.target_lang);
  w.key("translated");
  w.string(row.translated);
  w.key("status");
  w.string(row.status);
  w.key("provider");
  w.string(row.provider);
  w.key("model");
  w.string(row.model);
  w.key("stt_ms");
  w.u64(row.stt_ms);
  w.key("review");
  w.boolean(row.review);
  w.key("gap");
  w.boolean(row.gap);
  w.key("error");
  w.string(row.error);
  w.end_object();
}

std::string row_to_json_line(const SubtitleRow& row) {
  std::string out;
  // Only an estimate: 256 for keys, numbers and short texts, plus the four texts named here.
  // Escaping or a long error text can exceed it, and the string then grows by itself.
  out.reserve(256 + row.raw.size() + row.vi.size() + row.en.size() + row.translated.size());
  append_row_json(out, row);
  return out;
}

std::string rows_json_array(std::span<const SubtitleRow> rows) {
  std::string out;
  out.reserve(2 + rows.size() * 384);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    // The comma goes before every row but the first, so one row gets none and an empty span leaves
    // "[]".
    if (i) out.push_back(',');
    append_row_json(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

nlohmann::json row_to_json_value(const SubtitleRow& row) {
  // The library's default object sorts its keys, so the order of these assignments does not show
  // in the output: "en" prints first and "vi" last.
  nlohmann::json v = nlohmann::json::object();
  v["seq"] = row.seq;
  v["start_ms"] = row.start_ms;
  v["end_ms"] = row.end_ms;
  v["source"] = row.source;
  v["lang"] = row.lang;
  v["raw"] = row.raw;
  v["vi"] = row.vi;
  v["en"] = row.en;
  v["target_lang"] = row.target_lang;
  v["translated"] = row.translated;
  v["status"] = row.status;
  v["provider"] = row.provider;
  v["model"] = row.model;
  v["stt_ms"] = row.stt_ms;
  v["review"] = row.review;
  v["gap"] = row.gap;
  v["error"] = row.error;
  return v;
}

std::string row_event_text(const SubtitleRow& row) {
  nlohmann::json event = nlohmann::json::object();
  event["row"] = row_to_json_value(row);
  event["type"] = "row";
  return json::to_text(event);
}

bool read_subtitle_row_value(json::Reader& reader, SubtitleRow& out) {
  return json::read_record(reader, out, "struct SubtitleRow", kFields);
}

boost::system::result<SubtitleRow, json::Fault> subtitle_row_from_line(std::string_view line) {
  // Two rows run together on one line are a fault here, whereas read_subtitle_row would take the
  // first and ignore the second.
  return json::parse<SubtitleRow>(line, read_subtitle_row_value, json::After::whitespace_only);
}

boost::system::result<SubtitleRow, json::Fault> read_subtitle_row(std::string_view body) {
  return json::parse<SubtitleRow>(body, read_subtitle_row_value, json::After::ignore);
}

}  // namespace corvana::session
