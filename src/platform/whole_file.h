// Whole-file reads and writes through close-on-exec descriptors (std::fstream opens its files
// without the flag, so a child started meanwhile by another thread could inherit them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvana::platform {

// The file's whole content; nullopt when it cannot be opened or read. Blocking; thread-safe.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Creates or truncates `path` (mode 0644 when created) and writes `bytes` as its whole content.
// False when a step fails; the file may then be left short. Blocking; thread-safe.
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvana::platform
