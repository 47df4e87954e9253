// Start-menu and desktop shortcuts to a program, as freedesktop.org Desktop Entry files
// ("Corvana.desktop") written straight into the applications folder and the desktop folder. No shell
// and no helper program is involved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace corvana::platform {

// The two folders a shortcut goes into.
struct ShortcutFolders {
  std::filesystem::path applications;  // the menu: <XDG_DATA_HOME or ~/.local/share>/applications
  std::filesystem::path desktop;       // the desktop: XDG_DESKTOP_DIR, else user-dirs.dirs, else ~/Desktop
};

// The folders for the current user, from the environment (XDG_DATA_HOME, XDG_DESKTOP_DIR,
// XDG_CONFIG_HOME/user-dirs.dirs, HOME; relative values are ignored). Fails when HOME is needed and unset.
[[nodiscard]] Result<ShortcutFolders> user_shortcut_folders();

// The full path of the running executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// The Desktop Entry helpers below are the Linux layer's own (not built for Windows).

// The text of a string value under the Desktop Entry escape rules: `\` as `\\`, a space at the end as
// `\s` (readers may trim it otherwise). The caller has refused control characters.
std::string desktop_string_value(std::string_view text);

// The Exec value that runs exactly the program `program` with no arguments: the path in double quotes
// with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled, then string-escaped as above.
std::string desktop_exec_value(std::string_view program);

// The whole entry for `program` (UTF-8 path without control characters): Exec runs it, Path is its folder.
// Fails with a text for the user when the path cannot be written into an entry.
[[nodiscard]] Result<std::string> desktop_entry_text(const std::filesystem::path& program);

// Writes the entry as "Corvana.desktop" into both folders (created when missing), each through a
// temporary file renamed over the old one, so a reader never sees half a file and the last writer wins.
// The desktop copy is executable, as desktops require of launchers there. On a failure the error is the
// operating system's text; a copy already written stays.
[[nodiscard]] Status write_desktop_shortcuts(const std::filesystem::path& program, const ShortcutFolders& folders);

}  // namespace corvana::platform
