// Stand-in for the browser that the program opens its page in. It records, into the file named by
// FAKE_BROWSER_RECORD (written whole under a temporary name, then renamed), what it was started
// with, one item a line:
//   pid <n>                     its own process id, so the test can end it
//   arg <text>                  each argument
//   fd <n> <target>             each descriptor it inherited, in order
//   SigIgn: / SigBlk: <mask>    the ignored and blocked signals, as /proc/self/status shows them
//   session leader <yes|no>
// Then it stays open, as an app window does, holding every descriptor it inherited except standard
// output and error (pointed at /dev/null, so that whoever reads the program's output sees its end),
// until it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_BROWSER_RECORD");
  if (record == nullptr) return 2;
  std::ostringstream out;
  out << "pid " << ::getpid() << "\n";
  for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";

  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  ::closedir(dir);
  for (const auto& [fd, target] : fds) out << "fd " << fd << " " << target << "\n";

  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) out << line << "\n";
  }
  out << "session leader " << (::getsid(0) == ::getpid() ? "yes" : "no") << "\n";

  const std::string temp = std::string(record) + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
  }
  std::rename(temp.c_str(), record);

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  for (;;) ::pause();
}
