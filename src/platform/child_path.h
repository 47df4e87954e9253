// How a file or folder is named on an engine's command line.
#pragma once

#include <filesystem>
#include <string>

namespace corvana::platform {

// The text naming `target` for a child process that runs in `working_dir`. Never fails; takes no
// lock; thread-safe.
//
// Both paths are resolved through the file system (absolute, links followed; on Windows the final
// path of an opened handle, in the "\\?\" form); a path that does not resolve is kept as given. When
// the two share leading components (prefix such as a drive, root, then folder names; a drive letter
// compares without regard to case, names exactly), the result is `target` relative to `working_dir`:
// one ".." per folder of `working_dir` below the shared part, then the rest of `target`, joined with
// the system's separator ("/" on Linux, "\" on Windows), no leading "./"; the empty text when they are
// the same folder. With nothing shared:
// - Linux: the resolved target, or `target` as given when it does not resolve. The bytes of the path
//   are kept as they are (a command-line argument on Linux is bytes, so nothing is replaced).
// - Windows: the short (8.3) name of the resolved target (GetShortPathNameW into 1,024 UTF-16 units),
//   or the resolved target when there is none or it does not fit. UTF-16 that is not valid Unicode
//   becomes U+FFFD.
[[nodiscard]] std::string child_path_arg(const std::filesystem::path& working_dir, const std::filesystem::path& target);

}  // namespace corvana::platform
