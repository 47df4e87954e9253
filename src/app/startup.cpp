/*
 * Reads the flags, settles the data folder and prints the banner. Folder errors are swallowed
 * here, so a returned path may name a folder that does not exist.
 */
#include "app/startup.h"

#include <string_view>
#include <system_error>

#include "app/app_state.h"
#include "knowledge/unicode.h"
#include "platform/app_paths.h"
#include "runtime/console.h"
#include "runtime/text.h"

namespace corvana::app {
StartFlags read_start_flags(std::span<const std::string> args) {
  StartFlags flags;
  for (const auto& a : args) flags.no_browser = flags.no_browser || a == "--no-browser";
  for (const auto& a : args) flags.no_nmt = flags.no_nmt || a == "--no-nmt";
  return flags;
}

config::HomePaths resolve_home_dir() {
  namespace fs = std::filesystem;
  config::HomePaths p;
  // Trimming serves only the blank test: a value of spaces falls through to the next choice, while
  // spaces around a real path stay in it.
  if (auto v = platform::env_text("CORVANA_HOME"); v && !knowledge::trim_white_space(*v).empty()) {
    p.home = rt::path_from_text(*v);
  } else if (auto local = platform::local_app_data_dir()) {
    p.home = *local / "Corvana";
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // When the current folder cannot be read, this becomes the relative path "./CorvanaData".
    p.home = (ec ? fs::path(".") : cwd) / "CorvanaData";
  }
  // Passing an error code selects the overloads that report file system errors through it instead
  // of throwing.
  std::error_code ignored;
  fs::create_directories(p.home, ignored);
  p.assets = p.home / "assets";
  p.runtimes = p.home / "runtimes";
  p.logs = p.home / "logs";
  fs::create_directories(p.logs, ignored);
  return p;
}

void print_banner(const std::filesystem::path& home) {
  const std::string rule(60, '=');
  console::out(rule);
  console::out("  CORVANA v" + std::string(kAppVersion) + " — Local-First Meeting Interpreter");
  console::out("  Data Dir: " + rt::utf8_lossy(rt::path_text(home)));
  console::out(rule);
}

}  // namespace corvana::app
