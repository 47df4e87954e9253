#include "platform/browser.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvana::platform {
namespace {

// The full path of an executable named `name` on PATH, or empty.
std::string find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      candidate.push_back('/');
      candidate.append(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// Starts `args` in a session of its own and reaps it from a detached thread when it ends,
// so nothing of ours waits for the browser and no zombie is left behind.
void spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void launch_browser(const std::string& url) {
  static constexpr std::string_view kBrowsers[] = {"google-chrome-stable", "google-chrome", "chromium",
                                                   "chromium-browser", "microsoft-edge-stable", "microsoft-edge"};
  for (auto name : kBrowsers) {
    std::string exe = find_on_path(name);
    if (!exe.empty()) {
      spawn_detached({exe, "--app=" + url, "--window-size=1180,820"});
      return;
    }
  }
  std::string opener = find_on_path("xdg-open");
  if (!opener.empty()) spawn_detached({opener, url});
}

}  // namespace corvana::platform
