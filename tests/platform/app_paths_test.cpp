/*
 * Checks how environment text is read and how the local data folder follows from one variable. The
 * tests set a variable through test_env, call the function and compare the optional it returns: an
 * unset or non-Unicode value gives nullopt, other text comes back unchanged.
 */
#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include "runtime/text.h"
#include "support/test_env.h"

namespace corvana::platform {
namespace {

constexpr const char* kVar = "CORVANA_TEST_ENV_TEXT";

TEST(EnvText, ValidUnicodeIsReadAsUtf8AndAnythingElseAsMissing) {
  test_env::Scoped keep(kVar);
  const struct {
    std::optional<std::string_view> set;
    std::optional<std::string> got;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"plain", "plain"},
      {"  Thư mục dữ liệu — 資料  ", "  Thư mục dữ liệu — 資料  "},
      {"\xF0\x9F\x8E\xA7", "\xF0\x9F\x8E\xA7"},  // beyond the basic plane (a surrogate pair on Windows)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("<unset>"));
    test_env::set(kVar, c.set);
    EXPECT_EQ(env_text(kVar), c.got);
  }
  test_env::set_not_unicode(kVar);
  EXPECT_EQ(env_text(kVar), std::nullopt);
}

TEST(LocalAppDataDir, LocalAppDataIsTakenAsGivenWhenItIsText) {
  test_env::Scoped keep("LOCALAPPDATA");
  const std::string value = "C:/Users/Người dùng/AppData/Local";
  test_env::set("LOCALAPPDATA", value);
  auto dir = local_app_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(rt::path_text(*dir), value);
  // Empty still counts as set: the result must hold an empty path, which differs from nullopt.
  test_env::set("LOCALAPPDATA", "");
  EXPECT_EQ(local_app_data_dir(), std::filesystem::path());
}

}  // namespace
}  // namespace corvana::platform
