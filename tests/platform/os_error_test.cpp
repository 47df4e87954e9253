/*
 * Checks over one table that os_error gives the bare system message for an errno value and
 * os_error_text adds the number in parentheses.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

namespace corvana::platform {
namespace {

struct OsErrorCase {
  int errno_value;
  std::string_view message;
  std::string_view text;
};

// The numbers in the texts are Linux errno values, so ECONNREFUSED is expected as 111 there.
constexpr OsErrorCase kOsErrorCases[] = {
    {ECONNREFUSED, "Connection refused", "Connection refused (os error 111)"},
    {ENOENT, "No such file or directory", "No such file or directory (os error 2)"},
    {ENOSPC, "No space left on device", "No space left on device (os error 28)"},
    {EACCES, "Permission denied", "Permission denied (os error 13)"},
};

TEST(OsError, GivesTheSystemsDescriptionAloneOrWithTheNumber) {
  for (const auto& c : kOsErrorCases) {
    SCOPED_TRACE(c.errno_value);
    EXPECT_EQ(os_error(c.errno_value), c.message);
    EXPECT_EQ(os_error_text(c.errno_value), c.text);
  }
}

}  // namespace
}  // namespace corvana::platform
