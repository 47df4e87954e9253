// Start-menu and desktop shortcuts to a program. On Linux freedesktop.org Desktop Entry files
// ("Corvana.desktop") written straight into the applications folder and the desktop folder; on Windows
// Shell links ("Corvana.lnk") made through the Shell's own link object. No shell script and no helper
// program is involved, so no path is ever quoted into a command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace corvana::platform {

// The two folders a shortcut goes into.
struct ShortcutFolders {
  // The menu. Linux: <XDG_DATA_HOME or ~/.local/share>/applications; Windows: the Start menu's Programs.
  std::filesystem::path applications;
  // The desktop. Linux: XDG_DESKTOP_DIR, else user-dirs.dirs, else ~/Desktop; Windows: the Desktop
  // known folder.
  std::filesystem::path desktop;
};

// The folders for the current user. Linux: from the environment (XDG_DATA_HOME, XDG_DESKTOP_DIR,
// XDG_CONFIG_HOME/user-dirs.dirs, HOME; relative values are ignored), failing when HOME is needed and
// unset. Windows: the known folders Programs and Desktop as the Shell reports them.
[[nodiscard]] Result<ShortcutFolders> user_shortcut_folders();

// The full path of the running executable.
[[nodiscard]] Result<std::filesystem::path> running_executable();

// The Desktop Entry helpers below are the Linux layer's own (not built for Windows).

// Linux only: the Desktop Entry form of a shortcut.
// The text of a string value under the Desktop Entry escape rules: `\` as `\\`, a space at the end as
// `\s` (readers may trim it otherwise). The caller has refused control characters.
std::string desktop_string_value(std::string_view text);

// The Exec value that runs exactly the program `program` with no arguments: the path in double quotes
// with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled, then string-escaped as above.
std::string desktop_exec_value(std::string_view program);

// The whole entry for `program` (UTF-8 path without control characters): Exec runs it, Path is its folder.
// Fails with a text for the user when the path cannot be written into an entry.
[[nodiscard]] Result<std::string> desktop_entry_text(const std::filesystem::path& program);

// Writes the shortcut into both folders (created when missing), desktop first, each through a temporary
// file renamed over the old one, so a reader never sees half a file and the last writer wins. On a
// failure the error is the operating system's text; a copy already written stays.
// Linux: the entry as "Corvana.desktop"; the desktop copy is executable, as desktops require of
// launchers there. Windows: "Corvana.lnk" with the program as target, its folder as working folder,
// no arguments, the program's first icon and the description "Corvana - Phien dich cuoc hop AI"; the
// Shell's objects are used on a thread of their own, joined before returning.
[[nodiscard]] Status write_desktop_shortcuts(const std::filesystem::path& program, const ShortcutFolders& folders);

}  // namespace corvana::platform
