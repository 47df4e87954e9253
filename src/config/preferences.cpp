/*
 * Turns a UserPreferences record into JSON text and back, and keeps it as preferences.json in the
 * data folder. Loading takes the file's bytes through a UTF-8 check and the JSON parser to a table
 * with one reader per field. Saving builds the whole text first, then replaces the file by way of
 * a temporary one. The key order is spelled out in the name list, the reader table and the writer,
 * and the three have to agree.
 */
#include "config/preferences.h"

#include <array>

#include "platform/file.h"
#include "platform/whole_file.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text.h"

namespace corvana::config {
namespace {

constexpr std::array<std::string_view, 11> kKeys = {
    "perf_profile", "source", "language", "target_lang", "domain", "view",
    "primary_lang", "theme", "font_size", "save_audio_recovery", "custom_glossary"};

// Indexed by the numeric value of PerfProfile, so the order must be that of the enum: "eco" is
// read as index 2 and cast to PerfProfile::eco, and perf_profile_name goes the other way. A new
// profile needs its name at the matching place.
constexpr std::array<std::string_view, 3> kProfileNames = {"auto", "accuracy", "eco"};

// The profile as its name ("eco"), or as an object of one member whose key is the name and whose
// value is null ({"eco": null}).
bool read_perf_profile(json::Reader& r, PerfProfile& out) {
  size_t index = 0;
  if (!r.read_enum(index, kProfileNames)) return false;
  out = static_cast<PerfProfile>(index);
  return true;
}

// The member is a template argument, so each string field gets a plain function of its own that
// fits the table without capturing anything.
template <std::string UserPreferences::*M>
bool read_text(json::Reader& r, UserPreferences& p) {
  return r.read_string(p.*M);
}

constexpr std::array<json::Field<UserPreferences>, 11> kFields = {{
    {"perf_profile", [](json::Reader& r, UserPreferences& p) { return read_perf_profile(r, p.perf_profile); }, false},
    {"source", read_text<&UserPreferences::source>, false},
    {"language", read_text<&UserPreferences::language>, false},
    {"target_lang", read_text<&UserPreferences::target_lang>, false},
    {"domain", read_text<&UserPreferences::domain>, false},
    {"view", read_text<&UserPreferences::view>, false},
    {"primary_lang", read_text<&UserPreferences::primary_lang>, false},
    {"theme", read_text<&UserPreferences::theme>, false},
    {"font_size", [](json::Reader& r, UserPreferences& p) { return r.read_u16(p.font_size); }, false},
    {"save_audio_recovery", [](json::Reader& r, UserPreferences& p) { return r.read_bool(p.save_audio_recovery); },
     false},
    {"custom_glossary", read_text<&UserPreferences::custom_glossary>, false},
}};

}  // namespace

std::string_view perf_profile_name(PerfProfile p) { return kProfileNames[static_cast<size_t>(p)]; }

size_t preferences_field_index(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return kKeys.size();
}

bool read_user_preferences_record(json::Reader& r, UserPreferences& out) {
  return json::read_record(r, out, "struct UserPreferences", kFields);
}

std::string preferences_file_text(const UserPreferences& p) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object();
  w.key("perf_profile");
  w.string(perf_profile_name(p.perf_profile));
  w.key("source");
  w.string(p.source);
  w.key("language");
  w.string(p.language);
  w.key("target_lang");
  w.string(p.target_lang);
  w.key("domain");
  w.string(p.domain);
  w.key("view");
  w.string(p.view);
  w.key("primary_lang");
  w.string(p.primary_lang);
  w.key("theme");
  w.string(p.theme);
  w.key("font_size");
  w.u64(p.font_size);
  w.key("save_audio_recovery");
  w.boolean(p.save_audio_recovery);
  w.key("custom_glossary");
  w.string(p.custom_glossary);
  w.end_object();
  return out;
}

UserPreferences load_preferences(const std::filesystem::path& home) {
  const std::optional<std::string> text = platform::read_whole_file(home / "preferences.json");
  if (!text || !rt::is_valid_utf8(*text)) return {};
  auto parsed = json::parse<UserPreferences>(*text, read_user_preferences_record, json::After::whitespace_only);
  // Fields read before the parse failed are dropped with it: the caller gets either the parsed
  // record or all defaults, never a mix caused by an error.
  if (!parsed) return {};
  return *parsed;
}

std::error_code save_preferences(const std::filesystem::path& home, const UserPreferences& p) {
  const std::filesystem::path final_path = home / "preferences.json";
  const std::filesystem::path tmp_path = home / "preferences.json.tmp";
  const std::string text = preferences_file_text(p);

  // Until the rename, every early return leaves an existing preferences.json as it was; only the
  // temporary file can be incomplete or left behind.
  auto file = platform::File::create(tmp_path);
  if (!file) return file.error();
  if (auto written = file->write_all(text); !written) return written.error();
  // Flush before the rename so a power loss cannot leave an empty preferences file behind.
  if (auto synced = file->sync(); !synced) return synced.error();
  // Closed before the rename, so an error that shows up only on closing is returned while the old
  // file is still in place.
  if (auto closed = file->close(); !closed) return closed.error();
  std::error_code ec;
  std::filesystem::rename(tmp_path, final_path, ec);
  if (ec) return ec;
  // Make the rename itself durable.
  platform::sync_folder(home);
  return {};
}

}  // namespace corvana::config
