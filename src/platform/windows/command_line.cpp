/*
 * Builds the single string a new process receives from a program name and separate arguments,
 * turning down text that the string could not carry.
 */
#include "platform/windows/command_line.h"

namespace corvana::platform::win32 {

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // With two backslashes before a quote this writes five: four read back as the two, the fifth
      // escapes the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::optional<std::wstring> command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The explicit length 2 keeps the NUL in the searched set.
  if (program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos) return std::nullopt;
  std::wstring out = L"\"" + std::wstring(program) + L"\"";
  for (const auto& a : args) {
    if (a.find(L'\0') != std::wstring::npos) return std::nullopt;
    out += L' ';
    out += quote_argument(a);
  }
  return out;
}

}  // namespace corvana::platform::win32
