// Where per-user application data lives on this platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvana::platform {

// Reads an environment variable as UTF-8 text; nullopt when unset or not valid Unicode (bytes that
// are not UTF-8 on Linux, an unpaired surrogate on Windows).
std::optional<std::string> env_text(const char* name);

// The local application-data folder: LOCALAPPDATA when set as valid Unicode (as given, even when
// empty); on Linux, else XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
// nullopt when none applies.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace corvana::platform
