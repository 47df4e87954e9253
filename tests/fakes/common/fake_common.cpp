#include "common/fake_common.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace corvana::fakes {
namespace {

std::string g_record_dir;
long g_start = 0;  // this process's start, as record_start counted it

#ifdef _WIN32
// The stand-ins' output is read back from their logs by tests written for both systems: lines end with
// a line feed alone, not the carriage return and line feed of the C runtime's text mode.
const bool kBinaryOutput = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

// Set in the environment of the process that serves for another one ("foreign"): the number of the
// start it serves for, and the id of the process it serves for.
constexpr const wchar_t* kForeignStart = L"CORVANA_FAKE_FOREIGN_START";
constexpr const wchar_t* kForeignParent = L"CORVANA_FAKE_FOREIGN_PARENT";

std::optional<long> env_number(const wchar_t* name) {
  wchar_t value[32];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 32);
  if (n == 0 || n >= 32) return std::nullopt;
  return std::wcstol(value, nullptr, 10);
}
#endif

}  // namespace

std::vector<std::pair<std::string, std::string>> read_knob_lines(std::istream& in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();  // written in text mode on Windows
    auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

void set_record_dir(std::string dir) { g_record_dir = std::move(dir); }

long add_one(const std::string& path) {
#ifdef _WIN32
  // The file opened without sharing is the lock: another process's open fails until it is closed.
  const std::wstring wide = std::filesystem::path(path).native();
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 10000 && h == INVALID_HANDLE_VALUE; ++i) {
    h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ::Sleep(1);  // held by another process (or, for a moment, being made)
  }
  if (h == INVALID_HANDLE_VALUE) return 0;
  char buf[32] = {};
  DWORD got = 0;
  ::ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
  const long v = std::atol(buf) + 1;
  const std::string next = std::to_string(v);
  DWORD put = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::WriteFile(h, next.data(), static_cast<DWORD>(next.size()), &put, nullptr);
  ::SetEndOfFile(h);
  ::CloseHandle(h);
  return v;
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const long v = (n > 0 ? std::atol(buf) : 0) + 1;
  const std::string next = std::to_string(v);
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return v;
#endif
}

long next_count(const std::string& name) {
  if (g_record_dir.empty()) return 0;
  return add_one(g_record_dir + "/" + name + ".count") - 1;
}

void write_file(const std::string& name, const std::string& bytes) {
  if (g_record_dir.empty()) return;
  std::ofstream f(g_record_dir + "/" + name, std::ios::binary);
  f << bytes;
}

long record_start(const std::vector<std::string>& args) {
#ifdef _WIN32
  // The process serving for another start goes the same way as that start, without counting.
  if (auto k = env_number(kForeignStart)) return g_start = *k;
#endif
  const long k = g_start = next_count("start");
  std::string joined;
  for (auto& a : args) joined += a + "\n";
  write_file("start." + std::to_string(k) + ".args", joined);
  return k;
}

std::string item_at(const std::string& list, long i, const std::string& fallback) {
  std::vector<std::string> items;
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
  return i >= 0 && i < static_cast<long>(items.size()) ? items[i] : fallback;
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

long process_group_id() {
#ifdef _WIN32
  return process_id();  // no process groups: each process stands for its own
#else
  return static_cast<long>(::getpgrp());
#endif
}

std::vector<int> open_descriptors() {
  std::vector<int> out;
#ifndef _WIN32
  for (int fd = 0; fd < 256; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) out.push_back(fd);
#endif
  return out;
}

void let_foreign_serve(const std::function<void()>& serve) {
#ifdef _WIN32
  if (auto parent = env_number(kForeignParent)) {
    // This is the other process: it serves for as long as the process it serves for runs.
    if (HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*parent))) {
      std::thread([p] {
        ::WaitForSingleObject(p, INFINITE);
        ::ExitProcess(0);
      }).detach();
    }
    serve();
    ::ExitProcess(0);
  }
  // This program again, for the same start, with nothing on its standard handles: it takes the same
  // way up to here and serves, while this one never listens.
  ::SetEnvironmentVariableW(kForeignParent, std::to_wstring(::GetCurrentProcessId()).c_str());
  ::SetEnvironmentVariableW(kForeignStart, std::to_wstring(g_start).c_str());
  std::wstring program(MAX_PATH, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  std::wstring line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
#else
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    serve();
  }
#endif
  sleep_forever();
}

}  // namespace corvana::fakes
