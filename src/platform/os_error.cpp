#include "platform/os_error.h"

#include <system_error>

namespace corvana::platform {

std::string os_error(int errno_value) { return std::error_code(errno_value, std::system_category()).message(); }

std::string os_error_text(int errno_value) {
  return os_error(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace corvana::platform
