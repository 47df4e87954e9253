// Command lines for CreateProcessW: Windows hands a child one string, which the child's C runtime
// (or CommandLineToArgvW) splits back into arguments by its own rules. Quoting each argument for those
// rules is what keeps an argument with spaces, quotes or backslashes one argument, unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvana::platform::win32 {

// `arg` quoted so that the C runtime's splitting gives it back exactly: as it is when it is not empty
// and holds no space, tab, line feed, vertical tab or double quote; else between double quotes, each
// double quote preceded by a backslash, and the backslashes before a double quote (the closing one
// included) doubled. Other backslashes stay single: they mean nothing to the splitter.
[[nodiscard]] std::wstring quote_argument(std::wstring_view arg);

// The whole command line: the program quoted (the first word is split by simpler rules, in which a
// backslash is never special, and a file name cannot hold a double quote), then each argument quoted
// as above, separated by single spaces. nullopt when the program's name holds a double quote or any
// text holds a NUL character: such a command cannot be passed on unchanged.
[[nodiscard]] std::optional<std::wstring> command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace corvana::platform::win32
