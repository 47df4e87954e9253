#include "common/fake_common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvana::fakes {
namespace {

std::string g_record_dir;

}  // namespace

std::vector<std::pair<std::string, std::string>> read_knob_lines(std::istream& in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

void set_record_dir(std::string dir) { g_record_dir = std::move(dir); }

long next_count(const std::string& name) {
  if (g_record_dir.empty()) return 0;
  const std::string path = g_record_dir + "/" + name + ".count";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long v = n > 0 ? std::atol(buf) : 0;
  std::string next = std::to_string(v + 1);
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return v;
}

void write_file(const std::string& name, const std::string& bytes) {
  if (g_record_dir.empty()) return;
  std::ofstream f(g_record_dir + "/" + name, std::ios::binary);
  f << bytes;
}

long record_start(const std::vector<std::string>& args) {
  const long k = next_count("start");
  std::string joined;
  for (auto& a : args) joined += a + "\n";
  write_file("start." + std::to_string(k) + ".args", joined);
  return k;
}

std::string item_at(const std::string& list, long i, const std::string& fallback) {
  std::vector<std::string> items;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
  return i < static_cast<long>(items.size()) ? items[i] : fallback;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void let_foreign_serve(const std::function<void()>& serve) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    serve();
  }
  sleep_forever();
}

}  // namespace corvana::fakes
