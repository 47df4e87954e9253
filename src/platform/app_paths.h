// Where per-user application data lives on this platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvana::platform {

// Reads an environment variable as text; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The local application-data folder: LOCALAPPDATA when set (as given, even when empty), else
// XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share; nullopt when none applies.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace corvana::platform
