// The data folder and the folders below it, settled once at start-up.
#pragma once

#include <filesystem>

namespace corvana::config {

struct HomePaths {
  std::filesystem::path home;      // the data folder
  std::filesystem::path assets;    // home/assets: pinned downloads
  std::filesystem::path runtimes;  // home/runtimes: unpacked engine builds
  std::filesystem::path logs;      // home/logs: engine log files
};

}  // namespace corvana::config
