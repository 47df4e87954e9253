// Texts for the error numbers of the operating system's calls: errno values on Linux, the codes of
// GetLastError and WSAGetLastError on Windows.
#pragma once

#include <string>

namespace corvana::platform {

// The system's description of the error: "No such file or directory".
[[nodiscard]] std::string os_error(int error_number);

// The description and the number, the form of every spawn and port error text:
// "Connection refused (os error 111)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace corvana::platform
