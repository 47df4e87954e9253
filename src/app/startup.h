// The first steps of start-up: flags, data folder, banner.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config/home.h"

namespace corvana::app {

struct StartFlags {
  bool no_browser = false;  // "--no-browser": do not open the browser window
  bool no_nmt = false;      // "--no-nmt": run without the translation engine
};

// Each flag counts only when an argument equals it exactly; everything else is ignored silently.
StartFlags read_start_flags(std::span<const std::string> args);

// The file in the data folder whose lock one running program holds (platform/instance_lock.h).
inline constexpr std::string_view kInstanceLockFile = "corvana.lock";

// CORVANA_HOME (when valid text and not blank; used untrimmed), else "Corvana" in the local
// application-data folder, else "CorvanaData" in the current folder. Creates home and logs;
// errors are ignored.
config::HomePaths resolve_home_dir();

// The four banner lines on standard output.
void print_banner(const std::filesystem::path& home);

}  // namespace corvana::app
