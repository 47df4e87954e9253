/*
 * Checks how user preferences become JSON text, how they are saved as preferences.json in a home
 * folder, and how they are read back. The writing tests compare literal text, so key order,
 * indentation and the missing final newline all count as part of the format. The loading tests put
 * raw bytes on disk and expect either a parsed record or the complete defaults, because
 * load_preferences returns a plain record with no error beside it.
 */
#include "config/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/json_reader.h"
#include "support/test_files.h"

namespace corvana::config {
namespace {
namespace fs = std::filesystem;

fs::path temp_home() { return test_files::new_temp_dir("prefs"); }

using test_files::read_file;
using test_files::write_file;

TEST(PreferencesFile, DefaultsAreWrittenExactly) {
  EXPECT_EQ(preferences_file_text(UserPreferences{}),
            "{\n"
            "  \"perf_profile\": \"auto\",\n"
            "  \"source\": \"mic\",\n"
            "  \"language\": \"vi\",\n"
            "  \"target_lang\": \"auto\",\n"
            "  \"domain\": \"design\",\n"
            "  \"view\": \"both\",\n"
            "  \"primary_lang\": \"vi\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"font_size\": 26,\n"
            "  \"save_audio_recovery\": false,\n"
            "  \"custom_glossary\": \"\"\n"
            "}");
}

TEST(PreferencesFile, SaveThenLoadRoundTripsByteExact) {
  fs::path home = temp_home();
  UserPreferences p;
  p.perf_profile = PerfProfile::eco;
  p.theme = "light";
  p.font_size = 65535;
  p.save_audio_recovery = true;
  // Mixes multibyte letters, a newline, quotes, a tab, a backslash, a slash and a control byte.
  // The \x01 stands last because a hex escape swallows any hex digits that follow it.
  p.custom_glossary = "bản vẽ = drawing\nhợp đồng = \"contract\"\t\\ /x\x01";
  ASSERT_FALSE(save_preferences(home, p));
  std::string text = read_file(home / "preferences.json");
  EXPECT_NE(text.find("\"custom_glossary\": \"bản vẽ = drawing\\nhợp đồng = \\\"contract\\\"\\t\\\\ /x\\u0001\"\n}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"perf_profile\": \"eco\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(home / "preferences.json.tmp"));
  EXPECT_EQ(load_preferences(home), p);
  // Saving again replaces the file, also over a leftover temporary file.
  write_file(home / "preferences.json.tmp", "junk");
  // A value different from the first save shows that the load below reads the new file and not the
  // old one.
  p.font_size = 18;
  ASSERT_FALSE(save_preferences(home, p));
  EXPECT_EQ(load_preferences(home).font_size, 18);
  fs::remove_all(home);
}

TEST(PreferencesFile, SaveIntoAMissingFolderReportsTheError) {
  fs::path home = temp_home() / "missing";
  // A true result means failure here. The save must not create the missing folder by itself.
  EXPECT_TRUE(save_preferences(home, UserPreferences{}));
}

struct LoadCase {
  const char* name;
  std::string text;
  UserPreferences want;
};

TEST(PreferencesFile, LoadGivesDefaultsForAnythingBroken) {
  UserPreferences font30;
  font30.font_size = 30;
  // In the array form, values are taken by position in field order: "eco", "tab" and "en" fill the
  // first three fields, and the other eight keep their defaults.
  UserPreferences array_form;
  array_form.perf_profile = PerfProfile::eco;
  array_form.source = "tab";
  array_form.language = "en";
  UserPreferences accuracy;
  accuracy.perf_profile = PerfProfile::accuracy;
  // A wanted value of {} means all defaults. One bad known field discards the good ones too:
  // font_size 30 beside the profile "turbo" loads as 26, not 30.
  const LoadCase cases[] = {
      {"empty", "", {}},
      {"white space", " \n\t ", {}},
      {"byte order mark", "\xEF\xBB\xBF{\"font_size\": 30}", {}},
      {"one field", "{\"font_size\": 30}", font30},
      {"one bad field loses all", "{\"font_size\": 30, \"perf_profile\": \"turbo\"}", {}},
      {"text after the record", "{\"font_size\": 30} x", {}},
      {"second value", "{\"font_size\": 30}{}", {}},
      {"white space after", "{\"font_size\": 30}\n\n", font30},
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"short array", "[\"eco\", \"tab\", \"en\"]", array_form},
      {"object form of profile", "{\"perf_profile\": {\"accuracy\": null}}", accuracy},
      {"capital profile", "{\"perf_profile\": \"Eco\"}", {}},
      {"unknown keys ignored", "{\"Font_Size\": \"x\", \"other\": [1, {\"a\": null}], \"font_size\": 30}", font30},
      {"invalid utf-8", "{\"theme\": \"\xC3\x28\"}", {}},
      {"null value", "{\"theme\": null}", {}},
      {"font too big", "{\"font_size\": 65536}", {}},
      {"font negative", "{\"font_size\": -1}", {}},
      {"font as string", "{\"font_size\": \"26\"}", {}},
      {"bool as string", "{\"save_audio_recovery\": \"true\"}", {}},
  };
  fs::path home = temp_home();
  // Must run before the loop writes the first file. Loading without a file gives the defaults and
  // does not create one.
  EXPECT_EQ(load_preferences(home), UserPreferences{});  // no file
  EXPECT_FALSE(fs::exists(home / "preferences.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home / "preferences.json", c.text);
    EXPECT_EQ(load_preferences(home), c.want);
  }
  fs::remove_all(home);
}

TEST(PreferencesRecord, FieldIndexIsExactAndCaseSensitive) {
  // Indexes follow the order of the written keys, 0 to 10. With eleven fields, 11 means that no
  // name matched.
  EXPECT_EQ(preferences_field_index("perf_profile"), 0u);
  EXPECT_EQ(preferences_field_index("custom_glossary"), 10u);
  EXPECT_EQ(preferences_field_index("Theme"), 11u);
  EXPECT_EQ(preferences_field_index("theme "), 11u);
}

}  // namespace
}  // namespace corvana::config
