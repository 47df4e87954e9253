// Whether a process still runs, read from /proc, for tests that kill or wait for engine processes.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace corvana::testing {

// True while `pid` runs: it exists and is not a zombie left for its parent to reap.
inline bool process_runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// True once `pid` no longer runs, waiting up to about 5 s.
inline bool process_ends(int pid) {
  for (int i = 0; i < 2500; ++i) {
    if (!process_runs(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace corvana::testing
