// Texts for the error numbers of the operating system's calls (errno values).
#pragma once

#include <string>

namespace corvana::platform {

// The system's description of the error: "No such file or directory".
[[nodiscard]] std::string os_error(int errno_value);

// The description and the number, the form of every spawn and port error text:
// "Connection refused (os error 111)".
[[nodiscard]] std::string os_error_text(int errno_value);

}  // namespace corvana::platform
