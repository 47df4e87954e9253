#include "platform/browser.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/exec_child.h"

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

// The browser outlives this program and must not keep anything of it: it gets standard input,
// output and error only (a listening socket it inherited would keep the port bound after we exit,
// so the next start could not bind it), every signal at its default action (we ignore SIGPIPE) and
// none blocked, in a session of its own, so a Ctrl+C in our console does not reach it. Not
// posix_spawn: that leaves glibc's own two signals ignored in the child.
void run_detached(const std::vector<std::string>& args) {
  // Everything the child touches is built before fork: it may not allocate.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const long limit = detail::descriptor_limit();
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // no handler of ours may run in the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    detail::prepare_for_exec(limit);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void open_page(const std::string& url) {
  static constexpr std::string_view kBrowsers[] = {"google-chrome-stable", "google-chrome", "chromium",
                                                   "chromium-browser", "microsoft-edge-stable", "microsoft-edge"};
  for (auto name : kBrowsers) {
    std::string exe = find_on_path(name);
    if (!exe.empty()) {
      run_detached({exe, "--app=" + url, "--window-size=1180,820"});
      return;
    }
  }
  std::string opener = find_on_path("xdg-open");
  if (!opener.empty()) run_detached({opener, url});
}

}  // namespace

void launch_browser(const std::string& url) {
  // The search, the start and the wait for the browser's end (so no zombie is left) all run on a
  // thread of their own: none of them may hold up the caller. The browser is not tied to that
  // thread: it keeps running when the thread or this program ends.
  try {
    std::thread(open_page, url).detach();
  } catch (...) {
    // No thread: the page address on the console remains the way in.
  }
}

}  // namespace corvana::platform
