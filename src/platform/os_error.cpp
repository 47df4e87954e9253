/*
 * Builds error texts from the standard system category; os_error_text(111) appends " (os error
 * 111)" to its message.
 */
#include "platform/os_error.h"

#include <system_error>

namespace corvana::platform {

std::string os_error(int error_number) { return std::error_code(error_number, std::system_category()).message(); }

std::string os_error_text(int error_number) {
  return os_error(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace corvana::platform
