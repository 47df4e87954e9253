#include "platform/browser.h"

#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app_paths.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win32.h"
#include "runtime/text.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

// Chrome (for all users, 32-bit, for this user), then Edge.
struct Candidate {
  const char* variable;
  const char* relative;
};
constexpr Candidate kBrowsers[] = {
    {"PROGRAMFILES", "Google\\Chrome\\Application\\chrome.exe"},
    {"PROGRAMFILES(X86)", "Google\\Chrome\\Application\\chrome.exe"},
    {"LOCALAPPDATA", "Google\\Chrome\\Application\\chrome.exe"},
    {"PROGRAMFILES(X86)", "Microsoft\\Edge\\Application\\msedge.exe"},
    {"PROGRAMFILES", "Microsoft\\Edge\\Application\\msedge.exe"},
};

std::optional<fs::path> find_browser() {
  for (const auto& c : kBrowsers) {
    auto base = env_text(c.variable);
    if (!base) continue;
    fs::path exe = rt::path_from_text(*base) / rt::path_from_text(c.relative);
    std::error_code ec;
    if (fs::exists(exe, ec)) return exe;
  }
  return std::nullopt;
}

// The command interpreter parses its command line by rules of its own (& | < > ^ % and quotes), which
// no quoting for the C runtime covers: only an address made of characters it leaves alone goes there.
bool plain_for_command_interpreter(std::string_view url) {
  for (char c : url) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view(":/.-_?=#~+,;[]@").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return !url.empty();
}

// Started with default settings and not kept: the browser outlives this program. No handle of ours
// is inherited (a listening socket would keep the port bound after we exit); a console program shares
// our console, where its standard handles come from.
void run_detached(const fs::path& program, std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

void open_page(const std::string& url) {
  const std::wstring wide_url = win32::widen(url);
  if (auto browser = find_browser()) {
    if (auto line = win32::command_line(browser->native(), {L"--app=" + wide_url, L"--window-size=1180,820"})) {
      run_detached(*browser, std::move(*line));
    }
    return;
  }
  // The default browser, through the command interpreter's start command ("" is its window title).
  // The interpreter is named by its full path in the system folder: a bare "cmd" would also be looked
  // for in the current folder.
  if (!plain_for_command_interpreter(url)) return;
  const auto system = win32::system_directory();
  if (!system) return;
  const fs::path cmd = *system / L"cmd.exe";
  if (auto line = win32::command_line(cmd.native(), {L"/C", L"start", L"", wide_url})) run_detached(cmd, std::move(*line));
}

}  // namespace

void launch_browser(const std::string& url) {
  try {
    std::thread([url] { open_page(url); }).detach();
  } catch (...) {
    // No thread to start it from: the ready line names the address to open by hand.
  }
}

}  // namespace corvana::platform
