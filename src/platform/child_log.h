// Reading what an engine child process wrote to its log file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvana::platform {

// The last n characters (code points) of a UTF-8 file; empty when it is missing, unreadable or not
// valid UTF-8. Never fails. Blocking; thread-safe.
[[nodiscard]] std::string read_log_tail(const std::filesystem::path& path, std::size_t n);

}  // namespace corvana::platform
