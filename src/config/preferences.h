// The user's saved preferences (preferences.json in the data folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/result.h"

namespace corvana::json {
class Reader;
class Writer;
}  // namespace corvana::json

namespace corvana::config {

enum class PerfProfile { auto_, accuracy, eco };

std::string_view perf_profile_name(PerfProfile p);

// Fields in declared order: the key order of the file, the element order of the array form.
struct UserPreferences {
  PerfProfile perf_profile = PerfProfile::auto_;
  std::string source = "mic";
  std::string language = "vi";
  std::string target_lang = "auto";
  std::string domain = "design";
  std::string view = "both";
  std::string primary_lang = "vi";
  std::string theme = "dark";
  uint16_t font_size = 26;
  bool save_audio_recovery = false;
  std::string custom_glossary;

  friend bool operator==(const UserPreferences&, const UserPreferences&) = default;
};

// Field number 0..10 of a key in declared order, 11 for any other key (compared byte for byte).
size_t preferences_field_index(std::string_view key);

// Reads a whole record (object or array form) starting from the defaults; used for the file and request bodies.
bool read_user_preferences_record(json::Reader& r, UserPreferences& out);

// The record as written to preferences.json: two-space indent, declared order, no final line feed.
std::string preferences_file_text(const UserPreferences& p);

// Never fails: a missing, unreadable or malformed file gives the defaults, silently.
UserPreferences load_preferences(const std::filesystem::path& home);

// Writes preferences.json.tmp, flushes it to disk, renames it over preferences.json.
// The error is the operating system's, of the step that failed.
[[nodiscard]] std::error_code save_preferences(const std::filesystem::path& home, const UserPreferences& p);

}  // namespace corvana::config
