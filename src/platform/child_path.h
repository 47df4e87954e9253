// How a file or folder is named on an engine's command line.
#pragma once

#include <filesystem>
#include <string>

namespace corvana::platform {

// The text naming `target` for a child process that runs in `working_dir`.
// Both paths are resolved through the file system (absolute, symbolic links followed). When both
// resolve, the result is `target` relative to `working_dir`: one ".." per folder of `working_dir`
// below the shared part, then the rest of `target`, joined with "/", no leading "./"; the empty
// text when they are the same folder. When either does not resolve, the result is the resolved
// target, or `target` as given when it does not resolve. The bytes of the path are kept as they are
// (a command-line argument on Linux is bytes, so nothing is replaced). Never fails; thread-safe.
[[nodiscard]] std::string child_path_arg(const std::filesystem::path& working_dir, const std::filesystem::path& target);

}  // namespace corvana::platform
